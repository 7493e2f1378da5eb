// The hand-written matcher of the byte-level split expression against the expression engine: the
// same pieces on every kind of text, and the stages that use it unchanged.

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "Support.h"
#include "TokenizerTools/SampleText.h"
#include "Tokenizers/ByteLevel.h"
#include "Tokenizers/ByteLevelSplitter.h"
#include "Tokenizers/PreTokenizer.h"
#include "Tokenizers/StringPatterns.h"
#include "Tokenizers/Unicode.h"

using namespace Tokenizers;
using TokenizerTesting::json;
using Ranges = std::vector<TextRange>;

namespace {

const Regex& engine() {
    static const auto regex = Regex::compile(ByteLevelPreTokenizer::pattern());
    return *regex;
}

// Both ways of cutting must give the same ranges; on a difference the message shows where.
void expectSameSplits(const std::string& text, const std::string& label) {
    const Ranges expected = ranges(text, &engine());
    Ranges actual;
    ASSERT_TRUE(ByteLevelSplitter::ranges(text, actual)) << label;
    if (actual == expected) return;
    std::size_t k = 0;
    while (k < actual.size() && k < expected.size() && actual[k] == expected[k]) ++k;
    auto show = [&](const Ranges& list) {
        if (k >= list.size()) return std::string("<none>");
        const auto [begin, end] = list[k];
        return "[" + std::to_string(begin) + "," + std::to_string(end) + ") \"" +
               text.substr(begin, end - begin) + "\"";
    };
    const std::size_t from = k < expected.size() ? expected[k].first : text.size();
    const std::size_t contextStart = from > 20 ? from - 20 : 0;
    ADD_FAILURE() << label << ": piece " << k << " differs: matcher " << show(actual) << ", engine "
                  << show(expected) << " near \"" << text.substr(contextStart, 60) << "\"";
}

std::string utf8(char32_t c) {
    return Text::utf8(c);
}

} // namespace

TEST(ByteLevelSplitter, HandPickedTexts) {
    const std::vector<std::string> texts = {
        "",
        "Hello world!",
        "   leading blanks and trailing   ",
        "a   b\t\tc\n\nd \n e",
        "I'm sure they'll say it's what we'd've done; don't 'S 'Re ''s '",
        "rock'n'roll 'll're've'm'd's't",
        " 's  'tis",
        "zahlen 1234 ² ½ Ⅻ ٣٤ 12ab3",
        "Grüße aus Köln, naïve café",
        "e\xCC\x81t\xCC\x88"
        "e combining marks \xCC\x81 alone",
        "漢字かなカナ 한국어 中文，标点。",
        "emoji 😀👍🏽 🇩🇪 family 👨‍👩‍👧 !!",
        "\xC2\xA0nbsp\xC2\xA0\xC2\xA0x\xE2\x80\x8Bzwsp\xE3\x80\x80ideo",
        "line\r\nbreaks\x0B\x0C\xC2\x85next\xE2\x80\xA8sep",
        "math 𝐀𝐁 𝟘𝟙 ancient 𠀀 private \xEE\x80\x80 unassigned \xCD\xB8",
        "quotes ’s “x” «y» ‹z›",
        "...---!!!???   ",
        " ",
        "\n",
        "  \n",
    };
    for (const auto& text : texts) expectSameSplits(text, "text \"" + text + "\"");
}

TEST(ByteLevelSplitter, RandomTextFromEveryKindOfCharacter) {
    // Letters, numbers, whitespace (blank and otherwise), apostrophes and the letters of the
    // contractions, punctuation, combining marks, CJK, emoji with modifiers and joiners, and
    // characters outside the Basic Multilingual Plane.
    const std::vector<char32_t> pool = {
        U'a',    U'Z',    U's',   U't',   U'r',   U'e',    U'v',    U'l',    U'm',   U'd',    U'S',
        U'0',    U'7',    U'\'',  U'\'',  U' ',   U' ',    U' ',    U'\t',   U'\n',  U'\r',   U'\v',
        U'\f',   U'!',    U'.',   U',',   U'-',   U'"',    0xA0,    0x85,    0x2028, 0x3000,  0x1680,
        0x200B,  0xFEFF,  0xE9,   0xDF,   0xC4,   0x301,   0x308,   0xB2,    0x216B, 0x663,   0xBD,
        0x6F22,  0x3072,  0x30AB, 0xD55C, 0xFF0C, 0x1F600, 0x1F44D, 0x1F3FD, 0x200D, 0x1F1E9, 0x1D400,
        0x1D7D8, 0x20000, 0xE000, 0x378,  0x2019, 0x10FFFF};
    std::mt19937 random(20261212);
    std::uniform_int_distribution<std::size_t> pick(0, pool.size() - 1);
    std::uniform_int_distribution<int> length(0, 30);
    for (int round = 0; round < 4000; ++round) {
        std::string text;
        for (int k = length(random); k > 0; --k) text += utf8(pool[pick(random)]);
        expectSameSplits(text, "round " + std::to_string(round));
        if (HasFailure()) return;
    }
}

