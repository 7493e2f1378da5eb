/*
 * Implements a bit set over an array of 64-bit words, where position p lives in word p >> 6 at bit
 * p & 63. Word does the work within one word, and the set's methods pick the word or walk across
 * words, carrying a remaining rank from one to the next when they select by offset. Index wraps a
 * position and splits it into word and bit for these walks. A caller can bring its own words or
 * have zeroed ones lent to a callback; either way, copies of the set refer to the same words.
 */
#pragma once

#include <array>
#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "InternalCollectionsUtilities/Contract.h"
#include "InternalCollectionsUtilities/IntegerUtilities.h"

namespace InternalCollectionsUtilities {

// A set of small unsigned integers stored as bits in borrowed 64-bit words. It owns nothing: the
// lender (withTemporaryBitSet) or the caller keeps the words alive.
class UnsafeBitSet {
public:
    // One 64-bit word seen as a set of the positions 0 to 63.
    struct Word {
        std::uint64_t value = 0;

        static constexpr int capacity = 64;
        // Shift and mask split a position: 70 >> 6 is word 1 and 70 & 63 is bit 6.
        static constexpr int wordShift = 6;
        static constexpr std::uint64_t wordMask = 63;
        static constexpr Word allBits() noexcept { return Word{~std::uint64_t(0)}; }

        constexpr Word() noexcept = default;
        constexpr explicit Word(std::uint64_t v) noexcept : value(v) {}
        // The positions below n: upTo(3) is 0b111. From 64 on the word is full, chosen separately
        // because shifting a 64-bit value by 64 is undefined.
        static constexpr Word upTo(std::uint64_t n) noexcept {
            return Word{n >= 64 ? ~std::uint64_t(0) : (std::uint64_t(1) << n) - 1};
        }
        // The half-open range from a up to but excluding b: fromTo(2, 5) is 0b11111 without 0b11,
        // so 0b11100. Equal bounds give an empty word.
        static constexpr Word fromTo(std::uint64_t a, std::uint64_t b) noexcept {
            COLLECTIONS_PRECONDITION(a <= b, "Invalid bit range");
            return Word{upTo(b).value & ~upTo(a).value};
        }

        constexpr bool isEmpty() const noexcept { return value == 0; }
        constexpr bool isFull() const noexcept { return value == ~std::uint64_t(0); }
        // b must be below 64, as in the other single-bit methods, because a larger shift is
        // undefined.
        constexpr bool contains(unsigned b) const noexcept { return (value >> b) & 1; }
        // Returns true when the bit was newly added, whereas remove returns true when it was
        // present.
        constexpr bool insert(unsigned b) noexcept {
            const bool was = contains(b);
            value |= std::uint64_t(1) << b;
            return !was;
        }
        constexpr bool remove(unsigned b) noexcept {
            const bool was = contains(b);
            value &= ~(std::uint64_t(1) << b);
            return was;
        }
        constexpr void update(unsigned b, bool member) noexcept { member ? set(b) : clear(b); }
        constexpr void set(unsigned b) noexcept { value |= std::uint64_t(1) << b; }
        constexpr void clear(unsigned b) noexcept { value &= ~(std::uint64_t(1) << b); }
        constexpr void insertAll(std::uint64_t upToN) noexcept { value |= upTo(upToN).value; }
        constexpr void removeAllUpTo(std::uint64_t n) noexcept { value &= ~upTo(n).value; }
        constexpr void removeAllThrough(std::uint64_t n) noexcept { value &= ~upTo(n + 1).value; }
        // Keeps the members below n by masking, so n = 0 empties the word and n of 64 or more
        // changes nothing.
        constexpr void removeAllFrom(std::uint64_t n) noexcept { value &= upTo(n).value; }
        constexpr int count() const noexcept { return std::popcount(value); }
        constexpr int underestimatedCount() const noexcept { return count(); }

