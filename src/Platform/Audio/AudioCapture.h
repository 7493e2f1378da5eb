#pragma once

#include "Platform/Foundation/Error.h"

#include <cstdint>
#include <functional>
#include <string>

namespace Platform::Audio {

// The native format of the capture device: 32-bit float samples, interleaved.
struct CaptureFormat {
    double sampleRate = 0; // 0: no usable input device
    std::uint32_t channelCount = 0;
    bool operator==(const CaptureFormat&) const = default;
};

class AudioCaptureError : public Platform::Error {
public:
    using Error::Error;
};

// The microphone. The tap receives interleaved float frames in the input format, in buffers of the
// requested size (the last one of a recording may be shorter), on a capture thread of its own.
class AudioCaptureSource {
public:
    using Tap = std::function<void(const float* interleaved, std::uint32_t frameCount)>;

    virtual ~AudioCaptureSource() = default;

    // Capture is not refused to this process. Whether an input device exists is inputFormat()'s
    // answer.
    virtual bool isAuthorized() = 0;
    virtual CaptureFormat inputFormat() = 0;
    // Throws AudioCaptureError; a failed start leaves nothing running.
    virtual void start(std::uint32_t framesPerBuffer, Tap tap) = 0;
    // After it returns no tap call runs any more. Does nothing when not started.
    virtual void stop() = 0;
};

} // namespace Platform::Audio
