/*
 * Transcribes a live recording while it grows. The thread that calls startStreamTranscription()
 * stays in a loop that copies the recording, waits for enough new audio, runs the transcribe task
 * and sorts the segments into confirmed and unconfirmed ones. Buffer and progress callbacks only
 * post to a mailbox, whose thread updates the same state. That state is guarded by mutex_, and
 * change() reports its updates with the old and new values. Stopping comes from another thread and
 * works through the recording flag and a stop token.
 */
#include "DuduvizIze/Core/Audio/AudioStreamTranscriber.h"

#include <algorithm>

#include "DuduvizIze/Core/Cancellation.h"
#include "DuduvizIze/Core/Text/TextUtilities.h"
#include "DuduvizIze/Core/WhisperError.h"
#include "Platform/Foundation/Progress.h"
#include "Tokenizers/Unicode.h"
#include "ZuvudiDedi/Logging.h"

namespace dz {

using ZuvudiDedi::Logging;

// The transcriber's mailbox: capture and progress events, applied one at a time on a thread of
// its own. Posts after close() are dropped.
struct AudioStreamTranscriber::Events {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::function<void()>> queue;
    bool closed = false;
    std::thread thread;

    // Starts the thread at once, so the owner must call close() before this object is destroyed:
    // destroying a joinable std::thread ends the program.
    Events() {
        thread = std::thread([this] {
            for (;;) {
                std::function<void()> event;
                {
                    std::unique_lock lock(mutex);
                    ready.wait(lock, [&] { return closed || !queue.empty(); });
                    // An empty queue gets past the wait only once the mailbox is closed, so events
                    // queued before close() still run.
                    if (queue.empty()) return;
                    event = std::move(queue.front());
                    queue.pop_front();
                }
                // Runs without the lock, so posting does not have to wait for a slow event. An
                // exception must not leave the event, since it would end the program.
                event();
            }
        });
    }
    void post(std::function<void()> event) {
        {
            std::lock_guard lock(mutex);
            if (closed) return;
            queue.push_back(std::move(event));
        }
        ready.notify_one();
    }
    // Runs what is queued, then ends the thread.
    void close() {
        {
            std::lock_guard lock(mutex);
            closed = true;
        }
        ready.notify_one();
        // The check makes a second close() harmless. An event must not call this, as the thread
        // cannot join itself.
        if (thread.joinable()) thread.join();
    }
};

AudioStreamTranscriber::AudioStreamTranscriber(
    std::shared_ptr<AudioEncoding> audioEncoder, std::shared_ptr<FeatureExtracting> featureExtractor,
    std::shared_ptr<SegmentSeeking> segmentSeeker, std::shared_ptr<TextDecoding> textDecoder,
    std::shared_ptr<const WhisperTokenizer> tokenizer, std::shared_ptr<AudioProcessing> audioProcessor,
    DecodingOptions decodingOptions, std::int64_t requiredSegmentsForConfirmation, float silenceThreshold,
    std::int64_t compressionCheckWindow, bool useVAD, StateChangeCallback stateChangeCallback)
    : stateChangeCallback_(std::move(stateChangeCallback)),
      requiredSegmentsForConfirmation_(requiredSegmentsForConfirmation), useVAD_(useVAD),
      silenceThreshold_(silenceThreshold), compressionCheckWindow_(compressionCheckWindow),
      audioProcessor_(std::move(audioProcessor)), decodingOptions_(std::move(decodingOptions)),
      events_(std::make_shared<Events>()) {
    // Both counts are later converted to unsigned sizes, where -1 would become a huge number.
    if (requiredSegmentsForConfirmation < 0 || compressionCheckWindow < 0) {
        // The mailbox thread is already running here, and the destructor does not run for an
        // object whose constructor throws.
        events_->close();
        throw WhisperError::initializationError(
            "requiredSegmentsForConfirmation and compressionCheckWindow must not be negative");
    }
    transcribeTask_ = std::make_unique<TranscribeTask>(
        TranscriptionTimings{}, Platform::Progress::make(), audioProcessor_, std::move(audioEncoder),
        std::move(featureExtractor), std::move(segmentSeeker), std::move(textDecoder), std::move(tokenizer));
}

// The order matters: ask the work to stop, end the capture that posts events, then drain the
// mailbox while the members its events use still exist.
AudioStreamTranscriber::~AudioStreamTranscriber() {
    stop_.request_stop();
    if (audioProcessor_) audioProcessor_->stopRecording();
    events_->close();
}

AudioStreamTranscriber::State AudioStreamTranscriber::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

bool AudioStreamTranscriber::isRecording() const {
    std::lock_guard lock(mutex_);
    return state_.isRecording;
}

// Applies one update and reports it with the lock held, so updates are reported in the order they
// happen and a slow callback holds up other users of the state. Several callers already hold
// mutex_, so it has to be a recursive mutex.
void AudioStreamTranscriber::change(const std::function<void(State&)>& assignment) {
    std::lock_guard lock(mutex_);
    State old = state_;
    assignment(state_);
    if (stateChangeCallback_) stateChangeCallback_(old, state_);
}

void AudioStreamTranscriber::pause(std::chrono::milliseconds time, std::stop_token stop) {
    std::unique_lock lock(stopMutex_);
    // The condition is constantly false, so notifications and spurious wakeups do not end the
    // wait; only the timeout or a stop request does.
    stopped_.wait_for(lock, stop, time, [] { return false; });
}

// Blocks until the transcription is stopped or fails, and throws the error in the latter case. It
// returns at once if a recording is already running or access is refused.
void AudioStreamTranscriber::startStreamTranscription() {
    if (isRecording()) return;
    bool allowed = true;
    // A real AudioProcessor is asked through its own capture source, so a substituted source also
    // answers for the permission.
    if (auto* processor = dynamic_cast<AudioProcessor*>(audioProcessor_.get()))
        allowed = AudioProcessor::requestRecordPermission(*processor->captureSource());
    else
        allowed = AudioProcessor::requestRecordPermission();
    if (!allowed) {
        Logging::error("Microphone access was not granted.");
        return;
    }
    std::stop_token stop;
    {
        std::lock_guard lock(mutex_);
        // Checked again under the lock, because another thread may have started since the first
        // look.
        if (state_.isRecording) return;
        // A stop source cannot be reset, so each start needs a new one; the token from the last
        // run would end the loop at once.
        stop_ = std::stop_source();
        stop = stop_.get_token();
        change([](State& s) { s.isRecording = true; });
    }
    std::weak_ptr<Events> events = events_;
    try {
        audioProcessor_->startRecordingLive(std::nullopt, [this, events](const std::vector<float>&) {
            // The capture thread only queues the update and returns. The weak pointer keeps the
            // callback from prolonging the mailbox's life.
            if (auto held = events.lock()) held->post([this] { onAudioBufferCallback(); });
        });
    } catch (...) {
        // Not recording after all: a later start must be able to begin again.
        audioProcessor_->stopRecording();
        change([](State& s) { s.isRecording = false; });
        throw;
    }
    Logging::info("Realtime transcription has started");
    while (isRecording() && !stop.stop_requested()) {
        // A capture that ended on its own delivers nothing more: the pass that was running when it
        // went has finished with what it held, and the loop ends with the capture's error.
        if (auto lost = audioProcessor_->captureError()) endWithError(lost);
        try {
            transcribeCurrentBuffer(stop);
        } catch (const CancellationError&) {
            // A cancellation that follows a stop request is the normal end; without one it is
            // treated as an error.
            if (stop.stop_requested()) break;
            endWithError(std::current_exception());
        } catch (const std::exception&) {
            endWithError(std::current_exception());
        }
    }
    // A stop that came just after the device went away must not hide that it went away.
    if (auto lost = audioProcessor_->captureError()) endWithError(lost);
}

// Logs the error, resets the recording and then throws the same exception again. It does not
// return normally, so in the loop it also serves as the way out.
void AudioStreamTranscriber::endWithError(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const Platform::Error& described) {
        Logging::error(Logging::Separator{"", "\n"}, "Error: ", described.localizedDescription());
    } catch (const std::exception& other) {
        Logging::error(Logging::Separator{"", "\n"}, "Error: ", std::string(other.what()));
    } catch (...) {
        Logging::error("Error: unknown error");
    }
    // Not recording any more: the device is released and a later start begins again.
    audioProcessor_->stopRecording();
    change([](State& s) { s.isRecording = false; });
    std::rethrow_exception(error);
}

