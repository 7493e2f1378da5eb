/*
 * Checks how AddedTokenSplitter cuts a text at listed tokens and swallows the whitespace around
 * those that ask for it. A table of cases is run through both the splitter and a regular
 * expression built from the same tokens, which ties the reference itself to hand-written results.
 * The random test then compares the two directly, and a last test feeds a very long run of blanks.
 */
#include <gtest/gtest.h>

#include <random>

#include "Tokenizers/AddedTokenSplitter.h"
#include "Tokenizers/Regex.h"
#include "Tokenizers/StringPatterns.h"

using namespace Tokenizers;

namespace {

using Sections = std::vector<std::string>;

// The reference: one alternation of every token, searched leftmost first by the regular
// expression engine, as the splitter promises to behave.
Sections referenceSplit(const std::vector<AddedTokenSplitter::Token>& tokens, const std::string& text) {
    // Tokens {"<p>"} and {"<m>", strip left} give (<p>)|\s*(<m>), before escaping. Only the token
    // sits in the capture group, so it is kept as a section while the stripped blanks vanish.
    std::string pattern;
    for (const auto& token : tokens) {
        // An empty branch would match at every position. Skipping it before the bar is added also
        // avoids a stray '|'.
        if (token.content.empty()) continue;
        if (!pattern.empty()) pattern += '|';
        if (token.stripLeft) pattern += "\\s*";
        pattern += '(' + Regex::escapedPattern(token.content) + ')';
        if (token.stripRight) pattern += "\\s*";
    }
    // With no usable token there is nothing to cut at, so the text comes back whole.
    if (pattern.empty()) return {text};
    return split(text, *Regex::compile(pattern));
}

TEST(AddedTokenSplitter, CutsAtTokensWithPriorityAndWhitespaceRules) {
    struct Case {
        const char* name;
        std::vector<AddedTokenSplitter::Token> tokens;
        std::string text;
        Sections expected;
    };
    // In the whitespace token case, the five blanks of "a     x" are shared out: the strip takes
    // three and leaves two for the token "  x".
    const std::vector<Case> cases = {
        {"no token in the text", {{"<s>"}}, "plain text", {"plain text"}},
        {"tokens between words", {{"<s>"}}, "a<s>b<s>", {"a", "<s>", "b", "<s>"}},
        {"earlier token wins over longer", {{"<a"}, {"<ab>"}}, "x<ab>", {"x", "<a", "b>"}},
        {"longer first when listed first", {{"<ab>"}, {"<a"}}, "x<ab>", {"x", "<ab>"}},
        {"strip left takes the blanks before", {{"<m>", true}}, "a \t <m>b", {"a", "<m>", "b"}},
        {"strip right takes the blanks after", {{"<m>", false, true}}, "a <m>  b", {"a ", "<m>", "b"}},
        {"strip left starts the match earlier than a plain token",
         {{"<p>"}, {"<m>", true}},
         "x <m><p>",
         {"x", "<m>", "<p>"}},
        {"unicode whitespace counts, zero-width space does not",
         {{"<m>", true}},
         "a\u3000\u00A0<m>b\u200B<m>",
         {"a", "<m>", "b\u200B", "<m>"}},
        {"token made of whitespace inside a strip-left run", {{"  x", true}}, "a     x", {"a", "  x"}},
        {"empty token texts are ignored", {{""}, {"b"}}, "abc", {"a", "b", "c"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AddedTokenSplitter(c.tokens).split(c.text), c.expected);
        EXPECT_EQ(referenceSplit(c.tokens, c.text), c.expected);
    }
}

// Random token lists and texts over a small alphabet full of overlaps, whitespace of several
// kinds and multi-byte characters: the splitter and the regular-expression search agree.
TEST(AddedTokenSplitter, AgreesWithTheRegularExpressionSearch) {
    const std::vector<std::string> pieces = {"<",      ">",      "a",      "b", " ",       "\t", "\n",
                                             "\u00A0", "\u3000", "\u200B", "é", "e\u0301", "|"};
    std::mt19937 random(20261212);
    // Gives 0 to n - 1, so n must be at least 1.
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
    // The length counts pieces, not bytes, and is at least 1, so no token or text in this test is
    // empty.
    auto word = [&](std::size_t maxLength) {
        std::string out;
        const std::size_t length = 1 + pick(maxLength);
        for (std::size_t i = 0; i < length; ++i) out += pieces[pick(pieces.size())];
        return out;
    };
    for (int round = 0; round < 3000; ++round) {
        std::vector<AddedTokenSplitter::Token> tokens(1 + pick(5));
        // Braced lists are evaluated left to right, which keeps the order of the random draws
        // fixed.
        for (auto& token : tokens) token = {word(3), pick(2) == 0, pick(2) == 0};
        const std::string text = word(24);
        ASSERT_EQ(AddedTokenSplitter(tokens).split(text), referenceSplit(tokens, text)) << "round " << round;
    }
}

TEST(AddedTokenSplitter, LongWhitespaceRunWithStripLeftTokenEndsQuickly) {
    // Every position of the run may start a strip-left match; the run is read a bounded number
    // of times, not once per position.
    const AddedTokenSplitter splitter({{"  <m>", true}, {"<n>", true, true}});
    // Neither token occurs in the 1,048,576 blanks and the "x", so the text stays one section.
    // Rescanning from every position would take about 5.5e11 steps.
    const std::string text = std::string(1 << 20, ' ') + "x";
    EXPECT_EQ(splitter.split(text), Sections{text});
}

} // namespace
