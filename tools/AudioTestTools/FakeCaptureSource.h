#pragma once

#include "Platform/Audio/AudioCapture.h"

#include <atomic>
#include <functional>
#include <optional>
#include <vector>

namespace ParlandioTest {

// A microphone that plays given audio in the given format, one buffer per tap call, on the
// caller's request (deliver()), so tests control exactly which buffers arrive and when the device
// goes away (fail()). Everything runs on the caller's thread.
class FakeCaptureSource : public Platform::Audio::AudioCaptureSource {
public:
    Platform::Audio::CaptureAccess access() override {
        ++accessQuestions;
        return accessAnswer;
    }
    bool watchChanges(std::function<void()> changed) override {
        watcher = std::move(changed);
        return watchable;
    }
    std::vector<Platform::Audio::CaptureDevice> devices() override {
        if (devicesFailure) throw Platform::Audio::AudioCaptureError("listing failed", *devicesFailure);
        return deviceList;
    }
    Platform::Audio::CaptureFormat start(std::optional<std::uint32_t> device, std::uint32_t framesPerBuffer,
                                         Callbacks callbacks) override;
    void pause() override { paused = running; }
    void resume() override { paused = false; }
    void stop() override;

    // Hands interleaved frames to the tap in buffers of the requested size; nothing while paused or
    // stopped.
    void deliver(const std::vector<float>& interleaved);
    // The device goes away.
    void fail();

    Platform::Audio::CaptureFormat format{16000, 1};
    std::atomic<Platform::Audio::CaptureAccess> accessAnswer{Platform::Audio::CaptureAccess::granted};
    std::atomic<int> accessQuestions{0};
    // What watchChanges answers, and the handler it was given (called by the test for a change).
    std::atomic<bool> watchable{false};
    std::function<void()> watcher;
    std::vector<Platform::Audio::CaptureDevice> deviceList;
    std::optional<Platform::Audio::CaptureErrorKind> devicesFailure; // devices() throws this kind
    int failStarts = 0;   // this many starts fail
    bool running = false; // delivering
    bool holding = false; // between a start and its stop (a lost device is still held)
    bool paused = false;
    int starts = 0;
    int stops = 0;
    std::optional<std::uint32_t> device;
    std::uint32_t framesPerBuffer = 0;
    Callbacks callbacks;
};

} // namespace ParlandioTest
