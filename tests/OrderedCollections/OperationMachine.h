/*
 * Decodes a step of four integers into one operation, applies it to the container, and repeats it
 * on the vector with standard algorithms. Offsets are reduced modulo the size before the step, so
 * an arbitrary draw becomes a valid offset or range. Results are compared with the model just
 * before or just after its own update, and the first mismatch is kept as text. Where the container
 * may choose the order itself, as in a shuffle or a partition, the machine checks that no element
 * was lost and then takes the container's order into the model.
 */
#pragma once

// A machine that applies one operation at a time to an ordered container and to a plain vector
// model. The property tests draw the operations at random; the fuzz target decodes them from
// bytes. After each step the caller compares the container with the model and runs the
// invariant checker; `problem` names a mismatch the machine saw itself (a wrong result).

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "InvariantChecker.h"
#include "OrderedCollections/OrderedDictionary/OrderedDictionary.h"
#include "OrderedCollections/OrderedSet/OrderedSet.h"

namespace OrderedCollectionsTests {

struct Step {
    // Both machines reduce the kind modulo this number: labels 0 to 22 are spelled out and 23
    // lands in the default branch, so a new label beyond that is unreachable until the number
    // grows.
    static constexpr int kinds = 24;
    int kind = 0;
    // The operands are meant to be non-negative: the remainder of a negative int is negative in
    // C++, which could give a negative bias or element value.
    int a = 0;
    int b = 0;
    int c = 0;
    Step() = default;
    Step(int kind, int a, int b, int c) : kind(kind), a(a), b(b), c(c) {}
};

using GoodHash = InternalCollectionsUtilities::SeededHash<int>;

// Four ideal buckets at the very end of the table, whatever the seed: every element lands in one
// long run that wraps from the last bucket to the first.
struct CollidingHash {
    std::uint64_t operator()(int value, std::uint64_t) const noexcept {
        // Only the low two bits of the value count: 5 & 3 is 1, its complement ends in 11110, and
        // a mask of 31 makes that bucket 30.
        return ~static_cast<std::uint64_t>(static_cast<unsigned>(value) & 3u);
    }
};

// A type of its own, so the catch blocks below absorb the planned failure and let an exception
// from the container itself pass to the caller.
struct Thrown : std::runtime_error {
    Thrown() : std::runtime_error("thrown by a callback") {}
};

// Calls a predicate, throwing on its `throwAt`-th call (never when throwAt is negative).
struct ThrowCounter {
    // Counted from zero: 0 fails on the first call, 1 on the second.
    int throwAt = -1;
    int calls = 0;
    void tick() {
        if (throwAt >= 0 && calls++ == throwAt) throw Thrown();
    }
};

// Takes copies, so sorting leaves the callers' order alone. The comparison fails on a lost, added
// or doubled element, but not on a changed order.
template <class T> bool samePermutation(std::vector<T> a, std::vector<T> b) {
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    return a == b;
}

template <class Hash> struct SetMachine {
    using Set = OrderedCollections::OrderedSet<int, Hash>;
    Set set;
    std::vector<int> model;
    // Snapshots paired with the contents they had when taken; later steps on the live set must not
    // show through storage the two may share.
    std::vector<std::pair<Set, std::vector<int>>> copies;
    std::string problem;

    // A range of 300 makes repeats frequent, yet leaves room for sets above 192 elements, where
    // the table needs scale 9.
    static int value(int raw) { return raw % 300; }
    bool modelContains(int v) const { return std::find(model.begin(), model.end(), v) != model.end(); }
    void modelAppend(int v) {
        if (!modelContains(v)) model.push_back(v);
    }
    void fail(const std::string& what) {
        if (problem.empty()) problem = what;
    }

    bool copiesUnchanged() const {
        // The table is checked as well as the elements, since a write through shared storage could
        // damage either.
        for (const auto& [copy, contents] : copies)
            if (copy.elements() != contents || !invariantViolation(copy).empty()) return false;
        return true;
    }

    void apply(const Step& step) {
        // Size before the step; the offsets below are derived from it and stay in bounds for both
        // sides.
        const std::size_t n = model.size();
        const int v = value(step.a);
        switch (step.kind % Step::kinds) {
        case 0:
        case 1: {
            const auto r = set.append(v);
            // Read after the set has changed but before the model has, so this still tells whether
            // the value was present beforehand.
            const bool had = modelContains(v);
            modelAppend(v);
            // An insertion must happen exactly when the value was absent, and in both cases the
            // returned index must lead to it.
            if (r.inserted == had || model[r.index] != v) fail("append result");
            break;
        }
        case 2: { // a run of new elements, to cross the growth thresholds
            const int count = step.b % 40;
            for (int i = 0; i < count; ++i) {
                set.append(value(step.a + i));
                modelAppend(value(step.a + i));
            }
            break;
        }
        case 3: {
            // One more place than there are elements: inserting at n is valid, and the divisor is
            // not zero for an empty set.
            const std::size_t at = static_cast<std::size_t>(step.b) % (n + 1);
            const auto r = set.insert(v, at);
            // A present value stays where it is and the requested offset is ignored.
            if (modelContains(v)) {
                if (r.inserted) fail("insert of a member");
            } else {
                model.insert(model.begin() + static_cast<std::ptrdiff_t>(at), v);
                if (!r.inserted || r.index != at) fail("insert result");
            }
            break;
        }
        case 4: {
            const auto removed = set.remove(v);
            const bool had = modelContains(v);
            std::erase(model, v);
            if (removed.has_value() != had) fail("remove result");
            break;
        }
        case 5:
            if (n > 0) {
                const std::size_t at = static_cast<std::size_t>(step.b) % n;
                if (set.removeAt(at) != model[at]) fail("removeAt result");
                model.erase(model.begin() + static_cast<std::ptrdiff_t>(at));
            }
            break;
        case 6: {
            // Yields 0 <= lower <= upper <= n, empty and full ranges included: with n = 10, b = 15
            // and c = 9, lower is 15 % 11 = 4 and upper is 4 + 9 % 7 = 6, so offsets 4 and 5 go.
            const std::size_t lower = static_cast<std::size_t>(step.b) % (n + 1);
            const std::size_t upper = lower + static_cast<std::size_t>(step.c) % (n - lower + 1);
            set.removeSubrange(lower, upper);
            model.erase(model.begin() + static_cast<std::ptrdiff_t>(lower),
                        model.begin() + static_cast<std::ptrdiff_t>(upper));
            break;
        }
        case 7: {
            const std::size_t k = static_cast<std::size_t>(step.b) % (n + 1);
            if (step.c % 2 == 0) {
                set.removeFirst(k);
                model.erase(model.begin(), model.begin() + static_cast<std::ptrdiff_t>(k));
            } else {
                set.removeLast(k);
                model.resize(n - k);
            }
            break;
        }
        case 8:
            if (n > 0) {
                if (step.c % 2 == 0) {
                    if (set.removeLast() != model.back()) fail("removeLast result");
                    model.pop_back();
                } else {
                    if (set.removeFirst() != model.front()) fail("removeFirst result");
                    model.erase(model.begin());
                }
            }
            break;
        case 9:
            // Capacity has no counterpart in the model; the contents must come through unchanged.
            set.reserveCapacity(step.b % 220, step.c % 2 == 0);
            break;
        case 10:
            // Clears only when a is a multiple of 4, which leaves the set more time to grow.
            if (step.a % 4 == 0) {
                set.removeAll(step.c % 2 == 0);
                model.clear();
            }
            break;
        case 11: { // removeAllWhere, sometimes with a predicate that throws midway
            const int modulus = 2 + step.b % 5;
            // When c is a multiple of 3 the failing call lies in 0 to n: with n = 4, c = 6 fails
            // at the second call, while c = 9 picks a fifth call, which four elements tested once
            // each do not reach.
            ThrowCounter counter{
                step.c % 3 == 0 ? static_cast<int>(static_cast<std::size_t>(step.c) % (n + 1)) : -1};
            try {
                set.removeAllWhere([&](int x) {
                    counter.tick();
                    return x % modulus == 0;
                });
                std::erase_if(model, [&](int x) { return x % modulus == 0; });
            } catch (const Thrown&) {
                // An interrupted removal may reorder the elements but must not drop even those the
                // predicate had accepted.
                if (!samePermutation(set.elements(), model)) fail("removeAllWhere lost elements on an error");
                model = set.elements();
            }
            break;
        }
        case 12: {
            const int modulus = 2 + step.b % 5;
            // The result is a new set that the caller does not see, so its invariants are checked
            // here; the original must stay as it was.
            const Set filtered = set.filter([&](int x) { return x % modulus != 0; });
            std::vector<int> expected;
            std::copy_if(model.begin(), model.end(), std::back_inserter(expected),
                         [&](int x) { return x % modulus != 0; });
            if (filtered.elements() != expected || !invariantViolation(filtered).empty())
                fail("filter result");
            break;
        }
        case 13:
            if (n > 0) {
                const std::size_t i = static_cast<std::size_t>(step.b) % n;
                const std::size_t j = static_cast<std::size_t>(step.c) % n;
                set.swapAt(i, j);
                std::swap(model[i], model[j]);
            }
            break;
        case 14: { // partition, sometimes throwing
            const int modulus = 2 + step.b % 4;
            ThrowCounter counter{
                step.c % 3 == 0 ? static_cast<int>(static_cast<std::size_t>(step.c) % (n + 1)) : -1};
            try {
                // Elements that fail the predicate come first, and p is the offset of the first
                // one that passes, or n if none does.
                const std::size_t p = set.partition([&](int x) {
                    counter.tick();
                    return x % modulus == 0;
                });
                const auto& items = set.elements();
                for (std::size_t i = 0; i < items.size(); ++i)
                    if ((items[i] % modulus == 0) != (i >= p)) fail("partition result");
            } catch (const Thrown&) {
            }
            // Runs after a failure too. The order inside the two parts is left to the set, so the
            // model adopts it.
            if (!samePermutation(set.elements(), model)) fail("partition lost elements");
            model = set.elements();
            break;
        }
        case 15: { // sort ascending, descending, or with a comparator that throws
            // The number of comparisons is not known in advance, so a planned failure may also
            // fall after the sort has finished.
            ThrowCounter counter{step.c % 3 == 0 ? step.b % 50 : -1};
            try {
                if (step.c % 2 == 0) {
                    set.sort([&](int x, int y) {
                        counter.tick();
                        return x < y;
                    });
                    // The elements are distinct, so the sorted order is unique and needs no stable
                    // sort on either side.
                    std::sort(model.begin(), model.end());
                } else {
                    set.sort([&](int x, int y) {
                        counter.tick();
                        return x > y;
                    });
                    std::sort(model.begin(), model.end(), std::greater<>());
                }
            } catch (const Thrown&) {
                if (!samePermutation(set.elements(), model)) fail("sort lost elements on an error");
                model = set.elements();
            }
            break;
        }
        case 16: {
            // Seeded from the step alone, so replaying the same steps feeds the shuffle the same
            // random numbers.
            std::mt19937 generator(static_cast<unsigned>(step.b));
            set.shuffle(generator);
            if (!samePermutation(set.elements(), model)) fail("shuffle lost elements");
            model = set.elements();
            break;
        }
        case 17:
            set.reverse();
            std::reverse(model.begin(), model.end());
            break;
        case 18: {
            const std::size_t at = static_cast<std::size_t>(step.b) % (n + 1);
            const auto r = set.updateOrInsert(v, at);
            const auto found = std::find(model.begin(), model.end(), v);
            if (found != model.end()) {
                if (!r.originalMember || r.index != static_cast<std::size_t>(found - model.begin()))
                    fail("updateOrInsert");
            } else {
                model.insert(model.begin() + static_cast<std::ptrdiff_t>(at), v);
                if (r.originalMember || r.index != at) fail("updateOrInsert insertion");
            }
            break;
        }
        case 19:
            copies.emplace_back(set, model);
            if (copies.size() > 3) copies.erase(copies.begin());
            break;
        case 20: { // set algebra with a vector operand
            std::vector<int> operand;
            // Up to 29 values in strides of 1 to 7, wrapping at 300. The widest span is 28 * 7 =
            // 196, so the wrap cannot produce a repeat.
            for (int i = 0; i < step.b % 30; ++i) operand.push_back(value(step.a + i * (1 + step.c % 7)));
            std::vector<int> expected;
            Set result;
            switch (step.c % 4) {
            case 0:
                result = set.unionWith(operand);
                // The result order is checked too: the set's own elements first, then new ones in
                // the operand's order.
                expected = model;
                for (int x : operand)
                    if (std::find(expected.begin(), expected.end(), x) == expected.end())
                        expected.push_back(x);
                break;
            case 1:
                result = set.intersection(operand);
                for (int x : model)
                    if (std::find(operand.begin(), operand.end(), x) != operand.end()) expected.push_back(x);
                break;
            case 2:
                result = set.subtracting(operand);
                for (int x : model)
                    if (std::find(operand.begin(), operand.end(), x) == operand.end()) expected.push_back(x);
                break;
            default:
                // This case hands over a set instead of a vector; elements found only in the live
                // set come before those found only in the operand.
                result = set.symmetricDifference(Set(operand));
                for (int x : model)
                    if (std::find(operand.begin(), operand.end(), x) == operand.end()) expected.push_back(x);
                for (int x : operand)
                    if (!modelContains(x) && std::find(expected.begin(), expected.end(), x) == expected.end())
                        expected.push_back(x);
            }
            if (result.elements() != expected || !invariantViolation(result).empty())
                fail("set algebra result");
            // Adopting some results lets later steps run on a set that the algebra built.
            if (step.a % 3 == 0) {
                set = result;
                model = expected;
            }
            break;
        }
        case 21: { // a table with a chosen bias, so the repairs run against every bias
            // The size limit keeps the scale at 8 or below: 96 elements take scale 7, and an odd c
            // adds one.
            if (n <= 96) {
                // Up to 15 elements scale() returns 0, meaning no table, so the minimum is forced
                // to get one.
                const int scale =
                    std::max(OrderedCollections::HashTable::minimumScale,
                             OrderedCollections::HashTable::scale(static_cast<std::int64_t>(n))) +
                    step.c % 2;
                // The divisor is the bucket mask, so the bias falls in 0 to 30 at scale 5.
                const std::int64_t bias = step.b % ((std::int64_t(1) << scale) - 1);
                set = Set::makeForTesting(scale, bias, model);
            }
            break;
        }
        case 22:
            if (n > 0) {
                const int stored = model[static_cast<std::size_t>(step.b) % n];
                // Both remainders pick the same offset, so the member is replaced by an equal one
                // and the old value comes back.
                if (set.update(stored, static_cast<std::size_t>(step.b) % n) != stored) fail("update result");
            }
            break;
        default: { // rebuild from the elements with repeats
            // The repeated member must be dropped in favour of its first occurrence, so at most v
            // is new, and it belongs at the end.
            std::vector<int> items = model;
            if (n > 0) items.push_back(model[static_cast<std::size_t>(step.b) % n]);
            items.push_back(v);
            set.setElements(items);
            modelAppend(v);
            break;
        }
        }
    }
};

template <class Hash> struct DictionaryMachine {
    using Dict = OrderedCollections::OrderedDictionary<int, int, Hash>;
    using Model = std::vector<std::pair<int, int>>;
    Dict dict;
    Model model;
    std::vector<std::pair<Dict, Model>> copies;
    std::string problem;

    static int key(int raw) { return raw % 300; }
    // A linear search over unique keys, independent of the dictionary's hash table.
    std::optional<std::size_t> modelIndex(int k) const {
        for (std::size_t i = 0; i < model.size(); ++i)
            if (model[i].first == k) return i;
        return std::nullopt;
    }
    void fail(const std::string& what) {
        if (problem.empty()) problem = what;
    }
    static Model contents(const Dict& d) {
        Model result;
        for (auto&& [k, v] : d) result.emplace_back(k, v);
        return result;
    }
    bool matchesModel() const { return contents(dict) == model; }
    bool copiesUnchanged() const {
        for (const auto& [copy, expected] : copies)
            if (contents(copy) != expected || !dictionaryInvariantViolation(copy).empty()) return false;
        return true;
    }
    // Overwriting keeps the key's place; a new key goes to the end, as updateValue must do.
    void modelSet(int k, int v) {
        if (auto i = modelIndex(k))
            model[*i].second = v;
        else
            model.emplace_back(k, v);
    }
    void modelRemove(int k) {
        if (auto i = modelIndex(k)) model.erase(model.begin() + static_cast<std::ptrdiff_t>(*i));
    }

    void apply(const Step& step) {
        const std::size_t n = model.size();
        const int k = key(step.a);
        const int v = step.b;
        switch (step.kind % Step::kinds) {
        case 0:
        case 1: {
            const auto old = dict.updateValue(v, k);
            // Looked up after the dictionary has changed but before modelSet, so it gives the old
            // entry to compare the returned value with.
            const auto i = modelIndex(k);
            if (old.has_value() != i.has_value() || (i && *old != model[*i].second))
                fail("updateValue result");
            modelSet(k, v);
            break;
        }
        case 2:
            for (int i = 0; i < step.c % 40; ++i) {
                dict.updateValue(v + i, key(step.a + i));
                modelSet(key(step.a + i), v + i);
            }
            break;
        case 3: {
            const std::size_t at = static_cast<std::size_t>(step.c) % (n + 1);
            const auto r = dict.updateValueInsertingAt(v, k, at);
            // For a present key the value changes in place and the requested offset is ignored.
            if (auto i = modelIndex(k)) {
                if (!r.originalMember || r.index != *i) fail("updateValueInsertingAt of a present key");
                model[*i].second = v;
            } else {
                model.insert(model.begin() + static_cast<std::ptrdiff_t>(at), {k, v});
                if (r.originalMember || r.index != at) fail("updateValueInsertingAt result");
            }
            break;
        }
        case 4: {
            const auto removed = dict.removeValue(k);
            if (removed.has_value() != modelIndex(k).has_value()) fail("removeValue result");
            modelRemove(k);
            break;
        }
        case 5:
            // Assigning nullopt removes the key, and does nothing if it is absent.
            if (step.c % 2 == 0) {
                dict.setValue(std::nullopt, k);
                modelRemove(k);
            } else {
                dict.setValue(v, k);
                modelSet(k, v);
            }
            break;
        case 6: { // keyed modification, sometimes ending with an error
            // The same closure runs on a plain optional, which gives the expected outcome. Changes
            // made before the error count: c = 15 empties the value and then throws, so the key
            // must be gone; c = 10 stores v and then throws, so v must stay.
            std::optional<int> working;
            if (auto i = modelIndex(k)) working = model[*i].second;
            auto change = [&](std::optional<int>& w) {
                if (w) *w += 1;
                if (step.c % 3 == 0) w.reset();
                if (step.c % 3 == 1) w = v;
                if (step.c % 5 == 0) throw Thrown();
            };
            try {
                dict.modify(k, change);
            } catch (const Thrown&) {
            }
            try {
                change(working);
            } catch (const Thrown&) {
            }
            if (working)
                modelSet(k, *working);
            else
                modelRemove(k);
            break;
        }
        case 7:
            // An absent key starts from 0, so it ends up last with value 1.
            dict[k] += 1;
            if (auto i = modelIndex(k))
                model[*i].second += 1;
            else
                model.emplace_back(k, 1);
            break;
        case 8:
            if (n > 0) {
                const std::size_t at = static_cast<std::size_t>(step.c) % n;
                if (dict.removeAt(at) != model[at]) fail("removeAt result");
                model.erase(model.begin() + static_cast<std::ptrdiff_t>(at));
            }
            break;
        case 9: {
            const std::size_t lower = static_cast<std::size_t>(step.b) % (n + 1);
            const std::size_t upper = lower + static_cast<std::size_t>(step.c) % (n - lower + 1);
            dict.removeSubrange(lower, upper);
            model.erase(model.begin() + static_cast<std::ptrdiff_t>(lower),
                        model.begin() + static_cast<std::ptrdiff_t>(upper));
            break;
        }
        case 10: {
            const std::size_t count = static_cast<std::size_t>(step.b) % (n + 1);
            if (step.c % 2 == 0) {
                dict.removeFirst(count);
                model.erase(model.begin(), model.begin() + static_cast<std::ptrdiff_t>(count));
            } else {
                dict.removeLast(count);
                model.resize(n - count);
            }
            break;
        }
        case 11: {
            const int modulus = 2 + step.b % 5;
            ThrowCounter counter{
                step.c % 3 == 0 ? static_cast<int>(static_cast<std::size_t>(step.c) % (n + 1)) : -1};
            try {
                dict.removeAllWhere([&](int key, int) {
                    counter.tick();
                    return key % modulus == 0;
                });
                std::erase_if(model, [&](const auto& e) { return e.first % modulus == 0; });
            } catch (const Thrown&) {
                if (!samePermutation(contents(dict), model)) fail("removeAllWhere lost entries on an error");
                model = contents(dict);
            }
            break;
        }
        case 12: {
            const int modulus = 2 + step.b % 4;
            ThrowCounter counter{
                step.c % 3 == 0 ? static_cast<int>(static_cast<std::size_t>(step.c) % (n + 1)) : -1};
            try {
                const std::size_t p = dict.partition([&](int key, int) {
                    counter.tick();
                    return key % modulus == 0;
                });
                const Model now = contents(dict);
                for (std::size_t i = 0; i < now.size(); ++i)
                    if ((now[i].first % modulus == 0) != (i >= p)) fail("partition result");
            } catch (const Thrown&) {
            }
            // Comparing pairs rather than keys shows that the values moved along with their keys.
            if (!samePermutation(contents(dict), model)) fail("partition lost entries");
            model = contents(dict);
            break;
        }
        case 13: {
            // Matters just for the sort by value: the plain sort takes no comparator, so a failure
            // needs an odd multiple of 3.
            ThrowCounter counter{step.c % 3 == 0 ? step.b % 40 : -1};
            try {
                if (step.c % 2 == 0) {
                    dict.sort();
                    // Pairs compare by key first, and keys are unique, so the values never decide.
                    std::sort(model.begin(), model.end());
                } else {
                    dict.sort([&](const auto& x, const auto& y) {
                        counter.tick();
                        return x.value < y.value;
                    });
                    // Values can be equal, so the dictionary's sort has to be stable to match this
                    // order. A throw skips this line, and the untouched model then demands an
                    // unchanged dictionary.
                    std::stable_sort(model.begin(), model.end(),
                                     [](const auto& x, const auto& y) { return x.second < y.second; });
                }
            } catch (const Thrown&) {
                // a failed sort changes nothing
            }
            break;
        }
        case 14:
            if (n > 0) {
                const std::size_t i = static_cast<std::size_t>(step.b) % n;
                const std::size_t j = static_cast<std::size_t>(step.c) % n;
                dict.swapAt(i, j);
                std::swap(model[i], model[j]);
            }
            break;
        case 15:
            dict.reverse();
            std::reverse(model.begin(), model.end());
            break;
        case 16: { // merge with addition, sometimes failing midway
            Model pairs;
            // At most 19 keys, 7 apart: 18 * 7 = 126 stays below 300, so no key occurs twice in
            // one merge.
            for (int i = 0; i < step.c % 20; ++i) pairs.emplace_back(key(step.a + i * 7), i);
            ThrowCounter counter{step.c % 4 == 0 ? step.b % 10 : -1};
            // Rehearses the merge on the model first. The counter ticks only for a key already
            // present, the case in which the dictionary has to combine two values; with throwAt =
            // 1 the second clash ends the merge and the pairs before it stay.
            for (const auto& [pk, pv] : pairs) {
                const auto i = modelIndex(pk);
                if (i) {
                    try {
                        counter.tick();
                    } catch (const Thrown&) {
                        break;
                    }
                    model[*i].second += pv;
                } else {
                    model.emplace_back(pk, pv);
                }
            }
            // The real merge has to fail at the same clash, so it starts counting from zero again.
            counter.calls = 0;
            try {
                dict.merge(pairs, [&](int x, int y) {
                    counter.tick();
                    return x + y;
                });
            } catch (const Thrown&) {
            }
            break;
        }
        case 17: {
            const int modulus = 2 + step.b % 5;
            const Dict filtered = dict.filter([&](int key, int) { return key % modulus != 0; });
            Model expected;
            std::copy_if(model.begin(), model.end(), std::back_inserter(expected),
                         [&](const auto& e) { return e.first % modulus != 0; });
            if (contents(filtered) != expected || !dictionaryInvariantViolation(filtered).empty())
                fail("filter result");
            // Returning nullopt drops the entry, and the value type changes from int to long.
            const auto mapped = dict.compactMapValues([&](int value) -> std::optional<long> {
                if (value % modulus == 0) return std::nullopt;
                return value * 2L;
            });
            // Counts the surviving entries; the bound is tested before elementAt reads, and the
            // final count shows that no extra entry remains.
            std::size_t j = 0;
            for (const auto& [mk, mv] : model) {
                if (mv % modulus == 0) continue;
                if (j >= mapped.size() || mapped.elementAt(j).key != mk ||
                    mapped.elementAt(j).value != mv * 2L)
                    fail("compactMapValues result");
                ++j;
            }
            if (j != mapped.size() || !dictionaryInvariantViolation(mapped).empty())
                fail("compactMapValues count");
            break;
        }
        case 18:
            copies.emplace_back(dict, model);
            if (copies.size() > 3) copies.erase(copies.begin());
            break;
        case 19: {
            const std::size_t at = static_cast<std::size_t>(step.c) % (n + 1);
            // For an absent key the default 100 is inserted at the given offset and then
            // incremented, hence 101; a present key is just incremented in place.
            const int result = dict.updateValueInsertingDefault(
                k, [] { return 100; }, at, [](int& x) { return ++x; });
            if (auto i = modelIndex(k)) {
                model[*i].second += 1;
                if (result != model[*i].second) fail("updateValueInsertingDefault result");
            } else {
                model.insert(model.begin() + static_cast<std::ptrdiff_t>(at), {k, 101});
                if (result != 101) fail("updateValueInsertingDefault default");
            }
            break;
        }
        case 20:
            // Clears for a multiple of 4, and otherwise reserves room for up to 199 entries, which
            // must leave the contents alone.
            if (step.a % 4 == 0) {
                dict.removeAll(step.c % 2 == 0);
                model.clear();
            } else {
                dict.reserveCapacity(step.b % 200);
            }
            break;
        case 21: {
            std::mt19937 generator(static_cast<unsigned>(step.b));
            dict.shuffle(generator);
            if (!samePermutation(contents(dict), model)) fail("shuffle lost entries");
            model = contents(dict);
            break;
        }
        case 22:
            if (n > 0) {
                const std::size_t i = static_cast<std::size_t>(step.b) % n;
                const std::size_t j = static_cast<std::size_t>(step.c) % n;
                // Only values trade places; the keys keep their offsets, so the hash table needs
                // no change.
                dict.valuesSwapAt(i, j);
                std::swap(model[i].second, model[j].second);
            }
            break;
        default:
            if (!dict.empty()) {
                // The dictionary is already shorter here, while the model still holds the entry
                // that must have come out.
                const auto [rk, rv] = step.c % 2 == 0 ? dict.removeLast() : dict.removeFirst();
                const auto expected = step.c % 2 == 0 ? model.back() : model.front();
                if (rk != expected.first || rv != expected.second) fail("removeFirst/removeLast result");
                if (step.c % 2 == 0)
                    model.pop_back();
                else
                    model.erase(model.begin());
            }
            break;
        }
    }
};

} // namespace OrderedCollectionsTests
