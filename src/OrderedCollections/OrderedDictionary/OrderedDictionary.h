#pragma once

// OrderedDictionary<K, V>: keys with one value each, in the order the keys arrived. A value with
// copy-on-write storage: copies are cheap and share their arrays until one of them changes.
// Entry i is (keys()[i], values()[i]). V may be incomplete where the dictionary is declared.
//
// Reading
//   size(), empty(), keys() -> const OrderedSet<K>&, values() -> const std::vector<V>&
//   indexForKey(k) -> optional<size_t>;  find(k) -> const V* / V* (nullptr when missing)
//   get(k) -> optional<V>;  valueOr(k, makeDefault) -> V (adds nothing)
//   elementAt(i) -> {const K& key, V& value};  slice(lower, upper) (offsets kept)  begin()/end():
//   random-access iterators over {const K& key, const V& value}, so `for (auto&& [key, value] : dict)` walks
//   in order (string keys can be looked up with std::string_view)
// Keyed changes
//   updateValue(value, key) -> optional<V> (old value; a new key goes to the end)
//   updateValueInsertingAt(value, key, offset) -> {originalMember, index}
//   operator[](key) -> V& (a missing key is appended with a default-constructed value)
//   setValue(optional<V>, key) (nothing removes);  removeValue(key) -> optional<V>
//   modify(key, f(std::optional<V>&)); modifyDefaulted(key, makeDefault, f(V&))
//   updateValueWithDefault(key, makeDefault, f(V&)) -> f's result
//   updateValueInsertingDefault(key, makeDefault, offset, f(V&)) -> f's result
// Whole-dictionary
//   merge(pairs, combine), merging(...), filter(pred(key, value)), mapValues(f),
//   compactMapValues(f), reserveCapacity(n), removeAll(keep), removeAt(i), removeSubrange(lo, hi),
//   removeFirst(), removeLast(), removeFirst(k), removeLast(k), removeAllWhere(pred(key, value)),
//   swapAt, reverse, partition(pred(key, value)), sort(), sort(less(entryA, entryB)), shuffle(),
//   valuesSwapAt(i, j), valuesPartition(pred(value))
// Construction
//   {{k, v}, ...} (a repeated key is refused), uniqueKeysWithValues(pairs),
//   uncheckedUniqueKeysWithValues(pairs), uniqueKeys(keys, values), uncheckedUniqueKeys(keys, values),
//   uniquingKeys(pairs, combine), grouping(items, keyOf), withMinimumCapacity(n, persistent)
// Equality (order matters), hashValue(seed), description(), encode/decode (a flat sequence
// key, value, key, value, ...).

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <map>
#include <numeric>
#include <optional>
#include <random>
#include <ranges>
#include <span>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "InternalCollectionsUtilities/Contract.h"
#include "InternalCollectionsUtilities/Descriptions.h"
#include "InternalCollectionsUtilities/Reordering.h"
#include "InternalCollectionsUtilities/SharedArray.h"
#include "OrderedCollections/Coding.h"
#include "OrderedCollections/OrderedSet/OrderedSet.h"

