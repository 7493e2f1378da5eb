/*
 * Transcribes an audio buffer by moving a seek position, counted in samples, through the requested
 * clips. Each window is padded, turned into a mel spectrogram, encoded and decoded, and the
 * decoded tokens are cut into segments that also tell where the next window starts. Decoding a
 * window may repeat at rising temperatures until a result is accepted. One set of decoder inputs
 * serves the whole run and is reset to its prefilled state between attempts and windows. Timings
 * are shared behind a mutex, and the run does not return before the last progress delivery is
 * over.
 */
#include "DuduvizIze/Core/TranscribeTask.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "DuduvizIze/Core/Cancellation.h"
#include "DuduvizIze/Core/Signposts.h"
#include "DuduvizIze/Core/Text/TextConstants.h"
#include "DuduvizIze/Core/Text/TokenSampler.h"
#include "DuduvizIze/Core/WhisperError.h"
#include "Platform/Foundation/Date.h"
#include "ZuvudiDedi/Logging.h"

namespace dz {

using ZuvudiDedi::Logging;

namespace {

// Samples per second; seek positions and clip bounds are sample indexes, so dividing by this gives
// seconds.
constexpr std::int64_t sampleRate = 16000;
// 480000 samples at 16000 per second are 30 s, used when the feature extractor states no window
// length.
constexpr std::int64_t defaultWindowSamples = 480000;

using Clock = std::chrono::steady_clock;

// Tested before the costlier debug messages, so that their text is not built only to be dropped.
bool debugEnabled() {
    return Logging::isEnabled(Logging::LogLevel::debug);
}

// The shortest decimal text that reads back as the same half-precision value, with at least one
// digit after the point ("0.2", "1.0").
std::string halfDescription(Platform::Float16 value) {
    return ZuvudiDedi::logDescription(value);
}

std::string tokenTexts(const WhisperTokenizer& tokenizer, const std::vector<std::int64_t>& ids) {
    std::string text = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i) text += ", ";
        // An id without a text shows as an empty pair of quotes, which keeps the list as long as
        // the ids.
        text += "\"" + tokenizer.convertIdToToken(ids[i]).value_or("") + "\"";
    }
    return text + "]";
}

// Blanks and tabs (not line breaks) off both ends.
std::string trimBlanks(const std::string& text) {
    // Comparing single bytes is fine for UTF-8, where the bytes of a multi-byte character are
    // never equal to a blank or a tab.
    const auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && isBlank(text[begin])) ++begin;
    while (end > begin && isBlank(text[end - 1])) --end;
    // A text of blanks only leaves begin equal to end and gives an empty string.
    return text.substr(begin, end - begin);
}

// Adds one decoding attempt to the run's totals. The first-token time is a point in time rather
// than a duration, so the earliest is kept instead of a sum.
void mergeDecodingTimings(TranscriptionTimings& into, const TranscriptionTimings& from) {
    into.firstTokenTime = std::min(into.firstTokenTime, from.firstTokenTime);
    into.decodingPredictions += from.decodingPredictions;
    into.decodingFiltering += from.decodingFiltering;
    into.decodingSampling += from.decodingSampling;
    into.decodingKvCaching += from.decodingKvCaching;
    into.decodingNonPrediction += from.decodingNonPrediction;
    into.totalDecodingLoops += from.totalDecodingLoops;
    into.totalKVUpdateRuns += from.totalKVUpdateRuns;
}

} // namespace

