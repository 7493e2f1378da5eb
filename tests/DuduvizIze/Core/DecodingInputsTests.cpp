/*
 * Checks how a fresh decoder input bundle looks and how reset(n, m) rewrites it for a given
 * position. Each test builds inputs with make(), calls reset and reads the masks back as plain
 * lists. Reset stores n as the cache length, puts a single 1 in the update mask and opens the
 * padding mask up to n, working over the first m positions. The tests also pin down clamping to
 * the mask length, refusal without partial writes, and writing in place into arrays that others
 * hold.
 */
#include <gtest/gtest.h>

#include <vector>

#include "DuduvizIze/Core/DecodingInputs.h"
#include "DuduvizIze/Core/WhisperError.h"

using dz::DecodingInputs;

namespace {

// Mask length for these tests, short enough that whole rows can be written out as expected values.
constexpr int S = 8;

// Reads row 0 as doubles, so the Int32 and Float16 masks compare against the same kind of list.
// The caller passes the length because a test may swap in a shorter mask.
std::vector<double> row(const ML::MultiArray& mask, int length) {
    std::vector<double> values;
    for (int i = 0; i < length; ++i) values.push_back(mask.value({0, i}));
    return values;
}

// Fresh inputs whose masks hold marker values (7 and 5), so untouched positions show.
std::shared_ptr<DecodingInputs> marked() {
    auto inputs = DecodingInputs::make({50258}, 4, S, 3);
    inputs->kvCacheUpdateMask.fill(7);
    inputs->decoderKeyPaddingMask.fill(5);
    return inputs;
}

} // namespace