namespace OrderedCollections {

// One entry seen through references: `auto&& [key, value] = dict.elementAt(i)`.
template <class K, class V> struct Entry {
    const K& key;
    V& value;
};

namespace detail {
template <class M> inline constexpr bool isPlainMap = false;
template <class K, class V, class H, class E, class A>
inline constexpr bool isPlainMap<std::unordered_map<K, V, H, E, A>> = true;
template <class K, class V, class C, class A> inline constexpr bool isPlainMap<std::map<K, V, C, A>> = true;

// Reads the key and value of a pair-like item: a std::pair, a tuple, an Entry.
template <class P> decltype(auto) keyOf(P&& pair) {
    if constexpr (requires { pair.key; })
        return (std::forward<P>(pair).key);
    else
        return std::get<0>(std::forward<P>(pair));
}
template <class P> decltype(auto) valueOf(P&& pair) {
    if constexpr (requires { pair.value; })
        return (std::forward<P>(pair).value);
    else
        return std::get<1>(std::forward<P>(pair));
}
} // namespace detail

template <class K, class V, class Hash = SeededHash<K>, class Eq = std::equal_to<>> class OrderedDictionary {
public:
    using key_type = K;
    using mapped_type = V;
    using Keys = OrderedSet<K, Hash, Eq>;
    using Bucket = HashTable::Bucket;

    // A random-access iterator over the entries; V is `const V` for reading.
    template <class Value> class EntryIterator {
    public:
        using iterator_concept = std::random_access_iterator_tag;
        using iterator_category = std::input_iterator_tag;
        using value_type = Entry<K, Value>;
        using reference = Entry<K, Value>;
        using difference_type = std::ptrdiff_t;

        EntryIterator() = default;
        EntryIterator(const K* keys, Value* values, std::ptrdiff_t i) : keys_(keys), values_(values), i_(i) {}
        reference operator*() const { return {keys_[i_], values_[i_]}; }
        reference operator[](difference_type n) const { return {keys_[i_ + n], values_[i_ + n]}; }
        EntryIterator& operator++() {
            ++i_;
            return *this;
        }
        EntryIterator operator++(int) {
            auto c = *this;
            ++i_;
            return c;
        }
        EntryIterator& operator--() {
            --i_;
            return *this;
        }
        EntryIterator operator--(int) {
            auto c = *this;
            --i_;
            return c;
        }
        EntryIterator& operator+=(difference_type n) {
            i_ += n;
            return *this;
        }
        EntryIterator& operator-=(difference_type n) {
            i_ -= n;
            return *this;
        }
        friend EntryIterator operator+(EntryIterator it, difference_type n) { return it += n; }
        friend EntryIterator operator+(difference_type n, EntryIterator it) { return it += n; }
        friend EntryIterator operator-(EntryIterator it, difference_type n) { return it -= n; }
        friend difference_type operator-(const EntryIterator& a, const EntryIterator& b) {
            return a.i_ - b.i_;
        }
        friend bool operator==(const EntryIterator& a, const EntryIterator& b) { return a.i_ == b.i_; }
        friend auto operator<=>(const EntryIterator& a, const EntryIterator& b) { return a.i_ <=> b.i_; }

    private:
        const K* keys_ = nullptr;
        Value* values_ = nullptr;
        std::ptrdiff_t i_ = 0;
    };
    using const_iterator = EntryIterator<const V>;
    using iterator = const_iterator;

    struct InsertionResult {
        std::optional<V> originalMember;
        std::size_t index;
    };

    // --- Construction

    OrderedDictionary() = default;
    // A literal: a repeated key is refused.
    OrderedDictionary(std::initializer_list<std::pair<K, V>> pairs) {
        if (pairs.size() == 0) return;
        *this = uniqueKeysWithValues(pairs);
    }
    static OrderedDictionary withMinimumCapacity(std::int64_t minimumCapacity, bool persistent = false) {
        OrderedDictionary result;
        result.keys_ = Keys::withMinimumCapacity(minimumCapacity, persistent);
        if (minimumCapacity > 0) result.values_.mut().reserve(static_cast<std::size_t>(minimumCapacity));
        return result;
    }
    // Pairs with distinct keys; a repeated key is refused. A plain map cannot repeat a key, so its
    // pairs are taken in its iteration order without a test.
    template <std::ranges::input_range R> static OrderedDictionary uniqueKeysWithValues(R&& pairs) {
        if constexpr (detail::isPlainMap<std::remove_cvref_t<R>>)
            return uncheckedUniqueKeysWithValues(std::forward<R>(pairs));
        OrderedDictionary result;
        if constexpr (std::ranges::sized_range<R>)
            result.reserveCapacity(static_cast<std::int64_t>(std::ranges::size(pairs)));
        for (auto&& pair : pairs) {
            const auto found = result.keys_.findBucket(detail::keyOf(pair));
            COLLECTIONS_PRECONDITION(!found.index,
                                     "Duplicate keys in a dictionary that requires unique keys");
            result.keys_.appendNew(K(detail::keyOf(pair)), found.bucket);
            result.values_.mut().push_back(V(detail::valueOf(std::forward<decltype(pair)>(pair))));
        }
        return result;
    }
    // The caller guarantees distinct keys; nothing is looked up.
    template <std::ranges::input_range R> static OrderedDictionary uncheckedUniqueKeysWithValues(R&& pairs) {
        OrderedDictionary result;
        if constexpr (std::ranges::sized_range<R>)
            result.reserveCapacity(static_cast<std::int64_t>(std::ranges::size(pairs)));
        for (auto&& pair : pairs) {
            result.keys_.appendNew(K(detail::keyOf(pair)));
            result.values_.mut().push_back(V(detail::valueOf(std::forward<decltype(pair)>(pair))));
        }
#ifndef NDEBUG
        result.keys_.debugCheckUnique();
#endif
        return result;
    }
    template <std::ranges::input_range KR, std::ranges::input_range VR>
    static OrderedDictionary uniqueKeys(KR&& keys, VR&& values) {
        std::vector<K> keyArray(std::ranges::begin(keys), std::ranges::end(keys));
        std::vector<V> valueArray(std::ranges::begin(values), std::ranges::end(values));
        COLLECTIONS_PRECONDITION(keyArray.size() == valueArray.size(),
                                 "Mismatched numbers of keys and values");
        OrderedDictionary result;
        result.keys_ = Keys(std::move(keyArray));
        COLLECTIONS_PRECONDITION(result.keys_.size() == valueArray.size(), "Duplicate keys");
        result.values_ = Values(std::move(valueArray));
        return result;
    }
    template <std::ranges::input_range KR, std::ranges::input_range VR>
    static OrderedDictionary uncheckedUniqueKeys(KR&& keys, VR&& values) {
        std::vector<K> keyArray(std::ranges::begin(keys), std::ranges::end(keys));
        std::vector<V> valueArray(std::ranges::begin(values), std::ranges::end(values));
        COLLECTIONS_PRECONDITION(keyArray.size() == valueArray.size(),
                                 "Mismatched numbers of keys and values");
        OrderedDictionary result;
        result.keys_ = Keys::uncheckedUnique(std::move(keyArray));
        result.values_ = Values(std::move(valueArray));
        return result;
    }
    // Repeated keys keep their first position; their values are combined left to right.
    template <std::ranges::input_range R, class Combine>
    static OrderedDictionary uniquingKeys(R&& pairs, Combine&& combine) {
        OrderedDictionary result;
        result.merge(std::forward<R>(pairs), std::forward<Combine>(combine));
        return result;
    }
    // Groups the items under the keys they produce; V must be a container items can be appended to.
    template <std::ranges::input_range R, class KeyOf>
    static OrderedDictionary grouping(R&& items, KeyOf&& keyOf) {
        OrderedDictionary result;
        for (auto&& item : items) {
            K key = keyOf(item);
            result.updateValueWithDefault(
                key, [] { return V(); },
                [&](V& group) { group.push_back(std::forward<decltype(item)>(item)); });
        }
        return result;
    }

    // --- Reading

    std::size_t size() const noexcept {
        return values_.size();
    }
    bool empty() const noexcept {
        return values_.size() == 0;
    }
    bool isEmpty() const noexcept {
        return empty();
    }
    const Keys& keys() const noexcept {
        return keys_;
    }
    const std::vector<V>& values() const noexcept {
        return values_.get();
    }

    template <class Q> std::optional<std::size_t> indexForKey(const Q& key) const {
        return keys_.indexOf(key);
    }
    template <class Q> bool contains(const Q& key) const {
        return keys_.contains(key);
    }
    template <class Q> const V* find(const Q& key) const {
        const auto i = keys_.indexOf(key);
        return i ? &values_[*i] : nullptr;
    }
    template <class Q> V* find(const Q& key) {
        const auto i = keys_.indexOf(key);
        return i ? &values_.mut()[*i] : nullptr;
    }
    template <class Q> std::optional<V> get(const Q& key) const {
        const auto i = keys_.indexOf(key);
        if (!i) return std::nullopt;
        return values_[*i];
    }
    // The value, or the default for a missing key; the dictionary is not changed.
    template <class Q, class MakeDefault> V valueOr(const Q& key, MakeDefault&& makeDefault) const {
        const auto i = keys_.indexOf(key);
        if (!i) return makeDefault();
        return values_[*i];
    }

    Entry<K, const V> elementAt(std::size_t i) const {
        COLLECTIONS_PRECONDITION(i < size(), "Index out of range");
        return {keys_[i], values_[i]};
    }
    Entry<K, V> elementAt(std::size_t i) {
        COLLECTIONS_PRECONDITION(i < size(), "Index out of range");
        return {keys_[i], values_.mut()[i]};
    }
    const_iterator begin() const noexcept {
        return const_iterator(keys_.elements().data(), values().data(), 0);
    }
    const_iterator end() const noexcept {
        return const_iterator(keys_.elements().data(), values().data(), static_cast<std::ptrdiff_t>(size()));
    }

    // The entries at the offsets lower ..< upper; its indices are the dictionary's offsets.
    class Slice {
    public:
        Slice(OrderedDictionary base, std::size_t lower, std::size_t upper)
            : base_(std::move(base)), lower_(lower), upper_(upper) {
            COLLECTIONS_PRECONDITION(lower <= upper && upper <= base_.size(), "Slice bounds out of range");
        }
        std::size_t startIndex() const noexcept { return lower_; }
        std::size_t endIndex() const noexcept { return upper_; }
        std::size_t size() const noexcept { return upper_ - lower_; }
        bool empty() const noexcept { return lower_ == upper_; }
        Entry<K, const V> operator[](std::size_t i) const {
            COLLECTIONS_PRECONDITION(i >= lower_ && i < upper_, "Index out of range");
            return base_.elementAt(i);
        }
        Slice operator()(std::size_t lower, std::size_t upper) const {
            COLLECTIONS_PRECONDITION(lower >= lower_ && upper <= upper_, "Slice bounds out of range");
            return Slice(base_, lower, upper);
        }
        const_iterator begin() const noexcept { return base_.begin() + static_cast<std::ptrdiff_t>(lower_); }
        const_iterator end() const noexcept { return base_.begin() + static_cast<std::ptrdiff_t>(upper_); }
        typename Keys::SubSequence keys() const { return base_.keys_(lower_, upper_); }
        std::span<const V> values() const {
            return std::span<const V>(base_.values()).subspan(lower_, size());
        }
        // The key's offset when it lies within the slice.
        template <class Q> std::optional<std::size_t> indexForKey(const Q& key) const {
            const auto i = base_.indexForKey(key);
            if (i && *i >= lower_ && *i < upper_) return i;
            return std::nullopt;
        }
        std::string description() const { return InternalCollectionsUtilities::dictionaryDescription(*this); }

    private:
        OrderedDictionary base_;
        std::size_t lower_;
        std::size_t upper_;
    };
    // A slice is checked against the dictionary's bounds when it is made.
    Slice slice(std::size_t lower, std::size_t upper) const {
        return Slice(*this, lower, upper);
    }

    // --- Keyed changes

    std::optional<V> updateValue(V value, const K& key) {
        const auto found = keys_.findBucket(key);
        if (found.index) {
            V& slot = values_.mut()[*found.index];
            std::optional<V> old(std::move(slot));
            slot = std::move(value);
            return old;
        }
        appendEntry(K(key), std::move(value), found.bucket);
        return std::nullopt;
    }
    // A missing key is inserted at the offset; a present one keeps its place and gets the value.
    InsertionResult updateValueInsertingAt(V value, const K& key, std::size_t offset) {
        const auto found = keys_.findBucket(key);
        if (found.index) {
            V& slot = values_.mut()[*found.index];
            std::optional<V> old(std::move(slot));
            slot = std::move(value);
            return {std::move(old), *found.index};
        }
        COLLECTIONS_PRECONDITION(offset <= size(), "Index out of range");
        auto& values = values_.mut();
        detail::reserveOneMore(values);
        keys_.insertNew(K(key), offset, found.bucket);
        values.insert(values.begin() + static_cast<std::ptrdiff_t>(offset), std::move(value));
        return {std::nullopt, offset};
    }
    // The value for the key; a missing key is appended with a default-constructed value.
    V& operator[](const K& key) {
        const auto found = keys_.findBucket(key);
        if (found.index) return values_.mut()[*found.index];
        appendEntry(K(key), V(), found.bucket);
        return values_.mut().back();
    }
    // A value replaces or appends; nothing removes the key (a missing key stays missing).
    void setValue(std::optional<V> value, const K& key) {
        const auto found = keys_.findBucket(key);
        if (!found.index) {
            if (value) appendEntry(K(key), std::move(*value), found.bucket);
            return;
        }
        if (value) {
            values_.mut()[*found.index] = std::move(*value);
        } else {
            removeEntry(*found.index, found.bucket);
        }
    }
    template <class Q> std::optional<V> removeValue(const Q& key) {
        const auto found = keys_.findBucket(key);
        if (!found.index) return std::nullopt;
        return removeEntry(*found.index, found.bucket).second;
    }

    // Hands the key's value (or nothing) to `body`, which may change, set or clear it; the value
    // is moved out and back, never copied. A present key keeps its place, a new one goes last,
    // a cleared one is removed. Also settles when `body` throws.
    template <class F> decltype(auto) modify(const K& key, F&& body) {
        const auto found = keys_.findBucket(key);
        std::optional<V> working;
        if (found.index) {
            auto& values = values_.mut();
            working.emplace(std::move(values[*found.index]));
        }
        struct Settle {
            OrderedDictionary& dict;
            const K& key;
            const typename Keys::FindResult& found;
            std::optional<V>& working;
            ~Settle() noexcept(false) {
                if (!found.index) {
                    if (working) dict.appendEntry(K(key), std::move(*working), found.bucket);
                } else if (working) {
                    dict.values_.mut()[*found.index] = std::move(*working);
                } else {
                    dict.removeEntry(*found.index, found.bucket);
                }
            }
        } settle{*this, key, found, working};
        return std::forward<F>(body)(working);
    }
    // Like modify, for a value that a missing key gets by default first.
    template <class MakeDefault, class F>
    decltype(auto) modifyDefaulted(const K& key, MakeDefault&& makeDefault, F&& body) {
        return updateValueWithDefault(key, std::forward<MakeDefault>(makeDefault), std::forward<F>(body));
    }
    // Appends the key with its default when missing, then lets `body` change the stored value.
    template <class MakeDefault, class F>
    decltype(auto) updateValueWithDefault(const K& key, MakeDefault&& makeDefault, F&& body) {
        const auto found = keys_.findBucket(key);
        std::size_t index;
        if (found.index) {
            index = *found.index;
        } else {
            appendEntry(K(key), V(makeDefault()), found.bucket);
            index = size() - 1;
        }
        return std::forward<F>(body)(values_.mut()[index]);
    }
    template <class MakeDefault, class F>
    decltype(auto) updateValueInsertingDefault(const K& key, MakeDefault&& makeDefault, std::size_t offset,
                                               F&& body) {
        const auto found = keys_.findBucket(key);
        std::size_t index;
        if (found.index) {
            index = *found.index;
        } else {
            COLLECTIONS_PRECONDITION(offset <= size(), "Index out of range");
            V value(makeDefault());
            auto& values = values_.mut();
            detail::reserveOneMore(values);
            keys_.insertNew(K(key), offset, found.bucket);
            values.insert(values.begin() + static_cast<std::ptrdiff_t>(offset), std::move(value));
            index = offset;
        }
        return std::forward<F>(body)(values_.mut()[index]);
    }

    // --- Merging and transforms

    // Pairs merged before a throwing combine stay merged; the failing pair is not.
    template <std::ranges::input_range R, class Combine> void merge(R&& pairs, Combine&& combine) {
        for (auto&& pair : pairs) {
            const auto& key = detail::keyOf(pair);
            const auto found = keys_.findBucket(key);
            if (found.index) {
                V& slot = values_.mut()[*found.index];
                V combined = combine(std::as_const(slot), detail::valueOf(pair));
                slot = std::move(combined);
            } else {
                appendEntry(K(key), V(detail::valueOf(std::forward<decltype(pair)>(pair))), found.bucket);
            }
        }
    }
    template <std::ranges::input_range R, class Combine>
    OrderedDictionary merging(R&& pairs, Combine&& combine) const {
        OrderedDictionary copy = *this;
        copy.merge(std::forward<R>(pairs), std::forward<Combine>(combine));
        return copy;
    }
    template <class Pred> OrderedDictionary filter(Pred&& isIncluded) const {
        OrderedDictionary result;
        const auto& keys = keys_.elements();
        const auto& values = this->values();
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (isIncluded(keys[i], values[i])) {
                result.keys_.appendNew(keys[i]);
                result.values_.mut().push_back(values[i]);
            }
        }
        return result;
    }
    // The same keys (shared, not rehashed) with transformed values.
    template <class F, class T = std::remove_cvref_t<std::invoke_result_t<F&, const V&>>>
    OrderedDictionary<K, T, Hash, Eq> mapValues(F&& transform) const {
        std::vector<T> mapped;
        mapped.reserve(size());
        for (const auto& value : values()) mapped.push_back(transform(value));
        return OrderedDictionary<K, T, Hash, Eq>::fromParts(keys_, std::move(mapped));
    }
    template <class F, class O = std::remove_cvref_t<std::invoke_result_t<F&, const V&>>,
              class T = typename O::value_type>
    OrderedDictionary<K, T, Hash, Eq> compactMapValues(F&& transform) const {
        OrderedDictionary<K, T, Hash, Eq> result;
        const auto& keys = keys_.elements();
        const auto& values = this->values();
        for (std::size_t i = 0; i < keys.size(); ++i) {
            O mapped = transform(values[i]);
            if (mapped) result.appendUnchecked(keys[i], std::move(*mapped));
        }
        return result;
    }