        // Removes and returns the lowest member.
        constexpr std::optional<unsigned> next() noexcept {
            if (value == 0) return std::nullopt;
            const auto b = static_cast<unsigned>(std::countr_zero(value));
            // Subtracting one flips the lowest set bit and the zeros under it, so the AND clears
            // just that bit: 0b1100 returns 2 and leaves 0b1000.
            value &= value - 1;
            return b;
        }
        // The member of rank n when there are more than n members (n becomes 0); otherwise nil and
        // n decreases by the member count.
        constexpr std::optional<unsigned> nthElement(std::uint64_t& n) const {
            const auto c = static_cast<std::uint64_t>(count());
            if (n >= c) {
                // What remains is the rank to look for in the following word. With members 1, 4
                // and 9 and n = 5, n becomes 2, so a caller can pass the same variable from word
                // to word.
                n -= c;
                return std::nullopt;
            }
            const auto r = bitRanked<std::uint64_t>(value, static_cast<unsigned>(n));
            COLLECTIONS_PRECONDITION(r.has_value(), "Bit selection failed");
            n = 0;
            return static_cast<unsigned>(*r);
        }
        constexpr std::optional<unsigned> nthElementFromEnd(std::uint64_t& n) const {
            const auto c = static_cast<std::uint64_t>(count());
            if (n >= c) {
                n -= c;
                return std::nullopt;
            }
            // Rank n from the top is rank c - 1 - n from the bottom: for members 1, 4 and 9, n = 0
            // selects rank 2, which is 9. The test above keeps this subtraction from wrapping.
            const auto r = bitRanked<std::uint64_t>(value, static_cast<unsigned>(c - 1 - n));
            COLLECTIONS_PRECONDITION(r.has_value(), "Bit selection failed");
            n = 0;
            return static_cast<unsigned>(*r);
        }

        constexpr Word complement() const noexcept { return Word{~value}; }
        constexpr void formComplement() noexcept { value = ~value; }
        constexpr Word unionWith(Word o) const noexcept { return Word{value | o.value}; }
        constexpr void formUnion(Word o) noexcept { value |= o.value; }
        constexpr Word intersection(Word o) const noexcept { return Word{value & o.value}; }
        constexpr void formIntersection(Word o) noexcept { value &= o.value; }
        constexpr Word symmetricDifference(Word o) const noexcept { return Word{value ^ o.value}; }
        constexpr void formSymmetricDifference(Word o) noexcept { value ^= o.value; }
        constexpr Word subtracting(Word o) const noexcept { return Word{value & ~o.value}; }
        constexpr void subtract(Word o) noexcept { value &= ~o.value; }
        // Moves the members n positions lower and drops those below n; a shift of 64 or more gives
        // an empty word.
        constexpr Word shiftedDown(unsigned n) const noexcept { return Word{shiftRight(value, n)}; }
        constexpr Word shiftedUp(unsigned n) const noexcept { return Word{shiftLeft(value, n)}; }

        std::string description() const {
            static const char digits[] = "0123456789abcdef";
            if (value == 0) return "0";
            std::string text;
            // Takes four bits at a time from the low end and inserts at the front, giving
            // hexadecimal without leading zeros. Zero would skip the loop, hence the separate case
            // above.
            for (std::uint64_t v = value; v != 0; v >>= 4) text.insert(text.begin(), digits[v & 15]);
            return text;
        }

        friend constexpr bool operator==(Word, Word) = default;
    };

    // A bit position.
    struct Index {
        std::uint64_t value = 0;

        constexpr Index() noexcept = default;
        constexpr explicit Index(std::uint64_t v) noexcept : value(v) {}
        static constexpr Index fromSigned(std::int64_t v) {
            COLLECTIONS_PRECONDITION(v >= 0, "Negative bit index");
            return Index{static_cast<std::uint64_t>(v)};
        }
        static constexpr Index wordBit(std::uint64_t word, unsigned bit) {
            // With bit below 64, this bound keeps the resulting position within the signed 64-bit
            // range.
            COLLECTIONS_PRECONDITION(
                word <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 64,
                "Bit index word out of range");
            return Index{word * 64 + bit};
        }
        constexpr std::uint64_t word() const noexcept { return value >> 6; }
        constexpr unsigned bit() const noexcept { return static_cast<unsigned>(value & 63); }
        constexpr std::pair<std::uint64_t, unsigned> split() const noexcept { return {word(), bit()}; }
        // The position seen as the end of a range: a nonzero multiple of 64 ends the word before.
        constexpr std::pair<std::uint64_t, unsigned> endSplit() const noexcept {
            // Position 128 becomes word 1, bit 64 instead of word 2, bit 0, so a range ending
            // there need not touch word 2. Position 0 has no word before it and stays (0, 0).
            if (value != 0 && bit() == 0) return {word() - 1, 64};
            return split();
        }
        constexpr Index successor() const {
            COLLECTIONS_PRECONDITION(value != std::numeric_limits<std::uint64_t>::max(),
                                     "Bit index overflow");
            return Index{value + 1};
        }
        constexpr Index predecessor() const {
            COLLECTIONS_PRECONDITION(value != 0, "Bit index underflow");
            return Index{value - 1};
        }
        friend constexpr auto operator<=>(Index, Index) = default;
    };