// Fresh inputs match what reset(0, S) produces: the 1 sits at position 0, and position 0 alone is
// open in the padding mask.
TEST(DecodingInputs, FreshInputsHoldTheStateOfPositionZero) {
    const auto inputs = DecodingInputs::make({50258, 50259}, 4, S, 3);
    EXPECT_EQ(inputs->initialPrompt, (std::vector<std::int64_t>{50258, 50259}));
    EXPECT_EQ(inputs->keyCache.shape(), (std::vector<int>{1, 4, 1, S}));
    EXPECT_EQ(inputs->alignmentWeights.shape(), (std::vector<int>{S, 3}));
    EXPECT_EQ(inputs->kvCacheUpdateMask.dataType(), ML::MultiArrayDataType::Int32);
    EXPECT_EQ(inputs->decoderKeyPaddingMask.dataType(), ML::MultiArrayDataType::Float16);
    EXPECT_EQ(row(inputs->kvCacheUpdateMask, S), (std::vector<double>{1, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(row(inputs->decoderKeyPaddingMask, S),
              (std::vector<double>{0, -10000, -10000, -10000, -10000, -10000, -10000, -10000}));
    EXPECT_EQ(inputs->cacheLength.value({0}), 0);
    EXPECT_EQ(inputs->maskLength(), S);
}

TEST(DecodingInputs, ResetOutcomes) {
    constexpr double P = -10000;
    struct Case {
        std::int64_t n;
        std::int64_t m;
        std::vector<double> update;
        std::vector<double> padding;
    };
    // For n=2, m=5 the update mask gets its 1 at index 2 and zeros elsewhere in 0..4, padding is 0
    // for 0..2 and -10000 for 3..4, and indexes 5..7 keep their marks.
    const Case cases[] = {
        {0, S, {1, 0, 0, 0, 0, 0, 0, 0}, {0, P, P, P, P, P, P, P}},
        {4, S, {0, 0, 0, 0, 1, 0, 0, 0}, {0, 0, 0, 0, 0, P, P, P}},
        // n >= m: padding all 0 over 0..m-1, the single 1 at m-1; positions from m keep their marks.
        {6, 4, {0, 0, 0, 1, 7, 7, 7, 7}, {0, 0, 0, 0, 5, 5, 5, 5}},
        {2, 5, {0, 0, 1, 0, 0, 7, 7, 7}, {0, 0, 0, P, P, 5, 5, 5}},
        // m = 0 only sets the cache length.
        {3, 0, {7, 7, 7, 7, 7, 7, 7, 7}, {5, 5, 5, 5, 5, 5, 5, 5}},
        // A negative n leaves no 1 in the update mask.
        {-1, S, {0, 0, 0, 0, 0, 0, 0, 0}, {P, P, P, P, P, P, P, P}},
        // More context than the masks hold is clamped to their length: nothing is written past them.
        {2, 10'000, {0, 0, 1, 0, 0, 0, 0, 0}, {0, 0, 0, P, P, P, P, P}},
        {100, 225, {0, 0, 0, 0, 0, 0, 0, 1}, {0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "n=" << c.n << " m=" << c.m);
        // Each case needs new inputs, since reset leaves positions from m on alone and values from
        // an earlier case would show through there.
        const auto inputs = marked();
        inputs->reset(c.n, c.m);
        EXPECT_EQ(inputs->cacheLength.value({0}), static_cast<double>(c.n));
        EXPECT_EQ(row(inputs->kvCacheUpdateMask, S), c.update);
        EXPECT_EQ(row(inputs->decoderKeyPaddingMask, S), c.padding);
    }
}

TEST(DecodingInputs, ResetRejectsArgumentsItCannotHonourAndChangesNothing) {
    // A negative m is refused, and so is an n of 2^40 in either direction, which is outside the
    // 32-bit range. A small negative n or an oversized m is accepted, as the outcome table shows.
    const std::pair<std::int64_t, std::int64_t> bad[] = {
        {0, -1}, {0, -224}, {std::int64_t{1} << 40, 4}, {-(std::int64_t{1} << 40), 4}};
    for (const auto& [n, m] : bad) {
        SCOPED_TRACE(testing::Message() << "n=" << n << " m=" << m);
        const auto inputs = marked();
        // Marks the cache length as well, so a value stored before the arguments were checked
        // would show up below.
        inputs->cacheLength.setValue({0}, 9);
        try {
            inputs->reset(n, m);
            ADD_FAILURE() << "accepted";
        } catch (const dz::WhisperError& error) {
            EXPECT_EQ(error.kind(), dz::WhisperErrorKind::prepareDecoderInputsFailed);
        }
        EXPECT_EQ(inputs->cacheLength.value({0}), 9);
        EXPECT_EQ(row(inputs->kvCacheUpdateMask, S), std::vector<double>(S, 7));
    }
}

TEST(DecodingInputs, ResetWritesOnlyTheGivenMasksWhenTheyAreShorterThanOtherArrays) {
    // Masks replaced by shorter ones (as a caller may do): the reset follows the masks' own length.
    const auto inputs = DecodingInputs::make({1}, 2, S, 2);
    // Only the update mask shrinks to 3 positions. With m=224 it is filled through index 2 while
    // the padding mask is still filled through all 8, so each mask is clamped to its own length.
    inputs->kvCacheUpdateMask = ML::MultiArray({1, 3}, ML::MultiArrayDataType::Int32);
    inputs->reset(1, 224);
    EXPECT_EQ(inputs->maskLength(), 3);
    EXPECT_EQ(row(inputs->kvCacheUpdateMask, 3), (std::vector<double>{0, 1, 0}));
    EXPECT_EQ(row(inputs->decoderKeyPaddingMask, S),
              (std::vector<double>{0, 0, -10000, -10000, -10000, -10000, -10000, -10000}));
    // A one-dimensional mask does not have the row and position layout that reset writes to, so
    // the call must throw.
    inputs->decoderKeyPaddingMask = ML::MultiArray({S}, ML::MultiArrayDataType::Float16);
    EXPECT_THROW(inputs->reset(0, 4), dz::WhisperError);
}

TEST(DecodingInputs, ArraysAreSharedWithTheirHolders) {
    const auto inputs = DecodingInputs::make({1}, 2, S, 2);
    // Copying a MultiArray shares its storage. Reset therefore has to write into the existing
    // array; replacing it would leave this holder with the old length.
    ML::MultiArray held = inputs->cacheLength;
    inputs->reset(5, S);
    EXPECT_EQ(held.value({0}), 5);
}
