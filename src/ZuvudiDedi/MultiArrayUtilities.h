#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/Float16.h"
#include "Platform/ML/MultiArray.h"

namespace ZuvudiDedi {

enum class MLMultiArrayCreationErrorKind { pixelBufferFailed };

class MLMultiArrayCreationError : public Platform::CaseError<MLMultiArrayCreationErrorKind> {
public:
    using Platform::CaseError<MLMultiArrayCreationErrorKind>::CaseError;

    static MLMultiArrayCreationError pixelBufferFailed() {
        return MLMultiArrayCreationError(Kind::pixelBufferFailed,
                                         "Failed to create IOSurface-backed pixel buffer for MLMultiArray");
    }
};

// The two-dimensional layout that backs a half-precision array: one row per combination of the
// leading dimensions, the last dimension across.
struct PixelBufferLayout {
    int width = 0;
    int height = 0;
    friend bool operator==(const PixelBufferLayout&, const PixelBufferLayout&) = default;
};

// The layout for a shape; nothing for an empty shape, a negative dimension or a height that
// overflows.
std::optional<PixelBufferLayout> pixelBuffer(const std::vector<int>& shape);

template <class T>
concept MultiArrayInitialValue = std::is_arithmetic_v<T> || std::same_as<T, Platform::Float16>;

// A new array of the shape and element type with every element set to `initialValue`, converted
// to the element type (half precision rounds to nearest even, integers truncate toward zero).
// Half-precision arrays need a pixel-buffer layout (MLMultiArrayCreationError.pixelBufferFailed
// without one); other failures are the runtime's ML::ModelError, as is an initial value outside
// the 32-bit integer range for an Int32 array.
ML::MultiArray makeMultiArray(const std::vector<int>& shape, ML::MultiArrayDataType dataType,
                              double initialValue);

template <MultiArrayInitialValue T>
ML::MultiArray makeMultiArray(const std::vector<int>& shape, ML::MultiArrayDataType dataType,
                              T initialValue) {
    return makeMultiArray(shape, dataType, static_cast<double>(initialValue));
}

// An Int32 array of shape [1, ..., 1, values.size()] with `dims` entries holding the values in
// order. Throws ML::ModelError for dims below 1 or a value outside the 32-bit range.
ML::MultiArray multiArrayFrom(const std::vector<std::int64_t>& values, int dims);

template <std::integral T>
requires(!std::same_as<T, std::int64_t>) ML::MultiArray
    multiArrayFrom(const std::vector<T>& values, int dims) {
    return multiArrayFrom(std::vector<std::int64_t>(values.begin(), values.end()), dims);
}

// The element offset of an index: the sum of index[k] * strides[k] over the shorter of the two,
// with the array's own strides when none are given. No bounds are involved.
std::int64_t linearOffset(const ML::MultiArray& array, const std::vector<int>& index,
                          const std::optional<std::vector<int>>& strides = std::nullopt);

// Writes `value` at positions [lowerBound, upperBound) of the last dimension of a Float16 array
// of shape [1, 1, n] (the decoder's logits). Throws ML::ModelError for another shape or element
// type, or a range outside 0...n.
void fillLastDimension(const ML::MultiArray& array, int lowerBound, int upperBound, Platform::Float16 value);

namespace detail {
// Checks every index tuple against the shape (over the shorter of tuple and shape) and returns
// the element offsets; throws ML::ModelError for an index outside the array.
std::vector<std::size_t> checkedOffsets(const ML::MultiArray& array,
                                        const std::vector<std::vector<int>>& indexes);
} // namespace detail

// Writes `value` at each index tuple. T must be the array's element type and every index must lie
// inside the array; otherwise ML::ModelError is thrown and nothing is written.
template <class T>
void fill(const ML::MultiArray& array, const std::vector<std::vector<int>>& indexes, T value) {
    T* data = array.data<T>();
    const std::vector<std::size_t> offsets = detail::checkedOffsets(array, indexes);
    for (std::size_t offset : offsets) data[offset] = value;
}

} // namespace ZuvudiDedi
