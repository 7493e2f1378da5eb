#pragma once

// One transcription of one audio array: the 30-second windows in order, each padded, turned into
// mel features and encoder output, decoded with temperature fallback and cut into segments; at the
// end every collected token becomes the result's text.

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "DuduvizIze/Core/Audio/AudioEncoder.h"
#include "DuduvizIze/Core/Audio/AudioProcessor.h"
#include "DuduvizIze/Core/Audio/FeatureExtractor.h"
#include "DuduvizIze/Core/DecodingOptions.h"
#include "DuduvizIze/Core/DecodingResult.h"
#include "DuduvizIze/Core/Text/SegmentSeeker.h"
#include "DuduvizIze/Core/Text/TextDecoder.h"
#include "DuduvizIze/Core/Text/WhisperTokenizer.h"
#include "DuduvizIze/Core/TranscriptionResult.h"
#include "DuduvizIze/Core/TranscriptionTimings.h"
#include "Platform/Foundation/Float16.h"
#include "Platform/Foundation/Progress.h"

namespace dz {

// Receives the segments of one finished window.
using SegmentDiscoveryCallback = std::function<void(const std::vector<TranscriptionSegment>&)>;

// The sampling temperatures of one window, lowest first: entry i is temperature + i * increment,
// each step rounded to half precision. Throws WhisperError(decodingFailed) for a negative count.
std::vector<Platform::Float16> temperatureSchedule(const DecodingOptions& options);

// A task is made for one transcription and run once. The components are shared with the pipeline;
// the task keeps no lock of its own, and one run never overlaps itself.
class TranscribeTask {
public:
    // A null progress becomes a new one, a null audio processor a new AudioProcessor.
    TranscribeTask(TranscriptionTimings currentTimings, std::shared_ptr<Platform::Progress> progress,
                   std::shared_ptr<AudioProcessing> audioProcessor,
                   std::shared_ptr<AudioEncoding> audioEncoder,
                   std::shared_ptr<FeatureExtracting> featureExtractor,
                   std::shared_ptr<SegmentSeeking> segmentSeeker, std::shared_ptr<TextDecoding> textDecoder,
                   std::shared_ptr<const WhisperTokenizer> tokenizer);
    virtual ~TranscribeTask() = default;

    TranscribeTask(const TranscribeTask&) = delete;
    TranscribeTask& operator=(const TranscribeTask&) = delete;

    // The measurements of this transcription so far.
    TranscriptionTimings timings() const;
    void setTimings(const TranscriptionTimings& timings);

    const std::shared_ptr<Platform::Progress>& progress() const { return progress_; }

    std::shared_ptr<const WhisperTokenizer> tokenizer;
    SegmentDiscoveryCallback segmentDiscoveryCallback;

    // Transcribes the array (16 kHz mono) with the options (DecodingOptions() when absent; their
    // `verbose` follows the shared log level). `callback` receives the decoder's progress; false
    // stops the current decoding attempt. The callback never holds up decoding: it runs apart
    // from the windows, and only the return of this call (or its error) waits until every
    // delivery has returned. A requested `stop` ends the run with CancellationError before the
    // next model step.
    //
    // Every window ends with the decoder inputs reset to their prefilled state, whether or not it
    // produced segments, and every window moves the seek forward: when the seeker does not, the
    // next window starts at the end of this one.
    //
    // Throws WhisperError(transcriptionFailed) for options it cannot honour (a window clip time
    // that is negative, not finite or too large, clip timestamps that are not finite) and for
    // missing window samples, mel features or encoder output; the components' errors pass through.
    virtual std::shared_ptr<TranscriptionResult> run(std::span<const float> audioArray,
                                                     const std::optional<DecodingOptions>& decodeOptions,
                                                     const DecodingCallback& callback = {},
                                                     std::stop_token stop = {});

    // Hooks around each window; they do nothing here.
    virtual void windowPreprocess(const AudioProcessorOutputType& paddedWindow, std::int64_t seek,
                                  std::int64_t segmentSize);
    virtual std::vector<TranscriptionSegment>
    windowPostProcess(std::int64_t seek, std::int64_t segmentSize,
                      std::vector<TranscriptionSegment> originalSegments);

    // The result: the tokens below the first special token, decoded, blanks and tabs trimmed;
    // language "en" when none is given.
    virtual std::shared_ptr<TranscriptionResult> finalizeTranscriptionResult(
        const std::vector<std::int64_t>& tokens, std::vector<TranscriptionSegment> segments,
        const std::optional<std::string>& language, const TranscriptionTimings& timings);

protected:
    // What one run shares between its windows and their decoding attempts.
    struct RunState {
        DecodingOptions options;
        bool optionsGiven = false;
        std::shared_ptr<DecodingInputs> decoderInputs;
        std::int64_t prefilledCacheSize = 0;
        std::optional<std::string> detectedLanguage;
        std::int64_t fallbackIndex = 0;
        // The positions a reset rewrites: the decoding loop's last step also prepares the position
        // just past the sample length, which must not stay open for the next window or attempt.
        std::int64_t maxTokenContext() const {
            const std::int64_t sampleLength = optionsGiven ? options.sampleLength : 224;
            const bool canGrow = sampleLength >= 0 && sampleLength < std::numeric_limits<std::int64_t>::max();
            return canGrow ? sampleLength + 1 : sampleLength;
        }
    };

    // Decodes one window at rising temperatures until a result does not ask for fallback, or the
    // schedule ends (the last result is taken as it is).
    virtual DecodingResult decodeWithFallback(RunState& state, const AudioEncoderOutputType& encoderSegment,
                                              const DecodingCallback& callback, std::stop_token stop = {});

    std::shared_ptr<AudioProcessing> audioProcessor_;
    std::shared_ptr<AudioEncoding> audioEncoder_;
    std::shared_ptr<FeatureExtracting> featureExtractor_;
    std::shared_ptr<SegmentSeeking> segmentSeeker_;
    std::shared_ptr<TextDecoding> textDecoder_;

private:
    void updateTimings(const std::function<void(TranscriptionTimings&)>& change);

    mutable std::mutex timingsMutex_;
    TranscriptionTimings timings_;
    std::shared_ptr<Platform::Progress> progress_;
};

} // namespace dz