    // --- Capacity and removal

    void reserveCapacity(std::int64_t minimumCapacity) {
        keys_.reserveCapacity(minimumCapacity);
        if (minimumCapacity > 0) values_.mut().reserve(static_cast<std::size_t>(minimumCapacity));
    }
    void removeAll(bool keepingCapacity = false) {
        keys_.removeAll(keepingCapacity);
        if (!keepingCapacity) {
            values_ = Values();
        } else if (values_.isUnique()) {
            values_.mut().clear();
        } else {
            std::vector<V> fresh;
            fresh.reserve(values().capacity());
            values_ = Values(std::move(fresh));
        }
    }
    std::pair<K, V> removeAt(std::size_t offset) {
        COLLECTIONS_PRECONDITION(offset < size(), "Index out of range");
        return removeEntry(offset, keys_.bucketFor(offset));
    }
    void removeSubrange(std::size_t lower, std::size_t upper) {
        COLLECTIONS_PRECONDITION(lower <= upper && upper <= size(), "Range out of bounds");
        if (lower == upper) return;
        auto& values = values_.mut();
        keys_.removeSubrange(lower, upper);
        values.erase(values.begin() + static_cast<std::ptrdiff_t>(lower),
                     values.begin() + static_cast<std::ptrdiff_t>(upper));
    }
    std::pair<K, V> removeFirst() {
        COLLECTIONS_PRECONDITION(!empty(), "Cannot remove from an empty dictionary");
        return removeAt(0);
    }
    std::pair<K, V> removeLast() {
        COLLECTIONS_PRECONDITION(!empty(), "Cannot remove from an empty dictionary");
        auto& values = values_.mut();
        K key = keys_.removeLast();
        V value = std::move(values.back());
        values.pop_back();
        return {std::move(key), std::move(value)};
    }
    void removeFirst(std::size_t k) {
        COLLECTIONS_PRECONDITION(k <= size(), "Cannot remove more entries than the dictionary holds");
        removeSubrange(0, k);
    }
    void removeLast(std::size_t k) {
        COLLECTIONS_PRECONDITION(k <= size(), "Cannot remove more entries than the dictionary holds");
        removeSubrange(size() - k, size());
    }
    // The entries that remain keep their order. When the predicate throws nothing is removed; the
    // entries exchanged so far stay exchanged, with a consistent table.
    template <class Pred> void removeAllWhere(Pred&& isRemoved) {
        if (empty()) return;
        auto& values = values_.mut();
        const std::size_t p = keys_.halfStablePartitionWithValues(
            values, [&](const K& key, const V& value) { return static_cast<bool>(isRemoved(key, value)); });
        removeSubrange(p, size());
    }

