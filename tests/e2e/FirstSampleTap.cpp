// Linked into the application built for the end-to-end tests only. Where PARLANDIO_TEST_FIRST_SAMPLES
// names a file, it appends to it, in nanoseconds of CLOCK_MONOTONIC (the tests' steady clock),
// "sample T" for the moment each recording stream hands the application its first sample (it stands
// in front of libpulse's pa_stream_peek); the launcher notes each process's start beside it (see
// ProcessStartNote.cpp). A test that pressed at a moment of its own knows from them how long after
// the press a toggle process started and the recording began to take sound from the server.
#include <pulse/stream.h>

#include <dlfcn.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>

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
