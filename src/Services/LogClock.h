#pragma once

#include <chrono>

namespace Parlandio {

// Seconds on the system's monotonic clock (CLOCK_MONOTONIC, the same for every process), as the
// log gives the moments of a recording's start: another process tells from them how long it took.
inline double monotonicSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

} // namespace Parlandio