    // --- Reordering

    void swapAt(std::size_t i, std::size_t j) {
        COLLECTIONS_PRECONDITION(i < size() && j < size(), "Index out of range");
        if (i == j) return;
        auto& values = values_.mut();
        keys_.swapAt(i, j);
        std::swap(values[i], values[j]);
    }
    void reverse() {
        auto& values = values_.mut();
        keys_.reverse();
        std::reverse(values.begin(), values.end());
    }
    // Entries for which the predicate is false come first; returns the first offset of the others.
    template <class Pred> std::size_t partition(Pred&& belongsInSecondPartition) {
        if (empty()) return 0;
        auto& values = values_.mut();
        return keys_.partitionWithValues(values, [&](const K& key, const V& value) {
            return static_cast<bool>(belongsInSecondPartition(key, value));
        });
    }
    // Orders by key. The key table is rebuilt for the count alone: a persistent reservation ends.
    void sort() requires std::totally_ordered<K> {
        sort([](const auto& a, const auto& b) { return a.key < b.key; });
    }
    // `less(a, b)` compares two entries {key, value}. A throwing predicate changes nothing.
    template <class Less> void sort(Less&& less) {
        const auto& keys = keys_.elements();
        const auto& values = this->values();
        rebuildInOrder(InternalCollectionsUtilities::sortedOffsets(size(), [&](std::size_t a, std::size_t b) {
            return less(Entry<K, const V>{keys[a], values[a]}, Entry<K, const V>{keys[b], values[b]});
        }));
    }
    void shuffle() {
        shuffle(InternalCollectionsUtilities::systemRandomGenerator());
    }
    template <class G>
    requires std::uniform_random_bit_generator<std::remove_cvref_t<G>>
    void shuffle(G&& generator) {
        if (size() < 2) return;
        std::vector<std::size_t> order(size());
        std::iota(order.begin(), order.end(), std::size_t(0));
        for (std::size_t i = 0, amount = size(); amount > 1; ++i, --amount) {
            std::uniform_int_distribution<std::size_t> draw(0, amount - 1);
            std::swap(order[i], order[i + draw(generator)]);
        }
        rebuildInOrder(order);
    }

