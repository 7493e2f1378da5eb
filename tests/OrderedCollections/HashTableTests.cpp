/*
 * Tests the bucket table at the level of its bit string: packed reads and writes, offsets encoded
 * against the bias, the choice of a scale, creation, copying and repair. A table maps hashes to
 * offsets in an element array it does not hold, so the tests pass the elements or their hashes in
 * again for a fill, a deletion or a removal. At scale 5 there are 32 five-bit buckets, which cross
 * word boundaries and leave part of the last word unused.
 */
#include <cstdint>
#include <map>
#include <optional>
#include <regex>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "InternalCollectionsUtilities/SeededHash.h"
#include "OrderedCollections/HashTable/HashTable.h"

using OrderedCollections::HashTable;

namespace {

using Bucket = HashTable::Bucket;

// Ideal buckets chosen by the test: element x hashes to ideal[x] whatever the seed.
struct ChosenHash {
    // Borrowed, so the vector must outlive the hash; an element also serves as its index, which
    // limits elements to the vector's size.
    const std::vector<std::int64_t>* ideal;
    std::uint64_t operator()(int x, std::uint64_t) const { return static_cast<std::uint64_t>((*ideal)[x]); }
};
struct IntEq {
    bool operator()(int a, int b) const { return a == b; }
};

TEST(HashTable, BucketsReadAndWriteAcrossWordBoundaries) {
    for (const int scale : {5, 6, 7, 8}) {
        HashTable table(scale, 0);
        auto handle = table.handle();
        const std::int64_t count = handle.bucketCount();
        const auto mask = static_cast<std::uint64_t>(handle.bucketMask());
        // Seven is odd, so modulo the power-of-two bucket count each bucket gets a different value
        // and a misplaced read shows up; at scale 5, bucket 0 gets 3 and bucket 4 gets 31.
        for (std::int64_t b = 0; b < count; ++b)
            handle.setRaw(Bucket{b}, (static_cast<std::uint64_t>(b) * 7 + 3) & mask);
        for (std::int64_t b = 0; b < count; ++b)
            ASSERT_EQ(handle.raw(Bucket{b}), (static_cast<std::uint64_t>(b) * 7 + 3) & mask)
                << scale << " " << b;
        // The cursor reads the same values, wrapping once from the last bucket to the first.
        HashTable::BucketIterator it(handle, Bucket{count - 3});
        for (std::int64_t step = 0; step < count; ++step) {
            const std::int64_t b = (count - 3 + step) % count;
            ASSERT_EQ(it.currentBucket().offset, b);
            ASSERT_EQ(handle.raw(Bucket{b}), (static_cast<std::uint64_t>(b) * 7 + 3) & mask);
            if (step + 1 < count) it.advance();
        }
    }
    HashTable table(5, 0);
    auto handle = table.handle();
    // 32 buckets of 5 bits make 160 bits, which need two and a half words.
    EXPECT_EQ(handle.wordCount(), 3);
    EXPECT_EQ(handle.position(Bucket{12}), (std::pair<std::int64_t, int>{0, 60})); // bits 60-64
    EXPECT_EQ(handle.position(Bucket{25}), (std::pair<std::int64_t, int>{1, 61})); // bits 125-129
    handle.setRaw(Bucket{12}, 0b10110);
    handle.setRaw(Bucket{25}, 0b01011);
    EXPECT_EQ(handle.raw(Bucket{12}), 0b10110u);
    EXPECT_EQ(handle.raw(Bucket{25}), 0b01011u);
    EXPECT_EQ(handle.raw(Bucket{11}), 0u);
    EXPECT_EQ(handle.raw(Bucket{13}), 0u);
    EXPECT_EQ(handle.raw(Bucket{26}), 0u);
    handle.setRaw(Bucket{31}, 31);
    EXPECT_EQ(handle.word(2) >> 32, 0u); // the unused half of the last word stays clear
}

TEST(HashTable, OffsetsAreEncodedAgainstTheBias) {
    HashTable table(5, 0);
    auto handle = table.handle();
    // Zero is kept for an empty bucket, so an offset is stored as its distance from the bias
    // modulo 31, xor 31: with bias 0, offset 30 gives 1, and with bias 3, offset 2 wraps to 30 and
    // gives 1 too.
    EXPECT_EQ(handle.bucketContents(0), 31u);
    EXPECT_EQ(handle.bucketContents(30), 1u);
    handle.setBias(3);
    EXPECT_EQ(handle.bucketContents(2), 1u);
    EXPECT_EQ(handle.valueForBucketContents(1), 2);
    for (std::int64_t o = 0; o < 31; ++o)
        EXPECT_EQ(handle.valueForBucketContents(handle.bucketContents(o)), o);

    // The bias lives modulo 31 at this scale, one less than the bucket count, so 30 + 1 is 0 and 0
    // - 2 is 29.
    const struct {
        std::int64_t from, delta, expected;
    } normalizations[] = {{30, 1, 0}, {0, -2, 29}, {5, 3, 8}};
    for (const auto& row : normalizations) {
        handle.setBias(row.from);
        handle.setBias(handle.bias() + row.delta);
        EXPECT_EQ(handle.bias(), row.expected) << row.from << " + " << row.delta;
    }
}

TEST(HashTable, ScaleAndCapacityRows) {
    // Up to 15 elements need no table; above that the smallest scale is taken whose buckets are at
    // most three quarters full: 24 of 32 fits scale 5, 25 needs 64 buckets.
    const std::pair<std::int64_t, int> scales[] = {{0, 0},  {15, 0}, {16, 5}, {24, 5},  {25, 6}, {48, 6},
                                                   {49, 7}, {96, 7}, {97, 8}, {192, 8}, {193, 9}};
    for (const auto& [capacity, scale] : scales) EXPECT_EQ(HashTable::scale(capacity), scale) << capacity;
    EXPECT_EQ(HashTable::maximumCapacity(4), 15);
    EXPECT_EQ(HashTable::maximumCapacity(5), 24);
    EXPECT_EQ(HashTable::maximumCapacity(6), 48);
    EXPECT_EQ(HashTable::maximumCapacity(7), 96);
    EXPECT_EQ(HashTable::minimumCapacity(4), 0);
    // A quarter of the buckets: 8 of 32, 16 of 64.
    EXPECT_EQ(HashTable::minimumCapacity(5), 8);
    EXPECT_EQ(HashTable::minimumCapacity(6), 16);
    EXPECT_EQ(HashTable::scale(std::int64_t(1) << 60), 61); // large, but no overflow in the arithmetic
}

TEST(HashTable, CreateOutcomes) {
    InternalCollectionsUtilities::SeededHash<int> hash;
    std::vector<int> items(25);
    for (int i = 0; i < 25; ++i) items[i] = i * 11;
    const std::span<const int> all(items);
    EXPECT_FALSE(HashTable::createUncheckedUnique(all.first(15), hash, std::nullopt, 0));
    EXPECT_EQ(HashTable::createUncheckedUnique(all.first(16), hash, std::nullopt, 0).scale(), 5);
    EXPECT_EQ(HashTable::createUncheckedUnique(all, hash, std::nullopt, 0).scale(), 6);
    // Three elements alone would get no table; the reserved scale forces one.
    const HashTable reserved = HashTable::createUncheckedUnique(all.first(3), hash, std::nullopt, 7);
    EXPECT_EQ(reserved.scale(), 7);
    EXPECT_EQ(reserved.reservedScale(), 7);

    const std::vector<int> abac = {1, 2, 1, 3};
    const auto [none, end] =
        HashTable::createUntilFirstDuplicate(std::span<const int>(abac), hash, IntEq{}, std::nullopt, 0);
    // Four elements get no table, yet the repeat is still found: the end is the offset of the
    // second 1.
    EXPECT_FALSE(none);
    EXPECT_EQ(end, 2u);

    std::vector<int> twenty(items.begin(), items.begin() + 20);
    // Offset 4 repeats the 11 at offset 1, so filling stops there; the table keeps the scale
    // chosen for twenty elements and holds four offsets.
    twenty[4] = twenty[1];
    const auto [table, stop] =
        HashTable::createUntilFirstDuplicate(std::span<const int>(twenty), hash, IntEq{}, std::nullopt, 0);
    ASSERT_TRUE(table);
    EXPECT_EQ(table.scale(), 5);
    EXPECT_EQ(stop, 4u);
    std::vector<std::int64_t> stored;
    for (const auto& v : table.handle().debugContents())
        if (v) stored.push_back(*v);
    // Bucket order depends on the seed, so the offsets are sorted before the comparison.
    std::sort(stored.begin(), stored.end());
    EXPECT_EQ(stored, (std::vector<std::int64_t>{0, 1, 2, 3}));
}

TEST(HashTable, CopyKeepsTheHeaderAndClearKeepsTheBias) {
    HashTable table(6, 6);
    // The bias goes in first, because a bucket written earlier would decode to another offset
    // under the new bias.
    table.handle().setBias(9);
    table.handle().set(Bucket{3}, 4);
    const HashTable copy = table.copy();
    EXPECT_NE(copy.identity(), table.identity());
    EXPECT_EQ(copy.header().scaleAndSeed, table.header().scaleAndSeed);
    EXPECT_EQ(copy.header().reservedScaleAndBias, table.header().reservedScaleAndBias);
    EXPECT_EQ(copy.handle()[Bucket{3}], std::optional<std::int64_t>(4));
    // The seed joins the address of the first table's storage with the scale in the low 6 bits.
    // The copy must keep it, since a new seed would send lookups to other buckets than the copied
    // ones.
    EXPECT_EQ(copy.handle().seed(),
              static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(table.identity()) << 6 | 6));

