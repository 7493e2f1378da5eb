/*
 * Finds an element's array offset by hashing and keeps the stored offsets right while the owner
 * edits its array. HashTable is a counted reference to the storage, UnsafeHandle does the work on
 * its header and words, and BucketIterator steps through the buckets for it. Copies share storage,
 * so a shared table has to be replaced by its copy() before it is changed. For a removal the
 * buckets are deleted first, then the offsets adjusted, then the array changed; for an insertion
 * the offsets are likewise adjusted before the array.
 */
#pragma once

// The hash index behind the ordered containers. It stores no elements: the owner keeps them in a
// contiguous array in insertion order and the table maps an element to its offset there. A table
// has 2^scale buckets of exactly `scale` bits packed into 64-bit words; an occupied bucket holds an
// offset encoded against the table's bias, 0 means empty. Lookups probe linearly, removals shift
// back (no tombstones), and insertions or removals in the middle of the owner's array repair the
// stored offsets in place, moving the bias instead where that touches fewer buckets.

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "InternalCollectionsUtilities/Contract.h"
#include "InternalCollectionsUtilities/IntegerUtilities.h"

namespace OrderedCollections {

// A default-constructed table has no storage and means that there is no index. Copying, assigning,
// the bool conversion and identity() work on it; the other instance members need storage.
class HashTable {
public:
    static constexpr int minimumScale = 5;
    static constexpr int maximumScale = 56;
    // Up to this count scale() returns 0, and the create functions build a table only when a scale
    // of 5 or more is requested or reserved.
    static constexpr std::int64_t maximumUnhashedCount = 15;

    // Three quarters of the buckets, 24 of 32 at scale 5. Probing depends on the empty rest, since
    // the search for a missing item ends at an empty bucket.
    static constexpr std::int64_t maximumCapacity(int scale) noexcept {
        if (scale < minimumScale) return maximumUnhashedCount;
        return static_cast<std::int64_t>((std::uint64_t(3) << scale) / 4);
    }
    // One quarter of the buckets, 8 at scale 5. No method here shrinks a table that falls below
    // it.
    static constexpr std::int64_t minimumCapacity(int scale) noexcept {
        if (scale < minimumScale) return 0;
        return static_cast<std::int64_t>((std::uint64_t(1) << scale) / 4);
    }
    // 0 for 15 or less; otherwise the smallest s with 2^s >= max(ceil(4c/3), c + 1).
    static int scale(std::int64_t capacity) {
        COLLECTIONS_PRECONDITION(capacity >= 0, "Negative capacity");
        if (capacity <= maximumUnhashedCount) return 0;
        // Below 2^61 the term 4 * c + 2 fits in 64 bits. The result can still exceed maximumScale,
        // which the constructor rejects.
        COLLECTIONS_PRECONDITION(static_cast<std::uint64_t>(capacity) < (std::uint64_t(1) << 61),
                                 "Capacity overflow");
        const auto c = static_cast<std::uint64_t>(capacity);
        // Rounding up keeps the load at three quarters or less: 16 elements give 22 and so scale
        // 5, 25 elements give 34 and so scale 6.
        const std::uint64_t v = std::max((4 * c + 2) / 3, c + 1);
        // The bit length of v - 1 keeps exact powers of two: 24 elements give v = 32, 31 has five
        // bits, and the scale is 5, not 6.
        return 64 - std::countl_zero(v - 1);
    }

    // Two packed words, each with a scale in its low 6 bits. The upper 58 bits hold the varying
    // part of the seed in the first word and the bias in the second.
    struct Header {
        std::uint64_t scaleAndSeed = 0;
        std::uint64_t reservedScaleAndBias = 0;

        int scale() const noexcept { return static_cast<int>(scaleAndSeed & 63); }
        int reservedScale() const noexcept { return static_cast<int>(reservedScaleAndBias & 63); }
        // Replaces only the low 6 bits. The bias above them has to survive, because every stored
        // offset is decoded with it.
        void setReservedScale(int value) noexcept {
            reservedScaleAndBias =
                (reservedScaleAndBias & ~std::uint64_t(63)) | (static_cast<std::uint64_t>(value) & 63);
        }
        std::int64_t bias() const noexcept { return static_cast<std::int64_t>(reservedScaleAndBias) >> 6; }
        // Normalized against the bucket mask; every change moves the bias by less than the mask.
        void setBias(std::int64_t value) noexcept {
            // At scale 5 the mask is 31: raising a bias of 30 by 1 gives 0, and lowering 0 by 2
            // gives 29. A single correction is enough for such steps.
            const std::int64_t mask = bucketMask();
            if (value < 0)
                value += mask;
            else if (value >= mask)
                value -= mask;
            reservedScaleAndBias = (reservedScaleAndBias & 63) | (static_cast<std::uint64_t>(value) << 6);
        }
        // The whole word is the seed, scale bits included, so a table of another scale hashes
        // differently and has to be filled anew.
        std::int64_t seed() const noexcept { return static_cast<std::int64_t>(scaleAndSeed); }
        std::int64_t bucketMask() const noexcept { return (std::int64_t(1) << scale()) - 1; }
        std::int64_t capacity() const noexcept { return maximumCapacity(scale()); }
        std::string headerText() const;
        std::string description() const { return "_HashTable.Header" + headerText(); }
    };