    // The values view's own reordering: values move between keys, the keys stay.
    void valuesSwapAt(std::size_t i, std::size_t j) {
        COLLECTIONS_PRECONDITION(i < size() && j < size(), "Index out of range");
        if (i == j) return;
        auto& values = values_.mut();
        std::swap(values[i], values[j]);
    }
    template <class Pred> std::size_t valuesPartition(Pred&& belongsInSecondPartition) {
        auto& values = values_.mut();
        const auto middle = std::partition(values.begin(), values.end(), [&](const V& value) {
            return !static_cast<bool>(belongsInSecondPartition(value));
        });
        return static_cast<std::size_t>(middle - values.begin());
    }
    // Direct access to the value array; the body must not change its length.
    template <class F> decltype(auto) withMutableValues(F&& body) {
        auto& values = values_.mut();
        const std::size_t count = values.size();
        struct Check {
            const std::vector<V>& values;
            std::size_t count;
            ~Check() noexcept(false) {
                if (values.size() != count && std::uncaught_exceptions() == 0)
                    COLLECTIONS_FATAL("The value buffer was replaced");
            }
        } check{values, count};
        return std::forward<F>(body)(std::span<V>(values));
    }

    // --- Equality, hashing, text, coding

    friend bool operator==(const OrderedDictionary& a, const OrderedDictionary& b) {
        return a.keys_ == b.keys_ &&
               (a.values_.identity() == b.values_.identity() || a.values() == b.values());
    }
    // Feeds the count, then each key and value in order.
    std::uint64_t hashValue(std::uint64_t seed = 0) const {
        using InternalCollectionsUtilities::hashing::hashWord;
        const auto& keys = keys_.elements();
        const auto& values = this->values();
        std::uint64_t h = hashWord(size(), seed);
        for (std::size_t i = 0; i < keys.size(); ++i) {
            h = hashWord(h ^ keys_.hashFunction()(keys[i], seed), seed + 1);
            h = hashWord(h ^ InternalCollectionsUtilities::SeededHash<V>{}(values[i], seed), seed + 2);
        }
        return h;
    }
    std::string description() const {
        return InternalCollectionsUtilities::dictionaryDescription(*this);
    }
    std::string debugDescription() const {
        return description();
    }
    std::string valuesDescription() const {
        return InternalCollectionsUtilities::arrayDescription(values());
    }

