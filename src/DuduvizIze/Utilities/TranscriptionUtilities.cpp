/*
 * Shifts, prints, compares and merges transcription results without changing its inputs: edits are
 * made on copies. Word comparison goes through normalized, and the suffix function builds on the
 * prefix function, so the two split a word list at the same point. Merging gathers text, segments
 * and timings in separate passes and builds a new result from them. The free functions at the end
 * forward to the static methods.
 */
#include "DuduvizIze/Utilities/TranscriptionUtilities.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "DuduvizIze/Utilities/Extensions.h"

namespace dz {

namespace {

// Kept as a double so the product is formed in double precision: a float cannot hold every whole
// number above 16777216, which is reached after about 1049 seconds of samples.
constexpr double samplesPerSecond = 16000;

std::int64_t samplesOf(float seconds) {
    // Part samples are cut off toward zero: 1.5 seconds give 24000 samples, 0.00005 seconds give
    // 0.
    const double samples = std::trunc(static_cast<double>(seconds) * samplesPerSecond);
    if (!std::isfinite(samples)) return 0;
    // 2^63 is exact as a double; anything at or beyond it saturates.
    constexpr double limit = 9223372036854775808.0;
    // Converting a double outside the integer's range is undefined, so the range is tested first.
    // The lower test is strict because -2^63 itself fits.
    if (samples >= limit) return std::numeric_limits<std::int64_t>::max();
    if (samples < -limit) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(samples);
}

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    // A sum can overflow only when both numbers have the same sign, so the sign of b tells which
    // end was passed.
    if (__builtin_add_overflow(a, b, &sum))
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return sum;
}

} // namespace

TranscriptionSegment TranscriptionUtilities::updateSegmentTimings(const TranscriptionSegment& segment,
                                                                  float seekTime) {
    TranscriptionSegment moved = segment;
    if (!std::isfinite(seekTime)) return moved;
    // seek counts samples while the other times are seconds. Shifting by 30 adds 480000 here, so a
    // seek of 16000 becomes 496000 while a start of 1.0 becomes 31.0.
    moved.seek = saturatingAdd(moved.seek, samplesOf(seekTime));
    moved.start += seekTime;
    moved.end += seekTime;
    // Words carry their own times and must move with the segment; a segment without a word list
    // keeps none.
    if (moved.words) {
        for (WordTiming& word : *moved.words) {
            word.start += seekTime;
            word.end += seekTime;
        }
    }
    return moved;
}

std::vector<std::string>
TranscriptionUtilities::formatSegments(const std::vector<TranscriptionSegment>& segments,
                                       bool withTimestamps) {
    std::vector<std::string> lines;
    lines.reserve(segments.size());
    for (const TranscriptionSegment& segment : segments) {
        // A segment from 0 to 2.5 gives "[0.00 --> 2.50] " followed by its text.
        lines.push_back(withTimestamps
                            ? fmt::format("[{:.2f} --> {:.2f}] {}", segment.start, segment.end, segment.text)
                            : segment.text);
    }
    return lines;
}

std::vector<WordTiming>
TranscriptionUtilities::findLongestCommonPrefix(const std::vector<WordTiming>& first,
                                                const std::vector<WordTiming>& second) {
    std::vector<WordTiming> prefix;
    const std::size_t count = std::min(first.size(), second.size());
    for (std::size_t i = 0; i < count; ++i) {
        // Only the leading run counts: the first mismatch ends it, even if later words agree
        // again. "Hello," matches "hello", and two words made only of punctuation match as well,
        // since both normalize to nothing.
        if (normalized(first[i].word) != normalized(second[i].word)) break;
        // The entry comes from `second`, so the returned spelling and times are those of the
        // second list.
        prefix.push_back(second[i]);
    }
    return prefix;
}

std::vector<WordTiming>
TranscriptionUtilities::findLongestDifferentSuffix(const std::vector<WordTiming>& first,
                                                   const std::vector<WordTiming>& second) {
    const std::size_t common = findLongestCommonPrefix(first, second).size();
    // The prefix is never longer than `second`, so the start iterator stays in range. Prefix and
    // suffix together give back `second` exactly; when all its words match, the suffix is empty.
    return std::vector<WordTiming>(second.begin() + static_cast<std::ptrdiff_t>(common), second.end());
}

