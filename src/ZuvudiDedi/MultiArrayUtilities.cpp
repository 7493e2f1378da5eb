/*
 * Creates, fills and addresses multi-dimensional arrays whose elements lie at the sum of index
 * times stride. Creation validates shape and initial value first, and half-precision arrays must
 * also map to a two-dimensional layout. The writing functions check shape, range or index before
 * they store through the array's data pointer, so a rejected call leaves the caller's array
 * unchanged. Failures surface as ML::ModelError, except that half-precision creation reports its
 * own error type.
 */
#include "ZuvudiDedi/MultiArrayUtilities.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "Platform/ML/ModelError.h"

namespace ZuvudiDedi {

namespace {

ML::ModelError invalid(std::string message) {
    return ML::ModelError(ML::ModelErrorKind::invalidArgument, std::move(message));
}

} // namespace

std::optional<PixelBufferLayout> pixelBuffer(const std::vector<int>& shape) {
    if (shape.empty()) return std::nullopt;
    // Checked ahead of the product, where two negative dimensions would cancel out to a plausible
    // height.
    for (int dimension : shape) {
        if (dimension < 0) return std::nullopt;
    }
    // Shape [2, 3, 4] gives height 2 * 3 = 6 and width 4; a one-dimensional shape keeps height 1.
    // Both factors stay within int range at each step, so the 64-bit product cannot overflow
    // before it is tested.
    long long height = 1;
    for (std::size_t k = 0; k + 1 < shape.size(); ++k) {
        height *= shape[k];
        if (height > std::numeric_limits<int>::max()) return std::nullopt;
    }
    return PixelBufferLayout{shape.back(), static_cast<int>(height)};
}

ML::MultiArray makeMultiArray(const std::vector<int>& shape, ML::MultiArrayDataType dataType,
                              double initialValue) {
    if (dataType == ML::MultiArrayDataType::Float16) {
        if (!pixelBuffer(shape)) throw MLMultiArrayCreationError::pixelBufferFailed();
        try {
            ML::MultiArray array(shape, dataType);
            // Negative zero equals 0.0 but has its sign bit set, so signbit sends it through fill
            // to keep the sign.
            if (initialValue != 0.0 || std::signbit(initialValue)) array.fill(initialValue);
            return array;
        } catch (const ML::ModelError&) {
            // Callers see one error kind for half precision, whether the layout, the allocation or
            // the fill raised the runtime's error.
            throw MLMultiArrayCreationError::pixelBufferFailed();
        }
    }
    if (dataType == ML::MultiArrayDataType::Int32) {
        const double truncated = std::trunc(initialValue);
        // Written as a negated range test so that NaN, for which both comparisons are false, is
        // rejected too. Truncating first lets 2147483647.9 pass as 2147483647.
        if (!(truncated >= std::numeric_limits<std::int32_t>::min() &&
              truncated <= std::numeric_limits<std::int32_t>::max())) {
            throw invalid(fmt::format("Initial value {} does not fit a 32-bit integer array", initialValue));
        }
    }
    ML::MultiArray array(shape, dataType);
    // The storage starts zero-filled, so a zero needs no pass.
    if (initialValue != 0.0 || std::signbit(initialValue)) array.fill(initialValue);
    return array;
}

ML::MultiArray multiArrayFrom(const std::vector<std::int64_t>& values, int dims) {
    if (dims < 1) throw invalid(fmt::format("A multi-array needs at least one dimension, not {}", dims));
    if (values.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        throw invalid("Too many values for one multi-array dimension");
    }
    // With dims 3 and four values the shape becomes [1, 1, 4]; no values give a last dimension of
    // 0.
    std::vector<int> shape(static_cast<std::size_t>(dims), 1);
    shape.back() = static_cast<int>(values.size());
    ML::MultiArray array(shape, ML::MultiArrayDataType::Int32);
    std::int32_t* data = array.data<std::int32_t>();
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (values[i] < std::numeric_limits<std::int32_t>::min() ||
            values[i] > std::numeric_limits<std::int32_t>::max()) {
            throw invalid(fmt::format("Value {} does not fit a 32-bit integer array", values[i]));
        }
        data[i] = static_cast<std::int32_t>(values[i]);
    }
    return array;
}

std::int64_t linearOffset(const ML::MultiArray& array, const std::vector<int>& index,
                          const std::optional<std::vector<int>>& strides) {
    const std::vector<int>& used = strides ? *strides : array.strides();
    const std::size_t n = std::min(index.size(), used.size());
    std::int64_t offset = 0;
    // Index [1, 2] with strides [4, 1] gives 1 * 4 + 2 * 1 = 6. The cast widens before
    // multiplying, and a negative index simply lowers the offset.
    for (std::size_t k = 0; k < n; ++k) offset += static_cast<std::int64_t>(index[k]) * used[k];
    return offset;
}

void fillLastDimension(const ML::MultiArray& array, int lowerBound, int upperBound, Platform::Float16 value) {
    const std::vector<int>& shape = array.shape();
    if (shape.size() != 3 || shape[0] != 1 || shape[1] != 1) {
        throw invalid("fillLastDimension needs an array of shape [1, 1, n]");
    }
    Platform::Float16* data = array.data<Platform::Float16>();
    if (lowerBound < 0 || lowerBound > upperBound || upperBound > shape[2]) {
        throw invalid(fmt::format("Range {}..<{} lies outside the last dimension of size {}", lowerBound,
                                  upperBound, shape[2]));
    }
    const std::size_t stride = static_cast<std::size_t>(array.strides()[2]);
    // The upper bound is excluded: bounds 2 and 4 write positions 2 and 3, and equal bounds write
    // nothing.
    for (int i = lowerBound; i < upperBound; ++i) data[static_cast<std::size_t>(i) * stride] = value;
}

namespace detail {

// Computes all offsets before returning any, which is what lets fill throw without having written
// an element.
std::vector<std::size_t> checkedOffsets(const ML::MultiArray& array,
                                        const std::vector<std::vector<int>>& indexes) {
    const std::vector<int>& shape = array.shape();
    const std::vector<int>& strides = array.strides();
    std::vector<std::size_t> offsets;
    offsets.reserve(indexes.size());
    for (const std::vector<int>& index : indexes) {
        // A short tuple leaves its trailing positions at zero: [1] with strides [3, 1] gives
        // offset 3. Surplus entries are ignored unchecked.
        const std::size_t n = std::min(index.size(), strides.size());
        std::size_t offset = 0;
        for (std::size_t k = 0; k < n; ++k) {
            if (index[k] < 0 || index[k] >= shape[k]) {
                throw invalid(
                    fmt::format("Index {} lies outside dimension {} of size {}", index[k], k, shape[k]));
            }
            offset += static_cast<std::size_t>(index[k]) * static_cast<std::size_t>(strides[k]);
        }
        // Catches what the per-dimension test cannot, such as an empty tuple on an array without
        // elements, where offset 0 is already outside.
        if (offset >= array.storageCount()) throw invalid("Index lies outside the array");
        offsets.push_back(offset);
    }
    return offsets;
}

} // namespace detail

} // namespace ZuvudiDedi
