/*
 * Checks that converting tensors to integer arrays, float arrays and multi-arrays keeps the
 * values, order, shape and scalar type, and that unsupported scalar types raise an error with a
 * fixed message. Most cases fill a small tensor through one helper, convert it and compare with
 * literals chosen at numeric edges. The tests share no state, so they can run in any order.
 */
#include "ZuvudiDedi/TensorConversions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace ZuvudiDedi {
namespace {

using Type = ML::MultiArrayDataType;
using Platform::Float16;

// Writes the values in storage order, without looking at strides. T must be the C++ type that
// matches the scalar type, and the shape must have room for all the values, since only their count
// bounds the loop.
template <class T> Tensor tensorOf(std::vector<int> shape, Type type, const std::vector<T>& values) {
    Tensor tensor(std::move(shape), type);
    auto span = tensor.span<T>();
    for (std::size_t i = 0; i < values.size(); ++i) span[i] = values[i];
    return tensor;
}

TEST(TensorConversions, ElementConversions) {
    const Tensor ints =
        tensorOf<std::int32_t>({1, 3}, Type::Int32, {-1, 16777217, std::numeric_limits<std::int32_t>::min()});
    EXPECT_EQ(toIntArray(ints), (std::vector<std::int64_t>{-1, 16777217, -2147483648LL}));
    // A float has 24 significant bits, so 16777217 (2^24 + 1) lies halfway between two floats and
    // rounds to the even one, 16777216. The integer conversion above must keep it exact.
    EXPECT_EQ(toFloatArray(ints), (std::vector<float>{-1.0f, 16777216.0f, -2147483648.0f}));

    const Tensor halves = tensorOf<Float16>(
        {4}, Type::Float16, {Float16(INFINITY), Float16(-0.0f), Float16::fromBits(0x0001), Float16(0.1f)});
    const auto widened = toFloatArray(halves);
    EXPECT_EQ(widened[0], INFINITY);
    // Negative zero compares equal to zero, so only the sign bit shows that it survived.
    EXPECT_TRUE(std::signbit(widened[1]));
    EXPECT_EQ(widened[2], std::ldexp(1.0f, -24)); // the smallest subnormal half, exactly
    // The expected value is 0.1 already rounded to half precision; widening adds no further error,
    // but does not bring back 0.1f.
    EXPECT_EQ(widened[3], float(Float16(0.1f)));

    const Tensor nanHalf = tensorOf<Float16>({1}, Type::Float16, {Float16(NAN)});
    EXPECT_TRUE(std::isnan(toFloatArray(nanHalf)[0]));

    const float denormal = std::numeric_limits<float>::denorm_min();
    const Tensor floats = tensorOf<float>({2}, Type::Float32, {denormal, -0.0f});
    const auto copied = toFloatArray(floats);
    // Comparing bits catches a lost sign on zero, which float equality would miss.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(copied[0]), std::bit_cast<std::uint32_t>(denormal));
    EXPECT_EQ(std::bit_cast<std::uint32_t>(copied[1]), 0x80000000u);
}

TEST(TensorConversions, EmptyAndStridedTensors) {
    const Tensor empty({0}, Type::Int32);
    EXPECT_TRUE(toIntArray(empty).empty());
    EXPECT_TRUE(asFloatArray(empty).empty());

    // A [2, 2] tensor laid out column-major: the result is still row-major.
    Tensor strided({2, 2}, Type::Float32, {1, 2});
    // With strides 1 and 2, element [r, c] sits at r + 2c, so [0, 1] is at index 2. A plain copy
    // of the storage would give 1, 3, 2, 4.
    auto raw = strided.span<float>();
    raw[0] = 1; // [0, 0]
    raw[1] = 3; // [1, 0]
    raw[2] = 2; // [0, 1]
    raw[3] = 4; // [1, 1]
    EXPECT_EQ(toFloatArray(strided), (std::vector<float>{1, 2, 3, 4}));
}

TEST(TensorConversions, MultiArrayKeepsShapeAndTypeInItsOwnStorage) {
    const Tensor floats = tensorOf<float>({2, 3}, Type::Float32, {1, 2, 3, 4, 5, 6});
    const ML::MultiArray array = asMLMultiArray(floats);
    EXPECT_EQ(array.shape(), (std::vector<int>{2, 3}));
    EXPECT_EQ(array.dataType(), Type::Float32);
    EXPECT_FALSE(array.sharesStorage(floats));
    EXPECT_EQ(toFloatArray(array), toFloatArray(floats));
    for (Type type : {Type::Float16, Type::Int32}) {
        EXPECT_EQ(toMLMultiArray(Tensor({3, 1}, type)).dataType(), type);
    }
}

TEST(TensorConversions, BlockingFormsEqualTheOthers) {
    const Tensor ints = tensorOf<std::int32_t>({2, 2}, Type::Int32, {4, -3, 2, 1});
    EXPECT_EQ(asIntArray(ints), toIntArray(ints));
    EXPECT_EQ(asFloatArray(ints), toFloatArray(ints));
}

TEST(TensorConversions, UnsupportedScalarTypesAreErrors) {
    struct Case {
        std::string name;
        std::function<void()> call;
        std::string message;
    };
    const Tensor doubles({2}, Type::Float64);
    const Tensor floats({2}, Type::Float32);
    const std::vector<Case> cases = {
        {"float of Float64", [&] { toFloatArray(doubles); }, "Unsupported scalar type: Float64"},
        {"array of Float64", [&] { asMLMultiArray(doubles); }, "Unsupported scalar type: Float64"},
        {"int of Float32", [&] { asIntArray(floats); }, "Unsupported scalar type: Float32"},
    };
    for (const Case& c : cases) {
        try {
            c.call();
            // Reached only if nothing was thrown; the failure is recorded and the loop goes on to
            // the remaining cases.
            ADD_FAILURE() << c.name << " must fail";
        } catch (const ML::ModelError& error) {
            EXPECT_EQ(std::string(error.what()), c.message) << c.name;
        }
    }
}

} // namespace
} // namespace ZuvudiDedi
