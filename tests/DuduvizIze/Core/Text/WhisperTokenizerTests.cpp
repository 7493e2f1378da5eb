/*
 * Checks the text side of decoding: how control tokens are found in a vocabulary, how token ids
 * are grouped into words, what the language and punctuation tables hold, and how strongly repeated
 * tokens compress. The wrapper under test sits on a fake tokenizer whose vocabulary each test
 * edits first. The table and compression tests need no tokenizer.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "DuduvizIze/Core/Text/TextConstants.h"
#include "DuduvizIze/Core/Text/TextTestSupport.h"
#include "DuduvizIze/Core/Text/TextUtilities.h"
#include "DuduvizIze/Core/Text/WhisperTokenizer.h"
#include "DuduvizIze/Core/WhisperError.h"

namespace dz {
namespace {

using namespace dz::testing;

TEST(WhisperTokenizerWrapperTest, ResolvesControlTokensWithFallbacks) {
    // These three texts are missing from the vocabulary, so their lookups fail and the wrapper has
    // to fall back on fixed ids: 50364, 50362 and 220 below.
    auto vocabulary = std::make_shared<FakeTokenizer>(std::set<std::string>{"<|0.00|>", "<|nospeech|>", " "});
    // Moved away from its usual id 50363, so the expected 51000 can only come from a lookup by
    // text, not from the fallback.
    vocabulary->setText(51000, "<|notimestamps|>");
    vocabulary->setText(500, "<|yue|>"); // an ordinary id: not a language token
    const WhisperTokenizerWrapper tokenizer(vocabulary);
    const SpecialTokens& special = tokenizer.specialTokens();
    EXPECT_EQ(special.timeTokenBegin, 50364);
    EXPECT_EQ(special.noSpeechToken, 50362);
    EXPECT_EQ(special.whitespaceToken, 220);
    EXPECT_EQ(special.noTimestampsToken, 51000);
    EXPECT_EQ(special.specialTokenBegin, special.endToken);
    EXPECT_EQ(special.startOfTranscriptToken, 50258);
    // The ids from 50259 up to 50357, just below the translate token, make 99. The code table has
    // 100 entries; yue sits at 500 here, outside the special range, and is left out.
    EXPECT_EQ(tokenizer.allLanguageTokens().size(), 99u);
    EXPECT_TRUE(tokenizer.allLanguageTokens().count(ids::de));
    EXPECT_FALSE(tokenizer.allLanguageTokens().count(500));
    EXPECT_EQ(tokenizer.decode({ids::de, 7}), "<|de|>w7 ");
    EXPECT_EQ(tokenizer.convertTokenToId("<|transcribe|>"), ids::transcribe);
    EXPECT_FALSE(tokenizer.convertIdToToken(-5));

    // Without a tokenizer the wrapper can still be built and holds the default special tokens, but
    // it knows no languages and decoding throws.
    const WhisperTokenizerWrapper without(nullptr);
    EXPECT_EQ(without.specialTokens(), SpecialTokens{});
    EXPECT_TRUE(without.allLanguageTokens().empty());
    EXPECT_THROW(without.decode({1}), WhisperError);
}

TEST(WhisperTokenizerWrapperTest, SplitsWords) {
    auto vocabulary = std::make_shared<FakeTokenizer>();
    vocabulary->setText(1, " Hel");
    vocabulary->setText(2, "lo");
    vocabulary->setText(3, ",");
    vocabulary->setText(4, " world");
    vocabulary->setText(5, "\xE4\xB8");     // the first two bytes of U+4E2D
    vocabulary->setText(6, "\xAD");         // its last byte
    vocabulary->setText(7, "\xE6\x96\x87"); // U+6587
    vocabulary->setText(8, "ing");
    const WhisperTokenizerWrapper tokenizer(vocabulary);

    // A leading blank opens a word and a piece without one joins the word before it, so ids 1 and
    // 2 make one word. Punctuation stands alone, even without a blank.
    WordTokens split = tokenizer.splitToWordTokens({1, 2, 3, 4});
    EXPECT_EQ(split.words, (std::vector<std::string>{" Hello", ",", " world"}));
    EXPECT_EQ(split.wordTokens, (std::vector<std::vector<std::int64_t>>{{1, 2}, {3}, {4}}));

    // A timestamp always starts a word; what follows without a blank joins it.
    split = tokenizer.splitToWordTokens({1, ids::T + 5, 8});
    // T + 5 is 5 times 0.02 s, hence the text <|0.10|>.
    EXPECT_EQ(split.words, (std::vector<std::string>{" Hel", "<|0.10|>ing"}));

    // Chinese text splits on character boundaries; partial bytes wait for the rest of the character.
    split = tokenizer.splitToWordTokens({5, 6, 7});
    EXPECT_EQ(split.words, (std::vector<std::string>{"\xE4\xB8\xAD", "\xE6\x96\x87"}));
    EXPECT_EQ(split.wordTokens, (std::vector<std::vector<std::int64_t>>{{5, 6}, {7}}));
    // An unfinished character at the end decodes to U+FFFD in the full text as well, so it stands
    // as a word of its own.
    split = tokenizer.splitToWordTokens({7, 5});
    EXPECT_EQ(split.wordTokens, (std::vector<std::vector<std::int64_t>>{{7}, {5}}));

    EXPECT_TRUE(tokenizer.splitToWordTokens({}).words.empty());
    EXPECT_EQ(dominantLanguage("Hallo Welt"), std::nullopt);
    EXPECT_EQ(dominantLanguage("\xE3\x81\x93\xE3\x82\x8C\xE4\xB8\xAD"), "ja");
}

TEST(TextConstantsTest, LanguageTable) {
    // The table is keyed by language name and several names may share a code, as the two for ro
    // do, so there are more names than codes. A code such as de is therefore no key.
    EXPECT_EQ(Constants::languages().size(), 112u);
    EXPECT_EQ(Constants::languageCodes().size(), 100u);
    EXPECT_EQ(Constants::languages().at("moldavian"), "ro");
    EXPECT_EQ(Constants::languages().at("moldovan"), "ro");
    EXPECT_EQ(Constants::languages().at("haitian creole"), "ht");
    EXPECT_EQ(Constants::languages().count("de"), 0u);
    EXPECT_EQ(Constants::trimmingSpecialTokenCharacters("<|yue|>"), "yue");
    EXPECT_TRUE(Constants::languageCodes().count("yue"));
    // Trimming only strips the marks and does not check the code, so callers need this lookup to
    // tell a language from other text. Marks with nothing between them give an empty string.
    EXPECT_FALSE(Constants::languageCodes().count(Constants::trimmingSpecialTokenCharacters("<|xx|>")));
    EXPECT_EQ(Constants::trimmingSpecialTokenCharacters("<||>"), "");
    for (std::string_view mark : {"-", "\"", "'"}) {
        EXPECT_NE(Constants::defaultPrependPunctuations.find(mark), std::string_view::npos) << mark;
    }
    for (std::string_view mark : {":", "\"", "'", "\u3002"}) {
        EXPECT_NE(Constants::defaultAppendPunctuations.find(mark), std::string_view::npos) << mark;
    }
    // The hyphen is in the prepend set only, so it can join the word after it but not the one
    // before.
    EXPECT_EQ(Constants::defaultAppendPunctuations.find("-"), std::string_view::npos);
}

TEST(TextUtilitiesTest, CompressionRatio) {
    std::vector<std::int64_t> loop(200, 1234);
    std::vector<std::int64_t> varied;
    // 7919 and 50000 share no factor, so the 200 ids are all different and offer a compressor
    // little repetition; the loop above holds one id 200 times.
    for (int i = 0; i < 200; ++i) varied.push_back((i * 7919) % 50000);
    const float loopRatio = TextUtilities::compressionRatio(loop);
    const float variedRatio = TextUtilities::compressionRatio(varied);
    EXPECT_GT(loopRatio, 20.0f);
    EXPECT_LT(variedRatio, 2.4f);
    EXPECT_EQ(TextUtilities::compressionRatio(loop), loopRatio);
    // Empty input differs by type: empty text gives infinity, while an empty token list gives a
    // finite ratio. Code that compares the ratio with a limit has to expect both.
    EXPECT_TRUE(std::isinf(TextUtilities::compressionRatio(std::string_view())));
    EXPECT_GT(compressionRatio(std::string(300, 'a')), 20.0f);
    EXPECT_TRUE(std::isfinite(compressionRatio(std::vector<std::int64_t>{})));
}

} // namespace
} // namespace dz
