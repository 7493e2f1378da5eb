/*
 * Pins down how MultiArray stores, addresses and converts its elements, and how
 * DictionaryFeatureProvider hands arrays out. Plain copies are handles to one storage while copy()
 * makes a separate, packed one, and much of the model code's sharing of caches and outputs rests
 * on that difference. Elements are reached by a flat index or by one index per dimension, and
 * misuse of either is expected to throw ML::ModelError.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "Platform/ML/FeatureProvider.h"
#include "Platform/ML/MultiArray.h"

namespace {

using ML::MultiArray;
using ML::MultiArrayDataType;

TEST(MultiArray, CopiesShareStorageAndCopyDoesNot) {
    MultiArray a({2, 3}, MultiArrayDataType::Float32);
    MultiArray b = a;
    b.setValue({1, 2}, 4.5);
    EXPECT_EQ(a.value({1, 2}), 4.5);
    EXPECT_EQ(a.storageIdentifier(), b.storageIdentifier());

    MultiArray c = a.copy();
    // Flat index 5 is the same element as {1, 2} in a 2 x 3 array: 1 * 3 + 2.
    c.setValue(5, 1.0);
    EXPECT_EQ(a.value(5), 4.5);
    EXPECT_NE(c.storageIdentifier(), a.storageIdentifier());
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a.dataPointer()) % 64, 0u);
}

// Arrays below and above a huge page come from different places; every size starts as zeros,
// holds what is written to its last element, and copies apart from its source.
TEST(MultiArray, ArraysOfEverySizeStartAsZerosAndHoldTheirValues) {
    // With two rows of 4-byte floats these are 24 bytes, 1.6 MB, exactly 2 MiB, and 56 bytes more
    // than 4 MiB, so both sides of the huge page size and the boundary itself are covered.
    for (int columns : {3, 200000, 262144, 2 * 262144 + 7}) {
        SCOPED_TRACE(columns);
        MultiArray a({2, columns}, MultiArrayDataType::Float32);
        const auto* values = a.data<float>();
        for (std::size_t i = 0; i < a.count(); ++i) ASSERT_EQ(values[i], 0.0f) << i;
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(values) % 64, 0u);
        a.fill(1.5);
        a.setValue({1, columns - 1}, -2.0);
        MultiArray b = a.copy();
        a.setValue(0, 7.0);
        EXPECT_EQ(b.value(0), 1.5);
        EXPECT_EQ(b.value({1, columns - 1}), -2.0);
        EXPECT_EQ(a.value({1, columns - 1}), -2.0);
    }
}

TEST(MultiArray, RowMajorStridesAndOffsets) {
    MultiArray a({1, 768, 1, 224}, MultiArrayDataType::Float16);
    // Each stride is the product of the dimensions to its right.
    EXPECT_EQ(a.strides(), (std::vector<int>{768 * 224, 224, 224, 1}));
    EXPECT_EQ(a.count(), 768u * 224u);
    EXPECT_EQ(a.offset({0, 2, 0, 3}), 2u * 224u + 3u);
    EXPECT_TRUE(a.isContiguous());
}

TEST(MultiArray, FillAndValueConvertPerType) {
    struct Case {
        MultiArrayDataType type;
        double written;
        double expected;
    };
    // 0.1 has no exact half, so its expected value takes the same rounding through Float16. 7.9
    // becomes 7 because conversion to Int32 truncates instead of rounding.
    const Case cases[] = {
        {MultiArrayDataType::Float32, 1.5, 1.5},
        {MultiArrayDataType::Float16, -10000.0, -10000.0},
        {MultiArrayDataType::Float16, 0.1, double(float(Platform::Float16(0.1f)))},
        {MultiArrayDataType::Int32, 7.9, 7.0},
        {MultiArrayDataType::Float64, 0.1, 0.1},
    };
    for (const Case& c : cases) {
        MultiArray a({2, 3}, c.type);
        a.fill(c.written);
        for (std::size_t i = 0; i < a.count(); ++i)
            EXPECT_EQ(a.value(i), c.expected) << ML::dataTypeName(c.type);
    }
}

TEST(MultiArray, FillHonoursStridesAndLeavesPadding) {
    // Rows padded to 4 elements, as a pixel-buffer-backed array would be.
    MultiArray a({2, 3}, MultiArrayDataType::Float32, {4, 1});
    EXPECT_FALSE(a.isContiguous());
    // The last row carries no padding: 1 * 4 + 2 * 1 + 1 = 7 elements, not 8.
    EXPECT_EQ(a.storageCount(), 7u);
    a.fill(2.0);
    // The flat index counts storage slots here, so 3 is the padding after the first row; {1, 0}
    // would be slot 4.
    EXPECT_EQ(a.value(3), 0.0);
    EXPECT_EQ(a.value({1, 2}), 2.0);
    MultiArray packed = a.copy();
    EXPECT_TRUE(packed.isContiguous());
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(packed.value(i), 2.0);
}

TEST(MultiArray, MisuseThrowsInsteadOfTouchingMemory) {
    MultiArray a({2, 3}, MultiArrayDataType::Float16);
    EXPECT_THROW(a.data<float>(), ML::ModelError);
    EXPECT_NO_THROW(a.data<Platform::Float16>());
    // Six elements end at index 5, so 6 is the first one outside. The checks after it use a row
    // past the end, too few indices, a negative dimension, and a count of 2^90 that does not fit
    // 64 bits.
    EXPECT_THROW(a.value(6), ML::ModelError);
    EXPECT_THROW(a.setValue({2, 0}, 1.0), ML::ModelError);
    EXPECT_THROW(a.value({0}), ML::ModelError);
    EXPECT_THROW(MultiArray({-1}, MultiArrayDataType::Int32), ML::ModelError);
    EXPECT_THROW(MultiArray({1 << 30, 1 << 30, 1 << 30}, MultiArrayDataType::Int32), ML::ModelError);
}

TEST(FeatureProvider, DictionaryAnswersByNameAndValuesShareArrays) {
    MultiArray ids({1}, MultiArrayDataType::Int32);
    ML::DictionaryFeatureProvider provider(
        {{"input_ids", ids}, {"scale", ML::FeatureValue::fromDouble(2.0)}});
    EXPECT_EQ(provider.featureNames(), (std::set<std::string>{"input_ids", "scale"}));
    EXPECT_FALSE(provider.featureValue("other"));
    // Asking for an array under the name of a scalar gives nothing rather than an error, and a
    // double read as an integer gives 0, not a converted 2.
    EXPECT_FALSE(provider.multiArray("scale"));
    EXPECT_EQ(provider.featureValue("scale")->doubleValue(), 2.0);
    EXPECT_EQ(provider.featureValue("scale")->int64Value(), 0);
    // The provider holds a handle, so a write through it reaches the caller's array.
    provider.multiArray("input_ids")->setValue(0, 50258);
    EXPECT_EQ(ids.value(0), 50258);
}

} // namespace