    // The words are taken as they are, not cleared, so they must already hold valid contents.
    UnsafeBitSet(Word* words, std::size_t wordCount) noexcept : words_(words), wordCount_(wordCount) {}

    static std::size_t wordCountForCapacity(std::uint64_t bits) {
        // Keeps the addition below from wrapping. It rounds up to whole words: 64 bits need one
        // word, 65 need two and 0 needs none.
        COLLECTIONS_PRECONDITION(bits <= std::numeric_limits<std::uint64_t>::max() - 63,
                                 "Bit set capacity overflow");
        return static_cast<std::size_t>((bits + 63) >> 6);
    }

    std::size_t wordCount() const noexcept { return wordCount_; }
    Word* words() const noexcept { return words_; }
    std::uint64_t capacity() const {
        // Ensures that the capacity, and so the end index, fits a signed 64-bit integer.
        COLLECTIONS_PRECONDITION(wordCount_ <=
                                     static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max() / 64),
                                 "Bit set capacity overflow");
        return static_cast<std::uint64_t>(wordCount_) * 64;
    }
    bool isWithinBounds(std::uint64_t position) const noexcept { return (position >> 6) < wordCount_; }

    bool contains(std::uint64_t p) const noexcept {
        if ((p >> 6) >= wordCount_) return false;
        return words_[p >> 6].contains(p & 63);
    }
    // No bounds check, as the callers pass positions below the capacity only (checked in debug).
    bool insert(std::uint64_t p) noexcept {
        assert((p >> 6) < wordCount_);
        return words_[p >> 6].insert(p & 63);
    }
    bool remove(std::uint64_t p) noexcept {
        // A position beyond the words cannot be a member, so removing it changes nothing and
        // returns false, in line with contains.
        if ((p >> 6) >= wordCount_) return false;
        return words_[p >> 6].remove(p & 63);
    }
    void update(std::uint64_t p, bool member) noexcept {
        // The position must be in bounds even when member is false, unlike in remove.
        assert((p >> 6) < wordCount_);
        words_[p >> 6].update(p & 63, member);
    }
    // Adds the positions below upTo, which must not exceed the capacity. For 130, memset fills
    // words 0 and 1, then bits 0 and 1 of word 2 are set.
    void insertAll(std::uint64_t upTo) noexcept {
        const std::uint64_t whole = upTo >> 6;
        if (whole > 0)
            std::memset(static_cast<void*>(words_), 0xff, static_cast<std::size_t>(whole) * sizeof(Word));
        // When upTo is a multiple of 64 there is no partial word, and words_[whole] may lie just
        // past the end, so it must not be touched.
        if ((upTo & 63) != 0) words_[whole].insertAll(upTo & 63);
    }
    std::int64_t count() const noexcept {
        std::int64_t total = 0;
        for (std::size_t w = 0; w < wordCount_; ++w) total += words_[w].count();
        return total;
    }
    std::int64_t underestimatedCount() const noexcept { return count(); }
    // Stops at the first word with a member, so it can be cheaper than comparing count() with
    // zero.
    bool isEmpty() const noexcept {
        for (std::size_t w = 0; w < wordCount_; ++w)
            if (!words_[w].isEmpty()) return false;
        return true;
    }

    // Members in ascending order.
    class Iterator {
    public:
        // Starts with a copy of the first word, or an empty word when there are none, so that
        // next() needs no special case for an empty set.
        explicit Iterator(const UnsafeBitSet& set)
            : set_(set), word_(set.wordCount_ > 0 ? set.words_[0] : Word{}) {}
        std::optional<std::uint64_t> next() noexcept {
            while (word_.isEmpty()) {
                if (index_ + 1 >= set_.wordCount_) {
                    // The index is parked at the end while word_ stays empty, so further calls
                    // return nullopt again.
                    index_ = set_.wordCount_;
                    return std::nullopt;
                }
                ++index_;
                word_ = set_.words_[index_];
            }
            // The loop ends with a non-empty word, so the optional holds a value. Taking the bit
            // out of the copy advances the iterator without changing the set.
            const unsigned bit = *word_.next();
            return static_cast<std::uint64_t>(index_) * 64 + bit;
        }

