#pragma once

#include <cstddef>
#include <string>

namespace ParlandioTest {

// Takes sound out of this process's own recording streams, as a capture that loses it would:
// while one lives, what pa_stream_peek hands the capture code is silence in `length` seconds of
// every `every` seconds, `count` times, from `from` seconds after the stream's first sound
// (a sample above 1e-3). Nothing else hears it: the server, its other clients and the
// server's own recording of the source (PulseTestServer::record, another process) keep the sound.
// Linking it in puts it in front of libpulse's pa_stream_peek for the whole program.
class CaptureSilencer {
public:
    CaptureSilencer(double from, double every, double length, std::size_t count);
    ~CaptureSilencer();
    CaptureSilencer(const CaptureSilencer&) = delete;
    CaptureSilencer& operator=(const CaptureSilencer&) = delete;
};

// A way sound is taken out of the application's stream alone, for a table of captures that must
// fail; "nothing" takes nothing out.
struct SilencedStretches {
    const char* name;
    double from, every, length;
    std::size_t count;
};
// Nothing, 0.125 s of every 0.3 s, and one stretch of 0.75 s.
extern const SilencedStretches silencedStretches[3];

} // namespace ParlandioTest