    // A position in the table, from 0 to bucketCount() - 1. Its offset is not an element's offset
    // in the owner's array, which is what the bucket stores.
    struct Bucket {
        std::int64_t offset = 0;
        friend bool operator==(Bucket, Bucket) = default;
        std::string description() const { return "Bucket(@" + std::to_string(offset) + ")"; }
    };

private:
    // One heap block: this struct, then wordCount bucket words directly behind it, reached through
    // words().
    struct Storage {
        std::atomic<std::size_t> refs;
        std::size_t wordCount;
        Header header;
        std::uint64_t* words() noexcept { return reinterpret_cast<std::uint64_t*>(this + 1); }
    };
    // With a size that is a multiple of the word alignment, the words behind the struct are
    // aligned too.
    static_assert(sizeof(Storage) % alignof(std::uint64_t) == 0);

public:
    class BucketIterator;

    // An unowned view of a table's storage for in-place work.
    class UnsafeHandle {
    public:
        // Copies of a handle share both pointers, so a bias set through one is seen by the others,
        // including the copy inside a BucketIterator. The storage must outlive them.
        UnsafeHandle(Header* header, std::uint64_t* buckets) noexcept : header_(header), buckets_(buckets) {}

        int scale() const noexcept { return header_->scale(); }
        int reservedScale() const noexcept { return header_->reservedScale(); }
        std::int64_t bias() const noexcept { return header_->bias(); }
        void setBias(std::int64_t value) noexcept { header_->setBias(value); }
        std::int64_t seed() const noexcept { return header_->seed(); }
        std::int64_t bucketCount() const noexcept { return std::int64_t(1) << scale(); }
        std::int64_t bucketMask() const noexcept { return bucketCount() - 1; }
        std::int64_t bitCount() const noexcept { return static_cast<std::int64_t>(scale()) * bucketCount(); }
        // Scale 5 needs 5 * 32 = 160 bits and so 3 words, the last one half used. From scale 6 on
        // the buckets fill whole words exactly.
        std::int64_t wordCount() const noexcept { return (bitCount() + 63) / 64; }
        std::int64_t capacity() const noexcept { return maximumCapacity(scale()); }
        Header& header() const noexcept { return *header_; }

        std::uint64_t word(std::int64_t w) const noexcept { return buckets_[w]; }
        void setWord(std::int64_t w, std::uint64_t value) noexcept { buckets_[w] = value; }
        std::int64_t wordAfter(std::int64_t w) const noexcept { return w + 1 == wordCount() ? 0 : w + 1; }
        std::int64_t wordBefore(std::int64_t w) const noexcept { return w == 0 ? wordCount() - 1 : w - 1; }
        // The valid length of a word: scale 5 uses only the low 32 bits of its third word.
        int wordLength(std::int64_t w) const noexcept { return (scale() == 5 && w == 2) ? 32 : 64; }
        // Bucket 12 at scale 5 starts at bit 60, which gives word 0 and shift 60; its 5 bits run
        // over into word 1.
        std::pair<std::int64_t, int> position(Bucket b) const noexcept {
            const std::int64_t p = b.offset * scale();
            return {p / 64, static_cast<int>(p % 64)};
        }

        std::uint64_t raw(Bucket b) const noexcept {
            using namespace InternalCollectionsUtilities;
            const auto [w, shift] = position(b);
            const int s = scale();
            std::uint64_t value = buckets_[w] >> shift;
            // The bucket runs past its first word, so the next one supplies the high bits. Bucket
            // 12 at scale 5 has 4 bits in word 0; word 1 is shifted left by 4 and the mask keeps
            // one bit of it.
            if (64 - shift < s)
                value |= shiftLeft(buckets_[wordAfter(w)], static_cast<std::uint64_t>(64 - shift));
            return value & static_cast<std::uint64_t>(bucketMask());
        }
        void setRaw(Bucket b, std::uint64_t value) noexcept {
            using namespace InternalCollectionsUtilities;
            const auto [w, shift] = position(b);
            const int s = scale();
            const auto mask = static_cast<std::uint64_t>(bucketMask());
            value &= mask;
            // Both shifts drop what lies beyond bit 63, so a straddling bucket gets only its low
            // part here.
            buckets_[w] = (buckets_[w] & ~(mask << shift)) | (value << shift);
            if (64 - shift < s) {
                const int high = s - (64 - shift);
                const std::int64_t next = wordAfter(w);
                // The high bits go to the bottom of the next word, and the mask spares the buckets
                // above them. For bucket 12 at scale 5, high is 1 and bit 4 of the value lands in
                // bit 0.
                const std::uint64_t highMask = (std::uint64_t(1) << high) - 1;
                buckets_[next] = (buckets_[next] & ~highMask) | (value >> (64 - shift));
            }
        }
        bool isOccupied(Bucket b) const noexcept { return raw(b) != 0; }