    private:
        // Held by reference, so the set object must outlive the iterator. Changes to the word
        // already copied go unseen, while later words are read when reached.
        const UnsafeBitSet& set_;
        std::size_t index_ = 0;
        Word word_;
    };
    Iterator makeIterator() const { return Iterator(*this); }

    // Collection face: an index is a member position, the end index is the capacity.
    Index startIndex() const { return indexAfterOrAt(0); }
    Index endIndex() const { return Index{capacity()}; }
    Index indexAfter(Index i) const {
        // The index need not be a member, but it must lie before the end; from the last member the
        // result is the end index.
        COLLECTIONS_PRECONDITION(i < endIndex(), "Bit index out of range");
        return indexAfterOrAt(i.value + 1);
    }
    Index indexBefore(Index i) const {
        COLLECTIONS_PRECONDITION(i <= endIndex(), "Bit index out of range");
        auto [word, bit] = i.split();
        if (word < wordCount_) {
            // upTo(bit) leaves out the position itself, so the result lies strictly below i. For
            // the end index there is no such word, and the search starts in the last word below.
            const Word below = words_[word].intersection(Word::upTo(bit));
            if (auto b = firstSetBit(below.value)) return Index::wordBit(word, static_cast<unsigned>(*b));
        }
        while (word > 0) {
            --word;
            if (auto b = firstSetBit(words_[word].value))
                return Index::wordBit(word, static_cast<unsigned>(*b));
        }
        // Reached when i is at or below the lowest member, or the set is empty.
        COLLECTIONS_FATAL("No member below the bit index");
    }
    // The number of members in [min(a, b), max(a, b)), negative when b < a.
    std::int64_t distance(Index a, Index b) const {
        COLLECTIONS_PRECONDITION(a <= endIndex() && b <= endIndex(), "Bit index out of range");
        const bool negate = b < a;
        // Counting runs from the lower to the higher position, and the sign is put back at the
        // end. For members 3, 70 and 130, distance from 3 to 130 counts 3 and 70, giving 2;
        // swapped arguments give -2.
        const Index low = negate ? b : a;
        const Index high = negate ? a : b;
        const auto [lw, lb] = low.split();
        const auto [hw, hb] = high.split();
        std::int64_t total = 0;
        if (lw == hw) {
            // Both positions can be the end index, where there is no word to read and the total
            // stays 0.
            if (lw < wordCount_) total = words_[lw].intersection(Word::fromTo(lb, hb)).count();
        } else {
            // Here lw is below hw, which is at most the word count, so this word exists. The mask
            // keeps the low position itself and what follows it.
            total = words_[lw].intersection(Word::upTo(lb).complement()).count();
            for (std::uint64_t w = lw + 1; w < hw; ++w) total += words_[w].count();
            // A high end at the capacity names the word past the last one, which must not be read.
            if (hw < wordCount_) total += words_[hw].intersection(Word::upTo(hb)).count();
        }
        return negate ? -total : total;
    }
    Index indexOffsetBy(Index start, std::int64_t k) const {
        auto r = indexOffsetBy(start, k, std::nullopt);
        // Without a limit the other overload yields a value whenever it returns, so the optional
        // can be read directly.
        return *r;
    }
    // Selects the member k places away; nullopt when the limit is passed in the direction of travel.
    std::optional<Index> indexOffsetBy(Index start, std::int64_t k, std::optional<Index> limit) const {
        COLLECTIONS_PRECONDITION(start == endIndex() || contains(start.value), "Bit index is not a member");
        if (k == 0) return start;
        if (k > 0) {
            std::uint64_t n = static_cast<std::uint64_t>(k) - 1; // rank among the members after start
            std::uint64_t word = start.word();
            COLLECTIONS_PRECONDITION(start < endIndex(), "Bit index out of range");
            // Removes start and everything below it. At bit 63 the mask is the full word, leaving
            // nothing, and the search moves on to the next word.
            Word w = words_[word].subtracting(Word::upTo(start.bit() + 1));
            std::optional<Index> result;
            while (true) {
                if (auto b = w.nthElement(n)) {
                    result = Index::wordBit(word, *b);
                    break;
                }
                if (++word >= wordCount_) break;
                w = words_[word];
            }
            if (!result) {
                // After the last word, n = 0 means the step lands just past the last member, which
                // is the end index. With members 3 and 70, going 2 from 3 ends there, while 3
                // leaves n = 1 and fails.
                COLLECTIONS_PRECONDITION(n == 0, "Bit index offset out of range");
                result = endIndex();
            }
            // A limit behind start has no effect, and landing exactly on the limit is allowed.
            if (limit && start <= *limit && *limit < *result) return std::nullopt;
            return result;
        }
        // Adding one before negating avoids overflow for the smallest signed value. The result is
        // a zero-based rank going down: k = -1 gives 0, the nearest member below start.
        std::uint64_t n = static_cast<std::uint64_t>(-(k + 1));
        auto [word, bit] = start.split();
        // From the end index there is no word to read, so an empty one makes the loop step down to
        // the last word.
        Word w = word < wordCount_ ? words_[word].intersection(Word::upTo(bit)) : Word{};
        if (word >= wordCount_) {
            word = wordCount_;
            w = Word{};
        }
        std::optional<Index> result;
        while (true) {
            if (auto b = w.nthElementFromEnd(n)) {
                result = Index::wordBit(word, *b);
                break;
            }
            // Going down has no counterpart to the end index, so running out of words breaks the
            // precondition.
            COLLECTIONS_PRECONDITION(word > 0, "Bit index offset out of range");
            --word;
            w = words_[word];
        }
        // The mirror of the forward test: a limit above start is ignored, and a result equal to
        // the limit is returned.
        if (limit && *limit <= start && *result < *limit) return std::nullopt;
        return result;
    }

