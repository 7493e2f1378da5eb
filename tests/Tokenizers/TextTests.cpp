// Unicode services, regular expressions, pattern splitting and replacement.

#include <gtest/gtest.h>

#include "Tokenizers/ByteLevel.h"
#include "Tokenizers/Regex.h"
#include "Tokenizers/StringPatterns.h"
#include "Tokenizers/TokenizerError.h"
#include "Tokenizers/Unicode.h"

using namespace Tokenizers;
using Strings = std::vector<std::string>;

namespace {

// Gives `n` copies of U+FFFD, which is EF BF BD in UTF-8, so the expected texts can state how many
// replacements they contain.
std::string rep(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += "\xEF\xBF\xBD";
    return out;
}

} // namespace

// Checks how many replacement characters broken UTF-8 turns into, and that the validity check
// agrees with the decoder.
TEST(LossyUtf8, OneReplacementPerMaximalIllFormedSubsequence) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string expected;
    };
    // Bytes that begin a valid character but stop too early share one replacement: E2 82 before
    // "a" gives one. Bytes that cannot belong together are replaced singly: C0 never starts a
    // character, so C0 AF gives two, and ED may not be followed by A0, so the surrogate gives
    // three.
    const Case cases[] = {
        {"valid", "a\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80", "a\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"truncated three-byte",
         "\xE2\x82"
         "a",
         rep(1) + "a"},
        {"truncated four-byte at end", "\xF0\x9F\x98", rep(1)},
        {"stray continuation bytes", "\x80\x80", rep(2)},
        {"overlong two-byte", "\xC0\xAF", rep(2)},
        {"overlong three-byte", "\xE0\x80\xAF", rep(3)},
        {"surrogate", "\xED\xA0\x80", rep(3)},
        {"above U+10FFFF", "\xF4\x90\x80\x80", rep(4)},
        {"invalid lead bytes", "\xF5\xFF", rep(2)},
        {"lead then ASCII",
         "\xC3"
         "A",
         rep(1) + "A"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Text::decodeUtf8Lossy(c.bytes), c.expected) << c.name;
        // Lossy decoding changes a text exactly when it is ill-formed, so comparing input and
        // expected output tells what the validity check must return.
        EXPECT_EQ(Text::isValidUtf8(c.bytes), c.bytes == c.expected) << c.name;
    }
}

