/*
 * Holds one set of callbacks from a successful start until stop, and runs them on the caller's
 * thread from deliver and fail, as far as the running and paused flags allow.
 */
#include "FakeCaptureSource.h"

#include <algorithm>

namespace ParlandioTest {

using Platform::Audio::AudioCaptureError;
using Platform::Audio::CaptureErrorKind;

Platform::Audio::CaptureFormat FakeCaptureSource::start(std::optional<std::uint32_t> requested,
                                                        std::uint32_t frames, Callbacks given) {
    stop();
    if (failStarts > 0) {
        --failStarts;
        throw AudioCaptureError("The recording could not start: busy");
    }
    if (!(format.sampleRate > 0) || format.channelCount == 0)
        throw AudioCaptureError("No microphone found.", CaptureErrorKind::noInput);
    // Runs before any state changes, so if it throws, the source stays stopped and the start is
    // not counted.
    if (given.prepare) given.prepare(format);
    ++starts;
    device = requested;
    framesPerBuffer = frames;
    callbacks = std::move(given);
    running = true;
    holding = true;
    paused = false;
    return format;
}

void FakeCaptureSource::stop() {
    // Tests holding, not running, so a stop after fail() still counts, while a second stop does
    // not.
    if (!holding) return;
    ++stops;
    holding = false;
    running = false;
    paused = false;
    callbacks = {};
}

void FakeCaptureSource::deliver(const std::vector<float>& interleaved) {
    if (!running || paused || !callbacks.tap) return;
    const std::size_t channels = format.channelCount;
    const std::size_t frames = interleaved.size() / channels;
    // With 2 channels and buffers of 2 frames, 10 floats reach the tap as 2, 2 and 1 frames.
    for (std::size_t offset = 0; offset < frames; offset += framesPerBuffer) {
        const std::size_t count = std::min<std::size_t>(framesPerBuffer, frames - offset);
        callbacks.tap(interleaved.data() + offset * channels, std::uint32_t(count));
    }
}

void FakeCaptureSource::fail() {
    if (!running) return;
    running = false;
    // Moved to a local so the handler can call stop() or start() without destroying itself while
    // it runs.
    auto failed = std::move(callbacks.failed);
    callbacks.tap = nullptr;
    if (failed)
        failed(AudioCaptureError("The input device is no longer available.", CaptureErrorKind::deviceLost));
}

} // namespace ParlandioTest