    // Lends a zeroed bit set of `wordCount` words for the duration of `body`: on the stack up to
    // 1024 bytes, on the heap above (this platform has no stack-safety query).
    template <class F> static decltype(auto) withTemporaryBitSet(std::size_t wordCount, F&& body) {
        // A word takes 8 bytes, so this keeps the byte size below 2 to the power 63.
        COLLECTIONS_PRECONDITION(wordCount < (std::size_t(1) << 60), "Temporary bit set too large");
        if (wordCount <= 128) {
            alignas(16) std::array<Word, 128> stack{};
            // The set points into local storage that goes away on return, so body must not keep or
            // return the set, its words or an iterator over it.
            UnsafeBitSet set(stack.data(), wordCount);
            return std::forward<F>(body)(set);
        }
        auto heap = std::make_unique<Word[]>(wordCount); // value-initialized: zeroed
        UnsafeBitSet set(heap.get(), wordCount);
        return std::forward<F>(body)(set);
    }
    template <class F> static decltype(auto) withTemporaryBitSetCapacity(std::int64_t bits, F&& body) {
        COLLECTIONS_PRECONDITION(bits >= 0, "Negative bit set capacity");
        // Rounds up to whole words, so body may see more capacity than asked for: 65 bits give 128
        // positions.
        return withTemporaryBitSet(wordCountForCapacity(static_cast<std::uint64_t>(bits)),
                                   std::forward<F>(body));
    }

private:
    // Finds the lowest member at or above p, or the end index if there is none. With members 3 and
    // 70, p = 4 masks word 0 down to nothing, then word 1 gives bit 6, so 70.
    Index indexAfterOrAt(std::uint64_t p) const {
        std::uint64_t word = p >> 6;
        // p may equal the capacity, when indexAfter steps from the last position or startIndex
        // looks at a set without words.
        if (word >= wordCount_) return endIndex();
        Word w = words_[word].subtracting(Word::upTo(p & 63));
        while (true) {
            if (auto b = lastSetBit(w.value)) return Index::wordBit(word, static_cast<unsigned>(*b));
            if (++word >= wordCount_) return endIndex();
            w = words_[word];
        }
    }

    Word* words_;
    std::size_t wordCount_;
};

} // namespace InternalCollectionsUtilities
