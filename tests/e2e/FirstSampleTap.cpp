// Linked into the application built for the end-to-end tests only. Where PARLANDIO_TEST_FIRST_SAMPLES
// names a file, it appends to it, in nanoseconds of CLOCK_MONOTONIC (the tests' steady clock):
// "start T" for the moment the process was started (its exec, as the kernel counts it in clock
// ticks), and "sample T" for the moment each recording stream hands the application its first
// sample (it stands in front of libpulse's pa_stream_peek). A test that pressed at a moment of its
// own knows from them how long after the press a toggle process started and the recording began to
// take sound from the server.
#include <pulse/stream.h>

#include <dlfcn.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>
#include <string>

namespace {

using Peek = int (*)(pa_stream*, const void**, size_t*);

long long nanoseconds(clockid_t clock) {
    timespec now{};
    ::clock_gettime(clock, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

void note(const char* file, const char* what, long long at) {
    if (std::FILE* out = std::fopen(file, "a")) {
        std::fprintf(out, "%s %lld\n", what, at);
        std::fclose(out);
    }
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
    note(file, "start", monotonic - (boot - ticks * (1000000000LL / ::sysconf(_SC_CLK_TCK))));
    return true;
}();

std::mutex mutex;
// By the server's index of the stream: a new stream may take a gone one's address.
std::set<std::uint32_t> seen;

} // namespace

extern "C" int pa_stream_peek(pa_stream* stream, const void** data, size_t* bytes) {
    static const auto realPeek = reinterpret_cast<Peek>(::dlsym(RTLD_NEXT, "pa_stream_peek"));
    static const char* const file = std::getenv("PARLANDIO_TEST_FIRST_SAMPLES");
    const int result = realPeek(stream, data, bytes);
    if (result < 0 || !file || !*data || *bytes == 0) return result;
    const long long now = nanoseconds(CLOCK_MONOTONIC);
    std::lock_guard lock(mutex);
    if (seen.insert(pa_stream_get_index(stream)).second) note(file, "sample", now);
    return result;
}