// Clears the flag first so the loop does not begin another pass, then the token wakes a pause or
// reaches a running one. It does not wait for the loop to return.
void AudioStreamTranscriber::stopStreamTranscription() {
    change([](State& s) { s.isRecording = false; });
    stop_.request_stop();
    audioProcessor_->stopRecording();
    Logging::info("Realtime transcription has ended");
}

void AudioStreamTranscriber::onAudioBufferCallback() {
    // Read when the event is applied, not when it was posted, so the list may already include
    // later buffers.
    auto energy = audioProcessor_->relativeEnergy();
    change([&](State& s) { s.bufferEnergy = std::move(energy); });
}

void AudioStreamTranscriber::onProgressCallback(const TranscriptionProgress& progress) {
    const auto fallbacks = std::int64_t(progress.timings.totalDecodingFallbacks);
    std::lock_guard lock(mutex_);
    // Text normally grows within a window, so a shorter one means a new window or a decoding
    // retry. If "Hello world" is followed by "So" with the same fallback count, the old text is
    // kept as unconfirmed; with a higher count it was a rejected attempt and is replaced.
    if (Tokenizers::Text::graphemeCount(progress.text) <
        Tokenizers::Text::graphemeCount(state_.currentText)) {
        if (fallbacks == state_.currentFallbacks) {
            // A new window has begun: keep the text of the one before.
            change([](State& s) { s.unconfirmedText.push_back(s.currentText); });
        } else {
            Logging::info("Fallback occured: ", fallbacks);
        }
    }
    change([&](State& s) { s.currentText = progress.text; });
    change([&](State& s) { s.currentFallbacks = fallbacks; });
}

