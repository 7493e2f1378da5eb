#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ZuvudiDedi/LogDescription.h"

namespace ZuvudiDedi {

// The one process-wide logger of the speech pipeline and its support code.
//
// A line goes to the logging callback when one is set, else to standard error. The level and the
// callback may be read and replaced from any thread at any time: the level is atomic, and the
// callback is taken as a shared snapshot so a replacement never destroys one that is running.
// The callback is called on the logging thread, outside any lock of the logger.
class Logging {
public:
    enum class LogLevel : int { debug = 1, info = 2, error = 3, none = 4 };

    // The platform's log types that a line is written with.
    enum class LogType { defaultType, info, debug, error, fault };

    using Callback = std::function<void(const std::string&)>;

    // Joining options of the static log functions; the terminator is accepted and not appended.
    struct Separator {
        std::string separator = " ";
        std::string terminator = "\n";
    };

    static Logging& shared();

    // A level from its raw value 1 to 4; any other integer gives none.
    static std::optional<LogLevel> logLevelFromRawValue(int rawValue);

    LogLevel logLevel() const noexcept { return logLevel_.load(std::memory_order_relaxed); }
    void setLogLevel(LogLevel level) noexcept { logLevel_.store(level, std::memory_order_relaxed); }

    // An empty function stands for "no callback".
    Callback loggingCallback() const;
    void setLoggingCallback(Callback callback);

    // Builds one line from the items and delivers it, without any level check. Never throws: a
    // line whose callback throws goes to standard error instead.
    void log(const std::vector<std::string>& items, std::string_view separator = " ",
             std::string_view terminator = "\n", LogType type = LogType::defaultType) noexcept;

    // Whether a message of `level` passes the shared level: the shared level is not after it.
    static bool isEnabled(LogLevel level) noexcept {
        return static_cast<int>(shared().logLevel()) <= static_cast<int>(level);
    }

    template <class... Ts> static void debug(const Ts&... values) {
        record(LogLevel::debug, LogType::debug, Separator{}, values...);
    }
    template <class... Ts> static void debug(const Separator& separator, const Ts&... values) {
        record(LogLevel::debug, LogType::debug, separator, values...);
    }
    template <class... Ts> static void info(const Ts&... values) {
        record(LogLevel::info, LogType::info, Separator{}, values...);
    }
    template <class... Ts> static void info(const Separator& separator, const Ts&... values) {
        record(LogLevel::info, LogType::info, separator, values...);
    }
    template <class... Ts> static void error(const Ts&... values) {
        record(LogLevel::error, LogType::error, Separator{}, values...);
    }
    template <class... Ts> static void error(const Separator& separator, const Ts&... values) {
        record(LogLevel::error, LogType::error, separator, values...);
    }

    // "%8.2f ms / %6.0f runs (%8.2f ms/run) %5.2f%%" of the time in ms, the runs, ms per run and
    // the share of `totalMilliseconds`.
    static std::string formatTimeWithPercentage(double timeSeconds, double runs, double totalMilliseconds);

    // A debug line "<message> - Memory usage: <n> MB"; the memory is queried whatever the level.
    static void logCurrentMemoryUsage(const std::string& message);

    // Resident memory of this process in whole mebibytes; 0 when it cannot be read.
    static std::uint64_t getMemoryUsage();

    Logging(const Logging&) = delete;
    Logging& operator=(const Logging&) = delete;

private:
    Logging() = default;

    template <class... Ts>
    static void record(LogLevel level, LogType type, const Separator& separator,
                       const Ts&... values) noexcept {
        if (!isEnabled(level)) return;
        try {
            shared().log(std::vector<std::string>{logDescription(values)...}, separator.separator,
                         separator.terminator, type);
        } catch (...) {
            // A description that cannot be made drops its line; logging never throws.
        }
    }

    std::atomic<LogLevel> logLevel_{LogLevel::none};
    mutable std::mutex callbackMutex_;
    std::shared_ptr<const Callback> callback_;
};

std::string_view description(Logging::LogLevel level);

} // namespace ZuvudiDedi
