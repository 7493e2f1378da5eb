/*
 * Checks a string type that compares, hashes and orders by UTF-16 code units but counts, indexes
 * and slices by whole characters. Texts that look alike but are encoded differently therefore have
 * to stay separate keys, while a letter with its combining mark moves as one position. The shared
 * constants supply the telling cases: two spellings of é, a surrogate pair, and a single unit
 * above the surrogate range. Many expectations use std::u16string as the reference.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "Hub/BinaryDistinctString.h"

using Hub::BinaryDistinctCharacter;
using Hub::BinaryDistinctString;
using Hub::IndexOutOfBoundsError;

namespace {

// Takes code units as they are, so a test can build texts that the UTF-8 constructor would not
// produce, such as a lone surrogate.
BinaryDistinctString units(std::u16string text) {
    return BinaryDistinctString(std::move(text));
}

const BinaryDistinctString precomposed = units(u"\u00e9"); // é
const BinaryDistinctString decomposed = units(u"e\u0301"); // e + combining acute
const BinaryDistinctString astral = units(u"\U0001F600");  // a surrogate pair
const BinaryDistinctString privateUse = units(u"\uE000");

} // namespace

TEST(BinaryDistinctString, CanonicallyEquivalentTextsStayDistinct) {
    EXPECT_NE(precomposed, decomposed);
    // Unequal values may share a hash in general; this asks that the hash does not fold these two
    // spellings together.
    EXPECT_NE(std::hash<BinaryDistinctString>{}(precomposed), std::hash<BinaryDistinctString>{}(decomposed));
    std::unordered_map<BinaryDistinctString, int> vocabulary{{precomposed, 1}, {decomposed, 2}};
    EXPECT_EQ(vocabulary.size(), 2u);
    EXPECT_EQ(vocabulary.at(decomposed), 2);

    // value.size() counts code units and count() counts characters: e with its accent is 2 units
    // but 1 character.
    EXPECT_EQ(decomposed.value.size(), 2u);
    EXPECT_EQ(decomposed.count(), 1);
    EXPECT_EQ(astral.count(), 1);
    // The literal has to stay in precomposed form in the source. An editor that rewrites it as e
    // plus accent makes this check fail.
    EXPECT_EQ(BinaryDistinctString("é").value, precomposed.value);
}

TEST(BinaryDistinctString, CodeUnitsBehaveTheSameInsideAndOutsideTheObject) {
    // Up to 15 units are kept inside the value, longer ones on the heap; every operation must give
    // what std::u16string gives on both sides of that line.
    const std::u16string lengths[] = {u"",
                                      u"a",
                                      std::u16string(15, u'x'),
                                      std::u16string(14, u'x') + u"\U0001F600",
                                      std::u16string(16, u'y'),
                                      std::u16string(100, u'z')};
    for (const auto& text : lengths) {
        SCOPED_TRACE(text.size());
        BinaryDistinctString value = units(text);
        EXPECT_EQ(value.value.size(), text.size());
        EXPECT_EQ(value.value, text);
        // The second value is built separately, so the hash must depend on the content and not on
        // where it is stored.
        EXPECT_EQ(std::hash<BinaryDistinctString>{}(value), std::hash<BinaryDistinctString>{}(units(text)));

        BinaryDistinctString copy = value;
        BinaryDistinctString moved = std::move(value);
        EXPECT_EQ(moved, copy);
        EXPECT_TRUE(value.value.empty()); // NOLINT(bugprone-use-after-move): a moved-from value is empty
        // Assigning to the moved-from value must make it usable again, and the next line moves
        // into a value that already holds text.
        value = moved;
        moved = std::move(copy);
        EXPECT_EQ(moved.value, text);

        // Growing in place, from itself, across the limit.
        BinaryDistinctString doubled = moved;
        // Source and target are the same storage here. For 15 units the result has 30, so the text
        // moves to the heap while it is still being read.
        doubled.value += doubled.value;
        EXPECT_EQ(doubled.value, text + text);
        EXPECT_EQ((moved + moved).value, text + text);
        EXPECT_EQ(doubled.hasPrefix(moved), true);
        EXPECT_EQ(doubled.value.substr(text.size()), text);

        for (const auto& other : lengths) {
            EXPECT_EQ(units(text) < units(other), text < other) << other.size();
            EXPECT_EQ(units(text) == units(other), text == other) << other.size();
        }
    }
}

TEST(BinaryDistinctString, OrdersByUtf16CodeUnits) {
    // In UTF-8 bytes (and scalars) U+E000 comes first; in UTF-16 the high surrogate 0xD83D is smaller.
    EXPECT_LT(astral, privateUse);
    // As UTF-8 the order turns round, because the emoji starts with byte 0xF0 and U+E000 with
    // 0xEE. Sorting by string() would thus give another order than sorting the values.
    EXPECT_GT(astral.string(), privateUse.string());

    const BinaryDistinctString empty;
    EXPECT_LT(empty, BinaryDistinctString("a"));
    EXPECT_LT(BinaryDistinctString("ab"), BinaryDistinctString("abc"));
    EXPECT_FALSE(BinaryDistinctString("ab") < BinaryDistinctString("ab"));
    // There is no case folding or locale: Z is 0x5A and a is 0x61.
    EXPECT_LT(BinaryDistinctString("Z"), BinaryDistinctString("a"));

    std::vector<BinaryDistinctString> sorted{privateUse, BinaryDistinctString("b"), astral, empty};
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted,
              (std::vector<BinaryDistinctString>{empty, BinaryDistinctString("b"), astral, privateUse}));
}

TEST(BinaryDistinctString, PrefixSuffixAndConcatenation) {
    const BinaryDistinctString word("token");
    struct Case {
        const char* argument;
        bool prefix;
        bool suffix;
    };
    // The empty text is a prefix and a suffix of every word, and an argument longer than the word
    // is neither.
    const Case cases[] = {
        {"", true, true},      {"tok", true, false},     {"ken", false, true},
        {"token", true, true}, {"tokens", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(word.hasPrefix(BinaryDistinctString(c.argument)), c.prefix) << c.argument;
        EXPECT_EQ(word.hasSuffix(BinaryDistinctString(c.argument)), c.suffix) << c.argument;
    }
    // Code units, not text: e + U+0301 does not start with é.
    EXPECT_FALSE((decomposed + BinaryDistinctString("x")).hasPrefix(precomposed));
    // Concatenation only puts the units side by side and does not compose them into é.
    EXPECT_EQ((BinaryDistinctString("e") + units(u"\u0301")), decomposed);
}

TEST(BinaryDistinctString, TextOperations) {
    EXPECT_EQ(BinaryDistinctString("ÀBC Straße").lowercased().string(), "àbc straße");
    // One code unit becomes two, so lowercasing can change the length and positions must not be
    // carried over.
    EXPECT_EQ(BinaryDistinctString("İ").lowercased().value, u"i\u0307"); // full case mapping
    // The replacement contains the searched text; scanning goes on after the inserted part,
    // otherwise it would never end.
    EXPECT_EQ(BinaryDistinctString("a-b-c").replacingOccurrences("-", "+-+").string(), "a+-+b+-+c");
    // Matches are taken from the left and do not overlap: the first two letters become b and the
    // third stays.
    EXPECT_EQ(BinaryDistinctString("aaa").replacingOccurrences("aa", "b").string(), "ba");
    // An empty search text matches nothing, rather than matching between all the letters.
    EXPECT_EQ(BinaryDistinctString("abc").replacingOccurrences("", "x").string(), "abc");
    // The replacement matches code units, so é does not match e + U+0301.
    EXPECT_EQ(decomposed.replacingOccurrences(precomposed, BinaryDistinctString("x")), decomposed);
}

TEST(BinaryDistinctString, PositionArithmetic) {
    const BinaryDistinctString text = units(u"ae\u0301b"); // three characters, four code units
    ASSERT_EQ(text.count(), 3);
    // The position just past the last character is valid, as an end position has to be.
    EXPECT_EQ(text.index(0, 3), 3);
    // Position 4 would be valid in code units, so this fails if the limit is taken from
    // value.size() instead of count().
    EXPECT_THROW(text.index(0, 4), IndexOutOfBoundsError);
    EXPECT_THROW(text.index(1, -2), IndexOutOfBoundsError);
    // The sum does not fit in 64 bits and must be reported, not wrapped round to a negative
    // position.
    EXPECT_THROW(text.index(std::numeric_limits<std::int64_t>::max(), 1), IndexOutOfBoundsError);
    try {
        text.index(0, 4);
    } catch (const IndexOutOfBoundsError& error) {
        EXPECT_STREQ(error.what(), "Index out of bounds");
    }
    // The static form takes the limit as its third argument and answers with nullopt instead of
    // throwing: 5 + 3 = 8 is over 7, while 5 + 2 = 7 is still allowed.
    EXPECT_EQ(BinaryDistinctString::index(5, 3, 7), std::nullopt);
    EXPECT_EQ(BinaryDistinctString::index(5, 2, 7), 7);
    EXPECT_EQ(BinaryDistinctString::index(5, -9, 7), -4); // only the upper limit is checked
    EXPECT_EQ(BinaryDistinctString::index(std::numeric_limits<std::int64_t>::max(), 1,
                                          std::numeric_limits<std::int64_t>::max()),
              std::nullopt);
}

TEST(BinaryDistinctString, SlicesByCharactersAcrossCombiningMarks) {
    // Five characters in seven code units, so from the accent onwards character positions and unit
    // positions differ.
    const BinaryDistinctString text = units(u"ae\u0301b\U0001F600c");
    struct Case {
        std::int64_t lower;
        std::int64_t upper;
        std::u16string expected;
    };
    const Case cases[] = {
        {0, 1, u"a"},          {1, 2, u"e\u0301"}, // the whole character, mark included
        {2, 3, u"b"},                              // not the stray mark
        {3, 4, u"\U0001F600"}, {1, 5, u"e\u0301b\U0001F600c"},
        {2, 2, u""},           {0, 5, u"ae\u0301b\U0001F600c"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text.slice(c.lower, c.upper).value, c.expected) << c.lower << ".." << c.upper;
    }
    EXPECT_EQ(text.slice(3).value, u"\U0001F600c");
    EXPECT_THROW(text.slice(-1, 2), IndexOutOfBoundsError);
    // The bound is again in characters: 6 is within the seven units but past the five characters.
    EXPECT_THROW(text.slice(0, 6), IndexOutOfBoundsError);
    EXPECT_THROW(text.slice(6), IndexOutOfBoundsError);
}

TEST(BinaryDistinctString, IteratesCharacters) {
    const BinaryDistinctString text = units(u"ae\u0301\U0001F600");
    const auto characters = text.characters();
    ASSERT_EQ(characters.size(), 3u);
    // Despite its name, bytes holds 16-bit code units, which is why the descriptions below show
    // values such as 0xD83D.
    EXPECT_EQ(characters[1].bytes, u"e\u0301");
    EXPECT_EQ(BinaryDistinctString(characters), text);
    EXPECT_TRUE(BinaryDistinctString().characters().empty());

    EXPECT_EQ(BinaryDistinctCharacter("é").description(), "BinaryDistinctCharacter('é', bytes: [\"0xE9\"])");
    EXPECT_EQ(BinaryDistinctCharacter(std::u16string(u"\U0001F600")).description(),
              "BinaryDistinctCharacter('\U0001F600', bytes: [\"0xD83D\", \"0xDE00\"])");
    EXPECT_EQ(BinaryDistinctCharacter("x"), BinaryDistinctCharacter(std::u16string(u"x")));
}

TEST(BinaryDistinctString, IllFormedTextNeverFails) {
    // A lone surrogate reads as U+FFFD in text views and keeps its code unit.
    const BinaryDistinctString lone = units(std::u16string(1, char16_t(0xD800)) + u"x");
    EXPECT_EQ(lone.string(), "\xEF\xBF\xBDx");
    EXPECT_EQ(lone.count(), 2);
    EXPECT_EQ(lone.value.size(), 2u);
    // Ill-formed UTF-8 becomes U+FFFD.
    EXPECT_EQ(BinaryDistinctString("a\xFF"
                                   "b")
                  .value,
              u"a\uFFFDb");
    // The first two bytes of a three-byte sequence give one replacement character together, not
    // one for each byte.
    EXPECT_EQ(BinaryDistinctString("\xE2\x82").value, u"\uFFFD");
    EXPECT_EQ(BinaryDistinctString("\xF0\x9F\x98\x80").value, u"\U0001F600");
}

TEST(BinaryDistinctString, MergeKeepsEncodingsApart) {
    std::unordered_map<BinaryDistinctString, int> dictionary{{decomposed, 1},
                                                             {BinaryDistinctString("a"), 10}};
    // Counts how often the two values are combined, which should happen only for a key present on
    // both sides.
    int strategyCalls = 0;
    const auto sum = [&](int current, int incoming) {
        ++strategyCalls;
        return current + incoming;
    };
    // The text keys are converted on merging. This é becomes the precomposed key, so it is added
    // beside the decomposed one, while "a" collides and gives 10 + 5 = 15.
    const std::map<std::string, int> textKeyed{{"é", 2}, {"a", 5}};
    const auto merged = Hub::merging(dictionary, textKeyed, sum);
    EXPECT_EQ(merged.size(), 3u);
    EXPECT_EQ(merged.at(precomposed), 2);
    EXPECT_EQ(merged.at(decomposed), 1);
    EXPECT_EQ(merged.at(BinaryDistinctString("a")), 15);
    EXPECT_EQ(strategyCalls, 1);
    EXPECT_EQ(dictionary.size(), 2u); // merging leaves the receiver alone

    // Unlike merging, merge changes the dictionary passed to it; here the incoming value wins.
    Hub::merge(dictionary, std::unordered_map<BinaryDistinctString, int>{{decomposed, 7}},
               [](int, int incoming) { return incoming; });
    EXPECT_EQ(dictionary.at(decomposed), 7);
}