        // The contents must not be 0: an empty bucket would decode to the bias itself, which looks
        // like a real offset. Callers therefore test for 0 first.
        std::int64_t valueForBucketContents(std::uint64_t raw) const noexcept {
            const auto mask = static_cast<std::uint64_t>(bucketMask());
            std::uint64_t v = (raw ^ mask) + static_cast<std::uint64_t>(bias());
            if (v >= mask) v -= mask;
            return static_cast<std::int64_t>(v);
        }
        // The offset must lie below the mask. The XOR then turns 0..mask-1 into mask..1, so an
        // occupied bucket never holds 0. At scale 5 with bias 2, offset 0 gives v = 29 and
        // contents 2; decoding gives 2 ^ 31 = 29, plus 2 is 31, less 31 is 0.
        std::uint64_t bucketContents(std::int64_t offset) const noexcept {
            const std::int64_t mask = bucketMask();
            std::int64_t v = offset - bias();
            if (v < 0) v += mask;
            return static_cast<std::uint64_t>(v) ^ static_cast<std::uint64_t>(mask);
        }
        std::optional<std::int64_t> operator[](Bucket b) const noexcept {
            const std::uint64_t r = raw(b);
            if (r == 0) return std::nullopt;
            return valueForBucketContents(r);
        }
        // Storing nothing empties the bucket. In the middle of an occupied run that would cut off
        // elements behind it, so removals go through deleteBucket().
        void set(Bucket b, std::optional<std::int64_t> offset) noexcept {
            setRaw(b, offset ? bucketContents(*offset) : 0);
        }

        Bucket bucketAfter(Bucket b) const noexcept {
            return {b.offset + 1 == bucketCount() ? 0 : b.offset + 1};
        }
        Bucket bucketBefore(Bucket b) const noexcept {
            return {b.offset == 0 ? bucketCount() - 1 : b.offset - 1};
        }

        // Only the low scale() bits of the hash count; hashes that differ only above them start at
        // the same bucket.
        Bucket idealBucketForHashValue(std::uint64_t hash) const noexcept {
            return {static_cast<std::int64_t>(hash & static_cast<std::uint64_t>(bucketMask()))};
        }
        // Equal items must hash alike under the same seed, even when their types differ, since
        // find() can look for a U among elements of type T.
        template <class T, class Hash> Bucket idealBucket(const T& item, const Hash& hash) const {
            return idealBucketForHashValue(hash(item, static_cast<std::uint64_t>(seed())));
        }

        BucketIterator bucketIterator(Bucket start) const noexcept { return BucketIterator(*this, start); }
        template <class T, class Hash>
        BucketIterator bucketIteratorFor(const T& item, const Hash& hash) const {
            return BucketIterator(*this, idealBucket(item, hash));
        }

        // Lookup of an item in the owner's elements: its offset (or nothing) and the bucket where
        // it was found, or the empty bucket where it would go.
        template <class T, class U, class Hash, class Eq>
        std::pair<std::optional<std::int64_t>, Bucket> find(const U& item, std::span<const T> elements,
                                                            const Hash& hash, const Eq& eq) const {
            // The hot path of every lookup: the probe reads buckets straight from the words with
            // the table's constants in registers. No bucket straddles the last word and the
            // first, so the word after a straddling bucket's first word always exists.
            const int s = scale();
            const std::uint64_t mask = (std::uint64_t(1) << s) - 1;
            const auto biasValue = static_cast<std::uint64_t>(bias());
            const std::uint64_t* words = buckets_;
            std::uint64_t b = hash(item, static_cast<std::uint64_t>(seed())) & mask;
            // Ends at a match or at an empty bucket, so the table needs at least one empty bucket
            // for the search of a missing item to end.
            while (true) {
                const std::uint64_t p = b * static_cast<std::uint64_t>(s);
                const std::uint64_t w = p >> 6;
                const unsigned shift = static_cast<unsigned>(p & 63);
                std::uint64_t raw = words[w] >> shift;
                // Here shift is above 0, so the count of the left shift stays below 64.
                if (shift + static_cast<unsigned>(s) > 64) raw |= words[w + 1] << (64 - shift);
                raw &= mask;
                // An empty bucket proves that the item is absent, because no gap may lie between
                // an element and its ideal bucket. A new offset can be stored right here.
                if (raw == 0) return {std::nullopt, Bucket{static_cast<std::int64_t>(b)}};
                std::uint64_t o = (raw ^ mask) + biasValue;
                if (o >= mask) o -= mask;
                // The stored offset is used as an index, so elements must be in the order that the
                // table currently describes.
                if (eq(elements[static_cast<std::size_t>(o)], item))
                    return {static_cast<std::int64_t>(o), Bucket{static_cast<std::int64_t>(b)}};
                b = (b + 1) & mask;
            }
        }