// One pass over the recording. It either waits a moment for more audio or transcribes and updates
// the segments.
void AudioStreamTranscriber::transcribeCurrentBuffer(std::stop_token stop) {
    const std::vector<float> samples = audioProcessor_->audioSamples();
    const std::int64_t lastBufferSize = state().lastBufferSize;
    // Only audio added since the last transcribed pass counts: 40000 samples against an earlier
    // 16000 make 24000 / 16000 = 1.5 seconds.
    const float newSeconds =
        float(std::int64_t(samples.size()) - lastBufferSize) / float(AudioProcessor::sampleRate);
    auto waitForMore = [&] {
        {
            std::lock_guard lock(mutex_);
            // The waiting text is a placeholder and must not overwrite text that is already shown.
            if (state_.currentText.empty()) change([](State& s) { s.currentText = waitingText; });
        }
        // The lock is released before the pause, so mailbox events can still update the state
        // meanwhile.
        pause(std::chrono::milliseconds(100), stop);
    };
    // Exactly one second is not yet enough; the comparison is strict.
    if (!(newSeconds > 1)) {
        waitForMore();
        return;
    }
    if (useVAD_) {
        const auto energy = audioProcessor_->relativeEnergy();
        if (!AudioProcessor::isVoiceDetected(energy, newSeconds, silenceThreshold_)) {
            // The skipped audio stays new for the next pass.
            Logging::debug("No voice detected, skipping transcribe");
            waitForMore();
            return;
        }
    }
    // Noted before the run with the size of the copy, so audio that arrives during a slow
    // transcription counts as new in the next pass.
    change([&](State& s) { s.lastBufferSize = std::int64_t(samples.size()); });
    const auto result = transcribeAudioSamples(samples, stop);

    change([](State& s) { s.currentText.clear(); });
    change([](State& s) { s.unconfirmedText.clear(); });
    const std::vector<TranscriptionSegment> segments = result->segments.get();
    const auto remaining = std::size_t(requiredSegmentsForConfirmation_);
    std::lock_guard lock(mutex_);
    // The last segments may still change as more audio comes in, so they are held back. With 5
    // segments and 2 required, the first 3 are candidates for confirmation and the last 2 stay
    // unconfirmed; with only 2, both stay unconfirmed.
    if (segments.size() > remaining) {
        const std::vector<TranscriptionSegment> candidates(segments.begin(),
                                                           segments.end() - std::ptrdiff_t(remaining));
        // The confirmed end only moves forward, so a pass that reaches no further than the last
        // one confirms nothing.
        if (!candidates.empty() && candidates.back().end > state_.lastConfirmedSegmentEndSeconds) {
            change([&](State& s) { s.lastConfirmedSegmentEndSeconds = candidates.back().end; });
            const auto& confirmed = state_.confirmedSegments;
            // Looks for the candidates as one unbroken run among the confirmed segments, so a run
            // already there is not added twice.
            const bool known = std::search(confirmed.begin(), confirmed.end(), candidates.begin(),
                                           candidates.end()) != confirmed.end();
            if (!known)
                change([&](State& s) {
                    s.confirmedSegments.insert(s.confirmedSegments.end(), candidates.begin(),
                                               candidates.end());
                });
        }
        change([&](State& s) {
            s.unconfirmedSegments.assign(segments.end() - std::ptrdiff_t(remaining), segments.end());
        });
    } else {
        change([&](State& s) { s.unconfirmedSegments = segments; });
    }
}

