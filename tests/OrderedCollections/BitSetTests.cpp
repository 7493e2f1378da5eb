/*
 * Checks the integer bit helpers first, then single words, then sets that span several words. Bit
 * positions count up from the least significant bit, and a member of a set is its word number
 * times 64 plus its bit. The sets work on word arrays that the test owns, so a test can write
 * through the set and read the words directly; the last test borrows storage for the length of a
 * callback.
 */
#include <cstdint>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "InternalCollectionsUtilities/IntegerUtilities.h"
#include "InternalCollectionsUtilities/UnsafeBitSet.h"

using namespace InternalCollectionsUtilities;

namespace {

using Word = UnsafeBitSet::Word;
using Index = UnsafeBitSet::Index;

TEST(IntegerUtilities, RankSelectAndSetBits) {
    const struct {
        std::uint64_t word;
        unsigned rank;
        std::optional<int> position;
    } selections[] = {{0b1011, 0, 0},
                      {0b1011, 1, 1},
                      {0b1011, 2, 3},
                      {0b1011, 3, std::nullopt},
                      {0, 0, std::nullopt},
                      {0, 5, std::nullopt},
                      {~std::uint64_t(0), 63, 63},
                      {std::uint64_t(1) << 63, 0, 63},
                      {0x8000'0001'0000'0000ull, 1, 63}};
    // Rank counts set bits from zero at the low end: 0b1011 has bits 0, 1 and 3, so rank 2 gives 3
    // and rank 3 has no answer.
    for (const auto& row : selections)
        EXPECT_EQ(bitRanked<std::uint64_t>(row.word, row.rank), row.position) << row.word;
    EXPECT_EQ(bitRanked<std::uint32_t>(0x8000'0100u, 1), std::optional<int>(31));
    EXPECT_EQ(bitRanked<std::uint16_t>(0xffff, 15), std::optional<int>(15));
    EXPECT_EQ(bitRanked<std::uint16_t>(0xffff, 16), std::nullopt);

    // First means nearest the high end here, so 0b1011 gives 3, and last gives 0.
    EXPECT_EQ(firstSetBit(0b1011), std::optional<int>(3));
    EXPECT_EQ(lastSetBit(0b1011), std::optional<int>(0));
    EXPECT_EQ(firstSetBit(0), std::nullopt);
    EXPECT_EQ(lastSetBit(0), std::nullopt);
    EXPECT_EQ(rankOfBit(0b1011, 3), 2);
    EXPECT_EQ(rankOfBit(~std::uint64_t(0), 64), 64);
    EXPECT_EQ(reversedBits(1), std::uint64_t(1) << 63);
    EXPECT_EQ(reversedBits(0x0123'4567'89ab'cdefull), 0xf7b3'd591'e6a2'c480ull);

    const std::pair<long, long> powers[] = {{0, 0}, {-3, 0}, {1, 1}, {5, 8}, {8, 8}, {9, 16}};
    for (const auto& [value, expected] : powers) EXPECT_EQ(roundUpToPowerOfTwo(value), expected) << value;
    // The built-in shifts are undefined from 64 up; these helpers have to yield zero.
    EXPECT_EQ(shiftRight(~std::uint64_t(0), 64), 0u);
    EXPECT_EQ(shiftLeft(1, 70), 0u);
}

TEST(UnsafeBitSet, Words) {
    EXPECT_TRUE(Word::fromTo(3, 3).isEmpty());
    EXPECT_TRUE(Word::upTo(64).isFull());
    EXPECT_TRUE(Word::upTo(100).isFull());
    EXPECT_EQ(Word::fromTo(2, 5).value, 0b11100u);
    Word word(0b1011);
    // The rank is passed by reference and loses the members passed over: asking for 5 in a word of
    // three leaves 2, which a caller can carry to the next word.
    std::uint64_t n = 2;
    EXPECT_EQ(word.nthElement(n), std::optional<unsigned>(3));
    EXPECT_EQ(n, 0u);
    n = 5;
    EXPECT_EQ(word.nthElement(n), std::nullopt);
    EXPECT_EQ(n, 2u);
    n = 0;
    EXPECT_EQ(word.nthElementFromEnd(n), std::optional<unsigned>(3));
    std::vector<unsigned> members;
    while (auto b = word.next()) members.push_back(*b);
    EXPECT_EQ(members, (std::vector<unsigned>{0, 1, 3}));
    EXPECT_EQ(Word(0xab).description(), "ab");
    // An end on a word boundary is expressed as bit 64 of the word before; word 0 has none before
    // it and stays at bit 0.
    EXPECT_EQ(Index::wordBit(1, 0).endSplit(), (std::pair<std::uint64_t, unsigned>{0, 64}));
    EXPECT_EQ(Index::wordBit(0, 0).endSplit(), (std::pair<std::uint64_t, unsigned>{0, 0}));
}

TEST(UnsafeBitSet, MembersIterationAndIndices) {
    Word words[4] = {Word(0), Word(0b100), Word(0), Word(0b1)};
    UnsafeBitSet set(words, 4);
    auto it = set.makeIterator();
    EXPECT_EQ(it.next(), std::optional<std::uint64_t>(66));
    EXPECT_EQ(it.next(), std::optional<std::uint64_t>(192));
    EXPECT_EQ(it.next(), std::nullopt);
    EXPECT_EQ(it.next(), std::nullopt);
    EXPECT_EQ(set.count(), 2);
    EXPECT_EQ(set.startIndex(), Index(66));
    EXPECT_EQ(set.indexAfter(Index(66)), Index(192));
    EXPECT_EQ(set.indexAfter(Index(192)), set.endIndex());
    EXPECT_EQ(set.indexBefore(set.endIndex()), Index(192));
    // Distance counts members passed, not bits: two lie between the start and the end, one between
    // 0 and 100.
    EXPECT_EQ(set.distance(set.endIndex(), set.startIndex()), -2);
    EXPECT_EQ(set.distance(Index(0), Index(100)), 1);
    EXPECT_EQ(set.indexOffsetBy(Index(66), 1), Index(192));
    EXPECT_EQ(set.indexOffsetBy(Index(66), 2), set.endIndex());
    EXPECT_EQ(set.indexOffsetBy(set.endIndex(), -2), Index(66));
    // A limit of 100 stops the move before it reaches 192; a limit equal to the target does not.
    EXPECT_EQ(set.indexOffsetBy(Index(66), 1, Index(100)), std::nullopt);
    EXPECT_EQ(set.indexOffsetBy(Index(66), 1, Index(192)), Index(192));
    EXPECT_FALSE(set.contains(5000));
    EXPECT_FALSE(set.remove(5000));

    Word two[2];
    UnsafeBitSet pair(two, 2);
    pair.insertAll(70);
    EXPECT_TRUE(two[0].isFull());
    EXPECT_EQ(two[1].value, 0b111111u);
}

TEST(UnsafeBitSet, TemporaryBitSetsAreZeroedOnTheStackOrTheHeap) {
    for (const std::size_t count : {0u, 1u, 128u, 129u, 1000u}) {
        const bool clean = UnsafeBitSet::withTemporaryBitSet(count, [&](UnsafeBitSet& bits) {
            EXPECT_EQ(bits.wordCount(), count);
            // Emptiness is read before the insertion dirties the last word, so a later round could
            // notice reused storage that was not zeroed. The guard keeps count * 64 - 1 from
            // wrapping at zero.
            const bool zero = bits.isEmpty();
            if (count > 0) bits.insert(count * 64 - 1);
            return zero;
        });
        EXPECT_TRUE(clean) << count;
    }
    EXPECT_EQ(
        UnsafeBitSet::withTemporaryBitSetCapacity(65, [](UnsafeBitSet& bits) { return bits.wordCount(); }),
        2u);
}

} // namespace
