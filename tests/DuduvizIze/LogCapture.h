/*
 * Records the lines of the shared logger by installing a callback that points at this object, and
 * puts the earlier level back at the end. An earlier callback is not kept: destruction leaves none
 * installed, so two captures must not overlap.
 */
#pragma once

#include <string>
#include <vector>

#include "ZuvudiDedi/Logging.h"

namespace dz::testing {

// Captures the shared logger's lines at a level for the life of the object.
struct LogCapture {
    std::vector<std::string> lines;
    // Read before the constructor's body changes the level, since member initialisers run first.
    ZuvudiDedi::Logging::LogLevel saved = ZuvudiDedi::Logging::shared().logLevel();
    explicit LogCapture(ZuvudiDedi::Logging::LogLevel level = ZuvudiDedi::Logging::LogLevel::debug) {
        ZuvudiDedi::Logging::shared().setLogLevel(level);
        ZuvudiDedi::Logging::shared().setLoggingCallback(
            [this](const std::string& line) { lines.push_back(line); });
    }
    ~LogCapture() {
        ZuvudiDedi::Logging::shared().setLoggingCallback(nullptr);
        ZuvudiDedi::Logging::shared().setLogLevel(saved);
    }
    bool contains(const std::string& text) const {
        for (const auto& line : lines)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
};

} // namespace dz::testing