    // One flat sequence: key 1, value 1, key 2, value 2, ...
    template <class Encoder> void encode(Encoder& container) const {
        const auto& keys = keys_.elements();
        const auto& values = this->values();
        for (std::size_t i = 0; i < keys.size(); ++i) {
            container.encode(keys[i]);
            container.encode(values[i]);
        }
    }
    template <class Decoder> static OrderedDictionary decode(Decoder& container) {
        OrderedDictionary result;
        while (!container.isAtEnd()) {
            K key = container.template decode<K>();
            const auto found = result.keys_.findBucket(key);
            if (found.index)
                throw DecodingError::dataCorrupted(container.codingPath(),
                                                   "Duplicate key at offset " +
                                                       std::to_string(container.currentIndex() - 1));
            if (container.isAtEnd())
                throw DecodingError::dataCorrupted(
                    container.codingPath(), "Unkeyed container reached end before value in key-value pair");
            V value = container.template decode<V>();
            result.appendEntry(std::move(key), std::move(value), found.bucket);
        }
        return result;
    }

    // Parts for the transforms: keys shared as they are, values aligned with them.
    static OrderedDictionary fromParts(Keys keys, std::vector<V> values) {
        COLLECTIONS_PRECONDITION(keys.size() == values.size(), "Mismatched numbers of keys and values");
        OrderedDictionary result;
        result.keys_ = std::move(keys);
        result.values_ = Values(std::move(values));
        return result;
    }
    void appendUnchecked(const K& key, V value) {
        auto& values = values_.mut();
        detail::reserveOneMore(values);
        keys_.appendNew(K(key));
        values.push_back(std::move(value));
    }

private:
    template <class, class, class, class> friend class OrderedDictionary;
    using Values = InternalCollectionsUtilities::SharedArray<V>;

