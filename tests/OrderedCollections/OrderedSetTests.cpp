/*
 * Exercises the ordered set from outside: a test builds a small set, changes or queries it, then
 * compares the element order and, after many changes, calls checkInvariants to confirm that the
 * hash table still agrees with the elements. Most expectations rest on two rules: the first
 * occurrence of an element wins, and a table exists only once a set is large enough or has a
 * reservation. Table state is read through unstable(), whose identities also show when storage is
 * shared or kept. The closing tests cover probe lengths under poor hashes and sets whose callbacks
 * throw midway.
 */
#include <algorithm>
#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "InvariantAssertions.h"
#include "OrderedCollections/OrderedSet/OrderedSet.h"

using OrderedCollections::HashTable;
using OrderedCollections::OrderedSet;
using OrderedCollectionsTests::checkInvariants;

namespace {

// The range is half-open, so range(0, 40) ends at 39, and from >= to gives an empty vector.
std::vector<int> range(int from, int to) {
    std::vector<int> v;
    for (int i = from; i < to; ++i) v.push_back(i);
    return v;
}

TEST(OrderedSet, KeepsTheFirstOccurrence) {
    const OrderedSet<int> set{3, 1, 3, 2, 1};
    EXPECT_EQ(set.elements(), (std::vector<int>{3, 1, 2}));
    std::vector<int> many = range(0, 40);
    // The vector now starts 0, 1, 2, 3, 1, 4. Dropping the second 1, at offset 4, must give back
    // exactly 0 to 39, this time in a set big enough to have a table.
    many.insert(many.begin() + 4, 1);
    const OrderedSet<int> big(many);
    EXPECT_EQ(big.elements(), range(0, 40));
    EXPECT_TRUE(checkInvariants(big));
}

TEST(OrderedSet, AppendAndInsertReportTheOffset) {
    OrderedSet<int> set;
    // Twenty elements take the set past the size at which a table is built, so the offsets are
    // checked both without and with one.
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(set.append(i), (OrderedSet<int>::InsertResult{true, std::size_t(i)}));
    EXPECT_EQ(set.append(5), (OrderedSet<int>::InsertResult{false, 5}));
    // The requested offset 0 is ignored because 5 is already a member; the result names the place
    // where it was found.
    EXPECT_EQ(set.insert(5, 0), (OrderedSet<int>::InsertResult{false, 5}));
    EXPECT_EQ(set.insert(100, 3), (OrderedSet<int>::InsertResult{true, 3}));
    EXPECT_EQ(set[3], 100);
    // Inserting 100 at offset 3 pushed the old elements 3 to 19 up by one, so the table has to
    // report 5 for element 4.
    EXPECT_EQ(set.indexOf(4), std::optional<std::size_t>(5));
    EXPECT_TRUE(checkInvariants(set));
}

TEST(OrderedSet, TableAppearsGrowsShrinksAndDisappears) {
    OrderedSet<int> set;
    // Fifteen elements are the most that go without a table when nothing is reserved; the
    // sixteenth append builds one.
    for (int i = 0; i < 15; ++i) set.append(i);
    EXPECT_FALSE(set.unstable().hasHashTable);
    set.append(15);
    EXPECT_EQ(set.unstable().scale, 5);
    EXPECT_EQ(set.unstable().minimumCapacity, 8);
    // Each scale is filled to its last free place before the next append moves it up: 24 elements
    // fit scale 5 and 48 fit scale 6. That is three quarters of 2^scale, so 25 and 49 elements
    // need scales 6 and 7.
    for (int i = 16; i < 24; ++i) set.append(i);
    EXPECT_EQ(set.unstable().scale, 5);
    set.append(24);
    EXPECT_EQ(set.unstable().scale, 6);
    for (int i = 25; i < 48; ++i) set.append(i);
    EXPECT_EQ(set.unstable().scale, 6);
    set.append(48);
    EXPECT_EQ(set.unstable().scale, 7);
    EXPECT_TRUE(checkInvariants(set));

    // Shrinking has a lower threshold than growing: a table built at 16 elements stays until the
    // count falls below its minimum capacity of 8. A set whose size hovers around 16 therefore
    // doesn't rebuild its table on every change.
    OrderedSet<int> shrinking(range(0, 16));
    while (shrinking.size() > 8) {
        shrinking.removeLast();
        ASSERT_EQ(shrinking.unstable().scale, 5);
    }
    shrinking.removeLast();
    EXPECT_EQ(shrinking.size(), 7u);
    EXPECT_FALSE(shrinking.unstable().hasHashTable);
}

TEST(OrderedSet, CopyOnWriteLeavesTheOriginalAlone) {
    const OrderedSet<int> original(range(0, 30));
    OrderedSet<int> copy = original;
    // A fresh copy shares the table with its source. The removal and insertion that follow must
    // give the copy storage of its own, or the original's elements and table would change too.
    EXPECT_EQ(copy.unstable().hashTableIdentity, original.unstable().hashTableIdentity);
    copy.remove(3);
    copy.insert(99, 1);
    EXPECT_EQ(original.elements(), range(0, 30));
    EXPECT_TRUE(checkInvariants(original));
    EXPECT_TRUE(checkInvariants(copy));
}

} // namespace