// Gives one temperature for the first attempt and one for each fallback: a start of 0, an
// increment of 0.2 and 5 fallbacks make six entries from 0 to about 1.0. A negative count is
// refused, so the schedule holds at least one entry.
std::vector<Platform::Float16> temperatureSchedule(const DecodingOptions& options) {
    if (options.temperatureFallbackCount < 0) {
        throw WhisperError::decodingFailed("temperatureFallbackCount must not be negative");
    }
    // Every fallback decodes the window once more; far beyond any useful count, the schedule
    // would only exhaust memory or never end.
    constexpr std::int64_t maxFallbacks = 1000;
    if (options.temperatureFallbackCount > maxFallbacks) {
        throw WhisperError::decodingFailed(
            fmt::format("temperatureFallbackCount must be at most {}", maxFallbacks));
    }
    const Platform::Float16 start(options.temperature);
    const Platform::Float16 increment(options.temperatureIncrementOnFallback);
    std::vector<Platform::Float16> schedule;
    schedule.reserve(static_cast<std::size_t>(options.temperatureFallbackCount + 1));
    // Each entry is computed from its index instead of from the entry before, so rounding errors
    // do not pile up. The product is rounded to half precision before the start is added, and the
    // sum is rounded again; changing these steps can change the last bit of a temperature.
    for (std::int64_t i = 0; i <= options.temperatureFallbackCount; ++i) {
        const Platform::Float16 index(static_cast<float>(i));
        const Platform::Float16 product(float(index) * float(increment));
        schedule.push_back(
            Platform::Float16(static_cast<float>(double(float(start)) + double(float(product)))));
    }
    return schedule;
}

// A missing audio processor or progress object is replaced by a default one. The other parts may
// stay null here; run refuses to start without them.
TranscribeTask::TranscribeTask(
    TranscriptionTimings currentTimings, std::shared_ptr<Platform::Progress> progress,
    std::shared_ptr<AudioProcessing> audioProcessor, std::shared_ptr<AudioEncoding> audioEncoder,
    std::shared_ptr<FeatureExtracting> featureExtractor, std::shared_ptr<SegmentSeeking> segmentSeeker,
    std::shared_ptr<TextDecoding> textDecoder, std::shared_ptr<const WhisperTokenizer> tokenizer)
    : tokenizer(std::move(tokenizer)),
      audioProcessor_(audioProcessor ? std::move(audioProcessor) : std::make_shared<AudioProcessor>()),
      audioEncoder_(std::move(audioEncoder)), featureExtractor_(std::move(featureExtractor)),
      segmentSeeker_(std::move(segmentSeeker)), textDecoder_(std::move(textDecoder)),
      timings_(currentTimings), progress_(progress ? std::move(progress) : Platform::Progress::make()) {}

// Returns a copy taken under the lock, so the caller sees a consistent set of figures that later
// updates do not touch.
TranscriptionTimings TranscribeTask::timings() const {
    std::lock_guard lock(timingsMutex_);
    return timings_;
}

void TranscribeTask::setTimings(const TranscriptionTimings& timings) {
    std::lock_guard lock(timingsMutex_);
    timings_ = timings;
}

// Reads, changes and writes back under one lock. Calling timings() and then setTimings() instead
// could lose an update made in between. The change runs with the lock held, so callers measure
// first and pass in only plain arithmetic.
void TranscribeTask::updateTimings(const std::function<void(TranscriptionTimings&)>& change) {
    std::lock_guard lock(timingsMutex_);
    change(timings_);
}

// Does nothing here; run calls it with the padded samples of each window, before the spectrogram
// is computed.
void TranscribeTask::windowPreprocess(const AudioProcessorOutputType&, std::int64_t, std::int64_t) {}

// Hands the segments back unchanged. What it returns is what run reports to the segment callback
// and keeps for the result.
std::vector<TranscriptionSegment>
TranscribeTask::windowPostProcess(std::int64_t, std::int64_t,
                                  std::vector<TranscriptionSegment> originalSegments) {
    return originalSegments;
}

