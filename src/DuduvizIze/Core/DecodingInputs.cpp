/*
 * Builds the text decoder's input arrays and rewinds them to a given cache position. make
 * allocates a set for position 0; reset later rewrites the cache length and the two masks in
 * place, leaving the token ids, caches and alignment weights as they are. Both masks must agree on
 * the current position, so they are updated together in one loop, bounded by maskLength.
 */
#include "DuduvizIze/Core/DecodingInputs.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "DuduvizIze/Core/WhisperError.h"

namespace dz {

// Stores the arrays as given, without checking shapes; the masks' shapes are checked only when
// reset runs.
DecodingInputs::DecodingInputs(std::vector<std::int64_t> initialPrompt, ML::MultiArray inputIds,
                               ML::MultiArray cacheLength, ML::MultiArray keyCache, ML::MultiArray valueCache,
                               ML::MultiArray alignmentWeights, ML::MultiArray kvCacheUpdateMask,
                               ML::MultiArray decoderKeyPaddingMask, ML::MultiArray prefillKeyCache,
                               ML::MultiArray prefillValueCache)
    : DecodingInputsType(std::move(initialPrompt), std::move(inputIds), std::move(cacheLength)),
      keyCache(std::move(keyCache)), valueCache(std::move(valueCache)),
      alignmentWeights(std::move(alignmentWeights)), kvCacheUpdateMask(std::move(kvCacheUpdateMask)),
      decoderKeyPaddingMask(std::move(decoderKeyPaddingMask)), prefillKeyCache(std::move(prefillKeyCache)),
      prefillValueCache(std::move(prefillValueCache)) {}

std::shared_ptr<DecodingInputs> DecodingInputs::make(std::vector<std::int64_t> initialPrompt, int embedDim,
                                                     int maxSequenceLength, int windowSize) {
    using ML::MultiArray;
    using Type = ML::MultiArrayDataType;
    const int e = embedDim;
    const int s = maxSequenceLength;
    MultiArray updateMask({1, s}, Type::Int32);
    MultiArray paddingMask({1, s}, Type::Float16);
    // With S = 4 the padding mask becomes 0, -10000, -10000, -10000 and the update mask 1, 0, 0,
    // 0.
    paddingMask.fill(-10000);
    // With no positions there is no element 0 to write.
    if (s > 0) {
        updateMask.setValue({0, 0}, 1);
        paddingMask.setValue({0, 0}, 0);
    }
    return std::make_shared<DecodingInputs>(
        std::move(initialPrompt), MultiArray({1}, Type::Int32), MultiArray({1}, Type::Int32),
        MultiArray({1, e, 1, s}, Type::Float16), MultiArray({1, e, 1, s}, Type::Float16),
        MultiArray({s, windowSize}, Type::Float16), std::move(updateMask), std::move(paddingMask),
        MultiArray({1, e, 1, s}, Type::Float16), MultiArray({1, e, 1, s}, Type::Float16));
}

// Gives -1 when either mask is not two-dimensional with at least one row, as -1 is below any real
// length and wins the min. Otherwise the shorter mask counts, so an index below the result is
// valid in both: lengths 8 and 6 give 6.
std::int64_t DecodingInputs::maskLength() const {
    const auto length = [](const ML::MultiArray& mask) -> std::int64_t {
        const auto& shape = mask.shape();
        return (shape.size() == 2 && shape[0] >= 1) ? shape[1] : -1;
    };
    return std::min(length(kvCacheUpdateMask), length(decoderKeyPaddingMask));
}

// The checks come before the first write, so a rejected call leaves the arrays unchanged.
void DecodingInputs::reset(std::int64_t prefilledCacheSize, std::int64_t maxTokenContext) {
    const std::int64_t positions = maskLength();
    if (positions < 0) {
        throw WhisperError::prepareDecoderInputsFailed("Decoder masks must have the shape [1, S]");
    }
    if (maxTokenContext < 0) {
        throw WhisperError::prepareDecoderInputsFailed(fmt::format(
            "Invalid maxTokenContext {}: it must lie between 0 and {}", maxTokenContext, positions));
    }
    if (prefilledCacheSize < std::numeric_limits<std::int32_t>::min() ||
        prefilledCacheSize > std::numeric_limits<std::int32_t>::max()) {
        throw WhisperError::prepareDecoderInputsFailed(fmt::format(
            "Invalid prefilledCacheSize {}: it does not fit the cache length", prefilledCacheSize));
    }
    if (cacheLength.count() < 1) {
        throw WhisperError::prepareDecoderInputsFailed("The cache length array holds no element");
    }
    // The range check above guarantees that the value fits Int32, and a double holds any such
    // integer exactly.
    cacheLength.setValue(0, static_cast<double>(prefilledCacheSize));
    // Positions past the masks do not exist; asking for more context than the decoder has means all of it.
    const int m = static_cast<int>(std::min(maxTokenContext, positions));
    const std::int64_t n = prefilledCacheSize;
    // With n = 2 and m = 5 the padding mask ends as 0, 0, 0, -10000, -10000 and the update mask as
    // 0, 0, 1, 0, 0. A negative n takes the first branch throughout, and m = 0 leaves both masks
    // untouched.
    for (int i = 0; i < m; ++i) {
        if (i > n) {
            decoderKeyPaddingMask.setValue({0, i}, -10000);
            kvCacheUpdateMask.setValue({0, i}, 0);
        } else {
            decoderKeyPaddingMask.setValue({0, i}, 0);
            // The 1 moves along with i, clearing the place it just left. It therefore stops at n,
            // or at m - 1 when n lies beyond the loop; position 0 has no predecessor to clear.
            if (i >= 1) kvCacheUpdateMask.setValue({0, i - 1}, 0);
            kvCacheUpdateMask.setValue({0, i}, 1);
        }
    }
}

// Compares identity, not contents: two arrays with equal numbers in separate storage differ.
bool operator==(const DecodingCache& a, const DecodingCache& b) {
    const auto same = [](const std::optional<ML::MultiArray>& x, const std::optional<ML::MultiArray>& y) {
        if (x.has_value() != y.has_value()) return false;
        // Presence already matches here, so an empty x means both are absent, which counts as
        // equal.
        return !x || x->sharesStorage(*y);
    };
    return same(a.keyCache, b.keyCache) && same(a.valueCache, b.valueCache) &&
           same(a.alignmentWeights, b.alignmentWeights);
}

} // namespace dz