TEST(Graphemes, CountExtendedClusters) {
    struct Case {
        std::string text;
        std::size_t count;
    };
    const Case cases[] = {
        {"", 0},
        {"abc", 3},
        {"\r\n", 1},                                         // CR LF is one character
        {"e\xCC\x81", 1},                                    // e + combining acute
        {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9", 1}, // ZWJ sequence
        {"\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", 1},             // regional indicator pair (flag)
        {"\xC3\xA4\xC3\x9F", 2},
    };
    for (const auto& c : cases) EXPECT_EQ(Text::graphemeCount(c.text), c.count) << c.text;
}

TEST(Graphemes, EndOfACharacterWhateverFollowsIt) {
    // A decomposed é first, then enough text that a look-ahead window ends inside the ä.
    const std::string text = "e\xCC\x81" + std::string(60, 'y') + "\xC3\xA4z";
    // The offsets are bytes: é covers 0 to 3, the 60 letters 3 to 63, ä 63 to 65 and "z" 65 to 66.
    // At the end of the text the function returns that same position and does not read on.
    EXPECT_EQ(Text::graphemeEnd(text, 0), 3u);
    EXPECT_EQ(Text::graphemeEnd(text, 63), 65u);
    EXPECT_EQ(Text::graphemeEnd(text, 65), 66u);
    EXPECT_EQ(Text::graphemeEnd(text, 66), 66u);
}

TEST(UnicodeOperations, NormalizationCaseAndFolding) {
    EXPECT_EQ(Text::normalize("e\xCC\x81", Text::NormalizationForm::nfc), "\xC3\xA9");
    EXPECT_EQ(Text::normalize("\xC3\xA9", Text::NormalizationForm::nfd), "e\xCC\x81");
    EXPECT_EQ(Text::normalize("\xEF\xAC\x81", Text::NormalizationForm::nfkc), "fi"); // ligature
    // Lowercasing can lengthen a text: the single character İ becomes "i" followed by the
    // combining dot U+0307.
    EXPECT_EQ(Text::lowercased("\xC3\x84RGER \xC4\xB0"), "\xC3\xA4rger i\xCC\x87");  // full mapping of İ
    EXPECT_EQ(Text::foldingDiacritics("H\xC3\xA9llo \xC3\x84"), "Hello A");
    // A no-break space counts as blank. A newline is white space but not a blank, so the two tests
    // cannot replace one another.
    EXPECT_TRUE(Text::isBlank(0xA0));
    EXPECT_FALSE(Text::isBlank('\n'));
    EXPECT_TRUE(Text::isWhiteSpace('\n'));
}

TEST(ByteTables, ExactInversesWithTheKnownMapping) {
    const auto& encoder = byteEncoder();
    const auto& decoder = byteDecoder();
    EXPECT_EQ(decoder.size(), 256u);
    // With exactly 256 entries in the decoder and every byte coming back to itself, no two bytes
    // can share a character.
    for (int b = 0; b < 256; ++b) EXPECT_EQ(decoder.at(encoder[b]), b);
    EXPECT_EQ(encoder[0x20], "\xC4\xA0"); // U+0120
    EXPECT_EQ(encoder[0x41], "A");
    EXPECT_EQ(encoder[0x0A], "\xC4\x8A"); // U+010A
    EXPECT_EQ(encoder[0x7F], "\xC4\xA1"); // U+0121
    EXPECT_EQ(encoder[0xA0], "\xC5\x82"); // U+0142
    EXPECT_EQ(encoder[0xAD], "\xC5\x83"); // U+0143
    std::string all;
    // The characters are appended one at a time because the first is a zero byte, which would end
    // a C string.
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
    EXPECT_EQ(byteLevelDecode(byteLevelEncode(all)), all);
}

TEST(Regex, InvalidPatternsCompileToNothingAndEscapingIsLiteral) {
    // A pattern that cannot be built gives null, not an exception, so callers have to check before
    // using the result.
    EXPECT_EQ(Regex::compile("("), nullptr);
    EXPECT_EQ(Regex::compile("[a-"), nullptr);
    std::string literal = "<|a.b*c|> (x) [y] {z} $^\\ ";
    for (char c = 0x21; c < 0x7F; ++c) literal += c; // every ASCII symbol, escaped or not
    const auto regex = Regex::compile(Regex::escapedPattern(literal));
    ASSERT_NE(regex, nullptr);
    // The two letters on either side show that the match covers the literal alone, from byte 2 up
    // to 2 plus its length.
    EXPECT_EQ(ranges("xx" + literal + "yy", regex.get()), (std::vector<TextRange>{{2, 2 + literal.size()}}));
}

TEST(Ranges, LiteralAndExpressionSearches) {
    // Matches do not overlap: after the range 0 to 2 the search goes on at 2, so 1 to 3 is not
    // reported.
    EXPECT_EQ(ranges("aaaa", "aa", SearchOptions::none), (std::vector<TextRange>{{0, 2}, {2, 4}}));
    EXPECT_TRUE(ranges("abc", "", SearchOptions::none).empty());
    // An expression that can match the empty string: each empty match recorded once, the search
    // moves on by one character, ending after the empty match at the end.
    EXPECT_EQ(ranges("abc", "x*", SearchOptions::regularExpression),
              (std::vector<TextRange>{{0, 0}, {1, 1}, {2, 2}, {3, 3}}));
    // One character is a whole grapheme: the empty-match advance never lands inside é (e + U+0301).
    EXPECT_EQ(ranges("e\xCC\x81z", "x*", SearchOptions::regularExpression),
              (std::vector<TextRange>{{0, 0}, {3, 3}, {4, 4}}));
    // An expression that cannot be built finds nothing here. `StringReplacePattern::regexp` throws
    // for the same pattern.
    EXPECT_TRUE(ranges("abc", "(", SearchOptions::regularExpression).empty());
}

TEST(Split, SeparatorBehaviours) {
    struct Case {
        const char* text;
        const char* pattern;
        SearchOptions options;
        SplitDelimiterBehavior behavior;
        Strings expected;
    };
    const std::string meta = "\xE2\x96\x81";
    // Empty pieces are dropped: "a,b,,c" has nothing between its two neighbouring commas, and no
    // empty string appears in the results. The look-ahead "(?=b)" matches without consuming text,
    // so it cuts "abc" before the "b" and loses no letter.
    const Case cases[] = {
        {"a,b,,c", ",", SearchOptions::none, SplitDelimiterBehavior::removed, {"a", "b", "c"}},
        {"a,b,,c",
         ",",
         SearchOptions::none,
         SplitDelimiterBehavior::isolated,
         {"a", ",", "b", ",", ",", "c"}},
        {"a,b,", ",", SearchOptions::none, SplitDelimiterBehavior::mergedWithPrevious, {"a,", "b,"}},
        {"\xE2\x96\x81Hello\xE2\x96\x81world",
         "\xE2\x96\x81",
         SearchOptions::none,
         SplitDelimiterBehavior::mergedWithNext,
         {meta + "Hello", meta + "world"}},
        {"Hello\xE2\x96\x81world",
         "\xE2\x96\x81",
         SearchOptions::none,
         SplitDelimiterBehavior::mergedWithNext,
         {"Hello", meta + "world"}},
        {"", ",", SearchOptions::none, SplitDelimiterBehavior::mergedWithNext, {}},
        {"abc", ",", SearchOptions::none, SplitDelimiterBehavior::mergedWithPrevious, {"abc"}},
        // Empty matches must not swallow the character after them.
        {"ab c", "\\s*", SearchOptions::regularExpression, SplitDelimiterBehavior::removed, {"a", "b", "c"}},
        {"ab c",
         "\\s*",
         SearchOptions::regularExpression,
         SplitDelimiterBehavior::isolated,
         {"a", "b", " ", "c"}},
        {"abc", "(?=b)", SearchOptions::regularExpression, SplitDelimiterBehavior::removed, {"a", "bc"}},
        {"abc",
         "x*",
         SearchOptions::regularExpression,
         SplitDelimiterBehavior::mergedWithPrevious,
         {"a", "b", "c"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(split(c.text, c.pattern, c.options, c.behavior), c.expected)
            << c.text << " / " << c.pattern;
    }
}

TEST(Split, CompiledExpressionKeepsTheHighestParticipatingGroup) {
    const auto regex = Regex::compile(R"(\s*(<s>)|(</s>)\s*)");
    ASSERT_NE(regex, nullptr);
    // The match is " <s>", but only the group "<s>" becomes a piece, so the blank outside it
    // disappears. In the next line the second group takes part and the blanks after it are lost in
    // the same way.
    EXPECT_EQ(split("x <s>y", *regex), (Strings{"x", "<s>", "y"}));
    EXPECT_EQ(split("a</s>  b", *regex), (Strings{"a", "</s>", "b"}));
    EXPECT_EQ(split("no match", *regex), (Strings{"no match"}));
    // Empty text gives one empty piece with a compiled expression, whereas the pattern form in the
    // test above gives none.
    EXPECT_EQ(split("", *regex), (Strings{""}));
    // An empty group must not cut the text at every position.
    const auto empty = Regex::compile("()");
    EXPECT_EQ(split("abc", *empty), (Strings{"a", "b", "c"}));
}

TEST(ReplacePattern, LiteralAndTemplateReplacement) {
    // Five letters hold two whole matches of "aa", and the odd last letter is kept.
    EXPECT_EQ(StringReplacePattern::string("aa", "b").replace("aaaaa"), "bba");
    // In a replacement for an expression, "$1" inserts the first group. The next line escapes the
    // dollar to get the character itself.
    EXPECT_EQ(StringReplacePattern::regexp("(\\w+)@", "$1 at ").replace("me@x you@y"), "me at x you at y");
    EXPECT_EQ(StringReplacePattern::regexp("o", "\\$").replace("foo"), "f$$");
    try {
        StringReplacePattern::regexp("(", "x");
        // Reached only if the constructor call above did not throw, so a pattern that is silently
        // accepted fails the test.
        FAIL() << "expected an error";
    } catch (const TokenizerError& error) {
        EXPECT_STREQ(error.what(), "Cannot build regexp from (");
    }
}