// Validates the parts and options, prepares and prefills the decoder inputs, then walks the clips
// window by window and builds the result from the collected segments. Missing parts, bad options,
// a failed stage and cancellation all leave by exception, so no partial result is returned.
std::shared_ptr<TranscriptionResult> TranscribeTask::run(std::span<const float> audioArray,
                                                         const std::optional<DecodingOptions>& decodeOptions,
                                                         const DecodingCallback& callback,
                                                         std::stop_token stop) {
    SignpostInterval interval("TranscribeAudio", LogCategories::TranscribeTask::signposter());
    // Every window's callback wrapper holds a copy of `inFlight`; the last copy goes when the last
    // delivery of progress has returned. The run waits for that on every way out, so the caller's
    // callback never runs after the caller has moved on.
    struct DeliveriesDone {
        // The future is taken from the promise during construction, so the promise has to be
        // declared first.
        std::promise<void> done;
        std::future<void> future = done.get_future();
    };
    // Shared by the deleter and the waiting guard, so it lives as long as either needs it.
    auto deliveries = std::make_shared<DeliveriesDone>();
    // The integer carries no meaning; only its reference count matters. The custom deleter runs
    // when the last copy goes and signals the promise.
    std::shared_ptr<int> inFlight(new int(0), [deliveries](int* p) {
        delete p;
        deliveries->done.set_value();
    });
    // Its destructor has to drop the run's own copy before it waits, since that copy would
    // otherwise keep the count above zero and the wait would never end. The guard is set up ahead
    // of the checks below, so early exceptions pass through it too.
    struct WaitForDeliveries {
        std::shared_ptr<int>& inFlight;
        std::shared_ptr<DeliveriesDone> deliveries;
        ~WaitForDeliveries() {
            inFlight.reset();
            deliveries->future.wait();
        }
    } waitForDeliveries{inFlight, deliveries};
    if (!tokenizer) throw WhisperError::tokenizerUnavailable("Tokenizer is unavailable");
    if (!textDecoder_ || !featureExtractor_ || !audioEncoder_ || !segmentSeeker_) {
        throw WhisperError::modelsUnavailable("Models are unavailable");
    }

    const double now = Platform::absoluteTimeNow();
    // Keeps an earlier start that came in with the timings given at construction, so the full
    // pipeline time can include work done before this run.
    updateTimings([&](TranscriptionTimings& t) { t.pipelineStart = std::min(t.pipelineStart, now); });
    if (debugEnabled()) Logging::debug(fmt::format("Starting pipeline at: {}", now));

    RunState state;
    state.optionsGiven = decodeOptions.has_value();
    state.options = decodeOptions.value_or(DecodingOptions());
    // The log level decides this flag, whatever the caller's options say.
    state.options.verbose = Logging::shared().logLevel() != Logging::LogLevel::none;
    const DecodingOptions& options = state.options;

    // Options that would make the window arithmetic meaningless are refused before any work.
    const double paddingSamples = static_cast<double>(options.windowClipTime) * sampleRate;
    // Besides rejecting NaN, infinity and negative values, the upper bound keeps the cast to a
    // 64-bit integer defined and the later subtraction from a clip's end from overflowing. A clip
    // time of 1 s becomes 16000 samples of padding.
    if (!std::isfinite(options.windowClipTime) || options.windowClipTime < 0 ||
        paddingSamples >= static_cast<double>(std::numeric_limits<std::int64_t>::max() / 2)) {
        throw WhisperError::transcriptionFailed(
            "windowClipTime must be a finite, non-negative number of seconds");
    }
    const auto windowPadding =
        static_cast<std::int64_t>(static_cast<float>(options.windowClipTime) * 16000.0f);

    // A count of samples, despite the name; all clip bounds are held to it.
    const auto contentFrames = static_cast<std::int64_t>(audioArray.size());
    // Only the first clip timestamp counts here: 480000 samples with a first timestamp of 10 s are
    // entered as 20 s of input.
    const double clipStartSeconds =
        decodeOptions && !decodeOptions->clipTimestamps.empty() ? decodeOptions->clipTimestamps.front() : 0.0;
    updateTimings([&](TranscriptionTimings& t) {
        t.inputAudioSeconds = static_cast<double>(contentFrames) / sampleRate - clipStartSeconds;
    });

    std::vector<TranscriptionSegment> allSegments;
    std::vector<std::int64_t> allTokens;

    const auto initStart = Clock::now();
    // The decoder starts from the start-of-transcript token alone; a prefill may then extend the
    // prompt.
    state.decoderInputs =
        textDecoder_->prepareDecoderInputs({tokenizer->specialTokens().startOfTranscriptToken});
    const double decodingInit = secondsSince(initStart);
    updateTimings([&](TranscriptionTimings& t) { t.decodingInit = decodingInit; });
    if (debugEnabled()) Logging::debug(fmt::format("Decoder init time: {}", decodingInit));

    const auto prefillStart = Clock::now();
    if (options.usePrefillPrompt) textDecoder_->prefillDecoderInputs(*state.decoderInputs, options, stop);
    // Read after the prefill, because every later reset returns the cache to exactly this length.
    // Without a prefill it is the length that the fresh inputs have.
    state.prefilledCacheSize =
        static_cast<std::int64_t>(state.decoderInputs->cacheLength.value(std::size_t{0}));
    const double prefill = secondsSince(prefillStart);
    updateTimings([&](TranscriptionTimings& t) { t.prefill = prefill; });
    if (debugEnabled()) {
        Logging::debug(fmt::format("Prefill time: {}", prefill));
        Logging::debug("Prefill prompt: " + tokenTexts(*tokenizer, state.decoderInputs->initialPrompt));
    }

    state.fallbackIndex = 0;
    state.detectedLanguage.reset();

    // Clips are held to the audio: a clip reaching past the end stops at the end, and one that
    // starts there yields no window.
    std::vector<SeekClip> seekClips = options.prepareSeekClips(contentFrames);
    for (auto& clip : seekClips) {
        clip.start = std::clamp<std::int64_t>(clip.start, 0, contentFrames);
        clip.end = std::clamp<std::int64_t>(clip.end, 0, contentFrames);
    }
    if (debugEnabled()) {
        std::string pairs = "[";
        for (std::size_t i = 0; i < seekClips.size(); ++i) {
            pairs += fmt::format("{}({}, {})", i ? ", " : "", seekClips[i].start, seekClips[i].end);
        }
        Logging::debug("Decoding seek clips: " + pairs + "]");
    }

    std::int64_t totalUnits = 0;
    // A clip whose end lies before its start adds nothing, rather than lowering the total.
    for (const auto& clip : seekClips) totalUnits += std::max<std::int64_t>(0, clip.end - clip.start);
    progress_->setTotalUnitCount(totalUnits);
    const auto loopStart = Clock::now();

    const std::int64_t windowSamples = featureExtractor_->windowSamples().value_or(defaultWindowSamples);
    // A window of zero samples would leave segmentSize at 0, and the seek could never advance.
    if (windowSamples < 1)
        throw WhisperError::transcriptionFailed("The window length of the model is not positive");
    // Counts every decoded window, also those without segments, so the index in progress reports
    // has no gaps.
    std::int64_t windowIndex = 0;

    // Times the words of a window's segments; the seek then moves past the last timed segment.
    bool wordTimingsUnavailableLogged = false;
    const auto addWordTimings = [&](std::optional<std::vector<TranscriptionSegment>>& segments,
                                    std::int64_t& nextSeek, const ML::MultiArray& alignmentWeights,
                                    std::int64_t seek, std::int64_t segmentSize,
                                    const DecodingOptions& options) {
        const auto start = Clock::now();
        // Absent segments are passed as an empty list. The window's start goes in twice, as a
        // sample index and as seconds.
        auto timed = segmentSeeker_->addWordTimestamps(
            segments.value_or(std::vector<TranscriptionSegment>{}), alignmentWeights, *tokenizer, seek,
            segmentSize, std::string(Constants::defaultPrependPunctuations),
            std::string(Constants::defaultAppendPunctuations),
            static_cast<float>(seek) / static_cast<float>(sampleRate), options, timings());
        const double elapsed = secondsSince(start);
        updateTimings([&](TranscriptionTimings& t) {
            t.decodingWordTimestamps += elapsed;
            t.totalTimestampAlignmentRuns += 1;
        });
        // No result clears the segments, and run then moves on as it does for a window in which
        // none were found.
        if (!timed) {
            segments.reset();
            return;
        }
        // Drops segments of zero or negative length. The negated comparison also drops those with
        // a NaN time.
        std::erase_if(*timed, [](const TranscriptionSegment& s) { return !(s.start < s.end); });
        if (!timed->empty()) {
            // The end time in seconds becomes a sample index, so 12.5 s gives 200000. Taking the
            // maximum means that word timings can push the next seek forward but not pull it back.
            nextSeek = std::max(nextSeek, static_cast<std::int64_t>(timed->back().end * sampleRate));
        }
        if (options.verbose && debugEnabled()) {
            Logging::debug("Word timestamps:");
            for (const auto& segment : *timed) {
                for (const auto& word : segment.words.value_or(std::vector<WordTiming>{})) {
                    Logging::debug(fmt::format("[{:.3g} -> {:.3g}] prob: {}, word: {}", word.start, word.end,
                                               word.probability, word.word));
                }
            }
        }
        segments = std::move(timed);
    };

    for (const auto& clip : seekClips) {
        std::int64_t seek = clip.start;
        // Units completed by earlier clips; the windows of this clip add their progress on top.
        const std::int64_t progressOffset = progress_->completedUnitCount();
        // How far the windows of this clip have reached. Audio that no window has covered yet is
        // always decoded, however short: a clip shorter than the padding, or the tail after a
        // window that used up all its samples, would otherwise never be heard. The padding only
        // keeps a short remainder that a window has already covered from being decoded again.
        std::int64_t coveredUntil = clip.start;

        // With a padding of 16000 and a clip from 0 to 480000, a first window that covers the
        // whole clip and moves the seek to 470000 ends the clip: 470000 is not below 464000 and
        // nothing is uncovered. A seek of 450000 would start another window.
        while (seek < clip.end - windowPadding || (seek < clip.end && coveredUntil < clip.end)) {
            // The window stops at whichever comes first: the end of the audio, the model's window
            // length or the end of the clip. The loop condition keeps seek below the clip's end,
            // so the size is at least 1.
            const std::int64_t segmentSize = std::min({contentFrames - seek, windowSamples, clip.end - seek});
            coveredUntil = std::max(coveredUntil, seek + segmentSize);
            if (debugEnabled()) {
                Logging::debug(
                    fmt::format("Decoding Seek: {} ({:.2f}s)", seek, static_cast<float>(seek) / 16000.0f));
                Logging::debug(fmt::format("Decoding Window Size: {} ({:.2f}s)", segmentSize,
                                           static_cast<float>(seek + segmentSize) / 16000.0f -
                                               static_cast<float>(seek) / 16000.0f));
            }

            const auto audioStart = Clock::now();
            // The clips were clamped to the audio, so this range lies inside the array. The result
            // is asked for at the full window length, even when the last stretch is shorter.
            auto padded = audioProcessor_->padOrTrim(
                audioArray.subspan(static_cast<std::size_t>(seek), static_cast<std::size_t>(segmentSize)), 0,
                windowSamples);
            if (!padded) throw WhisperError::transcriptionFailed("Audio samples are nil");
            windowPreprocess(*padded, seek, segmentSize);
            const double audioProcessing = secondsSince(audioStart);
            updateTimings([&](TranscriptionTimings& t) {
                t.audioProcessing += audioProcessing;
                t.totalAudioProcessingRuns += 1;
            });

            // Cancellation is checked between the costly stages, so a stop request does not have
            // to wait for the whole window.
            throwIfCancelled(stop);

            const auto melStart = Clock::now();
            auto mel = featureExtractor_->logMelSpectrogram(*padded, stop);
            if (!mel) throw WhisperError::transcriptionFailed("Mel output is nil");
            const double logmels = secondsSince(melStart);
            updateTimings([&](TranscriptionTimings& t) {
                t.logmels += logmels;
                t.totalLogmelRuns += 1;
            });

            throwIfCancelled(stop);

            const auto encodeStart = Clock::now();
            auto encoderOutput = audioEncoder_->encodeFeatures(*mel, stop);
            if (!encoderOutput) throw WhisperError::transcriptionFailed("Encoder output is nil");
            const double encoding = secondsSince(encodeStart);
            updateTimings([&](TranscriptionTimings& t) {
                t.encoding += encoding;
                t.totalEncodingRuns += 1;
            });

            if (Logging::isEnabled(Logging::LogLevel::info)) {
                Logging::info(fmt::format("Decoding {:.2f}s - {:.2f}s", static_cast<float>(seek) / 16000.0f,
                                          static_cast<float>(seek + segmentSize) / 16000.0f));
            }

            // The window's progress reports carry the window's own index in this run.
            DecodingCallback wrapper;
            // Without a caller's callback the wrapper stays empty, and the decoder is handed an
            // empty function.
            if (callback) {
                // Captures by value: a report may be delivered after windowIndex has moved on, and
                // it still has to name its own window. The copy of inFlight is never read; holding
                // it is what makes the run wait for this delivery.
                wrapper = [callback, windowIndex,
                           inFlight](const TranscriptionProgress& progress) -> std::optional<bool> {
                    TranscriptionProgress copy = progress;
                    copy.windowId = windowIndex;
                    return callback(copy);
                };
            }
            throwIfCancelled(stop);

            const DecodingResult decodingResult = decodeWithFallback(state, *encoderOutput, wrapper, stop);

            const auto windowingStart = Clock::now();
            const auto& special = tokenizer->specialTokens();
            auto [seekerSeek, segments] = segmentSeeker_->findSeekPointAndSegments(
                decodingResult, options, static_cast<std::int64_t>(allSegments.size()), seek, segmentSize,
                sampleRate, special.timeTokenBegin, special.specialTokenBegin, *tokenizer);

            // A seek point before the window's start is raised to the start, which the check
            // further down treats as no advance.
            std::int64_t nextSeek = std::max(seek, seekerSeek);
            if (options.wordTimestamps) {
                // Word timings need the decoder's alignment weights. Without them the segments
                // keep the times they have, and the notice is logged once per run instead of once
                // per window.
                if (decodingResult.cache && decodingResult.cache->alignmentWeights) {
                    addWordTimings(segments, nextSeek, *decodingResult.cache->alignmentWeights, seek,
                                   segmentSize, options);
                } else if (!wordTimingsUnavailableLogged) {
                    Logging::info(
                        "Word timestamps were asked for, but the decoder gives no alignment weights");
                    wordTimingsUnavailableLogged = true;
                }
            }
            // Applied after the word timings, which may have moved the seek on. With a limit of
            // 80000, a window at 0 that would continue at 400000 continues at 80000 instead.
            if (options.maxWindowSeek) nextSeek = std::min(nextSeek, seek + *options.maxWindowSeek);
            if (nextSeek <= seek) {
                // A window that does not move the seek would be decoded again and again.
                Logging::debug(
                    fmt::format("Seek did not advance at {}, moving to the end of the window", seek));
                // segmentSize is at least 1, so this step moves the seek forward and the loop
                // comes to an end.
                nextSeek = seek + segmentSize;
            }

            // The decoder inputs go back to the prefilled state after every window, also after a
            // window without segments, so the next window starts from the prompt.
            state.decoderInputs->reset(state.prefilledCacheSize, state.maxTokenContext());
            ++windowIndex;

            // A window without segments skips the callback and the progress update. Progress is
            // computed from the position and not added up, so the next window with segments makes
            // up for it.
            if (!segments) {
                seek = nextSeek;
                continue;
            }

            // The segments are moved out here; from this point on only finalSegments may be read.
            auto finalSegments = windowPostProcess(seek, segmentSize, std::move(*segments));
            if (options.verbose && debugEnabled()) {
                Logging::debug("Segments for window:");
                for (const auto& segment : finalSegments) {
                    Logging::debug(
                        fmt::format("[{:.2f} --> {:.2f}] {}", segment.start, segment.end, segment.text));
                }
            }
            // Called on the running thread, window by window in order, and before the segments are
            // moved into the full list below, which would leave them empty for the callback.
            if (segmentDiscoveryCallback) segmentDiscoveryCallback(finalSegments);

            for (const auto& segment : finalSegments) {
                // The tokens are copied while the segments are still intact; the final text is
                // decoded from this list and not joined from the segment texts.
                allTokens.insert(allTokens.end(), segment.tokens.begin(), segment.tokens.end());
            }
            allSegments.insert(allSegments.end(), std::make_move_iterator(finalSegments.begin()),
                               std::make_move_iterator(finalSegments.end()));

            const double windowing = secondsSince(windowingStart);
            updateTimings([&](TranscriptionTimings& t) {
                t.decodingWindowing += windowing;
                t.totalDecodingWindows += 1;
            });

            // The next seek can lie past the clip, so it is held to the clip's end. For a first
            // clip starting at 16000 and a next seek of 336000, 320000 units are done.
            progress_->setCompletedUnitCount(progressOffset + std::min(nextSeek, clip.end) - clip.start);
            seek = nextSeek;
        }
    }

    // The padding can end a clip before its last sample, and windows without segments report
    // nothing, so the count is brought up to the total here.
    progress_->setCompletedUnitCount(progress_->totalUnitCount());
    const double decodingLoop = secondsSince(loopStart);
    const double end = Platform::absoluteTimeNow();
    updateTimings([&](TranscriptionTimings& t) {
        t.decodingLoop = decodingLoop;
        // Measured from the earliest recorded start, which may lie before this run.
        t.fullPipeline = end - t.pipelineStart;
    });

    return finalizeTranscriptionResult(allTokens, std::move(allSegments), state.detectedLanguage, timings());
}