    table.handle().clear();
    EXPECT_EQ(table.bias(), 9);
    EXPECT_FALSE(table.handle()[Bucket{3}]);
    table.handle().set(Bucket{7}, 12);
    EXPECT_EQ(table.handle()[Bucket{7}], std::optional<std::int64_t>(12));
}

TEST(HashTable, DeletionInAWrappingRunMovesBackOnlyWhatMayMove) {
    // Offsets 0..3 with ideal buckets 30, 30, 0, 31 sit in buckets 30, 31, 0, 1.
    const std::vector<std::int64_t> ideal = {30, 30, 0, 31};
    const std::vector<int> items = {0, 1, 2, 3};
    HashTable table(5, 0);
    auto handle = table.handle();
    const ChosenHash hash{&ideal};
    // Offset 3 finds its ideal bucket 31 and then bucket 0 taken, so it goes to bucket 1.
    handle.fillUncheckedUnique(std::span<const int>(items), hash);
    EXPECT_EQ(handle[Bucket{1}], std::optional<std::int64_t>(3));
    EXPECT_EQ(handle.firstOccupiedBucketInChain(Bucket{0}), Bucket{30});

    handle.deleteBucket(Bucket{30},
                        [&](std::int64_t o, std::uint64_t) { return static_cast<std::uint64_t>(ideal[o]); });
    // Offset 1 returns to its ideal bucket, which opens 31 for offset 3.
    EXPECT_EQ(handle[Bucket{30}], std::optional<std::int64_t>(1));
    EXPECT_EQ(handle[Bucket{31}], std::optional<std::int64_t>(3)); // ideal 31 lies in [30, 31]
    EXPECT_EQ(handle[Bucket{0}], std::optional<std::int64_t>(2));  // ideal 0 does not: it stays
    EXPECT_FALSE(handle[Bucket{1}]);
}

