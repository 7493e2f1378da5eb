#pragma once

#include "Platform/Audio/AudioCapture.h"

#include <memory>

namespace Platform::Audio {

// Capture from a source of the PulseAudio server (PipeWire's compatible server too), in the
// source's own rate and channel count. Every object of the process talks to the server over one
// client connection, opened on first use and again only after the server went away.
class PulseAudioCaptureSource : public AudioCaptureSource {
public:
    PulseAudioCaptureSource();
    ~PulseAudioCaptureSource() override;
    PulseAudioCaptureSource(const PulseAudioCaptureSource&) = delete;
    PulseAudioCaptureSource& operator=(const PulseAudioCaptureSource&) = delete;

    CaptureAccess access() override;
    std::vector<CaptureDevice> devices() override;
    CaptureFormat start(std::optional<std::uint32_t> device, std::uint32_t framesPerBuffer,
                        Callbacks callbacks) override;
    void pause() override;
    void resume() override;
    void stop() override;
    bool watchChanges(std::function<void()> changed) override;

    // How many client connections this process has opened so far.
    static int connectionsOpened();

private:
    struct Recording;
    std::unique_ptr<Recording> recording_;
};

} // namespace Platform::Audio
