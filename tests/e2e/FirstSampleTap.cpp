// Linked into the application built for the end-to-end tests only: it stands in front of libpulse's
// pa_stream_peek and, where PARLANDIO_TEST_FIRST_SAMPLES names a file, appends to it the moment
// (CLOCK_MONOTONIC, in nanoseconds: the tests' steady clock) at which each recording stream hands
// the application its first sample. A test that pressed at a moment of its own knows from it how
// long after the press the recording began to take sound from the server.
#include <pulse/stream.h>

#include <dlfcn.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>

namespace {

using Peek = int (*)(pa_stream*, const void**, size_t*);

std::mutex mutex;
// By the server's index of the stream: a new stream may take a gone one's address.
std::set<std::uint32_t> seen;

} // namespace

extern "C" int pa_stream_peek(pa_stream* stream, const void** data, size_t* bytes) {
    static const auto realPeek = reinterpret_cast<Peek>(::dlsym(RTLD_NEXT, "pa_stream_peek"));
    static const char* const file = std::getenv("PARLANDIO_TEST_FIRST_SAMPLES");
    const int result = realPeek(stream, data, bytes);
    if (result < 0 || !file || !*data || *bytes == 0) return result;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    std::lock_guard lock(mutex);
    if (!seen.insert(pa_stream_get_index(stream)).second) return result;
    if (std::FILE* out = std::fopen(file, "a")) {
        std::fprintf(out, "%lld\n", static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
        std::fclose(out);
    }
    return result;
}
