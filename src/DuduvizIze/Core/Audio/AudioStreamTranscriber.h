#pragma once

// Live microphone capture turned into a continuously updated transcript: confirmed segments that
// never change again, and the newest segments that the next pass may still revise.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "DuduvizIze/Core/Audio/AudioEncoder.h"
#include "DuduvizIze/Core/Audio/AudioProcessor.h"
#include "DuduvizIze/Core/Audio/FeatureExtractor.h"
#include "DuduvizIze/Core/DecodingOptions.h"
#include "DuduvizIze/Core/Text/SegmentSeeker.h"
#include "DuduvizIze/Core/Text/TextDecoder.h"
#include "DuduvizIze/Core/Text/WhisperTokenizer.h"
#include "DuduvizIze/Core/TranscribeTask.h"
#include "DuduvizIze/Core/TranscriptionResult.h"

namespace dz {

// One object at a time runs a capture and its transcription loop. Its state changes one field at a
// time, and every change goes to the state-change callback with the old and the new state, in the
// order of the changes; the callback may read state() and call stopStreamTranscription(). Capture
// and decoder progress reach the state through an event thread of the transcriber's own, so neither
// the capture thread nor the decoder waits for the callback. The loop never holds the state's lock
// while it transcribes.
class AudioStreamTranscriber {
public:
    struct State {
        bool isRecording = false;
        std::int64_t currentFallbacks = 0;
        std::int64_t lastBufferSize = 0;
        float lastConfirmedSegmentEndSeconds = 0;
        std::vector<float> bufferEnergy;
        std::string currentText;
        std::vector<TranscriptionSegment> confirmedSegments;
        std::vector<TranscriptionSegment> unconfirmedSegments;
        std::vector<std::string> unconfirmedText;
        bool operator==(const State&) const = default;
    };
    using StateChangeCallback = std::function<void(const State& oldState, const State& newState)>;

    static constexpr const char* waitingText = "Waiting for speech...";

    // Throws WhisperError(initializationError) for a negative segment count or check window.
    AudioStreamTranscriber(
        std::shared_ptr<AudioEncoding> audioEncoder, std::shared_ptr<FeatureExtracting> featureExtractor,
        std::shared_ptr<SegmentSeeking> segmentSeeker, std::shared_ptr<TextDecoding> textDecoder,
        std::shared_ptr<const WhisperTokenizer> tokenizer, std::shared_ptr<AudioProcessing> audioProcessor,
        DecodingOptions decodingOptions, std::int64_t requiredSegmentsForConfirmation, float silenceThreshold,
        std::int64_t compressionCheckWindow, bool useVAD, StateChangeCallback stateChangeCallback = {});
    // Stops capture and the loop, and waits for the event thread.
    ~AudioStreamTranscriber();
    AudioStreamTranscriber(const AudioStreamTranscriber&) = delete;
    AudioStreamTranscriber& operator=(const AudioStreamTranscriber&) = delete;

    State state() const;

    // Starts capture from the default input and runs the transcription loop on the calling thread
    // until stopStreamTranscription(). Returns at once when already recording, and without
    // starting when the sound server refuses access (after the error line "Microphone access was
    // not granted."). When capture cannot start, a pass fails, or the capture ends on its own (the
    // device or the sound server went away; the running pass finishes first), capture is stopped,
    // isRecording goes back to false and the error is thrown. The captured samples stay with the
    // audio processor.
    void startStreamTranscription();
    // Ends capture; the loop leaves a running pass at its next decoding step and returns.
    void stopStreamTranscription();

    // False (stop this window) when the last `compressionCheckWindow` tokens compress too well or
    // the average log-probability is below the threshold; none otherwise.
    static std::optional<bool> shouldStopEarly(const TranscriptionProgress& progress,
                                               const DecodingOptions& options,
                                               std::int64_t compressionCheckWindow);

private:
    struct Events;

    void onAudioBufferCallback();
    void onProgressCallback(const TranscriptionProgress& progress);
    void transcribeCurrentBuffer(std::stop_token stop);
    // Logs the error, stops capture, leaves isRecording false and throws the error.
    [[noreturn]] void endWithError(std::exception_ptr error);
    std::shared_ptr<TranscriptionResult> transcribeAudioSamples(const std::vector<float>& samples,
                                                                std::stop_token stop);
    // Changes the state under the lock and reports the change.
    void change(const std::function<void(State&)>& assignment);
    bool isRecording() const;
    // Waits up to the time, or until a stop is requested.
    void pause(std::chrono::milliseconds time, std::stop_token stop);

    mutable std::recursive_mutex mutex_; // the state, and the callback runs under it
    State state_;
    StateChangeCallback stateChangeCallback_;
    std::int64_t requiredSegmentsForConfirmation_;
    bool useVAD_;
    float silenceThreshold_;
    std::int64_t compressionCheckWindow_;
    std::unique_ptr<TranscribeTask> transcribeTask_;
    std::shared_ptr<AudioProcessing> audioProcessor_;
    DecodingOptions decodingOptions_;

    std::mutex stopMutex_;
    std::condition_variable_any stopped_;
    std::stop_source stop_;
    std::shared_ptr<Events> events_;
};

} // namespace dz
