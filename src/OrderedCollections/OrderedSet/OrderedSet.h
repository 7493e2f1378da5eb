/*
 * Keeps distinct elements in a contiguous vector and, once there are too many to scan, a hash
 * table whose entries are offsets into that vector. Most edits begin with findBucket, whose offset
 * tells whether the element is present and whose bucket is handed on, so the following insertion
 * or removal need not search again. Both stores are shared between copies, so a change first
 * detaches the elements through mut() and the table through ensureUnique(). Insertions and
 * removals in the middle either repair the table while the elements still stand at their old
 * offsets, or move the elements and rebuild the table from them. SubSequence and UnorderedView
 * each hold a whole set and reuse its lookups, one limited to a range of offsets, the other
 * ignoring order.
 */
#pragma once

// OrderedSet<T>: distinct elements in the order of their first insertion, with copy-on-write
// storage. Offsets 0 ..< size() are its indices. Up to 15 elements it has no hash table and finds
// elements by a linear scan; above that the bit-packed HashTable maps an element to its offset.
//
//   append(x) -> {inserted, index}   insert(x, at)    contains(x)    indexOf(x) -> optional
//   remove(x) -> optional<T>         removeAt(i)      removeSubrange(lo, hi)
//   operator[](i), elements(), begin()/end() (random access), filter(pred), set algebra,
//   reordering (swapAt, partition, sort, shuffle, reverse), description(), coding.

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <numeric>
#include <optional>
#include <random>
#include <ranges>
#include <set>
#include <span>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "InternalCollectionsUtilities/Contract.h"
#include "InternalCollectionsUtilities/Descriptions.h"
#include "InternalCollectionsUtilities/Reordering.h"
#include "InternalCollectionsUtilities/SeededHash.h"
#include "InternalCollectionsUtilities/SharedArray.h"
#include "InternalCollectionsUtilities/UnsafeBitSet.h"
#include "OrderedCollections/Coding.h"
#include "OrderedCollections/HashTable/HashTable.h"

