#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "InvariantChecker.h"
#include "OrderedCollections/OrderedSet/OrderedSet.h"

using OrderedCollections::HashTable;
using OrderedCollections::OrderedSet;
using OrderedCollectionsTests::checkInvariants;

namespace {

std::vector<int> range(int from, int to) {
    std::vector<int> v;
    for (int i = from; i < to; ++i) v.push_back(i);
    return v;
}

TEST(OrderedSet, KeepsTheFirstOccurrence) {
    const OrderedSet<int> set{3, 1, 3, 2, 1};
    EXPECT_EQ(set.elements(), (std::vector<int>{3, 1, 2}));
    std::vector<int> many = range(0, 40);
    many.insert(many.begin() + 4, 1);
    const OrderedSet<int> big(many);
    EXPECT_EQ(big.elements(), range(0, 40));
    EXPECT_TRUE(checkInvariants(big));
}

TEST(OrderedSet, AppendAndInsertReportTheOffset) {
    OrderedSet<int> set;
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(set.append(i), (OrderedSet<int>::InsertResult{true, std::size_t(i)}));
    EXPECT_EQ(set.append(5), (OrderedSet<int>::InsertResult{false, 5}));
    EXPECT_EQ(set.insert(5, 0), (OrderedSet<int>::InsertResult{false, 5}));
    EXPECT_EQ(set.insert(100, 3), (OrderedSet<int>::InsertResult{true, 3}));
    EXPECT_EQ(set[3], 100);
    EXPECT_EQ(set.indexOf(4), std::optional<std::size_t>(5));
    EXPECT_TRUE(checkInvariants(set));
}

TEST(OrderedSet, TableAppearsGrowsShrinksAndDisappears) {
    OrderedSet<int> set;
    for (int i = 0; i < 15; ++i) set.append(i);
    EXPECT_FALSE(set.unstable().hasHashTable);
    set.append(15);
    EXPECT_EQ(set.unstable().scale, 5);
    EXPECT_EQ(set.unstable().minimumCapacity, 8);
    for (int i = 16; i < 24; ++i) set.append(i);
    EXPECT_EQ(set.unstable().scale, 5);
    set.append(24);
    EXPECT_EQ(set.unstable().scale, 6);
    for (int i = 25; i < 48; ++i) set.append(i);
    EXPECT_EQ(set.unstable().scale, 6);
    set.append(48);
    EXPECT_EQ(set.unstable().scale, 7);
    EXPECT_TRUE(checkInvariants(set));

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
    EXPECT_EQ(copy.unstable().hashTableIdentity, original.unstable().hashTableIdentity);
    copy.remove(3);
    copy.insert(99, 1);
    EXPECT_EQ(original.elements(), range(0, 30));
    EXPECT_TRUE(checkInvariants(original));
    EXPECT_TRUE(checkInvariants(copy));
}

} // namespace
