/*
 * Records one dictation through an audio processor and keeps note of which input it came from. The
 * processor is not given the capture source itself but a wrapper, which resets the notes at each
 * start and fills them from the source's callbacks before passing those on. The notes sit in a
 * shared, mutex-guarded struct, because the callbacks write them while the recorder reads them.
 * Capture errors at a start are turned into the recorder's own errors where it has one, and a
 * later failure is handed out as plain text.
 */
#include "Services/AudioRecorder.h"

#include "Services/LogClock.h"

#include <cstdio>
#include <mutex>

namespace Parlandio {

using Platform::Audio::AudioCaptureError;
using Platform::Audio::CaptureErrorKind;

namespace {

// An exception_ptr can be read only by rethrowing it. It must not be null, since rethrowing a null
// one is undefined behaviour.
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

// The input each start ends up with, as the capture reports it.
struct AudioRecorder::Input {
    // Guards both names below.
    std::mutex mutex;
    std::optional<std::string> name;
    std::optional<std::string> passedOver; // the default input, where it was no microphone
};

namespace {

// Passes everything to the source and notes the input each start records from.
class InputNotingSource : public Platform::Audio::AudioCaptureSource {
public:
    InputNotingSource(std::shared_ptr<AudioCaptureSource> source, std::shared_ptr<AudioRecorder::Input> input)
        : source_(std::move(source)), input_(std::move(input)) {}

    Platform::Audio::CaptureAccess access() override { return source_->access(); }
    std::vector<Platform::Audio::CaptureDevice> devices() override { return source_->devices(); }
    Platform::Audio::CaptureFormat start(std::optional<std::uint32_t> device, std::uint32_t framesPerBuffer,
                                         Callbacks callbacks) override {
        {
            // The block releases the lock before the source starts. The callbacks take the same
            // mutex, which is not recursive, so a source that reports its input from within start
            // would deadlock otherwise.
            std::lock_guard lock(input_->mutex);
            input_->name.reset();
            input_->passedOver.reset();
        }
        // The former callback is moved into the lambda before the member is overwritten. The
        // lambda shares ownership of the notes and does not capture this, so it stays valid
        // however long the source keeps it.
        callbacks.defaultPassedOver = [input = input_, next = std::move(callbacks.defaultPassedOver)](
                                          const std::string& defaultInput) {
            {
                std::lock_guard lock(input->mutex);
                input->passedOver = defaultInput;
            }
            if (next) next(defaultInput);
        };
        // The moment the recording really began, on the same clock as the taken key or request (see
        // DictationController), so the log tells how long a start took.
        callbacks.firstFrames = [next = std::move(callbacks.firstFrames)] {
            std::printf("[Parlandio] First sample captured at %.6f\n", monotonicSeconds());
            if (next) next();
        };
        callbacks.input = [input = input_, next = std::move(callbacks.input)](
                              const Platform::Audio::CaptureDevice& used,
                              const std::optional<std::string>& refusal) {
            {
                std::lock_guard lock(input->mutex);
                input->name = used.name;
            }
            // Called after the lock is released, so the next callback may itself ask for the
            // current input.
            if (next) next(used, refusal);
        };
        return source_->start(device, framesPerBuffer, std::move(callbacks));
    }
    void pause() override { source_->pause(); }
    void resume() override { source_->resume(); }
    void stop() override { source_->stop(); }

private:
    std::shared_ptr<AudioCaptureSource> source_;
    std::shared_ptr<AudioRecorder::Input> input_;
};

} // namespace

// Refused gives no permission and no problem text. A missing server gives permission true with the
// problem "Kein Soundserver", so works() is false in both cases.
MicrophoneStatus MicrophoneStatus::of(Platform::Audio::CaptureAccess access) {
    using Access = Platform::Audio::CaptureAccess;
    // Only a server that turns us away withholds the permission.
    return {access != Access::refused, access == Access::noServer  ? std::optional<std::string>(noServer)
                                       : access == Access::noInput ? std::optional<std::string>(noInput)
                                                                   : std::nullopt};
}

// input_ is declared before processor_ and so is built first, which the wrapper made for
// processor_ relies on. The source is copied into source_ before the parameter is moved away.
AudioRecorder::AudioRecorder(std::shared_ptr<Platform::Audio::AudioCaptureSource> source)
    : source_(source), input_(std::make_shared<Input>()),
      processor_(std::make_shared<InputNotingSource>(std::move(source), input_)) {
    processor_.setMinBufferLength(framesPerBuffer);
}

std::optional<std::string> AudioRecorder::currentInput() const {
    std::lock_guard lock(input_->mutex);
    return input_->name;
}

AudioRecorder::~AudioRecorder() = default;

bool AudioRecorder::requestPermission() {
    return dz::AudioProcessor::requestRecordPermission(*source_);
}

Platform::Audio::CaptureAccess AudioRecorder::access() {
    return source_->access();
}

bool AudioRecorder::watchChanges(std::function<void()> changed) {
    return source_->watchChanges(std::move(changed));
}

void AudioRecorder::startRecording() {
    try {
        processor_.startRecordingLive();
    } catch (const AudioCaptureError& error) {
        if (error.kind() == CaptureErrorKind::noServer) throw AudioRecorderError::noSoundServer();
        if (error.kind() == CaptureErrorKind::noInput) throw AudioRecorderError::noMicrophone();
        // Other kinds, such as a refusal, leave unchanged as AudioCaptureError, and
        // recordingFailureText words them by their kind.
        throw;
    }
    // Which microphone is listening is not obvious with several plugged in, nor why it is not the
    // default input when that records the speakers.
    std::lock_guard lock(input_->mutex);
    // Nothing is printed when the capture reported no input. The lock is held through the print
    // because c_str() points into the guarded strings.
    if (input_->name && input_->passedOver)
        std::printf("[Parlandio] Recording from: %s (the default input, %s, is no microphone)\n",
                    input_->name->c_str(), input_->passedOver->c_str());
    else if (input_->name)
        std::printf("[Parlandio] Recording from: %s\n", input_->name->c_str());
}

std::vector<float> AudioRecorder::stopRecording() {
    processor_.stopRecording();
    // Taken into a local after the capture has stopped and before the purge, so the result does
    // not depend on what the purge leaves behind.
    std::vector<float> samples = processor_.audioSamples();
    processor_.purgeAudioSamples(0);
    return samples;
}

std::optional<std::string> AudioRecorder::failure() const {
    if (auto error = processor_.captureError()) return messageOf(error);
    return std::nullopt;
}

void AudioRecorder::setFailureHandler(std::function<void(const std::string& message)> handler) {
    // An empty handler clears the callback. Wrapped in the lambda below it would look like a set
    // one and throw std::bad_function_call when the microphone fails.
    if (!handler) {
        processor_.setCaptureFailedCallback({});
        return;
    }
    processor_.setCaptureFailedCallback(
        [handler = std::move(handler)](std::exception_ptr error) { handler(messageOf(error)); });
}

} // namespace Parlandio
