/*
 * Checks the configuration value type by itself: small JSON texts or literals become values, which
 * are then read through lookups, typed accessors, equality, hashing and descriptions. Most tests
 * walk a table of inputs and expected results, and failures in the larger tables print the value's
 * description. The rules depend on one another: comparing with a boolean gives the same answers as
 * the boolean conversion, and the hash must agree for values such as 0.0 and -0.0 that compare
 * equal. Two routes from JSON are covered, and they differ for whole numbers written with a
 * fraction, which one keeps as floats and the other turns into integers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Hub/Config.h"
#include "Hub/YYJSONParser.h"

using Hub::BinaryDistinctString;
using Hub::Config;
using Kind = Config::Data::Kind;

namespace {

Config json(std::string_view text) {
    return Hub::YYJSONParser::parseToConfig(text);
}

// Shared by the equality and description tables; NaN is the one float that is not equal to itself.
const float notANumber = std::numeric_limits<float>::quiet_NaN();

} // namespace

TEST(Config, UncamelCase) {
    // An underscore goes in before a capital that follows something else, and a run of capitals
    // gets just one: "addBOSToken" becomes "add_bostoken", not "add_b_o_s_token". A capital at the
    // very start gets none, and names already in snake case come back unchanged.
    const std::pair<const char*, const char*> cases[] = {
        {"chatTemplate", "chat_template"},
        {"modelMaxLength", "model_max_length"},
        {"unkId", "unk_id"},
        {"ChatTemplate", "chat_template"},
        {"addBOSToken", "add_bostoken"},
        {"layer2Norm", "layer2_norm"},
        {"model_max_length", "model_max_length"},
        {"", ""},
        {"étatFinal", "état_final"},
        {"aÉb", "a_éb"},
        {"x\u01C5y", "x_\u01C6y"}, // a title-case letter counts as upper case
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(Config::uncamelCase(input).string(), expected) << input;
    }
}

TEST(Config, KeyLookupFallsBackToSnakeCase) {
    // The key is stored in snake case only, so the camel-case lookup succeeds through the
    // converted name "model_max_length".
    const Config snakeOnly = json(R"({"model_max_length": 512})");
    EXPECT_EQ(snakeOnly["modelMaxLength"].integer(), 512);
    EXPECT_EQ(snakeOnly["model_max_length"].integer(), 512);

    // With both spellings present the exact key wins; the converted one is a fallback.
    const Config both = json(R"({"modelMaxLength": 1, "model_max_length": 2})");
    EXPECT_EQ(both["modelMaxLength"].integer(), 1);

    EXPECT_TRUE(snakeOnly["missing"].isNull());
    // On a dictionary, member() answers a missing key with a null value; on anything else, such as
    // the integer 3 below, it answers with no value at all. The subscript operator gives null in
    // both situations.
    EXPECT_EQ(snakeOnly.member("missing"), Config());
    EXPECT_EQ(snakeOnly.member("modelMaxLength"), Config(512));
    EXPECT_EQ(Config(3).member("x"), std::nullopt);
    EXPECT_TRUE(Config(3)["x"].isNull());

    const Config array = json("[1, 2, 3]");
    EXPECT_EQ(array[2].integer(), 3);
    // Indexes outside the array give null instead of failing: one past the end, negative, and the
    // largest unsigned value, which must not wrap round to a valid position.
    EXPECT_TRUE(array[3].isNull());
    EXPECT_TRUE(array[-1].isNull());
    EXPECT_EQ(array[std::size_t{1}].integer(), 2);
    EXPECT_TRUE(array[std::numeric_limits<std::uint64_t>::max()].isNull());
    // An integer index does not reach into a dictionary, even one that has an entry.
    EXPECT_TRUE(snakeOnly[0].isNull());
}

TEST(Config, TypedAccessorsNeverConvertAcrossCases) {
    // The one widening allowed is from integer to float: 2 reads as 2.0f, but 2.0f does not read
    // as an integer although it is whole.
    EXPECT_EQ(Config(2.0f).integer(), std::nullopt);
    EXPECT_EQ(Config(2).floating(), 2.0f);
    EXPECT_EQ(Config(Config::Token{7, "x"}).string(), std::nullopt);
    EXPECT_EQ(Config("x").string(), "x");
    // The fallback is returned when the value is of another kind, not just when it is null.
    EXPECT_EQ(Config(5).string("fallback"), "fallback");
    EXPECT_EQ(Config("x").integer(9), 9);
    EXPECT_EQ(Config().floating(1.5f), 1.5f);
    EXPECT_TRUE(Config().isNull());
    EXPECT_FALSE(Config(0).isNull());
    EXPECT_EQ(Config("é").binaryDistinctString()->value, u"\u00e9");

    const Config dictionary = json(R"({"a": 1, "b": "x", "c": 2.5})");
    using Integers = std::unordered_map<BinaryDistinctString, std::int64_t>;
    // Entries whose value is not an integer are left out rather than making the whole conversion
    // fail: "x" and 2.5 go, and one entry of three remains. A value that is no dictionary gives
    // nothing.
    const auto integers = dictionary.get<Integers>();
    ASSERT_TRUE(integers);
    EXPECT_EQ(integers->size(), 1u);
    EXPECT_EQ(integers->at("a"), 1);
    EXPECT_EQ(Config(1).get<Integers>(), std::nullopt);

    const Config mixed = json(R"(["a", 1, "b", null])");
    // Lists are filtered the same way, so the 1 and the null disappear and the order of the
    // strings stays.
    EXPECT_EQ(mixed.get<std::vector<std::string>>(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(mixed.get<std::vector<BinaryDistinctString>>()->size(), 2u);
    // An array without strings gives an empty list, not the default.
    EXPECT_TRUE(json("[1]").get<std::vector<std::string>>(std::vector<std::string>{"d"}).empty());
    EXPECT_EQ(Config(1).get<std::vector<std::string>>(std::vector<std::string>{"d"}),
              (std::vector<std::string>{"d"}));
}

TEST(Config, BooleanConversion) {
    struct Case {
        Config value;
        std::optional<bool> expected;
    };
    // Among integers just 1 is true; 2 and -1 are false, not absent. Strings are matched without
    // regard to case against true, t, 1, false, f and 0, with no trimming, so " true" has no
    // boolean value. Floats, null, arrays and tokens have none either.
    const Case cases[] = {
        {Config(true), true},     {Config(false), false}, {Config(1), true},
        {Config(0), false},       {Config(2), false},     {Config(-1), false},
        {Config("TRUE"), true},   {Config("t"), true},    {Config("1"), true},
        {Config("False"), false}, {Config("F"), false},   {Config("0"), false},
        {Config("yes"), {}},      {Config(" true"), {}},  {Config(1.0f), {}},
        {Config(), {}},           {json("[true]"), {}},   {Config(Config::Token{1, "true"}), {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.value.boolean(), c.expected) << c.value.description();
    }
    // The default steps in where no conversion exists, as for "yes"; "0" converts to false, so the
    // default of true is not used.
    EXPECT_TRUE(Config("yes").boolean(true));
    EXPECT_FALSE(Config("0").boolean(true));
}

TEST(Config, TokenRule) {
    using Token = std::pair<std::uint64_t, std::string>;
    struct Case {
        Config value;
        std::optional<Token> expected;
    };
    // Besides a real token, an array counts as one if it has exactly two elements, the text first
    // and then a non-negative integer. The reader keeps 1.0 as a float, so it is no id.
    const Case cases[] = {
        {Config(Config::Token{7, "abc"}), Token{7, "abc"}},
        {json(R"(["s", 1])"), Token{1, "s"}},
        {json(R"([1, "s"])"), {}},
        {json(R"(["s", 1, 2])"), {}},
        {json(R"(["s", 1.0])"), {}},
        {json(R"(["s", -1])"), {}}, // no valid id
        {Config("s"), {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.value.token(), c.expected) << c.value.description();
    }
    EXPECT_EQ(Config().token(Token{0, "d"}), (Token{0, "d"}));
}

TEST(Config, CrossTypeEquality) {
    struct Case {
        Config a;
        Config b;
        bool equal;
    };
    // A comparison with a boolean goes by the other side's boolean value, which is why 2 equals
    // false and "1" equals true. Equality is therefore not transitive: 1 and "1" both equal true
    // but not each other. Inside arrays and dictionaries the same rules apply to the elements.
    const Case cases[] = {
        {Config(1), Config(1.0f), true},
        {Config(1), Config(true), true},
        {Config(2), Config(false), true},
        {Config(2), Config(true), false},
        {Config("1"), Config(true), true},
        {Config("1"), Config(1), false},
        {Config("1"), Config(1.0f), false},
        {Config(1.5f), Config(true), false},
        {Config(), Config(), true},
        {Config(), Config(false), false},
        {Config(notANumber), Config(notANumber), false},
        {Config(0.0f), Config(-0.0f), true},
        {Config(16777217), Config(16777216.0f), true}, // the integer rounds to the nearest float
        {Config("é"), Config(BinaryDistinctString(std::u16string(u"e\u0301"))), false},
        {Config(Config::Token{1, "a"}), json(R"(["a", 1])"), false},
        {json(R"({"a": 1, "b": [1, 2]})"), json(R"({"b": [1.0, 2], "a": true})"), true},
        {json(R"({"a": 1})"), json(R"({"a": 1, "b": 2})"), false},
        {json("[1, 2]"), json("[2, 1]"), false},
        {json("[]"), json("{}"), false},
    };
    // Both directions are checked because the two sides may be of different kinds, and the result
    // must not depend on which one stands on the left.
    for (const auto& c : cases) {
        EXPECT_EQ(c.a == c.b, c.equal) << c.a.description() << " vs " << c.b.description();
        EXPECT_EQ(c.b == c.a, c.equal) << c.b.description() << " vs " << c.a.description();
    }
}

TEST(Config, HashFollowsTheCaseAndIgnoresEntryOrder) {
    const auto hash = [](const Config& c) { return std::hash<Config>{}(c); };
    // The entries are the same in another order; equal dictionaries must hash alike or lookups in
    // hashed containers would miss them.
    EXPECT_EQ(hash(json(R"({"a": 1, "b": [1, "x"]})")), hash(json(R"({"b": [1, "x"], "a": 1})")));
    // The two zeros compare equal but differ in their sign bit, so hashing the raw bits would
    // break this.
    EXPECT_EQ(hash(Config(0.0f)), hash(Config(-0.0f)));
    EXPECT_NE(hash(json("[1, 2]")), hash(json("[2, 1]")));
    // The composed and the decomposed é look the same but are different code units, and keys and
    // strings are told apart by those.
    EXPECT_NE(hash(Config("é")), hash(Config(BinaryDistinctString(std::u16string(u"e\u0301")))));
    EXPECT_NE(hash(Config()), hash(Config(0)));
}

TEST(Config, Description) {
    // Strings are quoted but not escaped, so an inner quote stands bare. Whole floats keep a ".0",
    // which tells 1.0 from the integer 1. Containers carry an extra pair of brackets, and an empty
    // dictionary shows as [:] inside its braces.
    const std::pair<Config, const char*> cases[] = {
        {Config(Config::Token{7, "abc"}), "(7, abc)"},
        {Config("x"), "\"x\""},
        {Config("a\"b"), "\"a\"b\""},
        {Config(), "null"},
        {Config(-12), "-12"},
        {Config(true), "true"},
        {Config(1.0f), "1.0"},
        {Config(0.1f), "0.1"},
        {Config(1e-5f), "1e-05"},
        {Config(2.5f), "2.5"},
        {Config(notANumber), "nan"},
        {Config(-std::numeric_limits<float>::infinity()), "-inf"},
        {json("{}"), "{[:]}"},
        {json("[]"), "[[]]"},
        {json(R"([1, "a", null])"), "[[1, \"a\", null]]"},
        {json(R"({"k": [true]})"), "{[k: [[true]]]}"},
    };
    for (const auto& [config, expected] : cases) {
        EXPECT_EQ(config.description(), expected);
    }
}

TEST(Config, ConstructionFromLiteralsAndTextKeyedDictionaries) {
    // "a" is given twice: the later value replaces the earlier, leaving two entries and a value of
    // 3.
    const Config dictionary(Config::Dictionary{{"a", Config(1)}, {"b", Config("x")}, {"a", Config(3)}});
    EXPECT_EQ(dictionary.dictionary()->size(), 2u);
    EXPECT_EQ(dictionary["a"].integer(), 3);

    // A double literal and a nullptr are accepted as elements; the double is stored as a float.
    const Config array(Config::Array{Config(1), Config(2.5), Config("s"), Config(nullptr)});
    EXPECT_EQ(array.array()->size(), 4u);
    EXPECT_EQ(array[1].kind(), Kind::floating);

    // The key goes in as UTF-8 text and is found through its UTF-16 form, so both spellings must
    // lead to the same key.
    const Config fromText(std::unordered_map<std::string, Config>{{"é", Config(1)}});
    EXPECT_EQ(fromText[BinaryDistinctString(std::u16string(u"\u00e9"))].integer(), 1);
    EXPECT_EQ(Config(std::uint64_t{7}, BinaryDistinctString("t")).token()->first, 7u);
}

TEST(Config, ConversionOfRapidJsonValues) {
    // Covers the second way in, from an already parsed document. 2.0 has no fractional part and
    // becomes the integer 2, whereas 18446744073709551615 is above the signed 64-bit maximum of
    // 9223372036854775807 and falls back to a float.
    const auto document = Json::parse(R"({"i": 3, "f": 2.0, "r": 2.5, "p": 0.1, "b": true, "n": null,
                                          "u": 18446744073709551615, "s": "x", "a": [1, {"k": false}]})");
    const Config config = Config::fromJsonValue(document);
    EXPECT_EQ(config["i"].kind(), Kind::integer);
    EXPECT_EQ(config["f"].kind(), Kind::integer); // integers come before floats
    EXPECT_EQ(config["f"].integer(), 2);
    EXPECT_EQ(config["r"].kind(), Kind::floating);
    EXPECT_EQ(config["p"].floating(), 0.1f);
    EXPECT_EQ(config["b"].kind(), Kind::boolean);
    EXPECT_TRUE(config["n"].isNull());
    EXPECT_EQ(config["u"].kind(), Kind::floating);
    EXPECT_EQ(config["s"].string(), "x");
    EXPECT_EQ(config["a"][1]["k"].boolean(), false);

    // One level deeper than the limit must throw a ConfigError, which keeps hostile or broken
    // input from exhausting the stack.
    std::string deep(Config::maximumNestingDepth + 1, '[');
    deep += std::string(Config::maximumNestingDepth + 1, ']');
    EXPECT_THROW(Config::fromJsonValue(Json::parse(deep)), Hub::ConfigError);
}

TEST(Config, CopiesAreIndependent) {
    const Config original = json(R"({"a": [1, 2]})");
    // Dereferencing the accessor's result makes a copy; changing it must leave the original as it
    // was, for the nested array as well as for the outer dictionary.
    Config::Dictionary dictionary = *original.dictionary();
    dictionary.insertOrAssign("a", Config(5));
    dictionary.insertOrAssign("b", Config(6));
    Config::Array array = *original["a"].array();
    array.push_back(Config(3));

    EXPECT_EQ(original.description(), "{[a: [[1, 2]]]}");
    EXPECT_EQ(dictionary.size(), 2u);
    EXPECT_EQ(*dictionary.find("a"), Config(5));
    EXPECT_EQ(array.size(), 3u);
}

TEST(Config, DictionaryKeepsInsertionOrderAndFindsEveryKey) {
    Config::Dictionary dictionary;
    for (int i = 0; i < 1000; ++i) dictionary.insertOrAssign(std::to_string(i), Config(i));
    // Replacing a value keeps the entry's place: the loop below still meets "10" in position 10,
    // and the size stays at 1000.
    dictionary.insertOrAssign("10", Config(-1));
    ASSERT_EQ(dictionary.size(), 1000u);
    int expected = 0;
    for (const auto& [key, value] : dictionary) {
        EXPECT_EQ(key.string(), std::to_string(expected));
        ++expected;
    }
    // Looks up each of the thousand keys, so an index that went wrong while the dictionary grew
    // would show; "10" must give the replaced value.
    for (int i = 0; i < 1000; ++i) {
        const Config* found = dictionary.find(std::to_string(i));
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->integer(), i == 10 ? -1 : i);
    }
    EXPECT_EQ(dictionary.find("1000"), nullptr);
    // An empty dictionary must answer lookups and iteration too, and the iterators of two separate
    // empty ones compare equal.
    EXPECT_EQ(Config::Dictionary().find("x"), nullptr);
    EXPECT_EQ(Config::Dictionary().begin(), Config::Dictionary().end());
}
