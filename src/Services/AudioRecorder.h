#pragma once

#include "DuduvizIze/Core/Audio/AudioProcessor.h"
#include "Platform/Audio/AudioCapture.h"
#include "Platform/Foundation/Error.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Parlandio {

enum class AudioRecorderErrorKind { noMicrophone, noSoundServer, permissionDenied };

class AudioRecorderError : public Platform::CaseError<AudioRecorderErrorKind> {
public:
    static AudioRecorderError noMicrophone() { return {Kind::noMicrophone, "No microphone found."}; }
    static AudioRecorderError noSoundServer() {
        return {Kind::noSoundServer, "No sound server (PulseAudio or PipeWire) could be reached."};
    }
    static AudioRecorderError permissionDenied() {
        return {Kind::permissionDenied, "Microphone permission denied."};
    }

private:
    AudioRecorderError(Kind kind, std::string message) : CaseError(kind, std::move(message)) {}
};

// What the user is told of the sound server's answer: whether the permission stands, and why there
// is nothing to record from although it does (the settings' short German label). A missing server
// or input is no refusal, but no microphone either: only `works()` may be shown as ready.
struct MicrophoneStatus {
    static constexpr const char* noServer = "Kein Soundserver";
    static constexpr const char* noInput = "Kein Mikrofon";

    bool permission = false;
    std::optional<std::string> problem;

    bool works() const { return permission && !problem; }
    static MicrophoneStatus of(Platform::Audio::CaptureAccess access);
};

// How the dictation controller records; AudioRecorder is the real one.
class AudioRecording {
public:
    virtual ~AudioRecording() = default;
    // Blocking (it may ask the sound server); run it off the main thread.
    virtual bool requestPermission() = 0;
    virtual void startRecording() = 0;
    virtual std::vector<float> stopRecording() = 0;
    // Why the current recording ended before it was stopped (the microphone went away); none
    // while it did not. Cleared by the next start.
    virtual std::optional<std::string> failure() const = 0;
    // Called on another thread, at once, when the microphone goes away during a recording.
    virtual void setFailureHandler(std::function<void(const std::string& message)> handler) = 0;
};

// One dictation from the microphone as 32-bit float mono samples at 16000 Hz, recorded through the
// speech pipeline's capture (each buffer mixed down and resampled exactly once).
class AudioRecorder : public AudioRecording {
public:
    static constexpr double sampleRate = 16000.0;
    static constexpr std::uint32_t framesPerBuffer = 4096;

    explicit AudioRecorder(std::shared_ptr<Platform::Audio::AudioCaptureSource> source);
    ~AudioRecorder() override;

    // Whether the sound server lets this process record (false only when it refuses). One
    // question over the process's standing connection.
    bool requestPermission() override;
    // The server's full answer: also whether there is a server and an input at all.
    Platform::Audio::CaptureAccess access();
    // See AudioCaptureSource::watchChanges.
    bool watchChanges(std::function<void()> changed);
    // Throws AudioRecorderError::noSoundServer without a sound server, noMicrophone without an
    // input, or the source's error when capture does not start; the recorder is ready for the next
    // start either way.
    void startRecording() override;
    // Ends the capture and releases the device; the samples of this recording, also when the
    // device went away before.
    std::vector<float> stopRecording() override;

    // The name of the input the last recording was made from; none before the first.
    std::optional<std::string> currentInput() const;

    std::optional<std::string> failure() const override;
    // The handler runs on the capture thread while the sound server's loop is locked: it must
    // hand the news on, not call back into the recorder.
    void setFailureHandler(std::function<void(const std::string& message)> handler) override;

    // Where the capture notes its input (shared with the capture thread).
    struct Input;

private:
    std::shared_ptr<Platform::Audio::AudioCaptureSource> source_;
    std::shared_ptr<Input> input_;
    dz::AudioProcessor processor_;
};

} // namespace Parlandio