std::shared_ptr<TranscriptionResult> TranscriptionUtilities::mergeTranscriptionResults(
    const std::vector<std::shared_ptr<TranscriptionResult>>& results,
    const std::optional<std::vector<WordTiming>>& confirmedWords) {
    std::string text;
    // Confirmed words replace only the text, not the segments. They are joined with nothing
    // between them, so blanks have to be part of the words. A list that is present but empty gives
    // empty text and does not fall back to the results.
    if (confirmedWords) {
        for (const WordTiming& word : *confirmedWords) text += word.word;
    } else {
        for (std::size_t i = 0; i < results.size(); ++i) {
            // The blank depends on the position alone, so a missing result between "a" and "b"
            // leaves two blanks.
            if (i) text += " ";
            if (results[i]) text += results[i]->text.get();
        }
    }

    // From here on only this list is used, which spares the later passes a null test. Text is
    // built before it, from the full list.
    std::vector<std::shared_ptr<TranscriptionResult>> present;
    for (const auto& result : results) {
        if (result) present.push_back(result);
    }

    std::vector<TranscriptionSegment> segments;
    std::vector<TranscriptionTimings> timings;
    for (std::size_t r = 0; r < present.size(); ++r) {
        const std::vector<TranscriptionSegment> own = present[r]->segments.get();
        for (std::size_t s = 0; s < own.size(); ++s) {
            TranscriptionSegment segment = own[s];
            segment.id = static_cast<std::int64_t>(r + s);
            segments.push_back(std::move(segment));
        }
        timings.push_back(present[r]->timings.get());
    }
    const std::string language = present.empty() ? "en" : present.front()->language.get();

    // Takes a pointer to a member, so the same function can total whichever timing field is named.
    const auto sum = [&](double TranscriptionTimings::*field) {
        double total = 0;
        for (const auto& t : timings) total += t.*field;
        return total;
    };
    const auto minimum = [&](double TranscriptionTimings::*field) {
        // front() on an empty list is undefined, so merging nothing gives 0 for the smallest and
        // largest values. Writing 0.0 keeps both returns of the type double, as the deduced return
        // type requires.
        if (timings.empty()) return 0.0;
        double value = timings.front().*field;
        for (const auto& t : timings) value = std::min(value, t.*field);
        return value;
    };
    const auto maximum = [&](double TranscriptionTimings::*field) {
        if (timings.empty()) return 0.0;
        double value = timings.front().*field;
        for (const auto& t : timings) value = std::max(value, t.*field);
        return value;
    };

    using T = TranscriptionTimings;
    TranscriptionTimings merged;
    merged.pipelineStart = minimum(&T::pipelineStart);
    merged.firstTokenTime = minimum(&T::firstTokenTime);
    merged.inputAudioSeconds = sum(&T::inputAudioSeconds);
    // The largest load time is taken, not the total: two results that both report 2 seconds merge
    // to 2, not 4.
    for (auto field : {&T::modelLoading, &T::prewarmLoadTime, &T::encoderLoadTime, &T::decoderLoadTime,
                       &T::tokenizerLoadTime})
        merged.*field = maximum(field);
    // Set to zero whatever the merged results report.
    merged.encoderSpecializationTime = 0;
    merged.decoderSpecializationTime = 0;
    // Durations and run counters are added alike, since the counters are doubles too. A field
    // missing from these lists keeps the default of TranscriptionTimings, so a new timing field
    // needs a place in one of them.
    for (auto field : {&T::audioLoading,
                       &T::audioProcessing,
                       &T::logmels,
                       &T::encoding,
                       &T::prefill,
                       &T::decodingInit,
                       &T::decodingLoop,
                       &T::decodingPredictions,
                       &T::decodingFiltering,
                       &T::decodingSampling,
                       &T::decodingFallback,
                       &T::decodingWindowing,
                       &T::decodingKvCaching,
                       &T::decodingWordTimestamps,
                       &T::decodingNonPrediction,
                       &T::totalAudioProcessingRuns,
                       &T::totalLogmelRuns,
                       &T::totalEncodingRuns,
                       &T::totalDecodingLoops,
                       &T::totalKVUpdateRuns,
                       &T::totalTimestampAlignmentRuns,
                       &T::totalDecodingFallbacks,
                       &T::totalDecodingWindows})
        merged.*field = sum(field);
    double latestEnd = 0;
    for (std::size_t i = 0; i < timings.size(); ++i) {
        const double end = timings[i].pipelineStart + timings[i].fullPipeline;
        // The first end is taken as it is, so the initial 0 never competes with real values.
        latestEnd = i == 0 ? end : std::max(latestEnd, end);
    }
    // Runs from 0 to 10 and from 5 to 15 sum to 20 but span 15, so 15 is used. Runs from 0 to 2
    // and from 10 to 12 span 12 but sum to 4, so the idle gap is left out.
    merged.fullPipeline = std::min(sum(&T::fullPipeline), latestEnd - merged.pipelineStart);

    return TranscriptionResult::make(std::move(text), std::move(segments), language, merged, std::nullopt);
}

// The free functions from here on take the same arguments as the static methods and add no
// behaviour.
TranscriptionSegment updateSegmentTimings(const TranscriptionSegment& segment, float seekTime) {
    return TranscriptionUtilities::updateSegmentTimings(segment, seekTime);
}
std::vector<std::string> formatSegments(const std::vector<TranscriptionSegment>& segments,
                                        bool withTimestamps) {
    return TranscriptionUtilities::formatSegments(segments, withTimestamps);
}
std::vector<WordTiming> findLongestCommonPrefix(const std::vector<WordTiming>& first,
                                                const std::vector<WordTiming>& second) {
    return TranscriptionUtilities::findLongestCommonPrefix(first, second);
}
std::vector<WordTiming> findLongestDifferentSuffix(const std::vector<WordTiming>& first,
                                                   const std::vector<WordTiming>& second) {
    return TranscriptionUtilities::findLongestDifferentSuffix(first, second);
}
std::shared_ptr<TranscriptionResult>
mergeTranscriptionResults(const std::vector<std::shared_ptr<TranscriptionResult>>& results,
                          const std::optional<std::vector<WordTiming>>& confirmedWords) {
    return TranscriptionUtilities::mergeTranscriptionResults(results, confirmedWords);
}

} // namespace dz