        // Steps back from b to the nearest empty bucket and returns the one after it, the start of
        // the occupied run. Bucket b itself is not tested.
        Bucket firstOccupiedBucketInChain(Bucket b) const noexcept {
            Bucket c = b;
            do {
                c = bucketBefore(c);
            } while (isOccupied(c));
            return bucketAfter(c);
        }

        // Backward-shift deletion of an occupied bucket. `hashOfOffset(o, seed)` hashes the
        // element at offset o of the owner's array, which still holds the deleted element.
        template <class HashOfOffset> void deleteBucket(Bucket d, const HashOfOffset& hashOfOffset) {
            // The bucket to be filled or cleared next. Each element moved into it leaves a new
            // hole further along the run.
            Bucket hole = d;
            BucketIterator it(*this, d);
            it.advance();
            // With nothing stored behind d, no element's probe path leads through it, so it can
            // simply be emptied.
            if (!it.isOccupied()) {
                setRaw(d, 0);
                return;
            }
            const Bucket c = firstOccupiedBucketInChain(d);
            const auto mask = static_cast<std::uint64_t>(bucketMask());
            while (it.isOccupied()) {
                const std::int64_t o = *it.currentValue();
                const auto i =
                    static_cast<std::int64_t>(hashOfOffset(o, static_cast<std::uint64_t>(seed())) & mask);
                // An element may move back only if its ideal bucket lies between the start of the
                // run and the hole; otherwise it would land before its ideal bucket, where a probe
                // does not look. The second form serves a run that wraps: with 32 buckets, c = 30
                // and the hole at 1, ideal buckets 31 and 0 move, 2 stays.
                const bool moves = hole.offset >= c.offset ? (c.offset <= i && i <= hole.offset)
                                                           : (i >= c.offset || i <= hole.offset);
                if (moves) {
                    set(hole, o);
                    hole = it.currentBucket();
                }
                // The move wrote behind the cursor, so the cached bits ahead still match the
                // table.
                it.advance();
            }
            // No element further along the run needs this last hole on its path.
            setRaw(hole, 0);
        }

        // Before inserting an element at offset o into the n current elements.
        template <class T, class Hash>
        void adjustContentsForInsertion(std::int64_t o, std::span<const T> elements, const Hash& hash) {
            // Only stored offsets change. Buckets neither move nor become free, so an empty bucket
            // found earlier can still take the new element, for which offset o is left unused.
            const auto n = static_cast<std::int64_t>(elements.size());
            // A third of the capacity is a quarter of the buckets, 8 at scale 5. Up to about that
            // many elements are looked up one by one; beyond it all buckets are scanned instead.
            const std::int64_t cap3 = capacity() / 3;
            if (o < n / 2) {
                // Makes every stored offset read one higher in one step, after which the elements
                // before o are set back. With n = 10 and o = 2 that rewrites two buckets instead
                // of eight.
                setBias(bias() + 1);
                if (o <= cap3) {
                    // Element j - 1 now reads as j. Going upward, a rewritten value is never one
                    // still to be searched for; going downward, two buckets would read alike.
                    for (std::int64_t j = 1; j <= o; ++j) {
                        BucketIterator it =
                            bucketIteratorFor(elements[static_cast<std::size_t>(j - 1)], hash);
                        it.advanceUntil(j);
                        // advanceUntil() also stops at an empty bucket, which means that the
                        // offset is missing from its element's probe path and the table does not
                        // match the array.
                        COLLECTIONS_PRECONDITION(it.isOccupied(), "Hash table is inconsistent");
                        it.setCurrentValue(j - 1);
                    }
                } else {
                    // Under the raised bias the old offsets 0 to o - 1 read as 1 to o, hence the
                    // comparison with v <= o.
                    rewriteOccupied([o](std::int64_t v) { return v <= o ? v - 1 : v; });
                }
            } else {
                if (n - o - 1 <= cap3) {
                    // Once element j reads j + 1, two buckets may hold that value until the next
                    // turn. Whichever is met first takes j + 2; both then lie in one occupied run,
                    // so both elements can still be found.
                    for (std::int64_t j = o; j < n; ++j) {
                        BucketIterator it = bucketIteratorFor(elements[static_cast<std::size_t>(j)], hash);
                        it.advanceUntil(j);
                        COLLECTIONS_PRECONDITION(it.isOccupied(), "Hash table is inconsistent");
                        it.setCurrentValue(j + 1);
                    }
                } else {
                    rewriteOccupied([o](std::int64_t v) { return v >= o ? v + 1 : v; });
                }
            }
        }