namespace {

using Strings = OrderedSet<std::string>;

TEST(OrderedSet, InsertionAndReplacementOfPresentElements) {
    OrderedSet<int> set(range(0, 10));
    EXPECT_EQ(set.insert(5, 0), (OrderedSet<int>::InsertResult{false, 5}));
    // For a member already present the offset argument is unused: the old member comes back
    // together with its real position, 5. An absent one, such as 30 below, yields nullopt and is
    // added at the end.
    const auto r = set.updateOrInsert(5, 0);
    EXPECT_EQ(r.originalMember, std::optional<int>(5));
    EXPECT_EQ(r.index, 5u);
    EXPECT_EQ(set.updateOrAppend(3), std::optional<int>(3));
    EXPECT_EQ(set.updateOrAppend(30), std::nullopt);
    EXPECT_EQ(set.elements().back(), 30);
    EXPECT_EQ(set.lastIndexOf(7), set.firstIndexOf(7));
}

TEST(OrderedSet, CapacityRulesAndReservations) {
    OrderedSet<int> set(range(0, 20));
    // The table's identity serves as a rebuild detector: as long as it stays equal, no new table
    // was allocated.
    const void* table = set.unstable().hashTableIdentity;
    set.removeSubrange(4, 4);
    EXPECT_EQ(set.unstable().hashTableIdentity, table);
    EXPECT_EQ(set.size(), 20u);

    // Passing true keeps the capacity, so the emptied set still owns its scale 5 table, and 24
    // appends fill it exactly.
    set.removeAll(true);
    EXPECT_EQ(set.unstable().hashTableIdentity, table);
    for (int i = 0; i < 24; ++i) set.append(i);
    EXPECT_EQ(set.unstable().hashTableIdentity, table); // no rebuild until the old capacity is passed
    EXPECT_TRUE(checkInvariants(set));

    OrderedSet<int> empty;
    // Scale 7 holds 96 elements, too few for 100, so the reservation goes to scale 8, whether the
    // set is empty or already has 20 elements.
    empty.reserveCapacity(100);
    EXPECT_EQ(empty.unstable().scale, 8);
    OrderedSet<int> twenty(range(0, 20));
    twenty.reserveCapacity(100);
    EXPECT_EQ(twenty.unstable().scale, 8);
    // A smaller reservation may shrink the table, but not below what the elements need: 20
    // elements still call for scale 5.
    twenty.reserveCapacity(10);
    EXPECT_EQ(twenty.unstable().scale, 5);

    // The true makes the reservation persistent. Unlike the ordinary table above, which vanished
    // below 8 elements, this one must stay at scale 8 until the set is empty.
    auto reserved = OrderedSet<int>::withMinimumCapacity(100, true);
    for (int i = 0; i < 50; ++i) reserved.append(i);
    while (!reserved.empty()) {
        reserved.removeFirst();
        ASSERT_EQ(reserved.unstable().scale, 8);
        ASSERT_TRUE(checkInvariants(reserved));
    }
    reserved.reserveCapacity(10, true); // a persistent reservation for 15 or fewer ends it
    EXPECT_FALSE(reserved.unstable().hasHashTable);
}

TEST(OrderedSet, FilterSharesStorageWhenEverythingStays) {
    const OrderedSet<int> set(range(0, 40));
    const auto all = set.filter([](int) { return true; });
    // Equal identities prove that no elements were copied when the predicate kept them all.
    EXPECT_EQ(all.elementsIdentity(), set.elementsIdentity());
    EXPECT_TRUE(set.filter([](int) { return false; }).empty());
    EXPECT_EQ(set.filter([](int x) { return x % 10 == 3; }).elements(), (std::vector<int>{3, 13, 23, 33}));
}

TEST(OrderedSet, SettingElementsDropsLaterDuplicates) {
    OrderedSet<int> set;
    set.setElements({1, 2, 1});
    EXPECT_EQ(set.elements(), (std::vector<int>{1, 2}));
    // The callback edits a plain vector and may break uniqueness. Here it leaves 2, 9, 1, 2, and
    // the set then drops the later 2, so the front insertion decides the order.
    set.modifyElements([](std::vector<int>& items) { items.insert(items.begin(), {2, 9}); });
    EXPECT_EQ(set.elements(), (std::vector<int>{2, 9, 1}));
}

TEST(OrderedSet, PartitionsPatchTheTable) {
    // Six elements alone would have no table. The reservation forces one, so that partition has to
    // update bucket entries as it moves elements.
    auto set = OrderedSet<int>::withMinimumCapacity(20, true);
    for (int i = 1; i <= 6; ++i) set.append(i);
    ASSERT_TRUE(set.unstable().hasHashTable);
    // Elements matching the predicate go to the back, and the result is the offset where they
    // begin. Swapping 2 with 5 is enough here: 1, 5, 3 come before offset 3 and 4, 2, 6 after it.
    EXPECT_EQ(set.partition([](int x) { return x % 2 == 0; }), 3u);
    EXPECT_EQ(set.elements(), (std::vector<int>{1, 5, 3, 4, 2, 6}));
    EXPECT_TRUE(checkInvariants(set));

    auto paired = OrderedSet<int>::withMinimumCapacity(20, true);
    for (int i = 1; i <= 6; ++i) paired.append(i);
    // The values run parallel to the elements and must go through the same moves. Half stable
    // means that the front part keeps its order, 1, 3, 5, while the back part may not: it ends as
    // 4, 2, 6.
    std::vector<std::string> values = {"1", "2", "3", "4", "5", "6"};
    EXPECT_EQ(
        paired.halfStablePartitionWithValues(values, [](int x, const std::string&) { return x % 2 == 0; }),
        3u);
    EXPECT_EQ(paired.elements(), (std::vector<int>{1, 3, 5, 4, 2, 6}));
    EXPECT_EQ(values, (std::vector<std::string>{"1", "3", "5", "4", "2", "6"}));
    EXPECT_TRUE(checkInvariants(paired));

    OrderedSet<int> small(range(0, 5));
    // With no match the second part is empty and begins at the size, 5; when everything matches it
    // begins at 0. Neither case moves an element.
    EXPECT_EQ(small.partition([](int) { return false; }), 5u);
    EXPECT_EQ(small.partition([](int) { return true; }), 0u);
    EXPECT_EQ(small.elements(), range(0, 5));
}

TEST(OrderedSet, ReorderingKeepsEveryMemberFindable) {
    OrderedSet<int> set(range(0, 20));
    // Swapping an offset with itself must be harmless; the swap of both ends after it must update
    // two table entries.
    set.swapAt(2, 2);
    set.swapAt(0, 19);
    EXPECT_EQ(set.indexOf(19), std::optional<std::size_t>(0));
    EXPECT_EQ(set.indexOf(0), std::optional<std::size_t>(19));
    // The shuffled order is unpredictable, so only the invariants can be checked until sort
    // restores a known order.
    set.shuffle();
    EXPECT_TRUE(checkInvariants(set));
    set.sort();
    EXPECT_EQ(set.elements(), range(0, 20));
    EXPECT_TRUE(checkInvariants(set));

    OrderedSet<int> shrunk(range(0, 40));
    shrunk.removeSubrange(10, 40);
    shrunk.removeSubrange(0, 0);
    ASSERT_EQ(shrunk.size(), 10u);
    // A bulk removal to half or less rebuilt the table for the count: no table for 10 elements.
    EXPECT_FALSE(shrunk.unstable().hasHashTable);

    // Removing one at a time from 16 to 10 stays above the minimum of 8, so this set keeps a table
    // that a fresh set of 10 would not have.
    OrderedSet<int> kept(range(0, 16));
    for (int i = 0; i < 6; ++i) kept.removeLast();
    ASSERT_TRUE(kept.unstable().hasHashTable);
    OrderedSet<int> reversed = kept;
    // Reversing leaves the ten-element copy without a table, whereas sorting keeps the one it has
    // and must bring its offsets up to date: 9 is then found at 0.
    reversed.reverse();
    EXPECT_FALSE(reversed.unstable().hasHashTable);
    kept.sort(std::greater<>());
    EXPECT_TRUE(kept.unstable().hasHashTable);
    EXPECT_EQ(kept.indexOf(9), std::optional<std::size_t>(0));
    EXPECT_TRUE(checkInvariants(kept));
}

TEST(OrderedSet, SetAlgebraResultOrders) {
    const Strings abc{"a", "b", "c"};
    const Strings dbe{"d", "b", "e"};
    // Results list the receiver's elements first, in its order, followed by new ones in the
    // argument's order.
    EXPECT_EQ(abc.unionWith(dbe).elements(), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
    EXPECT_EQ(abc.intersection(dbe).elements(), (std::vector<std::string>{"b"}));
    EXPECT_EQ(abc.symmetricDifference(dbe).elements(), (std::vector<std::string>{"a", "c", "d", "e"}));
    EXPECT_EQ(abc.subtracting(dbe).elements(), (std::vector<std::string>{"a", "c"}));

    const Strings cab{"c", "a", "b"};
    // The argument may be a plain sequence with repeats. The order still comes from the receiver,
    // so a precedes b although the argument names b first.
    EXPECT_EQ(cab.intersection(std::vector<std::string>{"b", "b", "a"}).elements(),
              (std::vector<std::string>{"a", "b"}));
    // A repeated element counts once: the second b must not bring b back, and the second x must
    // not cancel or double the first.
    EXPECT_EQ(abc.symmetricDifference(std::vector<std::string>{"x", "b", "x", "b"}).elements(),
              (std::vector<std::string>{"a", "c", "x"}));
    EXPECT_TRUE(abc.subtracting(std::vector<std::string>{"c", "a", "b", "a"}).empty());
    EXPECT_EQ(abc.subtracting(std::vector<std::string>{}).elementsIdentity(), abc.elementsIdentity());
}

TEST(OrderedSet, SetAlgebraPredicates) {
    const Strings none;
    const std::vector<std::string> nothing;
    const std::vector<std::string> one{"a"};
    EXPECT_TRUE(none.isSubsetOf(one));
    // Strictness needs an extra element, so two empty collections are subsets of each other but
    // not strict ones.
    EXPECT_FALSE(none.isStrictSubsetOf(nothing));
    EXPECT_TRUE(none.isStrictSubsetOf(one));
    EXPECT_FALSE(none.isStrictSupersetOf(nothing));
    EXPECT_TRUE(none.isDisjointWith(one));
    EXPECT_TRUE(none.isEqualSet(nothing));
    EXPECT_FALSE(none.isEqualSet(one));

    const std::vector<std::string> aab{"a", "a", "b"};
    EXPECT_TRUE((Strings{"a", "b"}).isEqualSet(aab));
    EXPECT_FALSE((Strings{"a", "b", "c"}).isEqualSet(aab));
    const Strings ab{"a", "b"};
    // Three items but only two distinct ones: comparing sizes alone would wrongly report a strict
    // subset. The next two cases put the extra element z before and after the members.
    EXPECT_FALSE(ab.isStrictSubsetOf(std::vector<std::string>{"b", "a", "b"}));
    EXPECT_TRUE(ab.isStrictSubsetOf(std::vector<std::string>{"z", "b", "a"}));
    EXPECT_TRUE(ab.isStrictSubsetOf(std::vector<std::string>{"b", "a", "z"}));
    EXPECT_TRUE(ab.isSupersetOf(std::unordered_set<std::string>{}));
    EXPECT_FALSE(ab.isStrictSupersetOf(std::unordered_set<std::string>{"a", "b"}));
    EXPECT_TRUE(ab.isStrictSupersetOf(std::set<std::string>{"a"}));
    EXPECT_TRUE(ab.isSubsetOf(Strings{"c", "b", "a"}));
    EXPECT_FALSE(ab.isDisjointWith(Strings{"c", "b"}));
    EXPECT_TRUE(ab.isStrictSupersetOf(std::vector<std::string>{"a"}));
    EXPECT_FALSE(ab.isStrictSupersetOf(std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(ab.isStrictSupersetOf(std::vector<std::string>{"a", "q"}));
}

TEST(OrderedSet, ViewsAndSlices) {
    const Strings ab{"a", "b"};
    const Strings ba{"b", "a"};
    EXPECT_NE(ab, ba);
    // The set's own equality depends on order, but its unordered view ignores it. Equal views must
    // also hash alike, so the hash cannot depend on order either.
    EXPECT_EQ(Strings::UnorderedView(ab), Strings::UnorderedView(ba));
    EXPECT_EQ(Strings::UnorderedView(ab).hashValue(), Strings::UnorderedView(ba).hashValue());
    EXPECT_FALSE(Strings::UnorderedView(ab) == Strings::UnorderedView(Strings{"a", "c"}));

    const Strings abcd{"a", "b", "c", "d"};
    // A slice keeps the offsets of its base: it runs from 1 up to but not including 3, and
    // slice[1] is its first element.
    const auto slice = abcd(1, 3);
    EXPECT_EQ(slice.startIndex(), 1u);
    EXPECT_EQ(slice.endIndex(), 3u);
    EXPECT_EQ(slice[1], "b");
    EXPECT_EQ(slice.size(), 2u);
    // Slices compare by their elements, not their offsets: this one starts at 1 and the other at
    // 0.
    EXPECT_EQ(slice, (Strings{"b", "c"})(0, 2));
    EXPECT_EQ(slice.indexOf("c"), std::optional<std::size_t>(2));
    // The base does contain d, at offset 3, but that lies outside the slice.
    EXPECT_EQ(slice.indexOf("d"), std::nullopt);
    EXPECT_EQ(Strings(slice).elements(), (std::vector<std::string>{"b", "c"}));

    Strings::UnorderedView view(ab);
    EXPECT_EQ(view.insert("a"), (std::pair<bool, std::string>{false, "a"}));
    EXPECT_EQ(view.updateWith("b"), std::optional<std::string>("b"));
    EXPECT_EQ(view.updateWith("c"), std::nullopt);
    EXPECT_EQ(view.base().elements(), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(OrderedSet, DifferenceAndApplying) {
    using Change = Strings::Change;
    const Strings abc{"a", "b", "c"};
    // The changes lead from the argument to the receiver, so the b missing from the receiver
    // appears as a removal.
    EXPECT_EQ((Strings{"a", "c"}).difference(abc),
              (std::vector<Change>{{Change::Kind::remove, 1, "b", std::nullopt}}));
    const Strings abcd{"a", "b", "c", "d"};
    const Strings bcda{"b", "c", "d", "a"};
    // A move is a removal and an insertion, each naming the other's offset. Removals count in the
    // old set and insertions in the new one: a leaves 0 for 3, and b leaves 1 for 0.
    const std::vector<Change> expected = {{Change::Kind::insert, 0, "b", 1},
                                          {Change::Kind::remove, 0, "a", 3},
                                          {Change::Kind::remove, 1, "b", 0},
                                          {Change::Kind::insert, 3, "a", 0}};
    const auto changes = bcda.difference(abcd);
    EXPECT_EQ(changes, expected);
    EXPECT_EQ(abcd.applying(changes), std::optional<Strings>(bcda));
    // Changes that don't fit give nullopt instead of a broken set: here c would occur twice, and
    // below offset 5 lies beyond three elements.
    EXPECT_EQ(abc.applying({{Change::Kind::insert, 0, "c", std::nullopt}}), std::nullopt);
    EXPECT_EQ(abc.applying({{Change::Kind::remove, 5, "c", std::nullopt}}), std::nullopt);
}

TEST(OrderedSet, Descriptions) {
    EXPECT_EQ(OrderedSet<int>().description(), "[]");
    EXPECT_EQ((OrderedSet<int>{1, 2, 3}).description(), "[1, 2, 3]");
    EXPECT_EQ((Strings{"a", "say \"hi\""}).description(), "[\"a\", \"say \\\"hi\\\"\"]");
}

// A single-value coder over a plain vector, standing in for a real encoder.
struct ArrayCoder {
    std::vector<std::string> items;
    bool failOnRead = false;
    void encode(const std::vector<std::string>& array) { items = array; }
    // T has to be constructible from a vector of strings, since the stored items are returned as
    // they are.
    template <class T> T decode() { return items; }
    std::vector<std::string> codingPath() const { return {"root", "names"}; }
};

TEST(OrderedSet, CodedFormIsTheElementArray) {
    ArrayCoder coder;
    (Strings{"b", "a"}).encode(coder);
    EXPECT_EQ(coder.items, (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(Strings::decode(coder), (Strings{"b", "a"}));
    // The second b sits at offset 2, the number the error message must report. Decoding rejects
    // repeats, whereas setElements silently drops them.
    coder.items = {"b", "a", "b"};
    try {
        Strings::decode(coder);
        FAIL() << "decoding a repeated element succeeded";
    } catch (const OrderedCollections::DecodingError& error) {
        EXPECT_EQ(error.kind(), OrderedCollections::DecodingError::Kind::dataCorrupted);
        EXPECT_EQ(error.debugDescription(), "Decoded elements aren't unique (first duplicate at offset 2)");
        EXPECT_EQ(error.codingPath(), (std::vector<std::string>{"root", "names"}));
    }
    coder.items = {};
    EXPECT_TRUE(Strings::decode(coder).empty());
}

TEST(OrderedSetDeathTest, RefusesBrokenContracts) {
    // Each EXPECT_DEATH statement runs in a child process, so this set still has its three
    // elements for every check. The text is matched against what the dying process prints.
    OrderedSet<int> set{1, 2, 3};
    EXPECT_DEATH(set.update(9, 0), "must equal");
    EXPECT_DEATH(set.removeAt(3), "out of range");
    EXPECT_DEATH(set.insert(9, 4), "out of range");
    EXPECT_DEATH(OrderedSet<int>().removeLast(), "empty");
    EXPECT_DEATH(set.removeFirst(4), "more elements");
}

} // namespace

namespace {

// The longest run of occupied buckets, by brute force over the decoded table.
std::int64_t longestRun(const HashTable& table) {
    const auto contents = table.handle().debugContents();
    std::int64_t longest = 0;
    std::int64_t run = 0;
    for (int pass = 0; pass < 2; ++pass) // twice round, for a run that wraps
        for (const auto& bucket : contents) {
            // The run carries over from the first pass to the second. With the last two and the
            // first three buckets occupied, the second pass counts 5.
            run = bucket ? run + 1 : 0;
            longest = std::max(longest, run);
        }
    return longest;
}

struct Point {
    std::int64_t x;
    friend bool operator==(const Point&, const Point&) = default;
};

} // namespace

// A specialization of std::hash can't be declared inside the unnamed namespace, hence the break in
// it. It returns x unchanged, which leaves all the mixing to the table.
template <> struct std::hash<Point> {
    std::size_t operator()(const Point& p) const noexcept { return static_cast<std::size_t>(p.x); }
};

namespace {

TEST(OrderedSet, ClusteredIdentityHashesDoNotMakeLongProbes) {
    // Multiples of 4096 share all low bits; a table that took the identity's low bits would put
    // them all into one run.
    OrderedSet<std::int64_t> numbers;
    OrderedSet<Point> points;
    // A thousand elements need 2048 buckets. Multiples of 4096 have twelve zero low bits and the
    // shifted points twenty, so unmixed low bits would send every element to the same bucket.
    for (std::int64_t i = 0; i < 1000; ++i) {
        numbers.append(i * 4096);
        points.append(Point{i << 20});
    }
    EXPECT_LT(longestRun(numbers.hashTable()), 100);
    EXPECT_LT(longestRun(points.hashTable()), 100);
    EXPECT_TRUE(checkInvariants(numbers));
}

TEST(OrderedSet, ThrowingCallbacksLeaveAWholeSet) {
    const std::vector<int> original = range(0, 40);
    OrderedSet<int> set(original);
    int calls = 0;
    // The tenth call throws, partway through the 40 elements. The counter is shared, so it has to
    // be reset before each use or the throw would not happen again.
    auto throwAtTen = [&](int x) {
        if (++calls == 10) throw std::runtime_error("predicate");
        return x % 2 == 0;
    };
    EXPECT_THROW(set.removeAllWhere(throwAtTen), std::runtime_error);
    // Elements may already have been moved when the exception leaves, so only the membership is
    // promised, not the order.
    EXPECT_TRUE(std::is_permutation(set.begin(), set.end(), original.begin(), original.end()));
    EXPECT_TRUE(checkInvariants(set));
    calls = 0;
    EXPECT_THROW(set.partition(throwAtTen), std::runtime_error);
    EXPECT_TRUE(std::is_permutation(set.begin(), set.end(), original.begin(), original.end()));
    EXPECT_TRUE(checkInvariants(set));
    calls = 0;
    EXPECT_THROW((void)set.filter(throwAtTen), std::runtime_error);
    // The earlier failures may have reordered the set, so the order to compare with is taken here.
    const std::vector<int> before = set.elements();
    calls = 0;
    // Sorting promises more than the calls above: a throwing comparator leaves even the order
    // untouched. Sorting 40 elements takes at least 39 comparisons, so the thirtieth is reached.
    EXPECT_THROW(set.sort([&](int a, int b) {
        if (++calls == 30) throw std::runtime_error("comparator");
        return a < b;
    }),
                 std::runtime_error);
    EXPECT_EQ(set.elements(), before);
    EXPECT_TRUE(checkInvariants(set));
}

} // namespace
