#pragma once

// The time a thread has stood runnable, waiting for a processor: a loaded machine's part of a pause,
// not the thread's own. Read from the kernel's schedstat ("run wait slices"); `task` is the thread's
// folder in /proc ("/proc/<pid>/task/<tid>", this thread's by default). Header-only, like SkipOrFail.h.

#include <chrono>
#include <fstream>
#include <string>

namespace ParlandioTest {

inline std::chrono::nanoseconds waitedForAProcessor(const std::string& task = "/proc/thread-self") {
    std::ifstream file(task + "/schedstat");
    long long run = 0, wait = 0;
    file >> run >> wait;
    return std::chrono::nanoseconds(wait);
}

} // namespace ParlandioTest
