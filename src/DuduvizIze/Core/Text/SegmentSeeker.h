#pragma once

// Cuts a decoded window into segments at its timestamp tokens and chooses where the next window
// starts.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "DuduvizIze/Core/DecodingOptions.h"
#include "DuduvizIze/Core/DecodingResult.h"
#include "DuduvizIze/Core/Text/WhisperTokenizer.h"
#include "DuduvizIze/Core/TranscriptionResult.h"
#include "DuduvizIze/Core/TranscriptionTimings.h"
#include "Platform/ML/MultiArray.h"

namespace dz {

// The next seek position in samples, and the window's segments (none when it was skipped as
// silence).
using SeekPointAndSegments = std::pair<std::int64_t, std::optional<std::vector<TranscriptionSegment>>>;

class SegmentSeeking {
public:
    virtual ~SegmentSeeking() = default;
    // `specialToken` is accepted for the interface; the text/control boundary comes from the
    // tokenizer's specialTokenBegin.
    virtual SeekPointAndSegments
    findSeekPointAndSegments(const DecodingResult& decodingResult, const DecodingOptions& options,
                             std::int64_t allSegmentsCount, std::int64_t currentSeek,
                             std::int64_t segmentSize, std::int64_t sampleRate, std::int64_t timeToken,
                             std::int64_t specialToken, const WhisperTokenizer& tokenizer) const = 0;

    // The segments with their words timed from the decoder's alignment weights (one row per token
    // of the window, in segment order; one column per 0.02 s audio frame). `seek` is the window
    // start in samples, `lastSpeechTimestamp` the end of the speech before the window in seconds.
    // Throws WhisperError::segmentingFailed for weights of the wrong shape; a seeker that cannot
    // time words throws it too (the default).
    virtual std::optional<std::vector<TranscriptionSegment>>
    addWordTimestamps(const std::vector<TranscriptionSegment>& segments,
                      const ML::MultiArray& alignmentWeights, const WhisperTokenizer& tokenizer,
                      std::int64_t seek, std::int64_t segmentSize, const std::string& prependPunctuations,
                      const std::string& appendPunctuations, float lastSpeechTimestamp,
                      const DecodingOptions& options, const TranscriptionTimings& timings) const;
};

// A path through the token-by-frame matrix, from its start: token index and frame index per step.
struct WarpingPath {
    std::vector<int> textIndices;
    std::vector<int> timeIndices;
};

// Stateless; safe to share between windows.
class SegmentSeeker : public SegmentSeeking {
public:
    // The returned seek is always beyond currentSeek for a positive segmentSize: when the last
    // timestamp pair lies at the window's start, the window is treated as ending without a
    // timestamp (its remaining tokens form a last segment and the seek moves past the window).
    SeekPointAndSegments findSeekPointAndSegments(const DecodingResult& decodingResult,
                                                  const DecodingOptions& options,
                                                  std::int64_t allSegmentsCount, std::int64_t currentSeek,
                                                  std::int64_t segmentSize, std::int64_t sampleRate,
                                                  std::int64_t timeToken, std::int64_t specialToken,
                                                  const WhisperTokenizer& tokenizer) const override;

    std::optional<std::vector<TranscriptionSegment>>
    addWordTimestamps(const std::vector<TranscriptionSegment>& segments,
                      const ML::MultiArray& alignmentWeights, const WhisperTokenizer& tokenizer,
                      std::int64_t seek, std::int64_t segmentSize, const std::string& prependPunctuations,
                      const std::string& appendPunctuations, float lastSpeechTimestamp,
                      const DecodingOptions& options, const TranscriptionTimings& timings) const override;

    // The path of highest summed weight through an [N, M] matrix (tokens by frames). Throws
    // WhisperError::segmentingFailed unless the matrix has two dimensions; an empty matrix gives
    // an empty path.
    WarpingPath dynamicTimeWarping(const ML::MultiArray& matrix) const;
    // One cell: the cheapest of the diagonal, upper and left predecessors (ties go left, then up),
    // minus the cell's weight. Trace 0 is diagonal, 1 up, 2 left.
    static std::pair<double, int> minCostAndTrace(double costDiagonal, double costUp, double costLeft,
                                                  double matrixValue);
    // The path from (0, 0) to the last cell of an (N + 1) x (M + 1) trace matrix.
    WarpingPath backtrace(const std::vector<std::vector<int>>& traceMatrix) const;

    // Words of `wordTokenIds` with start and end from the path's jumps between tokens; fewer than
    // two words give none. `tokenLogProbs` holds one log-probability per token.
    std::vector<WordTiming> findAlignment(const std::vector<std::int64_t>& wordTokenIds,
                                          const ML::MultiArray& alignmentWeights,
                                          const std::vector<float>& tokenLogProbs,
                                          const WhisperTokenizer& tokenizer) const;

    struct DurationConstraints {
        float median = 0;
        float max = 0;
    };
    // The median of the positive word durations, at most 0.7 s, and twice that.
    DurationConstraints calculateWordDurationConstraints(const std::vector<WordTiming>& alignment) const;
    // Words longer than maxDuration next to a sentence end are cut to maxDuration; never the first.
    std::vector<WordTiming> truncateLongWordsAtSentenceBoundaries(std::vector<WordTiming> alignment,
                                                                  float maxDuration) const;
    // Opening marks join the next word, closing marks the previous one; marks left alone are
    // dropped. A run of marks joins as a whole.
    std::vector<WordTiming> mergePunctuations(const std::vector<WordTiming>& alignment,
                                              const std::string& prepended,
                                              const std::string& appended) const;
    // Hands the words to the segments in order (by their count of text tokens), in seconds from
    // the audio start, rounded to 2 decimals, and reconciles segment and word boundaries.
    std::vector<TranscriptionSegment>
    updateSegmentsWithWordTimings(std::vector<TranscriptionSegment> segments,
                                  const std::vector<WordTiming>& mergedAlignment, std::int64_t seek,
                                  float lastSpeechTimestamp, float constrainedMedianDuration,
                                  float maxDuration, const WhisperTokenizer& tokenizer) const;
};

} // namespace dz