// Decodes one encoded window at each scheduled temperature in turn and stops at the first result
// that asks for no fallback. When every attempt asks for one, the result of the last attempt is
// returned, so a poor window still yields text. An exception from decoding is passed on and ends
// the run.
DecodingResult TranscribeTask::decodeWithFallback(RunState& state,
                                                  const AudioEncoderOutputType& encoderSegment,
                                                  const DecodingCallback& callback, std::stop_token stop) {
    SignpostInterval interval("Decode", LogCategories::TranscribeTask::signposter());
    const DecodingOptions& options = state.options;
    const auto schedule = temperatureSchedule(options);
    if (debugEnabled()) {
        std::string text = "[";
        for (std::size_t i = 0; i < schedule.size(); ++i)
            text += (i ? ", " : "") + halfDescription(schedule[i]);
        Logging::debug("Decoding with temperatures " + text + "]");
    }

    std::optional<DecodingResult> chosen;
    for (std::size_t i = 0; i < schedule.size(); ++i) {
        // A stop asked for during an attempt is not held up by the attempts still scheduled.
        throwIfCancelled(stop);
        const Platform::Float16 temperature = schedule[i];
        if (Logging::isEnabled(Logging::LogLevel::info)) {
            Logging::info("Decoding Temperature: " + halfDescription(temperature));
        }
        const auto attemptStart = Clock::now();
        // Each attempt gets its own sampler, because the temperature is fixed when the sampler is
        // built.
        GreedyTokenSampler sampler(temperature, tokenizer->specialTokens().endToken, options);
        std::optional<std::string> attemptLanguage = options.language;

        // The language is detected only for a multilingual model, when the caller named none and
        // asked for detection. This sits inside the loop, so each further attempt detects again at
        // its own temperature.
        if (textDecoder_->isModelMultilingual && !options.language && options.detectLanguage) {
            std::optional<DecodingResult> detection;
            try {
                detection = textDecoder_->detectLanguage(encoderSegment, *state.decoderInputs, sampler,
                                                         options, temperature, stop);
                state.detectedLanguage = detection->language;
                attemptLanguage = detection->language;
            } catch (const CancellationError&) {
                throw;
            } catch (...) {
                // A failed detection is not fatal: the attempt goes on without a language, and the
                // one reported by the decoding result is taken further down.
                state.detectedLanguage.reset();
                attemptLanguage.reset();
            }
            // The prefill in run happened before the language was known, so the prompt is built
            // again with the language of this attempt.
            if (options.usePrefillPrompt) {
                DecodingOptions prefillOptions = options;
                prefillOptions.language = attemptLanguage;
                textDecoder_->prefillDecoderInputs(*state.decoderInputs, prefillOptions, stop);
                if (debugEnabled()) {
                    Logging::debug("Prefill prompt updated to: " +
                                   tokenTexts(*tokenizer, state.decoderInputs->initialPrompt));
                }
            }
            // The detection's prediction and sampling times count as decoding time; its other
            // figures are left out.
            if (detection && detection->timings) {
                const auto& detected = *detection->timings;
                updateTimings([&](TranscriptionTimings& t) {
                    t.decodingPredictions += detected.decodingPredictions;
                    t.decodingSampling += detected.decodingSampling;
                });
            }
        }

        // The detected language goes into a copy. The run's own options stay without one, which is
        // what lets the next attempt or window detect afresh.
        DecodingOptions attemptOptions = options;
        attemptOptions.language = attemptLanguage;
        DecodingResult result = textDecoder_->decodeText(encoderSegment, *state.decoderInputs, sampler,
                                                         attemptOptions, callback, stop);

        // A language found by detection takes precedence. Once set, it stays for later windows
        // too, unless a new detection replaces or clears it.
        if (!state.detectedLanguage) state.detectedLanguage = result.language;
        if (result.timings) {
            const auto& resultTimings = *result.timings;
            updateTimings([&](TranscriptionTimings& t) { mergeDecodingTimings(t, resultTimings); });
        }

        // Kept in a variable because result is moved from before the flag is tested a second time.
        const bool needsFallback = result.fallback && result.fallback->needsFallback;
        if (needsFallback) {
            state.fallbackIndex = static_cast<std::int64_t>(i);
            const double fallbackTime = secondsSince(attemptStart);
            updateTimings([&](TranscriptionTimings& t) {
                t.decodingFallback += fallbackTime;
                t.totalDecodingFallbacks = static_cast<double>(i);
            });
            // Clears what the rejected attempt left behind, so the next one starts from the
            // prefilled prompt.
            state.decoderInputs->reset(state.prefilledCacheSize, state.maxTokenContext());
            if (Logging::isEnabled(Logging::LogLevel::info)) {
                Logging::info(fmt::format("Fallback #{} ({})", i + 1, result.fallback->fallbackReason));
            }
        }
        // Stored even when a fallback is needed, so that the last attempt remains if the schedule
        // runs out.
        chosen = std::move(result);
        if (!needsFallback) break;
    }

    if (!chosen) throw WhisperError::decodingFailed("Decoding failed");
    return std::move(*chosen);
}

// Builds the result from the tokens and segments of all windows. Control and timestamp tokens lie
// at or above specialTokenBegin and are dropped, since they would be decoded to texts such as
// "<|0.00|>".
std::shared_ptr<TranscriptionResult> TranscribeTask::finalizeTranscriptionResult(
    const std::vector<std::int64_t>& tokens, std::vector<TranscriptionSegment> segments,
    const std::optional<std::string>& language, const TranscriptionTimings& timings) {
    const std::int64_t specialTokenBegin = tokenizer->specialTokens().specialTokenBegin;
    std::vector<std::int64_t> textTokens;
    textTokens.reserve(tokens.size());
    for (const auto token : tokens) {
        if (token < specialTokenBegin) textTokens.push_back(token);
    }
    const std::string text = trimBlanks(tokenizer->decode(textTokens));
    // When no language was given by detection or by a decoding result, "en" is reported.
    return TranscriptionResult::make(text, std::move(segments), language.value_or("en"), timings);
}

} // namespace dz