TEST(ByteLevelSplitter, CodePointsInEveryNeighbourhood) {
    // Each scalar value after a blank, doubled, between letters and digits, after an apostrophe,
    // before blanks and punctuation: a mistaken category anywhere shows. Every scalar of the
    // planes that hold characters (0 to 3 and 14); a sample of the unassigned and private-use rest.
    std::string text;
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        const bool sparsePlane = (c >= 0x40000 && c < 0xE0000) || c >= 0xF0000;
        if (sparsePlane && c % 97 != 0 && c != 0x10FFFF) continue;
        const std::string s = utf8(c);
        text += " " + s + s + "1" + s + "a'" + s + "  " + s + "!";
        if (text.size() > (1u << 20) || c == 0x10FFFF) {
            expectSameSplits(text, "block ending at U+" + std::to_string(c));
            if (HasFailure()) return;
            text.clear();
        }
    }
}

TEST(ByteLevelSplitter, RealTexts) {
    // The GPT-2 fixture's vocabulary file (byte-level symbols, escapes, punctuation) and the
    // varied multi-lingual text of the installed packages' copyright files.
    std::ifstream file(TokenizerTesting::fixturePath("tokenizers/gpt2/tokenizer.json"), std::ios::binary);
    ASSERT_TRUE(file);
    std::stringstream contents;
    contents << file.rdbuf();
    expectSameSplits(contents.str(), "gpt2 tokenizer.json");
    std::string corpus;
    for (const auto& paragraph : TokenizerTools::installedCopyrightParagraphs(1u << 20, 6))
        corpus += paragraph;
    expectSameSplits(corpus, "copyright corpus");
    expectSameSplits(TokenizerTools::generateText(200'000, 3), "sample text");
}

TEST(ByteLevelSplitter, IllFormedTextIsLeftToTheEngine) {
    Ranges found{{0, 1}};
    for (const std::string text : {"ab\xFF", "\xC3", "x \xE2\x82", "ok \xED\xA0\x80", "\xF4\x90\x80\x80"}) {
        EXPECT_FALSE(ByteLevelSplitter::ranges(text, found)) << text;
        EXPECT_EQ(found, (Ranges{{0, 1}})) << "the list is left as it was";
    }
    // The pre-tokenizer still cuts such text, as the engine reads it.
    const auto byteLevel = PreTokenizerFactory::fromConfig(json(R"({"type":"ByteLevel"})"));
    const std::string text = "ab\xFF cd";
    std::vector<std::string> expected;
    for (const auto& [begin, end] : ranges(text, &engine()))
        expected.push_back(byteLevelEncode(text.substr(begin, end - begin)));
    EXPECT_EQ((*byteLevel)(text, {}), expected);
}

TEST(ByteLevelSplitter, OnlyTheExactExpressionIsHandled) {
    EXPECT_TRUE(ByteLevelSplitter::handles(ByteLevelPreTokenizer::pattern()));
    EXPECT_FALSE(ByteLevelSplitter::handles(ByteLevelPreTokenizer::pattern() + "|x"));
    EXPECT_FALSE(ByteLevelSplitter::handles(R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+)"));
    // A Split stage with the same expression cuts the same pieces as the engine would; one with
    // another expression still goes through the engine.
    const std::string text = "It's 2024 -- naïve  café!\n";
    const auto splitStage = PreTokenizerFactory::fromConfig(
        json(R"({"type":"Split","behavior":"Isolated","invert":false,"pattern":{"Regex":)"
             R"("'s|'t|'re|'ve|'m|'ll|'d| ?\\p{L}+| ?\\p{N}+| ?[^\\s\\p{L}\\p{N}]+|\\s+(?!\\S)|\\s+"}})"));
    EXPECT_EQ((*splitStage)(text, {}), split(text, &engine(), true));
    const auto other = PreTokenizerFactory::fromConfig(
        json(R"({"type":"Split","pattern":{"Regex":" ?\\p{L}+| ?\\p{N}+|\\s+"}})"));
    EXPECT_EQ((*other)(text, {}), (std::vector<std::string>{"It", "'", "s", " 2024", " ", "--", " naïve",
                                                            "  ", "café", "!", "\n"}));
}