TEST(HashTable, AdjustingForAnEmptyRemovalChangesNothing) {
    InternalCollectionsUtilities::SeededHash<int> hash;
    std::vector<int> items(20);
    for (int i = 0; i < 20; ++i) items[i] = i;
    HashTable table = HashTable::createUncheckedUnique(std::span<const int>(items), hash, std::nullopt, 0);
    table.handle().setBias(4);
    // The filled buckets were encoded with the old bias, so they are cleared and written again;
    // clearing keeps the 4.
    table.handle().clear();
    table.handle().fillUncheckedUnique(std::span<const int>(items), hash);
    const auto before = table.handle().debugContents();
    table.handle().adjustContentsForRemoval(5, 5, std::span<const int>(items), hash);
    EXPECT_EQ(table.handle().debugContents(), before);
    EXPECT_EQ(table.bias(), 4);
}

TEST(HashTable, Descriptions) {
    HashTable table(5, 0);
    table.handle().set(Bucket{2}, 0);
    const std::string text = table.description();
    // One of 32 buckets is taken: 1 / 32 is 0.03125, and 29 empty buckets follow bucket 2.
    EXPECT_TRUE(std::regex_match(
        text, std::regex("_HashTable\\(scale: 5, reservedScale: 0, bias: 0, seed: [0-9a-f]+\\)\n"
                         "  load factor: 0\\.03125\n  _ _ 0( _){29}")))
        << text;
    EXPECT_TRUE(
        std::regex_match(table.header().description(), std::regex("_HashTable\\.Header\\(scale: 5, .*\\)")));
    EXPECT_EQ(Bucket{7}.description(), "Bucket(@7)");
    // Buckets 0 to 2 use the low 15 bits of the first word, so 49 unread bits remain, zero because
    // the later buckets are empty.
    HashTable::BucketIterator it(table.handle(), Bucket{2});
    EXPECT_EQ(it.description(), "BucketIterator(scale: 5, bucket:    2, value:    0, bits: " +
                                    std::string(49, '0') + " (49 bits))");
    it.advance();
    EXPECT_EQ(it.description().substr(0, 48), "BucketIterator(scale: 5, bucket:    3, value:  n");
}

} // namespace
