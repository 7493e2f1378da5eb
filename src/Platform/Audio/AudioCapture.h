#pragma once

#include "Platform/Foundation/Error.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace Platform::Audio {

// The format a capture delivers: 32-bit float samples, interleaved.
struct CaptureFormat {
    double sampleRate = 0; // 0: no usable input device
    std::uint32_t channelCount = 0;
    bool operator==(const CaptureFormat&) const = default;
};

// An input device of the sound server.
struct CaptureDevice {
    std::uint32_t id = 0;
    std::string name;
    std::uint32_t inputChannels = 0;
    bool operator==(const CaptureDevice&) const = default;
};

// What the sound server lets this process do.
enum class CaptureAccess {
    granted,  // a server answers and has an input device
    refused,  // the server turned this process away
    noServer, // no sound server is reachable
    noInput,  // the server has no input device
};

enum class CaptureErrorKind {
    failed,     // the capture could not start or went wrong
    noServer,   // no sound server is reachable
    refused,    // the server turned this process away
    noInput,    // no such input device, or no input at all
    deviceLost, // the device went away during the capture
};

class AudioCaptureError : public Platform::CaseError<CaptureErrorKind> {
public:
    explicit AudioCaptureError(std::string message, Kind kind = Kind::failed)
        : CaseError(kind, std::move(message)) {}
};

// Capture from an input device. One object runs at most one capture at a time; any number of
// objects may run at once. The callbacks run on a capture thread of their own, one at a time and
// in capture order; they must not call back into the source.
class AudioCaptureSource {
public:
    using Tap = std::function<void(const float* interleaved, std::uint32_t frameCount)>;

    struct Callbacks {
        // Once per start, first: the input this capture records from. When the requested device
        // cannot be used (unknown, unplugged), `refusal` says why and the default input is used.
        std::function<void(const CaptureDevice& input, const std::optional<std::string>& refusal)> input;
        // Once per start, before `input`, where the default input is no microphone (the monitor
        // of an output) and the first microphone is recorded in its place: the default's name.
        std::function<void(const std::string& defaultInput)> defaultPassedOver;
        // Once per start, before the first buffer, with the format every buffer of this capture
        // comes in. An exception from it fails the start with that exception.
        std::function<void(const CaptureFormat&)> prepare;
        // Once per start, as soon as the server hands over the first frames (before they fill a
        // buffer): the moment the recording really began.
        std::function<void()> firstFrames;
        // Buffers of the requested size (the last one before a stop or a failure may be shorter).
        Tap tap;
        // The device went away or the server ended the capture. Every frame read before was
        // handed to the tap; nothing is delivered after this call. stop() is still due.
        std::function<void(const AudioCaptureError&)> failed;
    };

    virtual ~AudioCaptureSource() = default;

    // Asks the server on every call (over one connection that the process keeps).
    virtual CaptureAccess access() = 0;

    // The input devices, in the server's order; monitors of outputs are not inputs. Throws
    // AudioCaptureError when the server cannot be reached (noServer, refused) or does not answer
    // the question (failed).
    virtual std::vector<CaptureDevice> devices() = 0;

    // Starts capture from the device (the default input when absent, or when the device cannot be
    // used) in the device's own rate and channel count, asked for once. Returns that format. The
    // capture stays on that input: when it goes away the capture fails, it never moves to another.
    // A monitor of an output is recorded only when asked for by its id; a default input that is one
    // is passed over for the first input that is no monitor, and only where there is none at all
    // is there no input. Throws AudioCaptureError (or what `prepare` threw); a failed start leaves
    // nothing running. A running capture is stopped first.
    virtual CaptureFormat start(std::optional<std::uint32_t> device, std::uint32_t framesPerBuffer,
                                Callbacks callbacks) = 0;
    // Holds the device without delivering; resume() continues the same capture. Both do nothing
    // when no capture runs. resume() throws AudioCaptureError when the server refuses.
    virtual void pause() = 0;
    virtual void resume() = 0;
    // Ends the capture and releases the device; the rest of the last buffer goes to the tap first.
    // After it returns no callback runs any more. Does nothing when not started.
    virtual void stop() = 0;

    // Calls `changed` whenever an input comes or goes, the default input changes or the server goes
    // away; on a thread of its own, where it must only hand the news on. Replaces an earlier handler.
    // Answers whether changes are reported from now on: where they are not (no server; a source
    // that cannot tell), the caller asks again later.
    virtual bool watchChanges(std::function<void()>) { return false; }
};

} // namespace Platform::Audio
