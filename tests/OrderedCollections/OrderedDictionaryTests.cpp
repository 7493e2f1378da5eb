/*
 * Checks an insertion-ordered dictionary through its public calls, using GoogleTest. A typical
 * case builds a small dictionary from a literal or a helper, changes it, then flattens it into a
 * vector of pairs so that order and content are compared together. After changes that move or
 * remove entries, many cases also run an invariant check, because a correct-looking iteration
 * order doesn't show that key lookup still agrees with it. The cases share no state, so they can
 * run in any order.
 */
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "InvariantAssertions.h"
#include "OrderedCollections/OrderedDictionary/OrderedDictionary.h"

using OrderedCollections::OrderedDictionary;
using OrderedCollectionsTests::checkDictionaryInvariants;

namespace {

using Dict = OrderedDictionary<std::string, int>;

// Copies the entries out in iteration order, giving a plain vector that a later change to the
// dictionary can't affect.
std::vector<std::pair<std::string, int>> entries(const Dict& dict) {
    std::vector<std::pair<std::string, int>> result;
    for (auto&& [key, value] : dict) result.emplace_back(key, value);
    return result;
}

// Value, position and key suffix all come from the same number, so a test can derive what it
// expects: entry 17 is key "k17" with value 17. A count of zero gives an empty dictionary.
Dict numbered(int count) {
    Dict dict;
    for (int i = 0; i < count; ++i) dict.updateValue(i, "k" + std::to_string(i));
    return dict;
}

// A random bit generator that counts its draws.
struct CountingGenerator {
    using result_type = unsigned;
    // Points at the caller's counter because the generator is handed over as a temporary; a count
    // kept inside it would be lost. The counter must outlive the shuffle.
    int* draws;
    static constexpr unsigned min() { return 0; }
    static constexpr unsigned max() { return 1000; }
    // Yields 1, 2, 3 and so on from a counter that starts at zero, so a shuffle is repeatable.
    // Results stay within max() for the first 1000 draws on one counter.
    unsigned operator()() { return static_cast<unsigned>(++*draws); }
};

// Compile-time checks: losing random access on the dictionary, or a size on its constant key view,
// breaks the build instead of failing a test.
static_assert(std::ranges::random_access_range<Dict>);
static_assert(std::ranges::sized_range<const Dict::Keys&>);

TEST(OrderedDictionary, KeepsInsertionOrderAcrossTheTableThreshold) {
    // 15 and 16 sit on either side of the point where a hash table appears, so lookups are tested
    // both without one and with one.
    for (const int count : {3, 15, 16, 25, 49, 200}) {
        Dict dict = numbered(count);
        ASSERT_EQ(dict.size(), static_cast<std::size_t>(count));
        EXPECT_EQ(dict.keys().unstable().hasHashTable, count > 15);
        for (int i = 0; i < count; ++i) {
            const auto key = "k" + std::to_string(i);
            ASSERT_EQ(dict.indexForKey(key), std::optional<std::size_t>(i));
            // ASSERT rather than EXPECT, since the next line dereferences the pointer and the test
            // must stop if it is null.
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
    // Replacing returns the old value, 1, and leaves "a" in first place; the two calls above
    // return nothing because their keys were new.
    EXPECT_EQ(dict.updateValue(3, "a"), std::optional<int>(1));
    EXPECT_EQ(entries(dict), (std::vector<std::pair<std::string, int>>{{"a", 3}, {"b", 2}}));
    // Subscripting a missing key appends it with zero, so "c" ends as 0 + 5. The existing "a" goes
    // from 3 to 13 without moving.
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
    // With 16 or 17 entries the three removals carry the size down past the 15/16 table boundary,
    // ending at 13 and 14.
    for (const int count : {5, 16, 17, 40, 100}) {
        Dict dict = numbered(count);
        std::vector<std::pair<std::string, int>> model = entries(dict);
        // Takes the middle, first and last keys. For 5 entries these are k2, k0 and k4; they
        // differ for all the counts used, so each removal finds its key.
        for (const int victim : {count / 2, 0, count - 1}) {
            const auto key = "k" + std::to_string(victim);
            EXPECT_EQ(dict.removeValue(key), std::optional<int>(victim));
            std::erase_if(model, [&](const auto& e) { return e.first == key; });
            ASSERT_EQ(entries(dict), model);
            ASSERT_TRUE(checkDictionaryInvariants(dict));
        }
        // "k0" already went in the loop, so a second removal must report nothing.
        EXPECT_EQ(dict.removeValue("k0"), std::nullopt);
    }
}

TEST(OrderedDictionary, SetValueWithNothingRemovesAndNeverAdds) {
    Dict dict{{"a", 1}, {"b", 2}, {"c", 3}};
    // An empty value for an absent key changes nothing. For "b" below it removes the entry, while
    // real values replace "a" in place and append "d".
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
    // Thirty entries are enough to have a hash table, so equal identities here mean that both
    // dictionaries use the same one.
    EXPECT_EQ(copy.keys().unstable().hashTableIdentity, original.keys().unstable().hashTableIdentity);
    // Four ways of writing follow: replacing, removing, inserting by subscript, and assigning
    // through the pointer from find. None may show in the original. One removal and one insertion
    // bring the copy back to 30 entries.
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
    // The predicate receives whole elements, so it can order by value: 3, 2, 1 puts "b" first.
    dict.sort([](const auto& x, const auto& y) { return x.value > y.value; });
    EXPECT_EQ(entries(dict), (std::vector<std::pair<std::string, int>>{{"b", 3}, {"a", 2}, {"c", 1}}));
    // Keys are in order while values run 2, 1, so a sort that looked at values would swap these
    // entries.
    Dict unchanged{{"a", 2}, {"b", 1}};
    unchanged.sort();
    EXPECT_EQ(entries(unchanged), (std::vector<std::pair<std::string, int>>{{"a", 2}, {"b", 1}}));
}

TEST(OrderedDictionary, MapValuesKeepsTheKeysAndStopsAtAnError) {
    const Dict dict = numbered(20);
    // The mapped type may differ from the original: int becomes string here, and the entry at 19
    // turns into "38".
    const auto doubled = dict.mapValues([](int v) { return std::to_string(v * 2); });
    EXPECT_EQ(doubled.keys(), dict.keys());
    EXPECT_EQ(doubled.elementAt(19).value, "38");
    // The callback's exception must reach the caller, and the source must still equal a freshly
    // built dictionary afterwards.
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
    // The order of alternatives matters: the test below reads an int with std::get<0> and a nested
    // dictionary with std::get<2>.
    std::variant<int, std::shared_ptr<int>, OrderedDictionary<std::string, Value>> payload;
    // Comparison recurses: the variant compares its active alternative, and a nested dictionary
    // compares its own values with this same operator.
    friend bool operator==(const Value&, const Value&) = default;
};

TEST(OrderedDictionary, HoldsRecursiveValues) {
    OrderedDictionary<std::string, Value> inner;
    inner.updateValue(Value{1}, "x");
    OrderedDictionary<std::string, Value> outer;
    outer.updateValue(Value{inner}, "nested");
    // Copying and comparing the outer dictionary goes through the nested one as well, which
    // exercises both operations on the recursive type.
    const auto copy = outer;
    EXPECT_EQ(copy, outer);
    const auto& nested = std::get<2>(copy.find("nested")->payload);
    EXPECT_EQ(std::get<0>(nested.find("x")->payload), 1);
}

} // namespace

namespace {

using Entries = std::vector<std::pair<std::string, int>>;

// Four entries stay below the table threshold. Values are one more than positions, so "c" is at
// index 2 with value 3.
Dict abcd() {
    return Dict{{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}};
}

TEST(OrderedDictionary, KeyedModificationKeepsPositions) {
    // Covers a middle, first, last and absent key, once cleared and once changed. An expected list
    // that differs only in one value shows that the position was kept.
    const struct {
        const char* key;
        bool clear;
        Entries expected;
    } rows[] = {
        {"b", true, {{"a", 1}, {"c", 3}, {"d", 4}}},
        {"b", false, {{"a", 1}, {"b", 20}, {"c", 3}, {"d", 4}}},
        {"a", true, {{"b", 2}, {"c", 3}, {"d", 4}}},
        {"a", false, {{"a", 10}, {"b", 2}, {"c", 3}, {"d", 4}}},
        {"d", true, {{"a", 1}, {"b", 2}, {"c", 3}}},
        {"d", false, {{"a", 1}, {"b", 2}, {"c", 3}, {"d", 40}}},
        {"x", true, {{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}}},
        {"x", false, {{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}, {"x", 0}}},
    };
    for (const auto& row : rows) {
        Dict dict = abcd();
        dict.modify(row.key, [&](std::optional<int>& value) {
            // The callback decides the outcome through the optional: emptied means the entry goes,
            // filled means it is stored. "b" becomes 2 * 10 = 20, and the absent "x" becomes 0 *
            // 10 = 0 and is appended.
            if (row.clear)
                value.reset();
            else
                value = value.value_or(0) * 10;
        });
        // The streamed key and flag identify the failing row, as all rows share this one
        // assertion.
        EXPECT_EQ(entries(dict), row.expected) << row.key << " " << row.clear;
        EXPECT_TRUE(checkDictionaryInvariants(dict));
    }
    Dict unchanged = abcd();
    // An absent key arrives as an empty optional; leaving it empty must not create an entry.
    unchanged.modify("x", [](std::optional<int>&) {});
    EXPECT_EQ(unchanged, abcd());
}

TEST(OrderedDictionary, DefaultedAccess) {
    Dict dict = abcd();
    // Reading with a fallback doesn't insert, so the size stays at 4.
    EXPECT_EQ(dict.valueOr("x", [] { return 7; }), 7);
    EXPECT_EQ(dict.size(), 4u);
    // Unlike the read above, this stores the default 7 under "x" and then lets the callback
    // overwrite it with 9.
    dict.modifyDefaulted(
        "x", [] { return 7; }, [](int& v) { v = 9; });
    EXPECT_EQ(entries(dict).back(), (std::pair<std::string, int>{"x", 9}));
    int made = 0;
    // "b" exists with 2, so the callback returns 3 and the default is not built; the counter
    // staying at 0 proves it.
    EXPECT_EQ(dict.updateValueWithDefault(
                  "b", [&] { return ++made; }, [](int& v) { return v += 1; }),
              3);
    EXPECT_EQ(made, 0);
    // The requested index 0 applies only to new keys. "c" exists, so it stays at 2 and its old
    // value 3 is returned; the new "e" below does land at index 1.
    const auto r = dict.updateValueInsertingAt(100, "c", 0);
    EXPECT_EQ(r.originalMember, std::optional<int>(3));
    EXPECT_EQ(r.index, 2u);
    EXPECT_EQ(dict.updateValueInsertingAt(5, "e", 1).index, 1u);
    EXPECT_EQ(dict.elementAt(1).key, "e");
    // The default 1 is inserted at the front first, then doubled in place, and the callback's
    // result 2 is returned.
    EXPECT_EQ(dict.updateValueInsertingDefault(
                  "f", [] { return 1; }, 0, [](int& v) { return v * 2; }),
              2);
    EXPECT_EQ(dict.elementAt(0).key, "f");
    EXPECT_TRUE(checkDictionaryInvariants(dict));
}

TEST(OrderedDictionary, MergingFilteringAndTransforms) {
    Dict dict{{"a", 1}};
    // Duplicates inside the incoming list are combined too: "b" is added as 2 and then becomes 2 +
    // 20 = 22. "a" becomes 1 + 10 = 11 in its old place.
    dict.merge(Entries{{"b", 2}, {"a", 10}, {"c", 3}, {"b", 20}}, [](int x, int y) { return x + y; });
    EXPECT_EQ(entries(dict), (Entries{{"a", 11}, {"b", 22}, {"c", 3}}));
    const Dict merged = dict.merging(Entries{{"z", 1}}, [](int x, int) { return x; });
    EXPECT_EQ(dict.size(), 3u);
    EXPECT_EQ(merged.size(), 4u);
    // A merge that throws is not rolled back: "d" was added before "a" hit the throwing callback,
    // and "e" was not reached.
    EXPECT_THROW(dict.merge(Entries{{"d", 4}, {"a", 1}, {"e", 5}},
                            [](int, int) -> int { throw std::runtime_error("no"); }),
                 std::runtime_error);
    EXPECT_EQ(entries(dict), (Entries{{"a", 11}, {"b", 22}, {"c", 3}, {"d", 4}}));

    EXPECT_EQ(entries(dict.filter([](const std::string& k, int) { return k != "b"; })),
              (Entries{{"a", 11}, {"c", 3}, {"d", 4}}));
    const auto odd =
        dict.compactMapValues([](int v) { return v % 2 ? std::optional<int>(v) : std::nullopt; });
    EXPECT_EQ(entries(odd), (Entries{{"a", 11}, {"c", 3}}));
    // The repeated "a" is folded into its first position, giving 1 + 3 = 4 ahead of "b".
    EXPECT_EQ(Dict::uniquingKeys(Entries{{"a", 1}, {"b", 2}, {"a", 3}}, std::plus<>()),
              (Dict{{"a", 4}, {"b", 2}}));
}

TEST(OrderedDictionary, RemovalForms) {
    Dict dict{{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}, {"e", 5}};
    dict.removeAllWhere([](const std::string& k, int) { return k == "b" || k == "d"; });
    EXPECT_EQ(entries(dict), (Entries{{"a", 1}, {"c", 3}, {"e", 5}}));
    // Removing zero entries from either end is allowed and changes nothing.
    dict.removeFirst(0);
    dict.removeLast(0);
    EXPECT_EQ(dict.size(), 3u);
    EXPECT_EQ(dict.removeAt(1), (std::pair<std::string, int>{"c", 3}));
    EXPECT_EQ(dict.removeFirst(), (std::pair<std::string, int>{"a", 1}));
    // Only "e" is left, so the count equals the size and the dictionary is emptied.
    dict.removeLast(dict.size());
    EXPECT_TRUE(dict.empty());

    Dict big = numbered(60);
    // The range is half-open: k10 to k19 go, leaving 50. Dropping k0 to k4 and k55 to k59 leaves
    // 40, with k5 to k9 at indices 0 to 4 and k20 at 5.
    big.removeSubrange(10, 20);
    big.removeFirst(5);
    big.removeLast(5);
    EXPECT_EQ(big.size(), 40u);
    EXPECT_EQ(big.elementAt(5).key, "k20");
    EXPECT_EQ(*big.find("k54"), 54);
    EXPECT_EQ(big.find("k55"), nullptr);
    EXPECT_TRUE(checkDictionaryInvariants(big));
}

TEST(OrderedDictionary, ReorderingAndTheValuesView) {
    Dict dict = abcd();
    // Entries that satisfy the predicate move to the back, and the result is the index where they
    // begin.
    EXPECT_EQ(dict.partition([](const std::string&, int v) { return v % 2 == 0; }), 2u);
    EXPECT_EQ(entries(dict), (Entries{{"a", 1}, {"c", 3}, {"b", 2}, {"d", 4}}));
    Dict pair{{"a", 1}, {"b", 2}};
    // Only values move in these calls; the keys keep their places. The partition then puts the
    // matching value 2 last and returns its index, 1.
    pair.valuesSwapAt(0, 1);
    EXPECT_EQ(entries(pair), (Entries{{"a", 2}, {"b", 1}}));
    EXPECT_EQ(pair.valuesPartition([](int v) { return v == 2; }), 1u);
    EXPECT_EQ(entries(pair), (Entries{{"a", 1}, {"b", 2}}));
    pair.withMutableValues([](std::span<int> values) { values[0] = 5; });
    EXPECT_EQ(*pair.find("a"), 5);
    EXPECT_EQ(pair.valuesDescription(), "[5, 2]");

    // Reserved capacity gives a table at 15 entries, where a dictionary grown without it has none.
    auto reserved = Dict::withMinimumCapacity(100, true);
    for (int i = 0; i < 15; ++i) reserved.updateValue(i, "k" + std::to_string(i));
    EXPECT_TRUE(reserved.keys().unstable().hasHashTable);
    // Sorting drops the reservation, so the table then depends on size alone: none at 15 entries,
    // one again once "z" makes 16.
    reserved.sort();
    EXPECT_FALSE(reserved.keys().unstable().hasHashTable);
    reserved["z"] = 1;
    reserved.sort();
    EXPECT_TRUE(reserved.keys().unstable().hasHashTable);
    EXPECT_EQ(reserved.keys().unstable().reservedScale, 0);

    // With fewer than two entries there is nothing to reorder, so the generator must be left
    // untouched.
    int draws = 0;
    Dict one{{"a", 1}};
    one.shuffle(CountingGenerator{&draws});
    Dict().shuffle(CountingGenerator{&draws});
    EXPECT_EQ(draws, 0);
    Dict many = numbered(30);
    many.shuffle(CountingGenerator{&draws});
    EXPECT_GT(draws, 0);
    EXPECT_TRUE(checkDictionaryInvariants(many));
    many.reverse();
    many.swapAt(0, 29);
    EXPECT_TRUE(checkDictionaryInvariants(many));
}

TEST(OrderedDictionary, SlicesKeepTheDictionaryOffsets) {
    const Dict dict = abcd();
    // The end is exclusive, so this holds "b" and "c". Indices remain those of the dictionary: "c"
    // is found at 2, not at 1.
    const auto slice = dict.slice(1, 3);
    EXPECT_EQ(slice.size(), 2u);
    EXPECT_EQ(slice.startIndex(), 1u);
    Entries seen;
    for (auto&& [key, value] : slice) seen.emplace_back(key, value);
    EXPECT_EQ(seen, (Entries{{"b", 2}, {"c", 3}}));
    EXPECT_EQ(slice.indexForKey("c"), std::optional<std::size_t>(2));
    // "a" and "d" exist in the dictionary, just before and just after the slice, so finding either
    // would mean its bounds were ignored.
    EXPECT_EQ(slice.indexForKey("a"), std::nullopt);
    EXPECT_EQ(slice.indexForKey("d"), std::nullopt);
    EXPECT_EQ(slice[2].value, 3);
    EXPECT_EQ(slice.description(), "[\"b\": 2, \"c\": 3]");
}

TEST(OrderedDictionary, Construction) {
    // An empty dictionary prints a colon to tell it from an empty list. String keys are quoted and
    // integer keys are not.
    EXPECT_EQ(Dict{}.description(), "[:]");
    EXPECT_EQ(abcd().description(), "[\"a\": 1, \"b\": 2, \"c\": 3, \"d\": 4]");
    EXPECT_EQ((OrderedDictionary<int, int>{{1, 2}}).description(), "[1: 2]");
    EXPECT_EQ(Dict::uniqueKeysWithValues(Entries{{"x", 1}, {"y", 2}}), (Dict{{"x", 1}, {"y", 2}}));
    EXPECT_EQ(Dict::uncheckedUniqueKeysWithValues(Entries{{"x", 1}}), (Dict{{"x", 1}}));
    const std::vector<std::string> keys{"p", "q"};
    // Keys and values come as two sequences paired by position.
    EXPECT_EQ(Dict::uniqueKeys(keys, std::vector<int>{1, 2}), (Dict{{"p", 1}, {"q", 2}}));
    EXPECT_EQ(Dict::uncheckedUniqueKeys(keys, std::vector<int>{1, 2}), (Dict{{"p", 1}, {"q", 2}}));

    using Groups = OrderedDictionary<char, std::vector<std::string>>;
    // Groups appear in the order their key is first met, and words keep their input order inside a
    // group: "avocado" joins "apple" although "bean" came between.
    const auto groups = Groups::grouping(std::vector<std::string>{"apple", "bean", "avocado"},
                                         [](const std::string& word) { return word[0]; });
    EXPECT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups.elementAt(0).key, 'a');
    EXPECT_EQ(groups.elementAt(0).value, (std::vector<std::string>{"apple", "avocado"}));
    EXPECT_EQ(groups.elementAt(1).value, (std::vector<std::string>{"bean"}));
}

// An unkeyed coder over a flat list of strings and numbers, standing in for a real one.
struct FlatCoder {
    std::vector<std::variant<std::string, int>> items;
    // Read position only. Encoding doesn't move it, so a coder that was just written can be
    // decoded from the start.
    std::size_t index = 0;
    template <class T> void encode(const T& value) { items.emplace_back(value); }
    bool isAtEnd() const { return index >= items.size(); }
    // Advances before the checks take effect. Reading past the end throws std::out_of_range, and
    // asking for the wrong type throws std::bad_variant_access.
    template <class T> T decode() { return std::get<T>(items.at(index++)); }
    std::size_t currentIndex() const { return index; }
    // A fixed path that decodingMessage expects to find again in the error, showing that the
    // decoder passes it on.
    std::vector<std::string> codingPath() const { return {"object"}; }
};

// Reduces a decode to one string, either the error's description or "decoded", so that cases
// compare in one line. Other exception types pass through and fail the test.
std::string decodingMessage(std::vector<std::variant<std::string, int>> items) {
    FlatCoder coder{std::move(items)};
    try {
        Dict::decode(coder);
    } catch (const OrderedCollections::DecodingError& error) {
        EXPECT_EQ(error.codingPath(), std::vector<std::string>{"object"});
        return error.debugDescription();
    }
    return "decoded";
}

TEST(OrderedDictionary, CodedFormIsOneFlatSequence) {
    FlatCoder coder;
    const Dict dict{{"b", 2}, {"a", 1}};
    dict.encode(coder);
    // Keys and values alternate in dictionary order, so "b" comes first even though "a" sorts
    // before it.
    EXPECT_EQ(coder.items, (std::vector<std::variant<std::string, int>>{"b", 2, "a", 1}));
    EXPECT_EQ(Dict::decode(coder), dict);
    FlatCoder empty;
    EXPECT_TRUE(Dict::decode(empty).empty());

    // The offset counts flat items, not pairs: the second "a" is item 2, after "a" and 1.
    EXPECT_EQ(decodingMessage({"a", 1, "a", 2}), "Duplicate key at offset 2");
    EXPECT_EQ(decodingMessage({"a", 1, "b"}), "Unkeyed container reached end before value in key-value pair");
    // Here the repeated key also lacks a value. The duplicate is reported, so the key must be
    // checked before its value is read.
    EXPECT_EQ(decodingMessage({"a", 1, "a"}), "Duplicate key at offset 2");
}

TEST(OrderedDictionaryDeathTest, RefusesBrokenContracts) {
    // EXPECT_DEATH runs the statement in a child process and matches the text against its error
    // output. The extra parentheses keep the macro from splitting the braced list at its commas.
    EXPECT_DEATH((Dict{{"a", 1}, {"a", 2}}), "Duplicate keys");
    EXPECT_DEATH(Dict::uniqueKeys(std::vector<std::string>{"a", "b"}, std::vector<int>{1}), "Mismatched");
    EXPECT_DEATH(Dict::uniqueKeys(std::vector<std::string>{"a", "a"}, std::vector<int>{1, 2}), "Duplicate");
    // Index 4 is one past the last of four entries, the smallest index that must be refused.
    EXPECT_DEATH(abcd().removeAt(4), "out of range");
    EXPECT_DEATH(abcd().slice(2, 5), "out of range");
}

} // namespace

namespace {

TEST(OrderedDictionary, ThrowingCallbacksLeaveAWholeDictionary) {
    Dict dict = numbered(30);
    // Keeps a copy taken before the failures; the last check compares it with a fresh dictionary
    // to show that none of them leaked into it.
    const Dict original = dict;
    EXPECT_THROW(dict.modify("k3",
                             [](std::optional<int>& v) {
                                 *v = 300;
                                 throw std::runtime_error("modify");
                             }),
                 std::runtime_error);
    EXPECT_EQ(*dict.find("k3"), 300); // the change made before the error stays, in place
    EXPECT_EQ(dict.indexForKey("k3"), std::optional<std::size_t>(3));
    EXPECT_THROW(dict.modify("new",
                             [](std::optional<int>& v) {
                                 // The key was absent, but the value set before the throw is kept,
                                 // so "new" is appended at index 30 and the size becomes 31.
                                 v = 1;
                                 throw std::runtime_error("modify");
                             }),
                 std::runtime_error);
    EXPECT_EQ(dict.indexForKey("new"), std::optional<std::size_t>(30));
    EXPECT_TRUE(checkDictionaryInvariants(dict));

    int calls = 0;
    auto throwAtTen = [&](const std::string&, int) {
        // The nine earlier calls return true, so entries were already chosen for removal when this
        // throws; the size must still be 31.
        if (++calls == 10) throw std::runtime_error("predicate");
        return true;
    };
    EXPECT_THROW(dict.removeAllWhere(throwAtTen), std::runtime_error);
    EXPECT_EQ(dict.size(), 31u);
    EXPECT_TRUE(checkDictionaryInvariants(dict));
    // Without this reset the count would already be past 10, and the equality test would not fire
    // again.
    calls = 0;
    EXPECT_THROW((void)dict.filter(throwAtTen), std::runtime_error);
    const auto before = entries(dict);
    // A comparator that throws on its first call must leave the order as it was.
    EXPECT_THROW(dict.sort([](const auto&, const auto&) -> bool { throw std::runtime_error("comparator"); }),
                 std::runtime_error);
    EXPECT_EQ(entries(dict), before);
    EXPECT_EQ(original, numbered(30));
}

TEST(OrderedDictionary, PlainMapsGiveTheirIterationOrder) {
    // std::map iterates by key, so "a" comes first in the result despite being written second
    // here.
    const std::map<std::string, int> plain{{"b", 2}, {"a", 1}};
    EXPECT_EQ(Dict::uniqueKeysWithValues(plain), (Dict{{"a", 1}, {"b", 2}}));
}

} // namespace
