// Linked into the launcher built for the end-to-end tests only (parlandio-e2e). Where
// PARLANDIO_TEST_FIRST_SAMPLES names a file, it appends "start T" to it: the moment the process was
// started (its exec, as the kernel counts it in clock ticks), in nanoseconds of CLOCK_MONOTONIC.
// Every process of the tests' program starts here, the application too (the launcher goes on as it
// in the same process), so a toggle process's start is known beside the recordings' first samples
// (see FirstSampleTap.cpp).
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace {

long long nanoseconds(clockid_t clock) {
    timespec now{};
    ::clock_gettime(clock, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// The process's start: /proc/self/stat's 22nd field, clock ticks since boot, moved from the boot
// clock to the monotonic one.
[[maybe_unused]] const bool started = [] {
    const char* file = std::getenv("PARLANDIO_TEST_FIRST_SAMPLES");
    if (!file) return false;
    std::ifstream stat("/proc/self/stat");
    const std::string line((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name (field 2) may hold spaces; the fields after it do not.
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    for (int number = 3; number < 22 && fields >> field; ++number) {
    }
    long long ticks = 0;
    if (!(fields >> ticks)) return false;
    const long long boot = nanoseconds(CLOCK_BOOTTIME), monotonic = nanoseconds(CLOCK_MONOTONIC);
    if (std::FILE* out = std::fopen(file, "a")) {
        std::fprintf(out, "start %lld\n", monotonic - (boot - ticks * (1000000000LL / ::sysconf(_SC_CLK_TCK))));
        std::fclose(out);
    }
    return true;
}();

} // namespace
