#pragma once

// Stateless operations on transcription results: shifting a segment in time, segment lines,
// comparing word sequences, merging partial results into one.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DuduvizIze/Core/TranscriptionResult.h"

namespace dz {

struct TranscriptionUtilities {
    // A copy moved later by seekTime seconds: seek (by whole samples at 16 kHz), start, end and
    // every word. A seek time that is not finite moves nothing; the sample shift saturates.
    static TranscriptionSegment updateSegmentTimings(const TranscriptionSegment& segment, float seekTime);

    // One line per segment: the text, or "[start --> end] text" with times as "%.2f".
    static std::vector<std::string> formatSegments(const std::vector<TranscriptionSegment>& segments,
                                                   bool withTimestamps);

    // The words of `second` as long as they match `first` pairwise, compared in their normalized
    // form (lower case, no punctuation, single blanks).
    static std::vector<WordTiming> findLongestCommonPrefix(const std::vector<WordTiming>& first,
                                                           const std::vector<WordTiming>& second);
    // `second` after its common prefix with `first`.
    static std::vector<WordTiming> findLongestDifferentSuffix(const std::vector<WordTiming>& first,
                                                              const std::vector<WordTiming>& second);

    // One result of several (null entries are missing results): the confirmed words' texts, else
    // the texts joined by blanks; the segments in order with id = result position + segment
    // position; the first language ("en" without any); timings summed, or the earliest start, the
    // longest load, and a full pipeline time that counts overlapping runs once. No seek time.
    static std::shared_ptr<TranscriptionResult>
    mergeTranscriptionResults(const std::vector<std::shared_ptr<TranscriptionResult>>& results,
                              const std::optional<std::vector<WordTiming>>& confirmedWords = std::nullopt);
};

TranscriptionSegment updateSegmentTimings(const TranscriptionSegment& segment, float seekTime);
std::vector<std::string> formatSegments(const std::vector<TranscriptionSegment>& segments,
                                        bool withTimestamps);
std::vector<WordTiming> findLongestCommonPrefix(const std::vector<WordTiming>& first,
                                                const std::vector<WordTiming>& second);
std::vector<WordTiming> findLongestDifferentSuffix(const std::vector<WordTiming>& first,
                                                   const std::vector<WordTiming>& second);
std::shared_ptr<TranscriptionResult>
mergeTranscriptionResults(const std::vector<std::shared_ptr<TranscriptionResult>>& results,
                          const std::optional<std::vector<WordTiming>>& confirmedWords = std::nullopt);

} // namespace dz