        // Before removing the offsets lower..<upper from the n current elements, whose buckets
        // have already been deleted.
        template <class T, class Hash>
        void adjustContentsForRemoval(std::int64_t lower, std::int64_t upper, std::span<const T> elements,
                                      const Hash& hash) {
            // The buckets of the removed elements have to be empty by now, because the rewritten
            // offsets may reuse their values. The array still holds all n elements.
            const std::int64_t d = upper - lower;
            if (d <= 0) return;
            const auto n = static_cast<std::int64_t>(elements.size());
            const std::int64_t cap3 = capacity() / 3;
            // Rewrites the shorter side of the gap. With n = 10 and offsets 1 and 2 removed,
            // element 0 is set to 2 and the bias drops by 2: it reads 0 again, and old offset 3
            // reads 1.
            if (lower < (n - d) / 2) {
                if (lower < cap3) {
                    for (std::int64_t j = 0; j < lower; ++j) {
                        BucketIterator it = bucketIteratorFor(elements[static_cast<std::size_t>(j)], hash);
                        it.advanceUntil(j);
                        COLLECTIONS_PRECONDITION(it.isOccupied(), "Hash table is inconsistent");
                        it.setCurrentValue(j + d);
                    }
                } else {
                    rewriteOccupied([lower, d](std::int64_t v) { return v < lower ? v + d : v; });
                }
                // Comes last, because the lookups and rewrites above work with offsets under the
                // old bias.
                setBias(bias() - d);
            } else {
                if (n - upper < cap3) {
                    // Going upward, each new value j - d is smaller than any offset still to be
                    // searched for, so no search can stop at a rewritten bucket.
                    for (std::int64_t j = upper; j < n; ++j) {
                        BucketIterator it = bucketIteratorFor(elements[static_cast<std::size_t>(j)], hash);
                        it.advanceUntil(j);
                        COLLECTIONS_PRECONDITION(it.isOccupied(), "Hash table is inconsistent");
                        it.setCurrentValue(j - d);
                    }
                } else {
                    rewriteOccupied([upper, d](std::int64_t v) { return v >= upper ? v - d : v; });
                }
            }
        }

        // Exchanges the offsets stored for two elements (at offsets a and b, each found from its
        // own ideal bucket).
        template <class T, class Hash>
        void swapBucketValues(const T& first, std::int64_t a, const T& second, std::int64_t b,
                              const Hash& hash) {
            BucketIterator i1 = bucketIteratorFor(first, hash);
            i1.advanceUntil(a);
            COLLECTIONS_PRECONDITION(i1.isOccupied(), "Hash table is inconsistent");
            // Both buckets are found before either is written. After a first write two buckets
            // would read b, and this search could stop at the wrong one.
            BucketIterator i2 = bucketIteratorFor(second, hash);
            i2.advanceUntil(b);
            COLLECTIONS_PRECONDITION(i2.isOccupied(), "Hash table is inconsistent");
            set(i1.currentBucket(), b);
            set(i2.currentBucket(), a);
        }

        // The header stays, so the same seed and bias apply to whatever is filled in next.
        void clear() noexcept { std::fill(buckets_, buckets_ + wordCount(), std::uint64_t(0)); }

        template <class T, class Hash>
        void fillUncheckedUnique(std::span<const T> elements, const Hash& hash) {
            // Expects an empty table with room for all the elements. Equality is not tested, so an
            // equal element would get a bucket of its own.
            for (std::size_t i = 0; i < elements.size(); ++i) {
                BucketIterator it = bucketIteratorFor(elements[i], hash);
                it.advanceToNextUnoccupiedBucket();
                it.setCurrentValue(static_cast<std::int64_t>(i));
            }
        }
        // Stores the offsets until the first element equal to an earlier one; returns its offset,
        // or the count when there is none.
        template <class T, class Hash, class Eq>
        std::size_t fillUntilFirstDuplicate(std::span<const T> elements, const Hash& hash, const Eq& eq) {
            for (std::size_t i = 0; i < elements.size(); ++i) {
                BucketIterator it = bucketIteratorFor(elements[i], hash);
                while (true) {
                    const auto value = it.currentValue();
                    if (!value) break;
                    // Leaves just the elements before i indexed, so the table fits the array cut
                    // to its first i elements.
                    if (eq(elements[static_cast<std::size_t>(*value)], elements[i])) return i;
                    it.advance();
                }
                it.setCurrentValue(static_cast<std::int64_t>(i));
            }
            return elements.size();
        }

        std::vector<std::optional<std::int64_t>> debugContents() const {
            std::vector<std::optional<std::int64_t>> contents;
            contents.reserve(static_cast<std::size_t>(bucketCount()));
            BucketIterator it(*this, Bucket{0});
            // One entry for each bucket in table order, nothing for an empty one; no step is taken
            // past the last bucket.
            for (std::int64_t b = 0; b < bucketCount(); ++b) {
                contents.push_back(it.currentValue());
                if (b + 1 < bucketCount()) it.advance();
            }
            return contents;
        }
        double debugLoadFactor() const {
            std::int64_t occupied = 0;
            for (const auto& v : debugContents()) occupied += v.has_value();
            return static_cast<double>(occupied) / static_cast<double>(bucketCount());
        }
        std::string description(const char* typeName) const;

