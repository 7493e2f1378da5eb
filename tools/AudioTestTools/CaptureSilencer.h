#pragma once

#include "ToneMeasurement.h"

#include <cstddef>
#include <string>

namespace ParlandioTest {

// A way sound is lost, for a table of captures: from the application's stream alone, `length`
// seconds of every `every` seconds, `count` times, from `from` seconds into the sound (the capture
// must fail), or in the server's source itself (PulseTestServer::playStarving, `length` seconds
// from `from`; every recorder has it: the capture must pass). Nothing lost is the row of count 0.
struct SoundLoss {
    const char* name;
    double from, every, length;
    std::size_t count;
    bool inServersSource = false;
    bool capturePasses() const { return count == 0 || inServersSource; }
    // How long the server's source loses sound (PulseTestServer::playStarving's `seconds`).
    double sourceLoses() const { return inServersSource ? length : 0; }
    // What the server's own recording of the sound (at `rate`) must hold of the loss, on a server
    // whose graph cycles last `cycleSeconds`, the source's player held back between `leastHeld`
    // and `mostHeld` seconds (what playStarving measured).
    ServerSound serverSound(double cycleSeconds, double leastHeld, double mostHeld,
                            double rate = 16000) const {
        if (!inServersSource) return {cycleSeconds, std::nullopt};
        return {cycleSeconds, StarvedSource{std::size_t(from * rate), std::size_t(leastHeld * rate),
                                            std::size_t(mostHeld * rate)}};
    }
};
// Nothing, 0.125 s of every 0.3 s, and one stretch of 0.75 s lost from the application's stream.
extern const SoundLoss capturedLosses[3];
// Nothing, 0.3 s lost in the server's source, and the same 0.3 s lost from the application's
// stream alone: for a starvable source (PulseTestServer::addStarvableSource).
extern const SoundLoss sourceLosses[3];

// Takes sound out of this process's own recording streams, as a capture that loses it would:
// while one lives, what pa_stream_peek hands the capture code is silence in `length` seconds of
// every `every` seconds, `count` times, from `from` seconds after the stream's first sound
// (a sample above 1e-3). Nothing else hears it: the server, its other clients and the
// server's own recording of the source (PulseTestServer::record, another process) keep the sound.
// Linking it in puts it in front of libpulse's pa_stream_peek for the whole program.
class CaptureSilencer {
public:
    CaptureSilencer(double from, double every, double length, std::size_t count);
    // Silences what `loss` takes from the application's stream; nothing for a loss in the source.
    explicit CaptureSilencer(const SoundLoss& loss);
    ~CaptureSilencer();
    CaptureSilencer(const CaptureSilencer&) = delete;
    CaptureSilencer& operator=(const CaptureSilencer&) = delete;
};

} // namespace ParlandioTest