namespace OrderedCollections {

using InternalCollectionsUtilities::SeededHash;

// Collections that promise to yield no element twice (a type may also say so with a static
// `isUniqueCollection` member set to true).
template <class R> inline constexpr bool isUniqueCollection = requires {
    requires R::uniqueCollectionMarker;
};
// A type listed here makes the range constructor skip its search for duplicates, so two elements
// it keeps apart must also differ under the set's Eq.
template <class T, class C, class A> inline constexpr bool isUniqueCollection<std::set<T, C, A>> = true;
template <class T, class H, class E, class A>
inline constexpr bool isUniqueCollection<std::unordered_set<T, H, E, A>> = true;

// Declared ahead of its definition so that the traits below can specialise on it; the default Hash
// and Eq can be given in this one place only.
template <class T, class Hash = SeededHash<T>, class Eq = std::equal_to<>> class OrderedSet;

namespace detail {
// Lets the range constructor step aside for ordered sets, with whatever hash or equality they use.
// The variable template strips const and references first, so a const OrderedSet& is recognised
// too.
template <class R> struct IsOrderedSet : std::false_type {};
template <class T, class H, class E> struct IsOrderedSet<OrderedSet<T, H, E>> : std::true_type {};
template <class R> inline constexpr bool isOrderedSet = IsOrderedSet<std::remove_cvref_t<R>>::value;

// Standard sets get their own branch in the set predicates because they offer a size to compare up
// front and a contains of their own.
template <class R> struct IsPlatformSet : std::false_type {};
template <class T, class C, class A> struct IsPlatformSet<std::set<T, C, A>> : std::true_type {};
template <class T, class H, class E, class A>
struct IsPlatformSet<std::unordered_set<T, H, E, A>> : std::true_type {};
template <class R> inline constexpr bool isPlatformSet = IsPlatformSet<std::remove_cvref_t<R>>::value;

// Follows the standard library's convention: the presence of the member type counts, whatever it
// names.
template <class H>
concept Transparent = requires {
    typename H::is_transparent;
};

// A contiguous store grows geometrically even when a repair must reserve its room first.
template <class T> void reserveOneMore(std::vector<T>& items) {
    // Reserving exactly one more place each time would copy the whole vector on each insertion.
    // Doubling avoids that: a full vector of 8 reserves 16, and an empty one without capacity
    // reserves 4.
    if (items.size() == items.capacity()) items.reserve(std::max<std::size_t>(4, items.size() * 2));
}
} // namespace detail

template <class T, class Hash, class Eq> class OrderedSet {
public:
    using value_type = T;
    using size_type = std::size_t;
    using difference_type = std::ptrdiff_t;
    using const_iterator = typename std::vector<T>::const_iterator;
    using iterator = const_iterator;
    using const_reference = const T&;
    using reference = const T&;
    using Bucket = HashTable::Bucket;
    // The isUniqueCollection trait tests that this name exists and does not read its value.
    static constexpr bool uniqueCollectionMarker = true;

    // The index is where the element now lives. When inserted is false that is the offset of the
    // member already present, which can differ from the offset the caller asked for.
    struct InsertResult {
        bool inserted;
        std::size_t index;
        friend bool operator==(const InsertResult&, const InsertResult&) = default;
    };
    // An empty originalMember means the element was new; otherwise it holds the member that was
    // replaced, and index is where that member stood.
    struct UpdateOrInsertResult {
        std::optional<T> originalMember;
        std::size_t index;
    };
    // The bucket holds good until the next change to the set. Without a table it is a placeholder
    // that the insertion and removal steps ignore.
    struct FindResult {
        std::optional<std::size_t> index;
        Bucket bucket;
    };

    class SubSequence;
    class UnorderedView;

    // --- Construction

    OrderedSet() = default;
    OrderedSet(std::initializer_list<T> items) {
        // An empty list leaves the set in its default state, without building storage or a table.
        if (items.size() != 0) initFromVector(std::vector<T>(items));
    }
    // From any range of elements; the first occurrence of each element is kept.
    template <std::ranges::input_range R>
    requires(std::convertible_to<std::ranges::range_reference_t<R>, T> && !detail::isOrderedSet<R> &&
             !std::same_as<std::remove_cvref_t<R>, SubSequence> &&
             !std::same_as<std::remove_cvref_t<R>, UnorderedView>) explicit OrderedSet(R&& range) {
        using Range = std::remove_cvref_t<R>;
        std::vector<T> items;
        // Reserving is possible only when the range can tell its size; other input ranges grow the
        // vector as they are read.
        if constexpr (std::ranges::sized_range<R>) items.reserve(std::ranges::size(range));
        // Forwarding moves elements out of a range that yields rvalues and copies them from one
        // that yields lvalues.
        for (auto&& item : range) items.emplace_back(std::forward<decltype(item)>(item));
        // A range marked as distinct goes straight to the table build. In builds without NDEBUG
        // the promise is still verified there.
        if constexpr (isUniqueCollection<Range>) {
            initUncheckedUnique(std::move(items));
        } else {
            initFromVector(std::move(items));
        }
    }
    // Takes a copy of the view's base as it is, so the order is kept and nothing is hashed again.
    explicit OrderedSet(const UnorderedView& view) : OrderedSet(view.base()) {}
    explicit OrderedSet(const SubSequence& slice) {
        // The slice's elements are renumbered from 0, so the base's table cannot be reused, but
        // they are known to be distinct and need no duplicate search.
        initUncheckedUnique(std::vector<T>(slice.begin(), slice.end()));
    }

    static OrderedSet withMinimumCapacity(std::int64_t minimumCapacity, bool persistent = false) {
        OrderedSet result;
        result.reserveCapacity(minimumCapacity, persistent);
        return result;
    }
    // The caller guarantees that the elements are distinct; nothing is checked.
    template <std::ranges::input_range R> static OrderedSet uncheckedUnique(R&& range) {
        std::vector<T> items;
        for (auto&& item : range) items.emplace_back(std::forward<decltype(item)>(item));
        OrderedSet result;
        result.initUncheckedUnique(std::move(items));
        return result;
    }
    // Overload resolution prefers this non-template for an rvalue vector, which is then moved in
    // whole rather than element by element.
    static OrderedSet uncheckedUnique(std::vector<T>&& items) {
        OrderedSet result;
        result.initUncheckedUnique(std::move(items));
        return result;
    }
    // A set with a given table scale and bias, for tests of the offset repairs.
    static OrderedSet makeForTesting(int scale, std::int64_t bias, std::vector<T> contents) {
        COLLECTIONS_PRECONDITION(bias >= 0, "Invalid bias");
        COLLECTIONS_PRECONDITION(scale >= 0 && scale <= HashTable::maximumScale, "Invalid scale");
        COLLECTIONS_PRECONDITION(scale >= HashTable::scale(static_cast<std::int64_t>(contents.size())),
                                 "Invalid scale");
        // The bias must stay below 2^scale - 1, so scale 5 admits 0 to 30. Scale 0 stands for a
        // set without a table and admits bias 0 alone.
        const std::int64_t limit = scale == 0 ? 1 : (std::int64_t(1) << scale) - 1;
        COLLECTIONS_PRECONDITION(bias < limit, "Invalid bias");
        COLLECTIONS_PRECONDITION(scale >= HashTable::minimumScale || bias == 0, "Invalid bias");
        COLLECTIONS_PRECONDITION(scale == 0 || scale >= HashTable::minimumScale, "Invalid scale");
        OrderedSet result;
        // Even for scale 0 a table of the smallest scale is built, because filling it is what
        // finds duplicates; it is then dropped instead of being stored in the result.
        HashTable table(std::max(scale, HashTable::minimumScale), 0);
        // The bias has to be in place before the fill, so that the offsets are stored under it.
        table.header().setBias(bias);
        const std::size_t end =
            table.handle().fillUntilFirstDuplicate(std::span<const T>(contents), Hash{}, Eq{});
        // The fill stops at the first repeated element, so reaching the end of the contents shows
        // that they are distinct.
        COLLECTIONS_PRECONDITION(end == contents.size(), "Duplicate elements");
        result.elements_ = Storage(std::move(contents));
        if (scale >= HashTable::minimumScale) result.table_ = std::move(table);
        return result;
    }

    // --- Reading

    std::size_t size() const noexcept { return elements_.size(); }
    bool empty() const noexcept { return elements_.size() == 0; }
    bool isEmpty() const noexcept { return empty(); }
    const std::vector<T>& elements() const noexcept { return elements_.get(); }
    const T& operator[](std::size_t i) const {
        COLLECTIONS_PRECONDITION(i < size(), "Index out of range");
        return elements_[i];
    }
    const_iterator begin() const noexcept { return elements().begin(); }
    const_iterator end() const noexcept { return elements().end(); }
    // On an empty set the index check in operator[] fails, so this needs no check of its own.
    const T& front() const { return (*this)[0]; }
    const T& back() const {
        COLLECTIONS_PRECONDITION(!empty(), "Empty set");
        return elements().back();
    }
    // The slice receives its own copy of the set, so later changes to this set do not show in it.
    SubSequence operator()(std::size_t lower, std::size_t upper) const {
        return SubSequence(*this, lower, upper);
    }

    // Replaces the whole set by the elements, keeping the first of equal ones.
    void setElements(std::vector<T> items) { *this = fromVector(std::move(items)); }
    // Hands out the elements for changing, then rebuilds the set from them.
    template <class F> void modifyElements(F&& body) {
        // While the body runs, the elements live in this local vector and the set has no table, so
        // the body must work on the vector it is given and not on the set.
        std::vector<T> items = elements_.take();
        table_ = HashTable();
        // The rebuild sits in a destructor so that it runs whether the body returns or throws. It
        // is declared after items and is therefore destroyed first, while the vector is still
        // alive. Elements made equal by the body collapse to the first of them, and a persistent
        // capacity reservation is lost with the old table.
        struct Rebuild {
            OrderedSet& set;
            std::vector<T>& items;
            ~Rebuild() { set = fromVector(std::move(items)); }
        } rebuild{*this, items};
        std::forward<F>(body)(items);
    }

    template <class Q> bool contains(const Q& item) const { return findBucket(item).index.has_value(); }
    template <class Q> std::optional<std::size_t> indexOf(const Q& item) const {
        return findBucket(item).index;
    }
    // An element occurs at most once, so its first and last offsets are the same.
    template <class Q> std::optional<std::size_t> firstIndexOf(const Q& item) const { return indexOf(item); }
    template <class Q> std::optional<std::size_t> lastIndexOf(const Q& item) const { return indexOf(item); }

    // The element's offset, or nothing, and the bucket where it was found or would be stored.
    template <class Q> FindResult findBucket(const Q& item) const {
        // Another key type can find the right bucket only if the hash gives it the same value as
        // the equal T, which a transparent Hash promises.
        static_assert(std::is_same_v<Q, T> || detail::Transparent<Hash>,
                      "Lookup by another type needs a transparent hash");
        const auto& items = elements();
        if (table_) {
            const auto [index, bucket] = table_.handle().find(item, std::span<const T>(items), hash_, eq_);
            if (index) return {static_cast<std::size_t>(*index), bucket};
            // Even a failed search has a useful bucket: the empty one that ended it, where append
            // and insert will store the new offset.
            return {std::nullopt, bucket};
        }
        // Without a table the hash is not called at all; equality alone decides, over a small
        // number of elements.
        for (std::size_t i = 0; i < items.size(); ++i)
            if (eq_(items[i], item)) return {i, Bucket{0}};
        return {std::nullopt, Bucket{0}};
    }
    // The bucket that holds an offset.
    Bucket bucketFor(std::size_t offset) const {
        // Callers test for a table before they use the bucket, so this value is not read as a real
        // position.
        if (!table_) return Bucket{0};
        // Walks the buckets the element's hash leads to until one holds this very offset.
        // Comparing offsets rather than elements means Eq is not called.
        auto it = table_.handle().bucketIteratorFor(elements_[offset], hash_);
        it.advanceUntil(static_cast<std::int64_t>(offset));
        COLLECTIONS_PRECONDITION(it.isOccupied(), "Hash table is inconsistent");
        return it.currentBucket();
    }

    // --- Insertion

    InsertResult append(T item) {
        // The lookup must come before the move of item, and its bucket must be used before
        // anything else changes the table.
        const FindResult found = findBucket(item);
        if (found.index) return {false, *found.index};
        appendNew(std::move(item), found.bucket);
        return {true, size() - 1};
    }
    InsertResult insert(T item, std::size_t offset) {
        const FindResult found = findBucket(item);
        // A member already present stays where it is; the requested offset is ignored and is not
        // even checked in that case.
        if (found.index) return {false, *found.index};
        insertNew(std::move(item), offset, found.bucket);
        return {true, offset};
    }
    template <std::ranges::input_range R> void appendContentsOf(R&& range) {
        // Elements go in one at a time, so a repeat within the range is dropped just like one that
        // was already in the set.
        for (auto&& item : range) append(T(std::forward<decltype(item)>(item)));
    }
    // Replaces the element at an offset with an equal one; returns the old element.
    T update(T item, std::size_t offset) {
        COLLECTIONS_PRECONDITION(offset < size(), "Index out of range");
        auto& items = elements_.mut();
        // The table is left untouched here: an equal element must have the same hash, and the
        // offset does not change, so its entry stays right. An unequal element would become
        // unreachable by lookup.
        COLLECTIONS_PRECONDITION(eq_(items[offset], item), "The new element must equal the one it replaces");
        T old = std::move(items[offset]);
        items[offset] = std::move(item);
        return old;
    }
    std::optional<T> updateOrAppend(T item) {
        // One lookup serves both outcomes: its bucket takes a new element, or its index names the
        // member to replace.
        const FindResult found = findBucket(item);
        if (!found.index) {
            appendNew(std::move(item), found.bucket);
            return std::nullopt;
        }
        // Replacing a member with an equal one needs no work on the table, since neither hash nor
        // offset changes.
        auto& items = elements_.mut();
        T old = std::move(items[*found.index]);
        items[*found.index] = std::move(item);
        return old;
    }
    UpdateOrInsertResult updateOrInsert(T item, std::size_t offset) {
        const FindResult found = findBucket(item);
        if (!found.index) {
            insertNew(std::move(item), offset, found.bucket);
            return {std::nullopt, offset};
        }
        auto& items = elements_.mut();
        T old = std::move(items[*found.index]);
        items[*found.index] = std::move(item);
        // The index reported is the member's existing one, since a replacement does not move it to
        // the requested offset.
        return {std::move(old), *found.index};
    }

    // Low-level steps for owners that already looked the element up (the dictionary).
    // Appends an element known to be absent into the empty bucket its lookup found.
    void appendNew(T item, Bucket bucket) { appendNewAt(std::move(item), bucket); }
    // The same without a prior lookup.
    void appendNew(T item) { appendNewAt(std::move(item), std::nullopt); }
    // The element must be absent and the bucket must come from a lookup on the set as it is now.
    // An offset equal to size() appends.
    void insertNew(T item, std::size_t offset, Bucket bucket) {
        COLLECTIONS_PRECONDITION(offset <= size(), "Index out of range");
        auto& items = elements_.mut();
        // Growing the vector now means that an allocation failure strikes before the table has
        // been touched, and the insert below finds room ready.
        detail::reserveOneMore(items);
        // Capacity is 15 without a table, so the 15th element still goes in without one, while the
        // 16th takes the other branch and builds a table.
        if (static_cast<std::int64_t>(items.size()) < capacity()) {
            if (table_) {
                ensureUnique();
                auto handle = table_.handle();
                // Must run while the elements are still at their old positions, because the repair
                // hashes them by their present offsets. Inserting at 3 into 20 elements turns the
                // stored offsets 3 to 19 into 4 to 20, which leaves 3 free for the new entry.
                handle.adjustContentsForInsertion(static_cast<std::int64_t>(offset),
                                                  std::span<const T>(items), hash_);
                handle.set(bucket, static_cast<std::int64_t>(offset));
            }
            items.insert(items.begin() + static_cast<std::ptrdiff_t>(offset), std::move(item));
        } else {
            // The table is full, or there is none yet, so the found bucket is of no use; the table
            // is rebuilt from the finished element list.
            items.insert(items.begin() + static_cast<std::ptrdiff_t>(offset), std::move(item));
            try {
                regenerateHashTable();
            } catch (...) {
                // The new table is assigned only after it has been built, so when the build throws
                // the old one is still in place, and taking the element out again makes the two
                // match.
                items.erase(items.begin() + static_cast<std::ptrdiff_t>(offset));
                throw;
            }
        }
    }
    // Appends when absent (inserted, offset), or reports the present element's offset.
    InsertResult appendOrFind(const T& item) {
        // Takes the item by reference and copies it only when it is absent, which spares a copy
        // when the element is already there.
        const FindResult found = findBucket(item);
        if (found.index) return {false, *found.index};
        appendNew(T(item), found.bucket);
        return {true, size() - 1};
    }

    // --- Removal

    T removeExistingMember(std::size_t offset, Bucket bucket) {
        // The offset and the bucket must describe the same element and come from the set as it is
        // now; neither is checked here.
        auto& items = elements_.mut();
        // When the count would fall below what the table's scale is meant for, a smaller table is
        // built instead of repairing the big one. A minimum of 0 switches this off.
        if (static_cast<std::int64_t>(items.size()) - 1 < minimumCapacity()) {
            T old = std::move(items[offset]);
            items.erase(items.begin() + static_cast<std::ptrdiff_t>(offset));
            regenerateHashTable();
            return old;
        }
        if (table_) {
            ensureUnique();
            auto handle = table_.handle();
            // Deletion comes before the vector changes, because the callback hashes other elements
            // by the offsets still stored in the table.
            handle.deleteBucket(bucket, [&](std::int64_t o, std::uint64_t seed) {
                return hash_(items[static_cast<std::size_t>(o)], seed);
            });
            // Closes the gap in the numbering: removing offset 2 of 20 turns the stored offsets 3
            // to 19 into 2 to 18. Only then may the vector itself close up.
            handle.adjustContentsForRemoval(static_cast<std::int64_t>(offset),
                                            static_cast<std::int64_t>(offset) + 1, std::span<const T>(items),
                                            hash_);
        }
        T old = std::move(items[offset]);
        items.erase(items.begin() + static_cast<std::ptrdiff_t>(offset));
        return old;
    }
    T removeAt(std::size_t offset) {
        COLLECTIONS_PRECONDITION(offset < size(), "Index out of range");
        // The element is known by its offset, so bucketFor finds its entry by comparing offsets
        // instead of elements.
        return removeExistingMember(offset, bucketFor(offset));
    }
    template <class Q> std::optional<T> remove(const Q& item) {
        const FindResult found = findBucket(item);
        if (!found.index) return std::nullopt;
        return removeExistingMember(*found.index, found.bucket);
    }
    T removeFirst() {
        COLLECTIONS_PRECONDITION(!empty(), "Cannot remove from an empty set");
        return removeAt(0);
    }
    T removeLast() {
        COLLECTIONS_PRECONDITION(!empty(), "Cannot remove from an empty set");
        auto& items = elements_.mut();
        // Taking the last element shifts no other offset, so without a table a pop is the whole
        // job, and with one a single entry has to go.
        if (!table_) {
            T old = std::move(items.back());
            items.pop_back();
            return old;
        }
        if (static_cast<std::int64_t>(items.size()) - 1 < minimumCapacity()) {
            T old = std::move(items.back());
            items.pop_back();
            regenerateHashTable();
            return old;
        }
        T old = std::move(items.back());
        items.pop_back();
        ensureUnique();
        auto handle = table_.handle();
        // The element has left the vector, so its hash is taken from old. After the pop, size()
        // equals the removed offset: with 20 elements the last was at 19 and the size is now 19,
        // which is the value to search for.
        auto it = handle.bucketIteratorFor(old, hash_);
        it.advanceUntil(static_cast<std::int64_t>(items.size()));
        COLLECTIONS_PRECONDITION(it.isOccupied(), "Hash table is inconsistent");
        handle.deleteBucket(it.currentBucket(), [&](std::int64_t o, std::uint64_t seed) {
            return hash_(items[static_cast<std::size_t>(o)], seed);
        });
        return old;
    }
    void removeFirst(std::size_t k) {
        COLLECTIONS_PRECONDITION(k <= size(), "Cannot remove more elements than the set holds");
        // The whole range goes in one step, so the remaining elements are shifted once and not k
        // times.
        removeSubrange(0, k);
    }
    void removeLast(std::size_t k) {
        COLLECTIONS_PRECONDITION(k <= size(), "Cannot remove more elements than the set holds");
        removeSubrange(size() - k, size());
    }
    void removeSubrange(std::size_t lower, std::size_t upper) {
        COLLECTIONS_PRECONDITION(lower <= upper && upper <= size(), "Range out of bounds");
        // An empty range returns before mut(), so storage shared with a copy stays shared.
        if (lower == upper) return;
        auto& items = elements_.mut();
        const auto first = items.begin() + static_cast<std::ptrdiff_t>(lower);
        const auto last = items.begin() + static_cast<std::ptrdiff_t>(upper);
        if (!table_) {
            items.erase(first, last);
            return;
        }
        const auto count = static_cast<std::int64_t>(items.size());
        const auto d = static_cast<std::int64_t>(upper - lower);
        const std::int64_t newCount = count - d;
        // Rebuilding hashes the survivors, while repairing looks up each removed element, so the
        // choice depends on which group is larger. From 40 elements, removing 20 leaves 20 and
        // rebuilds; removing 19 leaves 21 and repairs, unless that is too few for the table's
        // scale.
        if (newCount <= count / 2 || newCount < minimumCapacity()) {
            items.erase(first, last);
            regenerateHashTable();
            return;
        }
        ensureUnique();
        auto handle = table_.handle();
        const std::span<const T> view(items);
        for (std::size_t i = lower; i < upper; ++i) {
            // Each element is looked up afresh, because deleting one bucket may move the entries
            // of others.
            const auto [index, bucket] = handle.find(items[i], view, hash_, eq_);
            COLLECTIONS_PRECONDITION(index.has_value(), "Hash table is inconsistent");
            handle.deleteBucket(bucket, [&](std::int64_t o, std::uint64_t seed) {
                return hash_(items[static_cast<std::size_t>(o)], seed);
            });
        }
        // With the entries of the removed elements gone, the offsets from upper onwards drop by
        // the length of the range. The elements are erased last, since both table steps read them
        // at their old positions.
        handle.adjustContentsForRemoval(static_cast<std::int64_t>(lower), static_cast<std::int64_t>(upper),
                                        view, hash_);
        items.erase(first, last);
    }
    void removeAll(bool keepingCapacity = false) {
        // Dropping both stores also drops a persistent capacity reservation, which is kept in the
        // table.
        if (!keepingCapacity) {
            elements_ = Storage();
            table_ = HashTable();
            return;
        }
        // A buffer of its own can be cleared in place and keeps its room. A shared one belongs to
        // other sets as well, so it is left alone and replaced by an empty buffer of the same
        // capacity.
        if (elements_.isUnique()) {
            elements_.mut().clear();
        } else {
            std::vector<T> fresh;
            fresh.reserve(elements_.get().capacity());
            elements_ = Storage(std::move(fresh));
        }
        if (table_) {
            // Detaching first keeps the entries of other sets that share this table; the emptied
            // copy keeps its scale.
            ensureUnique();
            table_.handle().clear();
        }
    }
    // Removes the elements for which the predicate holds. When the predicate throws, nothing is
    // removed (the elements may have been reordered) and the table matches the elements.
    template <class Pred> void removeAllWhere(Pred&& isRemoved) {
        if (empty()) return;
        auto& items = elements_.mut();
        // Offsets below p hold the elements to keep, in their old order. Removing the even numbers
        // from 1, 2, 3, 4, 5 gives 1, 3, 2, 4, 5 with p = 2, then 1, 3, 5, 4, 2 with p = 3, and
        // the tail from 3 is erased. The table is out of date during the loop, so the predicate
        // must not query this set.
        std::size_t p = 0;
        try {
            while (p < items.size() && !isRemoved(std::as_const(items[p]))) ++p;
            for (std::size_t i = p + 1; i < items.size(); ++i) {
                if (!isRemoved(std::as_const(items[i]))) {
                    // Swapping rather than overwriting keeps every element in the vector, which is
                    // what lets a throwing predicate leave the membership unchanged.
                    std::swap(items[i], items[p]);
                    ++p;
                }
            }
        } catch (...) {
            regenerateHashTable();
            throw;
        }
        // If nothing was to be removed, no element has moved either, and the table still fits.
        if (p == items.size()) return;
        items.erase(items.begin() + static_cast<std::ptrdiff_t>(p), items.end());
        regenerateHashTable();
    }

    // --- Capacity and table upkeep

    void reserveCapacity(std::int64_t minimumCapacity, bool persistent = false) {
        COLLECTIONS_PRECONDITION(minimumCapacity >= 0, "Negative capacity");
        // A request for 0 skips mut() and so does not detach the elements from other copies.
        if (minimumCapacity > 0) elements_.mut().reserve(static_cast<std::size_t>(minimumCapacity));
        const int current = scale();
        const int wanted = HashTable::scale(minimumCapacity);
        // A persistent request replaces the reserved scale, even by a lower one; an ordinary
        // request leaves the earlier reservation standing.
        const int reserved = persistent ? wanted : reservedScale();
        if (current < wanted) {
            regenerateHashTable(wanted, reserved);
            return;
        }
        // A request below the present scale can shrink the table, down to the largest of what was
        // asked, what is reserved and what the present elements need.
        const int needed = std::max({wanted, reserved, HashTable::scale(static_cast<std::int64_t>(size()))});
        if (needed < current) {
            regenerateHashTable(needed, reserved);
        } else if (table_) {
            ensureUnique();
            // The scale already fits, so only the reservation is updated in the header, without
            // hashing anything.
            if (table_.reservedScale() != reserved) table_.header().setReservedScale(reserved);
        }
    }

    // The number of elements that fit before the table must be built or rebuilt.
    std::int64_t capacity() const noexcept {
        return table_ ? table_.capacity() : HashTable::maximumUnhashedCount;
    }
    // Removals that would leave fewer elements than this rebuild the table. The result is 0,
    // meaning no shrinking, when there is no table or when it is already at its reserved scale.
    std::int64_t minimumCapacity() const noexcept {
        if (!table_) return 0;
        if (table_.scale() == table_.reservedScale()) return 0;
        return table_.minimumCapacity();
    }
    int scale() const noexcept { return table_ ? table_.scale() : 0; }
    int reservedScale() const noexcept { return table_ ? table_.reservedScale() : 0; }
    std::int64_t bias() const noexcept { return table_ ? table_.bias() : 0; }

    void regenerateHashTable() {
        const int rs = reservedScale();
        // A small set normally has no table, but a persistent reservation keeps one even when the
        // set is empty.
        if (static_cast<std::int64_t>(size()) > HashTable::maximumUnhashedCount || rs != 0)
            regenerateHashTable(HashTable::scale(static_cast<std::int64_t>(size())), rs);
        else
            table_ = HashTable();
    }
    void regenerateHashTable(int scale, int reservedScale) {
        // The scale is never taken below the reserved one. The assignment happens after the build,
        // so an exception leaves the former table in place.
        table_ = HashTable::createUncheckedUnique(std::span<const T>(elements()), hash_,
                                                  std::max(scale, reservedScale), reservedScale);
    }
    // Refills the table in place after the elements were rearranged; scale, seed and bias stay.
    void regenerateExistingHashTable() {
        if (!table_) return;
        ensureUnique();
        auto handle = table_.handle();
        // The old offsets refer to the former arrangement and must be cleared before the elements
        // are entered again. This suits changes of order, where the number of elements is the same
        // and the scale still fits.
        handle.clear();
        handle.fillUncheckedUnique(std::span<const T>(elements()), hash_);
    }
    void ensureUnique() {
        // Any write through the table's handle or header needs this first; without it the change
        // would appear in the other sets that share the table.
        if (table_ && !table_.isUnique()) table_ = table_.copy();
    }
    bool isUnique() const noexcept { return !table_ || table_.isUnique(); }

    // --- Subsets

    template <class Pred> OrderedSet filter(Pred&& isIncluded) const {
        const auto& items = elements();
        // The predicate runs once per element, in order, and marks offsets first, so the result
        // can be sized before it is filled. The subset is built inside the callback, while the
        // temporary bit set still exists.
        return InternalCollectionsUtilities::UnsafeBitSet::withTemporaryBitSetCapacity(
            static_cast<std::int64_t>(items.size()), [&](InternalCollectionsUtilities::UnsafeBitSet& bits) {
                for (std::size_t i = 0; i < items.size(); ++i)
                    if (isIncluded(items[i])) bits.insert(i);
                return extractSubset(bits, std::nullopt, 0);
            });
    }
    // The elements at the offsets marked in the bit set, in order.
    OrderedSet extractSubset(const InternalCollectionsUtilities::UnsafeBitSet& bits,
                             std::optional<std::int64_t> count, std::int64_t extraCapacity) const {
        // A count passed in saves counting the bits, but it must match them, because the whole-set
        // shortcut below relies on it.
        const std::int64_t c = count.value_or(bits.count());
        COLLECTIONS_PRECONDITION(c <= std::numeric_limits<std::int64_t>::max() - extraCapacity,
                                 "Capacity overflow");
        if (c == 0) return withMinimumCapacity(extraCapacity);
        // Everything is selected, so a copy that shares storage will do; it is enlarged only if
        // the extra capacity does not fit.
        if (c == static_cast<std::int64_t>(size())) {
            if (capacity() - c >= extraCapacity) return *this;
            OrderedSet copy = *this;
            copy.reserveCapacity(c + extraCapacity);
            return copy;
        }
        // Reserving for the final count keeps the appends below from rebuilding the table as the
        // result grows.
        OrderedSet result = withMinimumCapacity(c + extraCapacity);
        auto it = bits.makeIterator();
        while (auto i = it.next()) result.appendNew(elements_[static_cast<std::size_t>(*i)]);
        return result;
    }

    // --- Reordering (members move, membership stays)

    void swapAt(std::size_t i, std::size_t j) {
        COLLECTIONS_PRECONDITION(i < size() && j < size(), "Index out of range");
        // Returning here also avoids detaching shared storage when nothing would change.
        if (i == j) return;
        auto& items = elements_.mut();
        std::swap(items[i], items[j]);
        if (table_) {
            ensureUnique();
            // The elements have already changed places, so each is passed with the offset its
            // bucket still holds. After swapping 2 and 7, the element now at 2 has an entry that
            // says 7, and the other way round.
            table_.handle().swapBucketValues(items[i], static_cast<std::int64_t>(j), items[j],
                                             static_cast<std::int64_t>(i), hash_);
        }
    }
    // The elements for which the predicate is false come first; returns the first offset of the
    // others. An exception from the predicate leaves the exchanges made so far, table included.
    template <class Pred> std::size_t partition(Pred&& belongsInSecondPartition) {
        // The null pointer tells partitionImpl at compile time that there are no values to move
        // along.
        return partitionImpl(nullptr, [&](std::size_t i) {
            return static_cast<bool>(belongsInSecondPartition(std::as_const(elements_[i])));
        });
    }
    // The same over (member, value) pairs with a parallel value array.
    template <class V, class Pred> std::size_t partitionWithValues(std::vector<V>& values, Pred&& predicate) {
        // Elements and values are paired by offset alone, so both must have the same length, and
        // each exchange is made in both.
        COLLECTIONS_PRECONDITION(values.size() == size(), "Value count differs from the element count");
        return partitionImpl([&](std::size_t a, std::size_t b) { std::swap(values[a], values[b]); },
                             [&](std::size_t i) {
                                 return static_cast<bool>(
                                     predicate(std::as_const(elements_[i]), std::as_const(values[i])));
                             });
    }
    // Pairs failing the predicate keep their relative order at the front.
    template <class V, class Pred>
    std::size_t halfStablePartitionWithValues(std::vector<V>& values, Pred&& predicate) {
        COLLECTIONS_PRECONDITION(values.size() == size(), "Value count differs from the element count");
        const std::size_t n = size();
        std::size_t p = 0;
        while (p < n && !predicate(std::as_const(elements_[p]), std::as_const(values[p]))) ++p;
        // Nothing fails the test for the front part, so the arrays stay as they are and shared
        // storage is not detached.
        if (p == n) return n;
        auto& items = elements_.mut();
        ensureUnique();
        for (std::size_t i = p + 1; i < n; ++i) {
            if (predicate(std::as_const(items[i]), std::as_const(values[i]))) continue;
            // The element at p is the first known to belong at the back, so exchanging it with a
            // later front element keeps the front in order, while the back part may be reordered.
            std::swap(items[i], items[p]);
            std::swap(values[i], values[p]);
            // Updating the table at each exchange keeps it in step with the elements, even if the
            // predicate throws on a later pair.
            if (table_)
                table_.handle().swapBucketValues(items[p], static_cast<std::int64_t>(i), items[i],
                                                 static_cast<std::int64_t>(p), hash_);
            ++p;
        }
        return p;
    }
    void sort() { sort(std::less<>()); }
    // Sorts an order of offsets first, so a throwing predicate leaves the set as it was; the
    // table is refilled in place (scale, seed and bias stay).
    template <class Less> void sort(Less&& less) {
        const auto& current = elements();
        const auto order = InternalCollectionsUtilities::sortedOffsets(
            current.size(), [&](std::size_t a, std::size_t b) { return less(current[a], current[b]); });
        std::vector<T> sorted;
        sorted.reserve(order.size());
        // Elements are copied rather than moved, so the current ones stay whole until the sorted
        // vector is complete and takes their place. For c, a, b the order is 1, 2, 0 and the
        // copies come out as a, b, c.
        for (const std::size_t i : order) sorted.push_back(current[i]);
        elements_.mut() = std::move(sorted);
        regenerateExistingHashTable();
    }
    void shuffle() { shuffle(InternalCollectionsUtilities::systemRandomGenerator()); }
    template <class G>
    requires std::uniform_random_bit_generator<std::remove_cvref_t<G>>
    void shuffle(G&& generator) {
        // With fewer than two elements there is no other order, so neither the generator nor the
        // storage is touched.
        if (size() < 2) return;
        auto& items = elements_.mut();
        std::shuffle(items.begin(), items.end(), generator);
        regenerateExistingHashTable();
    }
    void reverse() {
        auto& items = elements_.mut();
        std::reverse(items.begin(), items.end());
        // Unlike sort and shuffle, this builds a new table sized for the present count, so the
        // scale may change; a reserved scale is kept.
        regenerateHashTable();
    }

    // --- Set algebra (result orders: the receiver's order, then the operand's)

    template <class R> OrderedSet unionWith(const R& other) const {
        // Starting from a copy shares the storage until the first element that is really new, so a
        // union that adds nothing copies no elements.
        OrderedSet result = *this;
        result.formUnion(other);
        return result;
    }
    template <class R> void formUnion(const R& other) {
        // Uniting a set with itself changes nothing: append finds each element, so the vector
        // being walked is not modified.
        for (const auto& item : operandRange(other)) append(item);
    }
    template <class R> OrderedSet appending(const R& other) const { return unionWith(other); }

    template <class R> OrderedSet intersection(const R& other) const {
        if constexpr (isSetOperand<R>) {
            // Walking the receiver and probing the operand gives the receiver's order directly,
            // and the appends need no lookup because the receiver's elements are distinct.
            const OrderedSet& o = asSet(other);
            OrderedSet result;
            for (const auto& item : elements())
                if (o.contains(item)) result.appendNew(item);
            return result;
        } else {
            // A general range may repeat elements and come in another order. Marking the
            // receiver's offsets settles both: a repeat sets the same bit again, and the subset is
            // read off in the receiver's order.
            return withOffsetBits([&](InternalCollectionsUtilities::UnsafeBitSet& bits) {
                for (const auto& item : other)
                    if (auto i = indexOf(item)) bits.insert(*i);
                return extractSubset(bits, std::nullopt, 0);
            });
        }
    }
    // The result is complete before it is assigned, so the operand may be this very set.
    template <class R> void formIntersection(const R& other) { *this = intersection(other); }

    template <class R> OrderedSet subtracting(const R& other) const {
        // Returning here means remaining is at least 1 in the loop below, which the test for the
        // last element depends on.
        if (empty()) return OrderedSet();
        return withOffsetBits([&](InternalCollectionsUtilities::UnsafeBitSet& bits) -> OrderedSet {
            // All offsets start as kept, and each match clears one.
            bits.insertAll(size());
            auto remaining = static_cast<std::int64_t>(size());
            for (const auto& item : operandRange(other)) {
                // Clearing a bit reports whether it was set, so an element that the operand
                // repeats is counted down once.
                if (auto i = indexOf(item); i && bits.remove(*i)) {
                    // This match takes out the last remaining element, so the rest of the operand
                    // need not be read.
                    if (remaining == 1) return OrderedSet();
                    --remaining;
                }
            }
            return extractSubset(bits, remaining, 0);
        });
    }
    template <class R> void subtract(const R& other) { *this = subtracting(other); }

    template <class R> OrderedSet symmetricDifference(const R& other) const {
        using InternalCollectionsUtilities::UnsafeBitSet;
        if constexpr (isSetOperand<R>) {
            const OrderedSet& o = asSet(other);
            // One bit set for each side: a keeps the receiver's elements that are missing from o,
            // and b keeps those of o missing from the receiver. For 1, 2, 3 and 3, 4 the first
            // leaves 1, 2 and the second leaves 4, so the result is 1, 2, 4.
            return withOffsetBits([&](UnsafeBitSet& a) {
                a.insertAll(size());
                for (const auto& item : o.elements())
                    if (auto i = indexOf(item)) a.remove(*i);
                return UnsafeBitSet::withTemporaryBitSetCapacity(
                    static_cast<std::int64_t>(o.size()), [&](UnsafeBitSet& b) {
                        b.insertAll(o.size());
                        for (const auto& item : elements())
                            if (auto i = o.indexOf(item)) b.remove(*i);
                        // The elements of b are counted into the capacity at once, so appending
                        // them does not make the table grow again.
                        OrderedSet result = extractSubset(a, std::nullopt, b.count());
                        auto it = b.makeIterator();
                        while (auto i = it.next())
                            result.appendNew(o.elements()[static_cast<std::size_t>(*i)]);
                        return result;
                    });
            });
        } else {
            return withOffsetBits([&](UnsafeBitSet& bits) {
                bits.insertAll(size());
                // Collects the operand's elements that are not in this set. Being a set itself, it
                // drops repeats and keeps the order in which they first came.
                OrderedSet added;
                for (const auto& item : other) {
                    if (auto i = indexOf(item))
                        bits.remove(*i);
                    else
                        added.append(T(item));
                }
                OrderedSet result =
                    extractSubset(bits, std::nullopt, static_cast<std::int64_t>(added.size()));
                // These elements were not found in the receiver and so cannot be in the result
                // yet; no lookup is needed.
                for (const auto& item : added.elements()) result.appendNew(item);
                return result;
            });
        }
    }
    template <class R> void formSymmetricDifference(const R& other) { *this = symmetricDifference(other); }

    template <class R> bool isSubsetOf(const R& other) const {
        if constexpr (isSetOperand<R>) {
            const OrderedSet& o = asSet(other);
            // Both sides hold distinct elements, so a smaller operand cannot contain all of this
            // set.
            if (o.size() < size()) return false;
            return std::all_of(begin(), end(), [&](const T& item) { return o.contains(item); });
        } else if constexpr (detail::isPlatformSet<R>) {
            if (other.size() < size()) return false;
            return std::all_of(begin(), end(), [&](const T& item) { return other.contains(item); });
        } else {
            if (empty()) return true;
            if constexpr (hasFastMembership<R>) {
                if (!other.contains(front())) return false;
                return std::all_of(begin() + 1, end(), [&](const T& item) { return other.contains(item); });
            } else {
                // Without a contains on the operand the search is turned round: its elements are
                // looked up here, and each newly marked offset raises seen. Repeats do not count,
                // and the scan ends as soon as every member has been met.
                return withOffsetBits([&](InternalCollectionsUtilities::UnsafeBitSet& bits) {
                    std::size_t seen = 0;
                    for (const auto& item : other) {
                        if (auto i = indexOf(item); i && bits.insert(*i)) {
                            if (++seen == size()) return true;
                        }
                    }
                    return false;
                });
            }
        }
    }
    // For a general range its repeats do no harm here, since it is enough that each element is
    // found in this set.
    template <class R> bool isSupersetOf(const R& other) const {
        if constexpr (isSetOperand<R>) {
            return asSet(other).isSubsetOf(*this);
        } else if constexpr (detail::isPlatformSet<R>) {
            if (size() < other.size()) return false;
            return std::all_of(other.begin(), other.end(), [&](const auto& item) { return contains(item); });
        } else {
            for (const auto& item : other)
                if (!contains(item)) return false;
            return true;
        }
    }
    template <class R> bool isStrictSubsetOf(const R& other) const {
        if constexpr (isSetOperand<R>) {
            // Between two sets, strictness is a matter of size: a subset of a larger set must miss
            // at least one of its elements.
            return size() < asSet(other).size() && isSubsetOf(other);
        } else if constexpr (detail::isPlatformSet<R>) {
            return size() < other.size() && isSubsetOf(other);
        } else {
            // The empty set is a strict subset of whatever has at least one element.
            if (empty()) return std::ranges::begin(other) != std::ranges::end(other);
            if constexpr (hasFastMembership<R>) {
                if (!other.contains(front())) return false;
                for (auto it = begin() + 1; it != end(); ++it)
                    if (!other.contains(*it)) return false;
                // All members are known to be in the operand by now, so one element from outside
                // this set is what makes the relation strict.
                for (const auto& item : other)
                    if (!contains(item)) return true;
                return false;
            } else {
                return withOffsetBits([&](InternalCollectionsUtilities::UnsafeBitSet& bits) {
                    // Two things must be seen, in either order: all members of this set and one
                    // element from outside it. For the set 1, 2 the operand 3, 1, 2 succeeds at
                    // the 2, and 1, 2, 2, 3 succeeds at the 3, while 1, 2 alone ends in false.
                    std::size_t seen = 0;
                    bool outside = false;
                    for (const auto& item : other) {
                        if (auto i = indexOf(item)) {
                            if (bits.insert(*i) && ++seen == size() && outside) return true;
                        } else if (!outside) {
                            if (seen == size()) return true;
                            outside = true;
                        }
                    }
                    return false;
                });
            }
        }
    }
    template <class R> bool isStrictSupersetOf(const R& other) const {
        if constexpr (isSetOperand<R>) {
            const OrderedSet& o = asSet(other);
            // The smaller size proves that this set has an element the operand lacks, so the
            // subset test completes the answer.
            return o.size() < size() && o.isSubsetOf(*this);
        } else if constexpr (detail::isPlatformSet<R>) {
            if (other.size() >= size()) return false;
            return std::all_of(other.begin(), other.end(), [&](const auto& item) { return contains(item); });
        } else {
            // Nothing is a strict subset of the empty set, not even an empty operand.
            if (empty()) return false;
            if constexpr (hasFastMembership<R>) {
                for (const auto& item : other)
                    if (!contains(item)) return false;
                // The operand is known to lie within this set; the relation is strict if it lacks
                // a member, and the search stops at the first one missing.
                if (!other.contains(front())) return true;
                for (auto it = begin() + 1; it != end(); ++it)
                    if (!other.contains(*it)) return true;
                return false;
            } else {
                return withOffsetBits([&](InternalCollectionsUtilities::UnsafeBitSet& bits) {
                    std::size_t seen = 0;
                    for (const auto& item : other) {
                        auto i = indexOf(item);
                        if (!i) return false;
                        // Once each member has been met the operand covers the whole set, so it
                        // may be a subset but not a strict one.
                        if (bits.insert(*i) && ++seen == size()) return false;
                    }
                    return true;
                });
            }
        }
    }
    template <class R> bool isDisjointWith(const R& other) const {
        if constexpr (isSetOperand<R>) {
            const OrderedSet& o = asSet(other);
            if (empty() || o.empty()) return true;
            // Walks the smaller set and probes the larger, which keeps the number of lookups low.
            if (size() <= o.size())
                return std::none_of(begin(), end(), [&](const T& item) { return o.contains(item); });
            return std::none_of(o.begin(), o.end(), [&](const T& item) { return contains(item); });
        } else if constexpr (detail::isPlatformSet<R>) {
            if (empty() || other.empty()) return true;
            if (other.size() >= size())
                return std::none_of(begin(), end(), [&](const T& item) { return other.contains(item); });
            return std::none_of(other.begin(), other.end(), [&](const auto& item) { return contains(item); });
        } else {
            if (empty()) return true;
            for (const auto& item : other)
                if (contains(item)) return false;
            return true;
        }
    }
    template <class R> bool isEqualSet(const R& other) const {
        if constexpr (isSetOperand<R>) {
            // Goes through the view because order must not count here, whereas operator== on the
            // sets themselves compares it.
            return UnorderedView(*this) == UnorderedView(asSet(other));
        } else {
            if (empty()) return std::ranges::begin(other) == std::ranges::end(other);
            if constexpr (isUniqueCollection<std::remove_cvref_t<R>>) {
                // The operand has no repeats, so more elements than this set holds means that at
                // least one is not a member.
                if (size() < static_cast<std::size_t>(std::ranges::distance(other))) return false;
                std::size_t count = 0;
                for (const auto& item : other) {
                    if (!contains(item)) return false;
                    ++count;
                    // With all elements found in this set and none repeated, the count cannot pass
                    // size(); going beyond it shows that the operand broke its promise.
                    COLLECTIONS_PRECONDITION(count <= size(), "The operand repeats an element");
                }
                return count == size();
            } else {
                // The operand may repeat elements, so its length proves nothing. Equality needs
                // each of its elements to be present here and the number of distinct offsets
                // marked to reach size().
                return withOffsetBits([&](InternalCollectionsUtilities::UnsafeBitSet& bits) {
                    std::size_t seen = 0;
                    for (const auto& item : other) {
                        auto i = indexOf(item);
                        if (!i) return false;
                        if (bits.insert(*i)) ++seen;
                    }
                    return seen == size();
                });
            }
        }
    }

    // --- Equality, hashing, text, coding

    friend bool operator==(const OrderedSet& a, const OrderedSet& b) {
        // Copies that still share their element storage are equal without a comparison. Otherwise
        // order counts: 1, 2 and 2, 1 are different sets here.
        if (a.elements_.identity() == b.elements_.identity()) return true;
        return a.elements() == b.elements();
    }
    // Feeds the count, then every element in order.
    std::uint64_t hashValue(std::uint64_t seed = 0) const {
        using InternalCollectionsUtilities::hashing::hashWord;
        std::uint64_t h = hashWord(size(), seed);
        // The running value goes into the next step, so the same elements in another order are fed
        // in differently, in keeping with operator==.
        for (const auto& item : elements()) h = hashWord(h ^ hash_(item, seed), seed + 1);
        return h;
    }
    std::string description() const { return InternalCollectionsUtilities::arrayDescription(elements()); }
    std::string debugDescription() const { return description(); }

    // One single value: the element array in order.
    template <class Encoder> void encode(Encoder& container) const { container.encode(elements()); }
    template <class Decoder> static OrderedSet decode(Decoder& container) {
        std::vector<T> items = container.template decode<std::vector<T>>();
        // Building the table doubles as the check for repeats: for 4, 7, 4 it stops at offset 2.
        // Such input is rejected, whereas the constructors would drop the repeat.
        auto [table, end] =
            HashTable::createUntilFirstDuplicate(std::span<const T>(items), Hash{}, Eq{}, std::nullopt, 0);
        if (end != items.size())
            throw DecodingError::dataCorrupted(container.codingPath(),
                                               "Decoded elements aren't unique (first duplicate at offset " +
                                                   std::to_string(end) + ")");
        OrderedSet result;
        result.elements_ = Storage(std::move(items));
        result.table_ = std::move(table);
        return result;
    }

    // The changes that turn `old` into this set.
    struct Change {
        enum class Kind { insert, remove };
        Kind kind;
        std::size_t offset;
        T element;
        std::optional<std::size_t> associatedWith;
        friend bool operator==(const Change&, const Change&) = default;
    };
    std::vector<Change> difference(const OrderedSet& old) const {
        std::vector<Change> changes;
        const auto& a = old.elements();
        const auto& b = elements();
        // i walks the old elements and j the new ones; what lies before them is already accounted
        // for. From 1, 2, 3 to 2, 3, 4 the walk removes 1 at offset 0, passes 2 and 3 as matches,
        // and inserts 4 at offset 2.
        std::size_t i = 0;
        std::size_t j = 0;
        auto remove = [&] {
            changes.push_back({Change::Kind::remove, i, a[i], indexOf(a[i])});
            ++i;
        };
        auto insert = [&] {
            changes.push_back({Change::Kind::insert, j, b[j], old.indexOf(b[j])});
            ++j;
        };
        while (i < a.size() || j < b.size()) {
            if (j == b.size()) {
                remove();
                continue;
            }
            if (i == a.size()) {
                insert();
                continue;
            }
            const auto t = indexOf(a[i]);
            // The old element is gone from the new set, or its new place has already been passed,
            // so it can no longer be matched and has to be removed.
            if (!t || *t < j) {
                remove();
                continue;
            }
            const auto v = old.indexOf(b[j]);
            // The mirror case: the new element was not in the old set, or its old place has
            // already been passed.
            if (!v || *v < i) {
                insert();
                continue;
            }
            // Both walks stand on the same element, so it stays and produces no change.
            if (*v == i) {
                ++i;
                ++j;
                continue;
            }
            if (*v - i >= *t - j)
                remove();
            else
                insert();
        }
        return changes;
    }
    // The set that results from applying changes to this one, or nothing when they do not fit or
    // would repeat an element. Removals apply from the back, then insertions from the front.
    std::optional<OrderedSet> applying(const std::vector<Change>& changes) const {
        std::vector<T> items = elements();
        std::vector<const Change*> removals;
        std::vector<const Change*> insertions;
        for (const auto& change : changes)
            (change.kind == Change::Kind::remove ? removals : insertions).push_back(&change);
        // Working from the back keeps the smaller offsets valid: to remove 0 and 2, taking 2 out
        // first leaves 0 where it was.
        std::sort(removals.begin(), removals.end(), [](auto* x, auto* y) { return x->offset > y->offset; });
        // Insertion offsets are positions in the finished set, so the front has to be complete
        // before a later offset means the right place.
        std::sort(insertions.begin(), insertions.end(),
                  [](auto* x, auto* y) { return x->offset < y->offset; });
        for (const Change* change : removals) {
            // The element must be the one the change was recorded for; otherwise the changes
            // belong to a different set.
            if (change->offset >= items.size() || !eq_(items[change->offset], change->element))
                return std::nullopt;
            items.erase(items.begin() + static_cast<std::ptrdiff_t>(change->offset));
        }
        for (const Change* change : insertions) {
            // An offset equal to the size is allowed and appends.
            if (change->offset > items.size()) return std::nullopt;
            items.insert(items.begin() + static_cast<std::ptrdiff_t>(change->offset), change->element);
        }
        const std::size_t count = items.size();
        OrderedSet result = fromVector(std::move(items));
        // fromVector drops repeats, so a smaller set than the list it came from reveals that an
        // element would occur twice.
        if (result.size() != count) return std::nullopt;
        return result;
    }

    // --- Inspection

    struct UnstableInternals {
        std::int64_t capacity;
        std::int64_t minimumCapacity;
        int scale;
        int reservedScale;
        std::int64_t bias;
        bool hasHashTable;
        const void* hashTableIdentity;
        // One entry for each value the table's handle reports, or an empty list when the set has
        // no table.
        std::vector<std::optional<std::int64_t>> hashTableContents;
    };
    UnstableInternals unstable() const {
        return {capacity(),
                minimumCapacity(),
                scale(),
                reservedScale(),
                bias(),
                static_cast<bool>(table_),
                table_.identity(),
                table_ ? table_.handle().debugContents() : std::vector<std::optional<std::int64_t>>{}};
    }
    const HashTable& hashTable() const noexcept { return table_; }
    // Debug builds verify the callers that promised distinct elements.
    void debugCheckUnique() const {
        // Builds a complete table just to look for a repeat and throws it away, so the cost is
        // that of hashing all elements again.
        const auto end =
            HashTable::createUntilFirstDuplicate(std::span<const T>(elements()), hash_, eq_, std::nullopt, 0)
                .second;
        COLLECTIONS_PRECONDITION(end == size(), "Elements promised to be distinct are not");
    }
    const void* elementsIdentity() const noexcept { return elements_.identity(); }
    const Hash& hashFunction() const noexcept { return hash_; }

private:
    using Storage = InternalCollectionsUtilities::SharedArray<T>;

    template <class R>
    static constexpr bool isSetOperand = std::is_same_v<std::remove_cvref_t<R>, OrderedSet> ||
                                         std::is_same_v<std::remove_cvref_t<R>, UnorderedView>;
    // Detects a usable contains, which lets the predicates probe the operand instead of marking
    // offsets in a bit set.
    template <class R> static constexpr bool hasFastMembership = requires(const R& r, const T& x) {
        { r.contains(x) } -> std::convertible_to<bool>;
    };
    template <class R> static const OrderedSet& asSet(const R& other) {
        if constexpr (std::is_same_v<std::remove_cvref_t<R>, UnorderedView>)
            return other.base();
        else
            return other;
    }
    // Returns a reference in both branches, so the operand's elements are walked without being
    // copied.
    template <class R> static decltype(auto) operandRange(const R& other) {
        if constexpr (isSetOperand<R>)
            return asSet(other).elements();
        else
            return (other);
    }
    // The bit set has one place for each offset of this set, so the callback may mark what indexOf
    // returns here, but not offsets of another set.
    template <class F> decltype(auto) withOffsetBits(F&& body) const {
        return InternalCollectionsUtilities::UnsafeBitSet::withTemporaryBitSetCapacity(
            static_cast<std::int64_t>(size()), std::forward<F>(body));
    }

    static OrderedSet fromVector(std::vector<T> items) {
        // Starts from a default set, so no reservation carries over from a set that is then
        // assigned the result.
        OrderedSet result;
        if (!items.empty()) result.initFromVector(std::move(items));
        return result;
    }
    void initFromVector(std::vector<T> items) {
        // Indexes as much as possible in one pass. For a, b, a, c it stops at end = 2 with a and b
        // entered; the tail a, c is then appended singly, where the second a is dropped and c gets
        // offset 2.
        auto [table, end] =
            HashTable::createUntilFirstDuplicate(std::span<const T>(items), hash_, eq_, std::nullopt, 0);
        if (end == items.size()) {
            elements_ = Storage(std::move(items));
            table_ = std::move(table);
            return;
        }
        std::vector<T> rest(std::make_move_iterator(items.begin() + static_cast<std::ptrdiff_t>(end)),
                            std::make_move_iterator(items.end()));
        // The vector is cut to the part the table already covers, so that both agree before append
        // is called.
        items.resize(end);
        elements_ = Storage(std::move(items));
        table_ = std::move(table);
        for (auto& item : rest) append(std::move(item));
    }
    void initUncheckedUnique(std::vector<T> items) {
        // The table must be built first, because the vector it reads is moved away on the next
        // line.
        table_ = HashTable::createUncheckedUnique(std::span<const T>(items), hash_, std::nullopt, 0);
        elements_ = Storage(std::move(items));
#ifndef NDEBUG
        debugCheckUnique();
#endif
    }
    void appendNewAt(T item, std::optional<Bucket> bucket) {
        auto& items = elements_.mut();
        items.push_back(std::move(item));
        // The element is already in the vector here, so the test is for more than capacity: a 15th
        // element needs no table and a 16th builds one, as in insertNew.
        if (static_cast<std::int64_t>(items.size()) > capacity()) {
            regenerateOrUndoAppend(items);
        } else if (table_) {
            ensureUnique();
            const auto offset = static_cast<std::int64_t>(items.size() - 1);
            if (bucket) {
                table_.handle().set(*bucket, offset);
            } else {
                // The item has been moved from, so the hash is taken from its stored place. The
                // first free bucket on its path takes the offset; there is one, since the table is
                // not over its capacity.
                auto it = table_.handle().bucketIteratorFor(items.back(), hash_);
                it.advanceToNextUnoccupiedBucket();
                it.setCurrentValue(offset);
            }
        }
    }
    void regenerateOrUndoAppend(std::vector<T>& items) {
        try {
            regenerateHashTable();
        } catch (...) {
            // A failed build leaves the old table assigned, and dropping the new element makes it
            // fit the elements again.
            items.pop_back();
            throw;
        }
    }
    // The two-ended partition loop; `exchangeValues` (or null) moves parallel values along.
    template <class SwapValues, class Pred>
    std::size_t partitionImpl(SwapValues exchangeValues, Pred&& isSecond) {
        std::size_t lo = 0;
        std::size_t hi = size();
        if (hi == 0) return 0;
        // Detaching elements and table before the loop means later exchanges work on storage that
        // belongs to this set.
        elements_.mut();
        ensureUnique();
        // Offsets below lo belong to the first part and those from hi on to the second. With even
        // numbers going last, 1, 2, 3, 4, 5 stops at lo = 1 and hi = 4, becomes 1, 5, 3, 4, 2, and
        // the walk meets at 3, the first offset of the second part.
        while (true) {
            while (lo < hi && !isSecond(lo)) ++lo;
            if (lo == hi) return lo;
            --hi;
            while (lo < hi && isSecond(hi)) --hi;
            if (lo == hi) return lo;
            auto& items = elements_.mut();
            std::swap(items[lo], items[hi]);
            if constexpr (!std::is_same_v<SwapValues, std::nullptr_t>) exchangeValues(lo, hi);
            // Done right after each exchange, so that the table fits the elements whenever the
            // predicate is called and may throw.
            if (table_)
                table_.handle().swapBucketValues(items[lo], static_cast<std::int64_t>(hi), items[hi],
                                                 static_cast<std::int64_t>(lo), hash_);
            ++lo;
        }
    }

    // Holds an offset into elements_ for each element, or is empty when the set is small and has
    // no reservation. Whoever moves elements must bring it up to date before the next lookup.
    HashTable table_;
    Storage elements_;
    // A hash or equality without data members need not take up room in each set.
    [[no_unique_address]] Hash hash_{};
    [[no_unique_address]] Eq eq_{};
};

// A contiguous slice of a set; its indices are the base's offsets.
template <class T, class Hash, class Eq> class OrderedSet<T, Hash, Eq>::SubSequence {
public:
    using value_type = T;
    using const_iterator = typename std::vector<T>::const_iterator;
    static constexpr bool uniqueCollectionMarker = true;

    // The slice owns a set of its own, so it stays valid after the original is changed or
    // destroyed.
    SubSequence(OrderedSet base, std::size_t lower, std::size_t upper)
        : base_(std::move(base)), lower_(lower), upper_(upper) {
        COLLECTIONS_PRECONDITION(lower <= upper && upper <= base_.size(), "Slice bounds out of range");
    }
    // Indices are those of the base and usually do not start at 0: a slice from 3 to 8 has the
    // indices 3 to 7.
    std::size_t startIndex() const noexcept { return lower_; }
    std::size_t endIndex() const noexcept { return upper_; }
    std::size_t size() const noexcept { return upper_ - lower_; }
    bool empty() const noexcept { return lower_ == upper_; }
    const T& operator[](std::size_t i) const {
        COLLECTIONS_PRECONDITION(i >= lower_ && i < upper_, "Index out of range");
        return base_.elements_[i];
    }
    SubSequence operator()(std::size_t lower, std::size_t upper) const {
        // Nested bounds are base offsets as well: taking 4 to 6 from a slice of 3 to 8 gives the
        // base's elements 4 and 5. The constructor checks that lower is not above upper.
        COLLECTIONS_PRECONDITION(lower >= lower_ && upper <= upper_, "Slice bounds out of range");
        return SubSequence(base_, lower, upper);
    }
    const_iterator begin() const noexcept { return base_.begin() + static_cast<std::ptrdiff_t>(lower_); }
    const_iterator end() const noexcept { return base_.begin() + static_cast<std::ptrdiff_t>(upper_); }
    template <class Q> std::optional<std::size_t> indexOf(const Q& item) const {
        auto i = base_.indexOf(item);
        // The lookup covers the whole base, so an element outside the slice is found there and has
        // to be ruled out by its offset.
        if (i && *i >= lower_ && *i < upper_) return i;
        return std::nullopt;
    }
    template <class Q> bool contains(const Q& item) const { return indexOf(item).has_value(); }
    const OrderedSet& base() const noexcept { return base_; }
    friend bool operator==(const SubSequence& a, const SubSequence& b) {
        // Compares the elements alone; slices with different bounds or bases are equal when they
        // show the same elements in the same order.
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }
    // Feeds the count, then every element in order.
    std::uint64_t hashValue(std::uint64_t seed = 0) const {
        using InternalCollectionsUtilities::hashing::hashWord;
        std::uint64_t h = hashWord(size(), seed);
        // The same steps as in the set's own hashValue, so a slice hashes like a set that holds
        // just its elements.
        for (const auto& item : *this) h = hashWord(h ^ base_.hashFunction()(item, seed), seed + 1);
        return h;
    }
    std::string description() const { return InternalCollectionsUtilities::arrayDescription(*this); }

private:
    OrderedSet base_;
    std::size_t lower_;
    std::size_t upper_;
};

// The set seen without order: equality and hashing ignore the order of the members.
template <class T, class Hash, class Eq> class OrderedSet<T, Hash, Eq>::UnorderedView {
public:
    UnorderedView() = default;
    explicit UnorderedView(OrderedSet base) : base_(std::move(base)) {}
    const OrderedSet& base() const noexcept { return base_; }
    // Changes made through this reference apply directly to the view's own set.
    OrderedSet& base() noexcept { return base_; }
    std::size_t size() const noexcept { return base_.size(); }
    bool empty() const noexcept { return base_.empty(); }
    auto begin() const noexcept { return base_.begin(); }
    auto end() const noexcept { return base_.end(); }
    template <class Q> bool contains(const Q& item) const { return base_.contains(item); }

    // Inserting an existing member returns false and the stored member.
    std::pair<bool, T> insert(T item) {
        const auto r = base_.append(item);
        // Returns the stored member rather than the argument, since equal elements may still be
        // distinguishable.
        return {r.inserted, base_[r.index]};
    }
    std::optional<T> updateWith(T item) {
        const auto r = base_.findBucket(item);
        if (!r.index) {
            // A new member goes to the end of the base, reusing the bucket from the lookup just
            // made.
            base_.appendNew(std::move(item), r.bucket);
            return std::nullopt;
        }
        return base_.update(std::move(item), *r.index);
    }
    template <class Q> std::optional<T> remove(const Q& item) { return base_.remove(item); }

    friend bool operator==(const UnorderedView& a, const UnorderedView& b) {
        // Changes of membership detach or replace the table, so two sets sharing one have the same
        // members. Sets without a table have nothing to compare here and go on to the full test.
        if (a.base_.hashTable() && a.base_.hashTable().identity() == b.base_.hashTable().identity())
            return true;
        if (a.size() != b.size()) return false;
        // With equal sizes and distinct members, finding each member of a in b is enough; b has no
        // room for another.
        return std::all_of(a.begin(), a.end(), [&](const T& item) { return b.contains(item); });
    }
    // XOR of the members' seeded hashes: the same for every order.
    std::uint64_t hashValue(std::uint64_t seed = 0) const {
        const std::uint64_t elementSeed = InternalCollectionsUtilities::hashing::hashWord(seed, 0x5eed);
        std::uint64_t combined = 0;
        // XOR gives the same result in whatever order it is applied, which equality without order
        // requires. The sum is mixed with the seed once more at the end.
        for (const auto& item : base_) combined ^= base_.hashFunction()(item, elementSeed);
        return InternalCollectionsUtilities::hashing::hashWord(combined, seed);
    }
    std::string description() const { return base_.description(); }

    // The set algebra of the base; results keep the base's orders.
    template <class R> UnorderedView unionWith(const R& o) const { return UnorderedView(base_.unionWith(o)); }
    template <class R> UnorderedView intersection(const R& o) const {
        return UnorderedView(base_.intersection(o));
    }
    template <class R> UnorderedView symmetricDifference(const R& o) const {
        return UnorderedView(base_.symmetricDifference(o));
    }
    template <class R> UnorderedView subtracting(const R& o) const {
        return UnorderedView(base_.subtracting(o));
    }
    template <class R> void formUnion(const R& o) { base_.formUnion(o); }
    template <class R> void formIntersection(const R& o) { base_.formIntersection(o); }
    template <class R> void formSymmetricDifference(const R& o) { base_.formSymmetricDifference(o); }
    template <class R> void subtract(const R& o) { base_.subtract(o); }
    template <class R> bool isSubsetOf(const R& o) const { return base_.isSubsetOf(o); }
    template <class R> bool isSupersetOf(const R& o) const { return base_.isSupersetOf(o); }
    template <class R> bool isStrictSubsetOf(const R& o) const { return base_.isStrictSubsetOf(o); }
    template <class R> bool isStrictSupersetOf(const R& o) const { return base_.isStrictSupersetOf(o); }
    template <class R> bool isDisjointWith(const R& o) const { return base_.isDisjointWith(o); }
    template <class R> bool isEqualSet(const R& o) const { return base_.isEqualSet(o); }

private:
    OrderedSet base_;
};

} // namespace OrderedCollections

// Lets ordered sets serve as elements of other hashed collections. The hash depends on order, as
// their equality does.
template <class T, class H, class E>
struct InternalCollectionsUtilities::SeededHash<OrderedCollections::OrderedSet<T, H, E>> {
    std::uint64_t operator()(const OrderedCollections::OrderedSet<T, H, E>& set, std::uint64_t seed) const {
        return set.hashValue(seed);
    }
};
