/*
 * Reports the first broken rule as text, or an empty string when the container passes. The order
 * of the checks matters: scale, capacity and bias are settled first, because decoding the buckets
 * and walking the probe chains compute with them. A set without a table passes after the duplicate
 * and count checks alone. For a dictionary the numbers of keys and values are compared, then its
 * keys are checked as a set.
 */
#pragma once

// Verifies an ordered set's hash table by brute force, independent of the table's own cursor:
// every stored offset once, each reachable from its element's ideal bucket through occupied
// buckets, the capacity and table-presence rules, and the unused bits of a scale-5 table.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <algorithm>
#include <concepts>
#include <sstream>

#include "OrderedCollections/HashTable/HashTable.h"

namespace OrderedCollectionsTests {

template <class Set> std::string invariantViolation(const Set& set) {
    std::ostringstream failure;
    using OrderedCollections::HashTable;
    const auto& items = set.elements();
    const std::size_t n = items.size();
    if constexpr (std::totally_ordered<typename Set::value_type>) {
        // Sorting a copy brings equal elements side by side and leaves the set's order alone;
        // types without an order fall back to comparing each pair.
        auto sorted = items;
        std::sort(sorted.begin(), sorted.end());
        // Streaming returns a plain std::ostream&, which has no str(), hence the cast back.
        if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end())
            return static_cast<std::ostringstream&>(failure << "two elements are equal").str();
    } else {
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = i + 1; j < n; ++j)
                if (items[i] == items[j])
                    return static_cast<std::ostringstream&>(failure << "elements " << i << " and " << j
                                                                    << " are equal")
                        .str();
    }
    const HashTable& table = set.hashTable();
    if (!table) {
        // A missing table is an error only above this count; a small set may still own one.
        if (n > static_cast<std::size_t>(HashTable::maximumUnhashedCount))
            return static_cast<std::ostringstream&>(failure << n << " elements without a table").str();
        return {};
    }
    const auto handle = table.handle();
    const int scale = handle.scale();
    if (scale < HashTable::minimumScale || scale > HashTable::maximumScale)
        return static_cast<std::ostringstream&>(failure << "scale " << scale).str();
    if (static_cast<std::int64_t>(n) > handle.capacity())
        return static_cast<std::ostringstream&>(failure << n << " elements above capacity "
                                                        << handle.capacity())
            .str();
    const std::int64_t mask = handle.bucketMask();
    // Offsets are encoded modulo the mask, so the bias stays below it: 0 to 30 at scale 5.
    if (handle.bias() < 0 || handle.bias() >= mask)
        return static_cast<std::ostringstream&>(failure << "bias " << handle.bias()).str();
    if (handle.reservedScale() > scale)
        return static_cast<std::ostringstream&>(failure << "reserved scale above scale").str();
    // Scale 5 needs 32 * 5 = 160 bits, which end halfway through the third word; from scale 6 on
    // the buckets fill whole words, as 64 * 6 = 384 bits do.
    if (scale == 5 && (handle.word(2) >> 32) != 0)
        return static_cast<std::ostringstream&>(failure << "unused bits of the last word are set").str();

    // Decode every bucket straight from the bit string.
    const std::int64_t buckets = handle.bucketCount();
    std::vector<std::optional<std::int64_t>> contents(static_cast<std::size_t>(buckets));
    std::vector<std::int64_t> bucketOf(n, -1);
    for (std::int64_t b = 0; b < buckets; ++b) {
        std::uint64_t raw = 0;
        // Going bit by bit needs no special case for a bucket split over two words: at scale 5,
        // bucket 12 takes bits 60 to 63 from word 0 and its top bit from word 1.
        for (int bit = 0; bit < scale; ++bit) {
            const std::int64_t k = b * scale + bit;
            raw |= ((handle.word(k / 64) >> (k % 64)) & 1) << bit;
        }
        if (raw == 0) continue;
        // Undoes the encoding: with mask 31 and bias 3, raw 1 becomes 30, then 33, then 2. Both
        // terms are below the mask, so one subtraction is enough.
        std::int64_t v = static_cast<std::int64_t>(raw ^ static_cast<std::uint64_t>(mask)) + handle.bias();
        if (v >= mask) v -= mask;
        if (v < 0 || v >= static_cast<std::int64_t>(n))
            return static_cast<std::ostringstream&>(failure << "bucket " << b << " holds offset " << v
                                                            << " of " << n)
                .str();
        if (bucketOf[static_cast<std::size_t>(v)] != -1)
            return static_cast<std::ostringstream&>(failure << "offset " << v << " is stored twice").str();
        bucketOf[static_cast<std::size_t>(v)] = b;
        contents[static_cast<std::size_t>(b)] = v;
    }
    for (std::size_t o = 0; o < n; ++o) {
        // With the range and repeat checks above, this makes occupied buckets and offsets match
        // one to one.
        if (bucketOf[o] == -1)
            return static_cast<std::ostringstream&>(failure << "offset " << o << " is not stored").str();
        const auto hash = set.hashFunction()(items[o], static_cast<std::uint64_t>(handle.seed()));
        std::int64_t b = static_cast<std::int64_t>(hash & static_cast<std::uint64_t>(mask));
        for (std::int64_t steps = 0; b != bucketOf[o]; ++steps) {
            // A lookup stops at an empty bucket, so one in the way would hide the element. The
            // step limit bounds the walk to about one lap.
            if (!contents[static_cast<std::size_t>(b)] || steps > buckets)
                return static_cast<std::ostringstream&>(failure << "offset " << o
                                                                << " is not reachable from its ideal bucket")
                    .str();
            b = (b + 1) & mask;
        }
    }
    return {};
}

template <class Dictionary> std::string dictionaryInvariantViolation(const Dictionary& dict) {
    std::ostringstream failure;
    if (dict.keys().size() != dict.values().size())
        return static_cast<std::ostringstream&>(failure << dict.keys().size() << " keys for "
                                                        << dict.values().size() << " values")
            .str();
    return invariantViolation(dict.keys());
}

} // namespace OrderedCollectionsTests