    private:
        // Passes every stored offset through newValue in one scan. No hashing is needed, because
        // each element keeps its bucket and only the number in it changes.
        template <class F> void rewriteOccupied(F&& newValue) {
            for (std::int64_t b = 0; b < bucketCount(); ++b) {
                const std::uint64_t r = raw(Bucket{b});
                if (r == 0) continue;
                const std::int64_t v = valueForBucketContents(r);
                const std::int64_t nv = newValue(v);
                if (nv != v) set(Bucket{b}, nv);
            }
        }

        Header* header_;
        std::uint64_t* buckets_;
    };

    // A probing cursor that keeps the not yet consumed bits of its current word, so stepping to
    // the next bucket usually reads no memory.
    class BucketIterator {
    public:
        BucketIterator(UnsafeHandle table, Bucket start) noexcept : table_(table), bucket_(start) {
            using namespace InternalCollectionsUtilities;
            const auto [w, shift] = table_.position(start);
            const int s = table_.scale();
            const int end = shift + s;
            const auto mask = static_cast<std::uint64_t>(table_.bucketMask());
            // The bucket lies within one word and the bits behind it become the cache. At the end
            // of the word's valid part the cache is empty, which also avoids a shift by 64.
            if (end <= 64) {
                currentRaw_ = (table_.word(w) >> shift) & mask;
                const int length = table_.wordLength(w);
                if (end >= length) {
                    nextBits_ = 0;
                    remaining_ = 0;
                } else {
                    nextBits_ = shiftRight(table_.word(w), static_cast<std::uint64_t>(end));
                    remaining_ = length - end;
                }
            } else {
                // The bucket continues in the next word, whose rest becomes the cache. Bucket 12
                // at scale 5 takes 4 bits from word 0 and 1 from word 1, leaving 63.
                const std::int64_t w2 = table_.wordAfter(w);
                currentRaw_ = ((table_.word(w) >> shift) |
                               shiftLeft(table_.word(w2), static_cast<std::uint64_t>(64 - shift))) &
                              mask;
                nextBits_ = table_.word(w2) >> (end - 64);
                remaining_ = table_.wordLength(w2) - (end - 64);
            }
        }

        Bucket currentBucket() const noexcept { return bucket_; }
        bool isOccupied() const noexcept { return currentRaw_ != 0; }
        std::optional<std::int64_t> currentValue() const noexcept {
            if (currentRaw_ == 0) return std::nullopt;
            return table_.valueForBucketContents(currentRaw_);
        }
        // Writes the bucket; the cached bits hold only later buckets and stay valid.
        void setCurrentValue(std::optional<std::int64_t> value) noexcept {
            const std::uint64_t raw = value ? table_.bucketContents(*value) : 0;
            table_.setRaw(bucket_, raw);
            currentRaw_ = raw;
        }

        void advance() {
            using namespace InternalCollectionsUtilities;
            const int s = table_.scale();
            const auto mask = static_cast<std::uint64_t>(table_.bucketMask());
            bucket_.offset += 1;
            if (bucket_.offset == table_.bucketCount()) {
                // Passing the end a second time means that a probe went at least once around
                // without meeting an empty bucket. Without this stop the probing loops would not
                // end on a full table.
                if (wrappedAround_) COLLECTIONS_FATAL("Hash table has no unoccupied buckets");
                wrappedAround_ = true;
                bucket_.offset = 0;
            }
            // The next bucket is cached as a whole, so no word has to be read.
            if (remaining_ >= s) {
                currentRaw_ = nextBits_ & mask;
                nextBits_ = shiftRight(nextBits_, static_cast<std::uint64_t>(s));
                remaining_ -= s;
                return;
            }
            std::int64_t w = table_.position(bucket_).first;
            // Bits left in the cache are the low part of a bucket that began in word w, so the
            // word to load is the one after it. With none left, the bucket begins in w. A wrap
            // leaves none, as the last bucket ends with the valid bits of the last word.
            if (remaining_ > 0) w = table_.wordAfter(w);
            const std::uint64_t word = table_.word(w);
            // From bucket 11 to 12 at scale 5, the 4 cached bits are joined with 1 bit of word 1,
            // and 63 bits stay cached.
            currentRaw_ = (nextBits_ | shiftLeft(word, static_cast<std::uint64_t>(remaining_))) & mask;
            nextBits_ = shiftRight(word, static_cast<std::uint64_t>(s - remaining_));
            remaining_ = table_.wordLength(w) - (s - remaining_);
        }
        std::optional<std::int64_t> findNext() {
            advance();
            return currentValue();
        }
        // Advances while the bucket is occupied by another offset.
        void advanceUntil(std::int64_t offset) {
            while (currentRaw_ != 0 && table_.valueForBucketContents(currentRaw_) != offset) advance();
        }
        // Stays put if the current bucket is already empty. On a full table advance() breaks off
        // the loop.
        void advanceToNextUnoccupiedBucket() {
            while (currentRaw_ != 0) advance();
        }

