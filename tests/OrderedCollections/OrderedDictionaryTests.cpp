#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "InvariantChecker.h"
#include "OrderedCollections/OrderedDictionary/OrderedDictionary.h"

using OrderedCollections::OrderedDictionary;
using OrderedCollectionsTests::checkDictionaryInvariants;

namespace {

using Dict = OrderedDictionary<std::string, int>;

std::vector<std::pair<std::string, int>> entries(const Dict& dict) {
    std::vector<std::pair<std::string, int>> result;
    for (auto&& [key, value] : dict) result.emplace_back(key, value);
    return result;
}

Dict numbered(int count) {
    Dict dict;
    for (int i = 0; i < count; ++i) dict.updateValue(i, "k" + std::to_string(i));
    return dict;
}

static_assert(std::ranges::random_access_range<Dict>);
static_assert(std::ranges::sized_range<const Dict::Keys&>);

TEST(OrderedDictionary, KeepsInsertionOrderAcrossTheTableThreshold) {
    for (const int count : {3, 15, 16, 25, 49, 200}) {
        Dict dict = numbered(count);
        ASSERT_EQ(dict.size(), static_cast<std::size_t>(count));
        EXPECT_EQ(dict.keys().unstable().hasHashTable, count > 15);
        for (int i = 0; i < count; ++i) {
            const auto key = "k" + std::to_string(i);
            ASSERT_EQ(dict.indexForKey(key), std::optional<std::size_t>(i));
            ASSERT_NE(dict.find(key), nullptr);
            EXPECT_EQ(*dict.find(key), i);
            EXPECT_EQ(dict.elementAt(static_cast<std::size_t>(i)).key, key);
        }
        EXPECT_EQ(dict.find("missing"), nullptr);
        EXPECT_FALSE(dict.indexForKey("missing"));
        EXPECT_TRUE(checkDictionaryInvariants(dict));
    }
}

TEST(OrderedDictionary, UpdateValueReplacesInPlaceAndAppendsNewKeys) {
    Dict dict;
    EXPECT_EQ(dict.updateValue(1, "a"), std::nullopt);
    EXPECT_EQ(dict.updateValue(2, "b"), std::nullopt);
    EXPECT_EQ(dict.updateValue(3, "a"), std::optional<int>(1));
    EXPECT_EQ(entries(dict), (std::vector<std::pair<std::string, int>>{{"a", 3}, {"b", 2}}));
    dict["c"] += 5;
    dict["a"] += 10;
    EXPECT_EQ(entries(dict), (std::vector<std::pair<std::string, int>>{{"a", 13}, {"b", 2}, {"c", 5}}));
}

TEST(OrderedDictionary, LooksUpStringKeysByStringView) {
    Dict dict = numbered(40);
    const std::string_view key = "k17";
    EXPECT_EQ(dict.indexForKey(key), std::optional<std::size_t>(17));
    EXPECT_EQ(*dict.find(key), 17);
    EXPECT_EQ(dict.removeValue(std::string_view("k3")), std::optional<int>(3));
    EXPECT_TRUE(checkDictionaryInvariants(dict));
}

TEST(OrderedDictionary, RemovingClosesTheGapAndKeepsTheOrder) {
    for (const int count : {5, 16, 17, 40, 100}) {
        Dict dict = numbered(count);
        std::vector<std::pair<std::string, int>> model = entries(dict);
        for (const int victim : {count / 2, 0, count - 1}) {
            const auto key = "k" + std::to_string(victim);
            EXPECT_EQ(dict.removeValue(key), std::optional<int>(victim));
            std::erase_if(model, [&](const auto& e) { return e.first == key; });
            ASSERT_EQ(entries(dict), model);
            ASSERT_TRUE(checkDictionaryInvariants(dict));
        }
        EXPECT_EQ(dict.removeValue("k0"), std::nullopt);
    }
}

TEST(OrderedDictionary, SetValueWithNothingRemovesAndNeverAdds) {
    Dict dict{{"a", 1}, {"b", 2}, {"c", 3}};
    dict.setValue(std::nullopt, "zz");
    EXPECT_EQ(dict.size(), 3u);
    dict.setValue(std::nullopt, "b");
    dict.setValue(9, "a");
    dict.setValue(4, "d");
    EXPECT_EQ(entries(dict), (std::vector<std::pair<std::string, int>>{{"a", 9}, {"c", 3}, {"d", 4}}));
}

TEST(OrderedDictionary, CopiesShareStorageUntilOneChanges) {
    Dict original = numbered(30);
    Dict copy = original;
    EXPECT_EQ(copy.keys().unstable().hashTableIdentity, original.keys().unstable().hashTableIdentity);
    copy.updateValue(99, "k1");
    copy.removeValue("k2");
    copy["new"] = 7;
    *copy.find("k3") = -3;
    EXPECT_EQ(original, numbered(30));
    EXPECT_TRUE(checkDictionaryInvariants(original));
    EXPECT_TRUE(checkDictionaryInvariants(copy));
    EXPECT_EQ(copy.size(), 30u);
    EXPECT_EQ(*copy.find("k1"), 99);
}

TEST(OrderedDictionary, EqualityIsOrderSensitive) {
    const Dict ab{{"a", 1}, {"b", 2}};
    const Dict ba{{"b", 2}, {"a", 1}};
    EXPECT_NE(ab, ba);
    EXPECT_EQ(ab, (Dict{{"a", 1}, {"b", 2}}));
    EXPECT_NE(ab, (Dict{{"a", 1}, {"b", 3}}));
}

TEST(OrderedDictionary, SortOrdersByKeyOnlyAndSortByUsesThePredicate) {
    Dict dict{{"c", 1}, {"a", 2}, {"b", 3}};
    dict.sort();
    EXPECT_EQ(entries(dict), (std::vector<std::pair<std::string, int>>{{"a", 2}, {"b", 3}, {"c", 1}}));
    dict.sort([](const auto& x, const auto& y) { return x.value > y.value; });
    EXPECT_EQ(entries(dict), (std::vector<std::pair<std::string, int>>{{"b", 3}, {"a", 2}, {"c", 1}}));
    Dict unchanged{{"a", 2}, {"b", 1}};
    unchanged.sort();
    EXPECT_EQ(entries(unchanged), (std::vector<std::pair<std::string, int>>{{"a", 2}, {"b", 1}}));
}

TEST(OrderedDictionary, MapValuesKeepsTheKeysAndStopsAtAnError) {
    const Dict dict = numbered(20);
    const auto doubled = dict.mapValues([](int v) { return std::to_string(v * 2); });
    EXPECT_EQ(doubled.keys(), dict.keys());
    EXPECT_EQ(doubled.elementAt(19).value, "38");
    EXPECT_THROW(dict.mapValues([](int v) -> int {
        if (v == 7) throw std::runtime_error("seven");
        return v;
    }),
                 std::runtime_error);
    EXPECT_EQ(dict, numbered(20));
}

// A recursive value, as the template engine keeps one: the dictionary holds values of a type
// that is still incomplete where the dictionary is named.
struct Value {
    std::variant<int, std::shared_ptr<int>, OrderedDictionary<std::string, Value>> payload;
    friend bool operator==(const Value&, const Value&) = default;
};

TEST(OrderedDictionary, HoldsRecursiveValues) {
    OrderedDictionary<std::string, Value> inner;
    inner.updateValue(Value{1}, "x");
    OrderedDictionary<std::string, Value> outer;
    outer.updateValue(Value{inner}, "nested");
    const auto copy = outer;
    EXPECT_EQ(copy, outer);
    const auto& nested = std::get<2>(copy.find("nested")->payload);
    EXPECT_EQ(std::get<0>(nested.find("x")->payload), 1);
}

} // namespace
