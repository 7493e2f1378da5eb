/*
 * Exercises the creation of multi-arrays and the helpers that compute offsets and fill elements.
 * Results are mostly read back through elements, which follows the strides, so the checks hold
 * whatever padding an array has; one test looks at the raw storage to see the gaps themselves. The
 * fill tests rely on a new array reading as zero, because that is how they tell written elements
 * from untouched ones. Refused calls must throw and leave the array as it was.
 */
#include "ZuvudiDedi/MultiArrayUtilities.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace ZuvudiDedi {
namespace {

using Type = ML::MultiArrayDataType;
using Platform::Float16;

// Every element of the shape, read through the strides.
std::vector<double> elements(const ML::MultiArray& array) {
    std::vector<double> values;
    const std::vector<int>& shape = array.shape();
    std::vector<int> index(shape.size(), 0);
    for (std::size_t n = 0; n < array.count(); ++n) {
        values.push_back(array.value(array.offset(std::span<const int>(index))));
        // Counts up like an odometer with the last dimension fastest: for shape [2, 3], index [0,
        // 2] wraps to [0, 0] and carries to [1, 0]. Testing k before decrementing it lets the
        // unsigned counter reach 0 and stop without wrapping.
        for (std::size_t k = shape.size(); k-- > 0;) {
            if (++index[k] < shape[k]) break;
            index[k] = 0;
        }
    }
    return values;
}

TEST(MakeMultiArray, EveryElementHoldsTheInitialValue) {
    struct Case {
        std::string name;
        ML::MultiArray array;
        std::vector<int> shape;
        double expected;
    };
    // The expected values are exact in their element types, so equality is a fair test; -10000,
    // for example, is a multiple of 8, the Float16 spacing at that size. Conversion to Int32 cuts
    // toward zero, so -2.75 gives -2 and not -3.
    const std::vector<Case> cases = {
        {"float32", makeMultiArray({2, 3}, Type::Float32, 1.5f), {2, 3}, 1.5},
        // An integer given for a float array is converted, not ignored.
        {"float32 from int", makeMultiArray({2, 3}, Type::Float32, 1), {2, 3}, 1.0},
        {"float16 zero", makeMultiArray({1, 4}, Type::Float16, Float16(0.0f)), {1, 4}, 0.0},
        {"float16 half", makeMultiArray({2, 1, 3}, Type::Float16, Float16(0.5f)), {2, 1, 3}, 0.5},
        {"float16 from -10000", makeMultiArray({1, 5}, Type::Float16, -10000), {1, 5}, -10000.0},
        {"int32", makeMultiArray({3}, Type::Int32, std::int32_t{7}), {3}, 7.0},
        {"int32 truncates", makeMultiArray({2}, Type::Int32, -2.75), {2}, -2.0},
        {"float64", makeMultiArray({2}, Type::Float64, -2.25), {2}, -2.25},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.array.shape(), c.shape) << c.name;
        const auto values = elements(c.array);
        ASSERT_EQ(values.size(), c.array.count()) << c.name;
        for (double v : values) EXPECT_EQ(v, c.expected) << c.name;
    }
}

TEST(MakeMultiArray, FailuresNameTheirCause) {
    try {
        makeMultiArray({}, Type::Float16, Float16(0.0f));
        FAIL() << "an empty half-precision shape has no pixel buffer";
    } catch (const MLMultiArrayCreationError& error) {
        EXPECT_EQ(error.kind(), MLMultiArrayCreationErrorKind::pixelBufferFailed);
        EXPECT_EQ(error.localizedDescription(),
                  "Failed to create IOSurface-backed pixel buffer for MLMultiArray");
    }
    // The same bad shape fails with different error types: Float16 arrays report a creation error,
    // Float32 arrays a ModelError. Handlers have to allow for both.
    EXPECT_THROW(makeMultiArray({2, -1}, Type::Float16, 0), MLMultiArrayCreationError);
    EXPECT_THROW(makeMultiArray({2, -1}, Type::Float32, 0), ML::ModelError);
    // 3.0e9 is above the Int32 maximum of 2147483647, and NaN has no integer value. Casting either
    // one is undefined in C++, so they must be refused before the conversion.
    EXPECT_THROW(makeMultiArray({2}, Type::Int32, 3.0e9), ML::ModelError);
    EXPECT_THROW(makeMultiArray({2}, Type::Int32, std::nan("")), ML::ModelError);
}