        std::string description() const;

    private:
        UnsafeHandle table_;
        Bucket bucket_;
        // A copy of the bucket's contents, updated by setCurrentValue() but not by writes through
        // another handle.
        std::uint64_t currentRaw_ = 0;
        // Zero above its low remaining_ bits, so advance() can OR the next word in on top of them.
        std::uint64_t nextBits_ = 0;
        std::int64_t remaining_ = 0;
        bool wrappedAround_ = false;
    };

    // --- The table value: a counted reference to its storage.

    HashTable() noexcept = default;
    // Builds an empty table. The reserved scale is only recorded here and does not enlarge it;
    // chosenScale() is what takes it into account.
    HashTable(int scale, int reservedScale) {
        COLLECTIONS_PRECONDITION(scale >= minimumScale && scale <= maximumScale,
                                 "Hash table scale out of range");
        const std::uint64_t bits = static_cast<std::uint64_t>(scale) << scale; // scale * 2^scale
        COLLECTIONS_PRECONDITION((bits >> scale) == static_cast<std::uint64_t>(scale),
                                 "Hash table size overflow");
        const std::uint64_t wordCount = (bits + 63) / 64;
        COLLECTIONS_PRECONDITION(wordCount < (std::uint64_t(1) << 58), "Hash table size overflow");
        storage_ = allocate(static_cast<std::size_t>(wordCount));
        // The storage address fills the upper bits of the seed, so tables in different storage can
        // spread the same elements differently. Bucket words therefore mean nothing without the
        // header they were filled under.
        storage_->header.scaleAndSeed =
            static_cast<std::uint64_t>(scale) |
            (static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(storage_)) << 6);
        storage_->header.reservedScaleAndBias = static_cast<std::uint64_t>(reservedScale) & 63;
    }
    // Shares header and buckets alike. Relaxed order is enough, since the table being copied
    // already keeps the storage alive.
    HashTable(const HashTable& other) noexcept : storage_(other.storage_) {
        if (storage_) storage_->refs.fetch_add(1, std::memory_order_relaxed);
    }
    HashTable(HashTable&& other) noexcept : storage_(std::exchange(other.storage_, nullptr)) {}
    // The new reference is taken before the old one is dropped, so self-assignment keeps the
    // storage. The old reference goes when the local copy is destroyed.
    HashTable& operator=(const HashTable& other) noexcept {
        HashTable copy(other);
        std::swap(storage_, copy.storage_);
        return *this;
    }
    HashTable& operator=(HashTable&& other) noexcept {
        HashTable moved(std::move(other));
        std::swap(storage_, moved.storage_);
        return *this;
    }
    ~HashTable() { release(); }

    explicit operator bool() const noexcept { return storage_ != nullptr; }
    // To be checked before update(), which writes to shared storage as well. The acquire load
    // pairs with the decrement in release(), so whatever former owners did comes before the writes
    // that follow.
    bool isUnique() const noexcept { return storage_->refs.load(std::memory_order_acquire) == 1; }
    const void* identity() const noexcept { return storage_; }

    // A new storage with both header words and all buckets copied: the seed stays that of the
    // copied table, so the buckets remain valid.
    HashTable copy() const {
        HashTable result;
        result.storage_ = allocate(storage_->wordCount);
        result.storage_->header = storage_->header;
        std::copy_n(storage_->words(), storage_->wordCount, result.storage_->words());
        return result;
    }

    // The view can write although this method is const, and it holds no reference, so it must not
    // be used after the storage is released.
    UnsafeHandle handle() const noexcept { return UnsafeHandle(&storage_->header, storage_->words()); }
    template <class F> decltype(auto) read(F&& body) const { return std::forward<F>(body)(handle()); }
    template <class F> decltype(auto) update(F&& body) { return std::forward<F>(body)(handle()); }

    const Header& header() const noexcept { return storage_->header; }
    Header& header() noexcept { return storage_->header; }
    std::int64_t capacity() const noexcept { return header().capacity(); }
    std::int64_t minimumCapacity() const noexcept { return minimumCapacity(header().scale()); }
    int scale() const noexcept { return header().scale(); }
    int reservedScale() const noexcept { return header().reservedScale(); }
    std::int64_t bias() const noexcept { return header().bias(); }

    // The largest of the three wins, and a missing scale counts as 0. For 20 elements the count
    // asks for 5, so a requested 0 gives 5 and a reserved 7 gives 7.
    static int chosenScale(std::size_t count, std::optional<int> scale, int reservedScale) {
        return std::max(
            {scale.value_or(0), HashTable::scale(static_cast<std::int64_t>(count)), reservedScale});
    }

