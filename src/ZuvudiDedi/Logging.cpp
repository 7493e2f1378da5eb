#include "ZuvudiDedi/Logging.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <utility>

namespace ZuvudiDedi {

namespace {

void writeToStandardError(const std::string& line) {
    // One write per line keeps lines from different threads whole.
    std::string text = line;
    text += '\n';
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(STDERR_FILENO, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
}

} // namespace

Logging& Logging::shared() {
    // Never destroyed, so threads that log during process exit still find it.
    static Logging* instance = new Logging();
    return *instance;
}

std::optional<Logging::LogLevel> Logging::logLevelFromRawValue(int rawValue) {
    if (rawValue < 1 || rawValue > 4) return std::nullopt;
    return static_cast<LogLevel>(rawValue);
}

Logging::Callback Logging::loggingCallback() const {
    std::lock_guard guard(callbackMutex_);
    return callback_ ? *callback_ : Callback{};
}

void Logging::setLoggingCallback(Callback callback) {
    std::shared_ptr<const Callback> next;
    if (callback) next = std::make_shared<const Callback>(std::move(callback));
    std::shared_ptr<const Callback> previous;
    {
        std::lock_guard guard(callbackMutex_);
        previous = std::exchange(callback_, std::move(next));
    }
    // `previous` is released here, outside the lock; a thread still running it holds its own share.
}

void Logging::log(const std::vector<std::string>& items, std::string_view separator,
                  std::string_view /*terminator*/, LogType /*type*/) noexcept {
    try {
        std::string line;
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (i > 0) line += separator;
            line += items[i];
        }
        std::shared_ptr<const Callback> callback;
        {
            std::lock_guard guard(callbackMutex_);
            callback = callback_;
        }
        if (callback) {
            try {
                (*callback)(line);
                return;
            } catch (...) {
                // Logging never throws into the code that logs: a line its callback refused goes
                // to standard error instead of being lost.
            }
        }
        writeToStandardError(line);
    } catch (...) {
        // Not even the line could be built (memory): it is dropped rather than thrown.
    }
}

std::string Logging::formatTimeWithPercentage(double timeSeconds, double runs, double totalMilliseconds) {
    const double ms = timeSeconds * 1000.0;
    const double perRun = runs > 0 ? ms / runs : 0.0;
    const double share = ms / totalMilliseconds * 100.0;
    char buffer[256];
    std::snprintf(buffer, sizeof buffer, "%8.2f ms / %6.0f runs (%8.2f ms/run) %5.2f%%", ms, runs, perRun,
                  share);
    return buffer;
}

std::uint64_t Logging::getMemoryUsage() {
    // /proc/self/statm: total program size, then resident pages.
    std::ifstream statm("/proc/self/statm");
    unsigned long long sizePages = 0;
    unsigned long long residentPages = 0;
    if (!(statm >> sizePages >> residentPages)) return 0;
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (pageSize <= 0) return 0;
    return (residentPages * static_cast<unsigned long long>(pageSize)) >> 20;
}

void Logging::logCurrentMemoryUsage(const std::string& message) {
    const std::uint64_t megabytes = getMemoryUsage();
    debug(message + " - Memory usage: " + std::to_string(megabytes) + " MB");
}

std::string_view description(Logging::LogLevel level) {
    switch (level) {
    case Logging::LogLevel::debug:
        return "debug";
    case Logging::LogLevel::info:
        return "info";
    case Logging::LogLevel::error:
        return "error";
    case Logging::LogLevel::none:
        return "none";
    }
    return "unknown";
}

} // namespace ZuvudiDedi