// The width is the last dimension and the height is the product of the others: [2, 3, 5] gives
// width 5 and height 2 * 3 = 6. A single dimension gets height 1, and an empty shape has no
// layout. In the last case the height would be 65536 * 65536 = 4294967296, beyond a 32-bit int.
TEST(PixelBuffer, LayoutOfAShape) {
    EXPECT_EQ(pixelBuffer({1, 4}), (PixelBufferLayout{4, 1}));
    EXPECT_EQ(pixelBuffer({2, 3, 5}), (PixelBufferLayout{5, 6}));
    EXPECT_EQ(pixelBuffer({7}), (PixelBufferLayout{7, 1}));
    EXPECT_EQ(pixelBuffer({}), std::nullopt);
    EXPECT_EQ(pixelBuffer({65536, 65536, 2}), std::nullopt); // the height overflows
}

TEST(MultiArrayFrom, Int32ArrayOfLeadingOnes) {
    struct Case {
        std::vector<std::int64_t> values;
        int dims;
        std::vector<int> shape;
    };
    // The values fill the last dimension and dims - 1 ones go in front, so three values with dims
    // 2 give [1, 3]. An empty list is allowed and makes the last dimension 0. The final row holds
    // both ends of the Int32 range.
    const std::vector<Case> cases = {
        {{5, 6, 7}, 2, {1, 3}},
        {{5, 6, 7}, 1, {3}},
        {{-1}, 4, {1, 1, 1, 1}},
        {{}, 2, {1, 0}},
        {{2147483647, -2147483648LL}, 1, {2}},
    };
    for (const Case& c : cases) {
        const ML::MultiArray array = multiArrayFrom(c.values, c.dims);
        EXPECT_EQ(array.shape(), c.shape);
        EXPECT_EQ(array.dataType(), Type::Int32);
        const auto values = elements(array);
        EXPECT_EQ(values, std::vector<double>(c.values.begin(), c.values.end()));
    }
    EXPECT_EQ(multiArrayFrom(std::vector<int>{50258, 50259}, 2).shape(), (std::vector<int>{1, 2}));
    // With no dimensions there is nowhere to put the values. The next call passes 2147483648, one
    // more than Int32 can hold, which must throw and not wrap to a negative number.
    EXPECT_THROW(multiArrayFrom(std::vector<std::int64_t>{1}, 0), ML::ModelError);
    EXPECT_THROW(multiArrayFrom(std::vector<std::int64_t>{1LL << 31}, 1), ML::ModelError);
}

TEST(LinearOffset, SumsOverTheShorterOfIndexAndStrides) {
    const ML::MultiArray array({2, 3, 4}, Type::Float32);
    struct Case {
        std::vector<int> index;
        std::optional<std::vector<int>> strides;
        std::int64_t expected;
    };
    // Index [0, 2, 3] with strides 12, 4, 1 gives 0 + 8 + 3 = 11; without the last stride the 3 is
    // dropped, leaving 8. Index [1, 2] gives 12 + 8 = 20. The array's own strides are 12, 4, 1 as
    // well, hence 12 + 8 + 3 = 23.
    const std::vector<Case> cases = {
        {{0, 2, 3}, std::vector<int>{12, 4, 1}, 11},
        {{0, 2, 3}, std::vector<int>{12, 4}, 8},
        {{1, 2}, std::vector<int>{12, 4, 1}, 20},
        {{}, std::nullopt, 0},
        {{1, 2, 3}, std::nullopt, 23}, // the array's own strides
    };
    for (const Case& c : cases) EXPECT_EQ(linearOffset(array, c.index, c.strides), c.expected);
}

