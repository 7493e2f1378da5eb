#pragma once

#include <chrono>

namespace Platform {

// Seconds since 2001-01-01 00:00:00 UTC, the reference instant of the timing records.
inline double absoluteTimeNow() {
    using namespace std::chrono;
    constexpr double referenceOffset = 978307200.0; // 2001-01-01 in Unix seconds
    return duration<double>(system_clock::now().time_since_epoch()).count() - referenceOffset;
}

// Monotonic seconds for measuring durations.
inline double monotonicSeconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

} // namespace Platform