std::shared_ptr<TranscriptionResult>
AudioStreamTranscriber::transcribeAudioSamples(const std::vector<float>& samples, std::stop_token stop) {
    DecodingOptions options = decodingOptions_;
    // The one clip point is the end of the last confirmed segment, so settled audio need not be
    // transcribed again although the whole recording is passed in.
    options.clipTimestamps = {state().lastConfirmedSegmentEndSeconds};
    const std::int64_t window = compressionCheckWindow_;
    std::weak_ptr<Events> events = events_;
    auto callback = [this, events, options, window,
                     stop](const TranscriptionProgress& progress) -> std::optional<bool> {
        // The progress is copied into the event, because the event may run after this callback has
        // returned.
        if (auto held = events.lock()) held->post([this, progress] { onProgressCallback(progress); });
        // A stop request is answered before the quality checks, and false is the same answer they
        // give to end the decoding.
        if (stop.stop_requested()) return false;
        return shouldStopEarly(progress, options, window);
    };
    return transcribeTask_->run(samples, options, callback, stop);
}

// Judges decoding in progress: false means it should end early, an empty result expresses no wish
// either way.
std::optional<bool> AudioStreamTranscriber::shouldStopEarly(const TranscriptionProgress& progress,
                                                            const DecodingOptions& options,
                                                            std::int64_t compressionCheckWindow) {
    const auto window = std::size_t(std::max<std::int64_t>(compressionCheckWindow, 0));
    // Only the newest tokens are checked, and only once there are more than the window holds. With
    // a window of 60, the check begins at 61 tokens. Repetitive output compresses well, so a high
    // ratio points to a loop.
    if (progress.tokens.size() > window) {
        const std::vector<std::int64_t> last(progress.tokens.end() - std::ptrdiff_t(window),
                                             progress.tokens.end());
        if (TextUtilities::compressionRatio(last) > options.compressionRatioThreshold.value_or(0))
            return false;
    }
    // Needs both a measured average and a threshold. An average of -1.2 against a threshold of
    // -1.0 ends the decoding; an equal value does not.
    if (progress.avgLogprob && options.logProbThreshold && *progress.avgLogprob < *options.logProbThreshold)
        return false;
    return std::nullopt;
}

} // namespace dz