TEST(FillLastDimension, WritesOnlyTheRange) {
    struct Case {
        int lower;
        int upper;
        std::vector<int> written;
    };
    // The upper bound is exclusive: 2 to 5 writes 2, 3 and 4. Equal bounds are a valid empty
    // range, and the upper bound may equal the dimension's size.
    const std::vector<Case> cases = {
        {2, 5, {2, 3, 4}}, {0, 0, {}}, {9, 10, {9}}, {0, 10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}}};
    for (const Case& c : cases) {
        // The array is const and still gets written: constness covers the array object, not the
        // elements it refers to.
        const ML::MultiArray logits({1, 1, 10}, Type::Float16);
        // Infinity serves as the marker because the untouched elements read as zero, so isinf
        // picks out just the written ones.
        fillLastDimension(logits, c.lower, c.upper, Float16(-INFINITY));
        const auto values = elements(logits);
        std::vector<int> written;
        for (int i = 0; i < 10; ++i) {
            if (std::isinf(values[std::size_t(i)])) written.push_back(i);
        }
        EXPECT_EQ(written, c.written) << c.lower << "..<" << c.upper;
    }

    // Through the strides: a padded last dimension keeps its gaps untouched.
    const ML::MultiArray padded({1, 1, 4}, Type::Float16, {8, 8, 2});
    // With a last stride of 2, element i lies at raw position 2 * i. Elements 1 and 2 land at 2
    // and 4; raw 3 is a gap, and raw 6 is element 3, just past the range.
    fillLastDimension(padded, 1, 3, Float16(1.0f));
    const auto raw = padded.span<Float16>();
    EXPECT_EQ(float(raw[2]), 1.0f);
    EXPECT_EQ(float(raw[4]), 1.0f);
    EXPECT_EQ(float(raw[3]), 0.0f);
    EXPECT_EQ(float(raw[6]), 0.0f);
}

TEST(FillLastDimension, RefusesOtherShapesTypesAndRanges) {
    const ML::MultiArray logits({1, 1, 10}, Type::Float16);
    // The first three calls each break one condition: the two leading dimensions must be 1, there
    // must be three dimensions, and the type must be Float16.
    EXPECT_THROW(fillLastDimension(ML::MultiArray({1, 2, 10}, Type::Float16), 0, 1, Float16(0.0f)),
                 ML::ModelError);
    EXPECT_THROW(fillLastDimension(ML::MultiArray({1, 10}, Type::Float16), 0, 1, Float16(0.0f)),
                 ML::ModelError);
    EXPECT_THROW(fillLastDimension(ML::MultiArray({1, 1, 10}, Type::Float32), 0, 1, Float16(0.0f)),
                 ML::ModelError);
    EXPECT_THROW(fillLastDimension(logits, 8, 11, Float16(1.0f)), ML::ModelError);
    EXPECT_THROW(fillLastDimension(logits, -1, 2, Float16(1.0f)), ML::ModelError);
    // Reversed bounds are an error and are not treated as an empty range.
    EXPECT_THROW(fillLastDimension(logits, 5, 3, Float16(1.0f)), ML::ModelError);
    for (double v : elements(logits)) EXPECT_EQ(v, 0.0); // nothing written by a refused call
}

TEST(Fill, WritesAtEachIndexOnly) {
    const ML::MultiArray logits({1, 1, 10}, Type::Float16);
    fill(logits, {{0, 0, 7}}, Float16(2.0f));
    std::vector<double> expected(10, 0.0);
    expected[7] = 2.0;
    EXPECT_EQ(elements(logits), expected);

    const ML::MultiArray mask({2, 3}, Type::Int32);
    // Missing trailing positions count as 0. In a [2, 3] array the three indexes map to elements
    // 1, 3 + 2 = 5 and 3.
    fill(mask, {{0, 1}, {1, 2}, {1}}, std::int32_t{1}); // {1} is element [1, 0]
    EXPECT_EQ(elements(mask), (std::vector<double>{0, 1, 0, 1, 0, 1}));
}

TEST(Fill, RefusesOutOfBoundsIndexesAndWrongTypesWithoutWriting) {
    const ML::MultiArray logits({1, 1, 10}, Type::Float16);
    // The first index is valid and only the second is out of bounds. Element 1 must stay zero as
    // well, so the whole list has to be checked before the first write.
    EXPECT_THROW(fill(logits, {{0, 0, 1}, {0, 0, 10}}, Float16(3.0f)), ML::ModelError);
    // Bounds apply to each dimension separately: the 1 is refused because the middle dimension has
    // size 1.
    EXPECT_THROW(fill(logits, {{0, 1, 0}}, Float16(3.0f)), ML::ModelError);
    EXPECT_THROW(fill(logits, {{0, 0, -1}}, Float16(3.0f)), ML::ModelError);
    // Filling needs the exact element type, unlike makeMultiArray, which converts the value it is
    // given.
    EXPECT_THROW(fill(logits, {{0, 0, 1}}, 3.0f), ML::ModelError); // a float into a half array
    for (double v : elements(logits)) EXPECT_EQ(v, 0.0);
}

} // namespace
} // namespace ZuvudiDedi
