/*
 * Silences chosen stretches of sound in what a PulseAudio client in this process records, by
 * defining its own pa_stream_peek in front of the library's. While a CaptureSilencer lives, each
 * peek of native float data is copied, the copy is zeroed where a stretch falls, and the caller
 * gets the copy. Stretches are timed in seconds from a stream's first audible sample, so silence
 * before the sound shifts nothing. The silencer and the peeks share the active stretches and the
 * per-stream state under one mutex.
 */
#include "CaptureSilencer.h"

#include <pulse/stream.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <dlfcn.h>

namespace ParlandioTest {

const SoundLoss capturedLosses[3] = {
    {"nothing lost", 0, 1, 0, 0},
    {"0.125 s of every 0.3 s silenced in the capture alone", 0, 0.3, 0.125, 1000},
    {"0.75 s silenced in the capture alone", 0.2, 1, 0.75, 1},
};

const SoundLoss sourceLosses[3] = {
    capturedLosses[0],
    {"0.3 s lost in the server's source", 0.4, 1, 0.3, 1, true},
    {"the same 0.3 s silenced in the capture alone", 0.4, 1, 0.3, 1},
};

namespace {

struct Stretches {
    double from = 0, every = 1, length = 0;
    std::size_t count = 0;
};

struct StreamState {
    std::optional<std::size_t> soundStart; // the frame of the stream's first sound
    std::size_t frames = 0;                // frames handed over so far
    std::vector<char> copy;                // the silenced data, until pa_stream_drop
};

std::mutex mutex;
std::optional<Stretches> active;
// By the server's index of the stream: a new stream may take a gone one's address.
std::map<std::uint32_t, StreamState> streams;

using Peek = int (*)(pa_stream*, const void**, size_t*);

// RTLD_NEXT finds the library's function behind the one defined below; a plain call by name would
// come back to ours and recurse.
Peek realPeek() {
    static const auto peek = reinterpret_cast<Peek>(::dlsym(RTLD_NEXT, "pa_stream_peek"));
    return peek;
}

// Silences the float samples of [first, first + frames) that fall in a silenced stretch.
void silence(float* samples, std::size_t channels, std::size_t first, std::size_t frames, double rate,
             std::size_t soundStart, const Stretches& s) {
    for (std::size_t n = 0; n < s.count; ++n) {
        const double begin = double(soundStart) + (s.from + double(n) * s.every) * rate;
        const double end = begin + s.length * rate;
        // Stretches begin in rising order, so the later ones lie past this block too.
        if (begin >= double(first + frames)) break;
        // Clamped before the cast, since a stretch may begin before this block. At 16000 Hz with
        // sound from frame 4000, 0.75 s from 0.2 s on covers frames 7200 to 19199; a block of 1600
        // frames from 6400 is zeroed from 800 to its end.
        const auto from = std::size_t(std::clamp(std::ceil(begin) - double(first), 0.0, double(frames)));
        const auto to = std::size_t(std::clamp(std::ceil(end) - double(first), 0.0, double(frames)));
        std::fill(samples + from * channels, samples + to * channels, 0.0f);
    }
}

} // namespace

CaptureSilencer::CaptureSilencer(double from, double every, double length, std::size_t count) {
    std::lock_guard lock(mutex);
    active = Stretches{from, every, length, count};
    streams.clear();
}

// A loss made in the server's source gets a count of 0: peeks are still copied, but nothing is
// silenced twice.
CaptureSilencer::CaptureSilencer(const SoundLoss& loss)
    : CaptureSilencer(loss.from, loss.every, loss.length, loss.inServersSource ? 0 : loss.count) {}

// Frees the copies too, so no peeked data may still be in use.
CaptureSilencer::~CaptureSilencer() {
    std::lock_guard lock(mutex);
    active.reset();
    streams.clear();
}

} // namespace ParlandioTest

extern "C" int pa_stream_peek(pa_stream* stream, const void** data, size_t* bytes) {
    using namespace ParlandioTest;
    const int result = realPeek()(stream, data, bytes);
    std::lock_guard lock(mutex);
    const pa_sample_spec* spec = pa_stream_get_sample_spec(stream);
    if (result < 0 || !active || !*data || *bytes == 0 || !spec || spec->format != PA_SAMPLE_FLOAT32NE)
        return result;
    StreamState& state = streams[pa_stream_get_index(stream)];
    const std::size_t channels = spec->channels, frames = *bytes / (sizeof(float) * channels);
    const auto* samples = static_cast<const float*>(*data);
    if (!state.soundStart)
        for (std::size_t i = 0; i < frames * channels; ++i)
            if (std::fabs(samples[i]) > 1e-3f) {
                // Samples are interleaved: in stereo, sample 5 belongs to frame 2.
                state.soundStart = state.frames + i / channels;
                break;
            }
    state.copy.assign(static_cast<const char*>(*data), static_cast<const char*>(*data) + *bytes);
    if (state.soundStart)
        silence(reinterpret_cast<float*>(state.copy.data()), channels, state.frames, frames, spec->rate,
                *state.soundStart, *active);
    // Advanced last, because the steps above need the index of this block's first frame.
    state.frames += frames;
    *data = state.copy.data();
    return result;
}
