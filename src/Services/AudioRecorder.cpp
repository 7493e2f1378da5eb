#include "Services/AudioRecorder.h"

namespace Parlandio {

using Platform::Audio::AudioCaptureError;
using Platform::Audio::CaptureErrorKind;

namespace {

std::string messageOf(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

} // namespace

AudioRecorder::AudioRecorder(std::shared_ptr<Platform::Audio::AudioCaptureSource> source)
    : source_(source), processor_(std::move(source)) {
    processor_.setMinBufferLength(framesPerBuffer);
}

AudioRecorder::~AudioRecorder() = default;

bool AudioRecorder::requestPermission() {
    return dz::AudioProcessor::requestRecordPermission(*source_);
}

Platform::Audio::CaptureAccess AudioRecorder::access() {
    return source_->access();
}

void AudioRecorder::startRecording() {
    try {
        processor_.startRecordingLive();
    } catch (const AudioCaptureError& error) {
        if (error.kind() == CaptureErrorKind::noServer || error.kind() == CaptureErrorKind::noInput)
            throw AudioRecorderError::noMicrophone();
        throw;
    }
}

std::vector<float> AudioRecorder::stopRecording() {
    processor_.stopRecording();
    std::vector<float> samples = processor_.audioSamples();
    processor_.purgeAudioSamples(0);
    return samples;
}

std::optional<std::string> AudioRecorder::failure() const {
    if (auto error = processor_.captureError()) return messageOf(error);
    return std::nullopt;
}

void AudioRecorder::setFailureHandler(std::function<void(const std::string& message)> handler) {
    if (!handler) {
        processor_.setCaptureFailedCallback({});
        return;
    }
    processor_.setCaptureFailedCallback(
        [handler = std::move(handler)](std::exception_ptr error) { handler(messageOf(error)); });
}

} // namespace Parlandio