    // A table for elements known to be distinct, or none when the chosen scale is below 5.
    template <class T, class Hash>
    static HashTable createUncheckedUnique(std::span<const T> elements, const Hash& hash,
                                           std::optional<int> scale, int reservedScale) {
        const int s = chosenScale(elements.size(), scale, reservedScale);
        if (s < minimumScale) return HashTable();
        HashTable table(s, reservedScale);
        table.handle().fillUncheckedUnique(elements, hash);
        return table;
    }
    // A table holding the elements up to the first duplicate, and that duplicate's offset (the
    // count when there is none). Without a table the duplicates are found by linear search.
    template <class T, class Hash, class Eq>
    static std::pair<HashTable, std::size_t>
    createUntilFirstDuplicate(std::span<const T> elements, const Hash& hash, const Eq& eq,
                              std::optional<int> scale, int reservedScale) {
        const int s = chosenScale(elements.size(), scale, reservedScale);
        if (s >= minimumScale) {
            HashTable table(s, reservedScale);
            const std::size_t end = table.handle().fillUntilFirstDuplicate(elements, hash, eq);
            return {std::move(table), end};
        }
        // The scale for the count was 0, so there are at most 15 elements and 105 comparisons. The
        // rising outer index finds the earliest duplicate first.
        for (std::size_t i = 1; i < elements.size(); ++i)
            for (std::size_t j = 0; j < i; ++j)
                if (eq(elements[j], elements[i])) return {HashTable(), i};
        return {HashTable(), elements.size()};
    }

    std::string description() const;

private:
    // Starts with one reference, which the caller takes over by keeping the pointer. Zeroed words
    // make every bucket empty.
    static Storage* allocate(std::size_t wordCount) {
        void* memory = ::operator new(sizeof(Storage) + wordCount * sizeof(std::uint64_t));
        auto* storage = static_cast<Storage*>(memory);
        storage->refs.store(1, std::memory_order_relaxed);
        storage->wordCount = wordCount;
        storage->header = Header{};
        std::fill_n(storage->words(), wordCount, std::uint64_t(0));
        return storage;
    }
    void release() noexcept {
        // The acquire-release order makes sure that the work done through other references is
        // finished before the last one frees the block.
        if (storage_ && storage_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
            ::operator delete(storage_);
        storage_ = nullptr;
    }

    Storage* storage_ = nullptr;
};

// --- Descriptions (for debugging and tests).

inline std::string HashTable::Header::headerText() const {
    static const char digits[] = "0123456789abcdef";
    std::string seedText;
    // Digits come from the low end, so each is put in front of the others. A value of 0 yields no
    // digit and is handled below.
    for (std::uint64_t v = scaleAndSeed; v != 0; v >>= 4) seedText.insert(seedText.begin(), digits[v & 15]);
    if (seedText.empty()) seedText = "0";
    return "(scale: " + std::to_string(scale()) + ", reservedScale: " + std::to_string(reservedScale()) +
           ", bias: " + std::to_string(bias()) + ", seed: " + seedText + ")";
}

inline std::string HashTable::UnsafeHandle::description(const char* typeName) const {
    std::string text = typeName + header_->headerText();
    char number[32];
    // Without a format argument this writes the shortest text that reads back as the same number,
    // such as 0.5 for 16 of 32 buckets.
    const auto written = std::to_chars(number, number + sizeof number, debugLoadFactor());
    text += "\n  load factor: " + std::string(number, written.ptr);
    // Lists the contents at scales 5 and 6 only, as scale 7 already has 128 buckets. An empty
    // bucket shows as an underscore.
    if (bucketCount() < 128) {
        text += "\n  ";
        bool first = true;
        for (const auto& v : debugContents()) {
            if (!first) text += ' ';
            first = false;
            text += v ? std::to_string(*v) : std::string("_");
        }
    }
    return text;
}

// Needs a table with storage, since it reads the header and the buckets.
inline std::string HashTable::description() const {
    return handle().description("_HashTable");
}

inline std::string HashTable::BucketIterator::description() const {
    // Pads to four characters, the width of " nil", so that the descriptions of several steps line
    // up.
    auto pad = [](std::string s) { return s.size() < 4 ? std::string(4 - s.size(), ' ') + s : s; };
    const auto value = currentValue();
    std::string bits;
    // The highest cached bit comes first, so the contents of the next bucket stand at the right
    // end.
    for (std::int64_t i = remaining_ - 1; i >= 0; --i) bits += (i < 64 && ((nextBits_ >> i) & 1)) ? '1' : '0';
    return "BucketIterator(scale: " + std::to_string(table_.scale()) +
           ", bucket: " + pad(std::to_string(bucket_.offset)) +
           ", value: " + (value ? pad(std::to_string(*value)) : std::string(" nil")) + ", bits: " + bits +
           " (" + std::to_string(remaining_) + " bits))";
}

} // namespace OrderedCollections
