#pragma once

#include "Platform/Audio/AudioCapture.h"

#include <memory>

namespace Platform::Audio {

// Capture from the default source of the PulseAudio server (PipeWire's compatible server too), in
// the source's own rate and channel count.
class PulseAudioCaptureSource : public AudioCaptureSource {
public:
    PulseAudioCaptureSource();
    ~PulseAudioCaptureSource() override;

    bool isAuthorized() override;
    CaptureFormat inputFormat() override;
    void start(std::uint32_t framesPerBuffer, Tap tap) override;
    void stop() override;

private:
    struct Recording;
    std::unique_ptr<Recording> recording_;
};

} // namespace Platform::Audio
