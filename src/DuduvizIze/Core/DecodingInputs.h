#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "Platform/ML/MultiArray.h"

namespace dz {

// What the text decoder needs of its inputs: the prompt, the token fed in, the cache length, and
// a way back to the state right after the prompt prefill. DecodingInputs is the one implementation.
class DecodingInputsType {
public:
    virtual ~DecodingInputsType() = default;

    std::vector<std::int64_t> initialPrompt; // token ids of the prompt
    ML::MultiArray inputIds;                 // Int32 [1]: the token fed in
    ML::MultiArray cacheLength;              // Int32 [1]: the number of filled cache positions

    virtual void reset(std::int64_t prefilledCacheSize, std::int64_t maxTokenContext) = 0;

protected:
    DecodingInputsType() = default;
    DecodingInputsType(std::vector<std::int64_t> prompt, ML::MultiArray ids, ML::MultiArray length)
        : initialPrompt(std::move(prompt)), inputIds(std::move(ids)), cacheLength(std::move(length)) {}
};

// The text decoder's arrays for one transcription, updated in place token by token. E is the
// key/value width, S the number of cache positions, W the encoder output length. Arrays are held by
// reference: a write through any copy of an array is seen here.
class DecodingInputs : public DecodingInputsType {
public:
    DecodingInputs(std::vector<std::int64_t> initialPrompt, ML::MultiArray inputIds,
                   ML::MultiArray cacheLength, ML::MultiArray keyCache, ML::MultiArray valueCache,
                   ML::MultiArray alignmentWeights, ML::MultiArray kvCacheUpdateMask,
                   ML::MultiArray decoderKeyPaddingMask, ML::MultiArray prefillKeyCache,
                   ML::MultiArray prefillValueCache);

    // Fresh inputs for position 0: ids and length 0, caches and weights 0, the update mask 1 at
    // position 0 only, the padding mask 0 at position 0 and -10000 elsewhere. Throws ML::ModelError
    // for a negative or overflowing size.
    static std::shared_ptr<DecodingInputs> make(std::vector<std::int64_t> initialPrompt, int embedDim,
                                                int maxSequenceLength, int windowSize);

    ML::MultiArray keyCache;              // Float16 [1, E, 1, S]
    ML::MultiArray valueCache;            // Float16 [1, E, 1, S]
    ML::MultiArray alignmentWeights;      // Float16 [S, W]
    ML::MultiArray kvCacheUpdateMask;     // Int32 [1, S]: a single 1 at the position written next
    ML::MultiArray decoderKeyPaddingMask; // Float16 [1, S]: 0 up to that position, -10000 after
    ML::MultiArray prefillKeyCache;       // Float16 [1, E, 1, S]
    ML::MultiArray prefillValueCache;     // Float16 [1, E, 1, S]

    // The number of positions both masks hold (S).
    std::int64_t maskLength() const;

    // Rewinds to the state right after the prompt prefill: cacheLength[0] = prefilledCacheSize;
    // over positions 0 ..< maxTokenContext the padding mask is 0 up to and including
    // prefilledCacheSize and -10000 after it, and the update mask has its single 1 at
    // min(prefilledCacheSize, maxTokenContext - 1) (none when prefilledCacheSize is negative).
    // Positions from maxTokenContext on are left as they are.
    //
    // Never writes outside the masks: a maxTokenContext above the masks' length is treated as
    // that length. Throws WhisperError(prepareDecoderInputsFailed) for a negative
    // maxTokenContext, a prefilledCacheSize that does not fit the Int32 cache length, or masks that
    // are not [1, S] arrays; nothing is changed then.
    void reset(std::int64_t prefilledCacheSize, std::int64_t maxTokenContext) override;
};

// The cache entries one decoder prediction returns.
struct DecodingCache {
    std::optional<ML::MultiArray> keyCache;
    std::optional<ML::MultiArray> valueCache;
    std::optional<ML::MultiArray> alignmentWeights; // absent when the model gives none

    // Equal when the same entries are present and each pair shares one storage.
    friend bool operator==(const DecodingCache& a, const DecodingCache& b);
};

} // namespace dz
