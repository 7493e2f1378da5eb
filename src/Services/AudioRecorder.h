#pragma once

#include "Platform/Audio/AudioCapture.h"
#include "Platform/Foundation/Error.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace Parlandio {

enum class AudioRecorderErrorKind { noMicrophone, permissionDenied };

class AudioRecorderError : public Platform::CaseError<AudioRecorderErrorKind> {
public:
    static AudioRecorderError noMicrophone() { return {Kind::noMicrophone, "No microphone found."}; }
    static AudioRecorderError permissionDenied() {
        return {Kind::permissionDenied, "Microphone permission denied."};
    }

private:
    AudioRecorderError(Kind kind, std::string message) : CaseError(kind, std::move(message)) {}
};

// How the dictation controller records; AudioRecorder is the real one.
class AudioRecording {
public:
    virtual ~AudioRecording() = default;
    // Blocking (it may ask the sound server); run it off the main thread.
    virtual bool requestPermission() = 0;
    virtual void startRecording() = 0;
    virtual std::vector<float> stopRecording() = 0;
};

// One dictation from the microphone as 32-bit float mono samples at 16000 Hz. Input in any other
// rate or channel count is mixed down and resampled, each captured buffer exactly once.
class AudioRecorder : public AudioRecording {
public:
    static constexpr double sampleRate = 16000.0;
    static constexpr std::uint32_t framesPerBuffer = 4096;

    explicit AudioRecorder(std::shared_ptr<Platform::Audio::AudioCaptureSource> source);
    ~AudioRecorder() override;

    bool requestPermission() override;
    // Throws AudioRecorderError::noMicrophone without a usable input, or the source's error when
    // capture does not start; the recorder is ready for the next start either way.
    void startRecording() override;
    std::vector<float> stopRecording() override;

    // Output frames one conversion of `frameCount` input frames yields at the target rate.
    static std::uint32_t outputCapacity(std::uint32_t frameCount, double inputRate);

private:
    struct Converter;
    void append(const float* interleaved, std::uint32_t frameCount);

    std::shared_ptr<Platform::Audio::AudioCaptureSource> source_;
    std::mutex mutex_; // guards samples_ and converter_ between the capture thread and the caller
    std::vector<float> samples_;
    std::unique_ptr<Converter> converter_;
    Platform::Audio::CaptureFormat format_;
    bool running_ = false;
};

} // namespace Parlandio
