#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <utility>

namespace Platform::Desktop {

// A wait of the application's last moments (or one that may stall them): its end writes
// "[Parlandio] Waited N ms: WHAT" to the log, so a slow quit shows where its time went.
class LoggedWait {
public:
    explicit LoggedWait(std::string what) : what_(std::move(what)) {}
    ~LoggedWait() {
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_);
        std::printf("[Parlandio] Waited %lld ms: %s\n", static_cast<long long>(took.count()), what_.c_str());
    }
    LoggedWait(const LoggedWait&) = delete;
    LoggedWait& operator=(const LoggedWait&) = delete;

private:
    std::string what_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

} // namespace Platform::Desktop