    // Appends a missing key at the bucket its lookup found; the value array has room first so
    // that the two arrays cannot come apart.
    void appendEntry(K key, V value, Bucket bucket) {
        auto& values = values_.mut();
        detail::reserveOneMore(values);
        keys_.appendNew(std::move(key), bucket);
        values.push_back(std::move(value));
    }
    std::pair<K, V> removeEntry(std::size_t offset, Bucket bucket) {
        auto& values = values_.mut();
        K key = keys_.removeExistingMember(offset, bucket);
        V value = std::move(values[offset]);
        values.erase(values.begin() + static_cast<std::ptrdiff_t>(offset));
        return {std::move(key), std::move(value)};
    }
    void rebuildInOrder(const std::vector<std::size_t>& order) {
        const auto& keys = keys_.elements();
        const auto& values = this->values();
        std::vector<K> sortedKeys;
        std::vector<V> sortedValues;
        sortedKeys.reserve(order.size());
        sortedValues.reserve(order.size());
        for (const std::size_t i : order) {
            sortedKeys.push_back(keys[i]);
            sortedValues.push_back(values[i]);
        }
        Keys newKeys = Keys::uncheckedUnique(std::move(sortedKeys));
        keys_ = std::move(newKeys);
        values_ = Values(std::move(sortedValues));
    }

    Keys keys_;
    Values values_;
};

} // namespace OrderedCollections

template <class K, class V, class H, class E>
struct InternalCollectionsUtilities::SeededHash<OrderedCollections::OrderedDictionary<K, V, H, E>> {
    std::uint64_t operator()(const OrderedCollections::OrderedDictionary<K, V, H, E>& dict,
                             std::uint64_t seed) const {
        return dict.hashValue(seed);
    }
};
