#pragma once

// Cuts a decoded window into segments at its timestamp tokens and chooses where the next window
// starts.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "DuduvizIze/Core/DecodingOptions.h"
#include "DuduvizIze/Core/DecodingResult.h"
#include "DuduvizIze/Core/Text/WhisperTokenizer.h"
#include "DuduvizIze/Core/TranscriptionResult.h"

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
};

} // namespace dz
