// Normalizers, pre-tokenizers, post-processors and decoders, built from their configuration
// objects through the factories.

#include <gtest/gtest.h>

#include <chrono>

#include "Support.h"
#include "Tokenizers/ByteLevel.h"
#include "Tokenizers/Decoder.h"
#include "Tokenizers/Normalizer.h"
#include "Tokenizers/PostProcessor.h"
#include "Tokenizers/PreTokenizer.h"
#include "Tokenizers/TokenizerError.h"

using namespace Tokenizers;
using TokenizerTesting::errorMessage;
using TokenizerTesting::G;
using TokenizerTesting::json;
using TokenizerTesting::meta;
using Strings = std::vector<std::string>;

namespace {

// What a tokenizer's decode takes from a decoder: the pieces joined, written in one go.
std::string appendedDecoding(const Decoder& decoder, const Strings& tokens) {
    // The views borrow the characters of `tokens`, which the caller keeps alive until this
    // function returns, so `appendDecoded` gets the pieces without copying their text.
    const std::vector<std::string_view> views(tokens.begin(), tokens.end());
    // Starting from text that is already there shows that the decoder extends `out`. A decoder
    // that cleared or overwrote it would lose "prior " and no longer equal the result of `joined`.
    std::string out = "prior ";
    decoder.appendDecoded(views, out);
    return out;
}

// Builds the text that `appendedDecoding` must produce for the given expected pieces. Both helpers
// have to start from the same "prior ", or comparisons between them would fail whatever the
// decoder did.
std::string joined(const Strings& pieces) {
    std::string out = "prior ";
    for (const auto& piece : pieces) out += piece;
    return out;
}

// One configuration that must be refused, as JSON text, with the complete message of the
// exception. The message is compared whole, so changing its wording in a factory means changing it
// here too.
struct ErrorCase {
    const char* config;
    const char* message;
};

} // namespace

// Builds a normalizer from each row's JSON and compares its output byte for byte, so a composed é
// (C3 A9) and a decomposed one (65 CC 81) count as different results.
TEST(Normalizers, Table) {
    struct Case {
        std::string config;
        std::string input;
        std::string expected;
    };
    // Replacement is a single pass from left to right: "a    b" holds four blanks, which are two
    // matches of the two-blank pattern, so two blanks remain and are not searched again. Each
    // ideograph gets a blank on both sides, hence two between neighbours. Some literals are cut in
    // two because a hex escape would otherwise swallow a following letter such as "b" or "c". In
    // the sequence with `no_type`, the entry without a type is skipped and the lowercasing after
    // it still runs.
    const Case cases[] = {
        {R"({"type":"Bert"})", "H\xC3\xA9llo\tWorld", "hello world"},
        {R"({"type":"BertNormalizer","lowercase":false})", "H\xC3\xA9llo",
         "H\xC3\xA9llo"}, // accents follow lowercase
        {R"({"type":"Bert","lowercase":false,"strip_accents":true})", "H\xC3\xA9llo", "Hello"},
        {R"({"type":"Bert"})", "a\r\nb", "a b"}, // CR LF is one character
        {R"({"type":"Bert"})", "\xE4\xBD\xA0\xE5\xA5\xBD", " \xE4\xBD\xA0  \xE5\xA5\xBD "},
        {R"({"type":"Bert","clean_text":true})",
         std::string("a\x01"
                     "b\xE2\x80\x8B"
                     "c",
                     7),
         "abc"},
        {R"({"type":"StripAccents"})", "\xC3\xA9t\xC3\xA9", "ete"},
        {R"({"type":"StripAccents"})", "e\xCC\x81", "e"},
        {R"({"type":"NFC"})", "e\xCC\x81", "\xC3\xA9"},
        {R"({"type":"NFD"})", "\xC3\xA9", "e\xCC\x81"},
        {R"({"type":"NFKC"})", "\xEF\xAC\x81", "fi"},
        {R"({"type":"NFKD"})", "\xC3\xA9\xEF\xAC\x81",
         "e\xCC\x81"
         "fi"},
        {R"({"type":"Lowercase"})", "\xC3\x84\xC3\x96\xC3\x9C ABC", "\xC3\xA4\xC3\xB6\xC3\xBC abc"},
        {R"({"type":"Prepend"})", "abc", "abc"},
        {R"({"type":"Prepend","prepend":"▁"})", "", meta},
        {R"({"type":"Precompiled","precompiled_charsmap":"ignored"})",
         "a\xE2\x96\x81"
         "b\xE2\x80\x8B"
         "c\x07",
         "a b c"},
        // Every fullwidth tilde survives, also in runs and at either end.
        {R"({"type":"Precompiled"})",
         "\xEF\xBD\x9E"
         "a\xEF\xBD\x9E\xEF\xBD\x9E"
         "b\xEF\xBD\x9E",
         "\xEF\xBD\x9E"
         "a\xEF\xBD\x9E\xEF\xBD\x9E"
         "b\xEF\xBD\x9E"},
        {R"({"type":"Precompiled"})", "\xEF\xBC\xA1", "A"}, // fullwidth A, compatibility-mapped
        {R"({"type":"Strip"})", " \n ab \n", "ab"},
        {R"({"type":"Strip","strip_left":false})", " \n ab \n", " \n ab"},
        {R"({"type":"Replace","pattern":{"String":"  "},"content":" "})", "a    b", "a  b"},
        {R"({"type":"Replace","pattern":{"Regex":"\\s+"},"content":" "})", "a \t\n b", "a b"},
        {R"({"type":"Replace","pattern":{"String":"x"}})", "xx", "xx"}, // no content: no pattern
        {R"({"type":"Sequence","normalizers":[{"type":"NFD"},{"type":"Lowercase"}]})", "\xC3\x89",
         "e\xCC\x81"},
        {R"({"type":"Sequence","normalizers":[]})", "Ab", "Ab"},
        {R"({"type":"Sequence","normalizers":[{"no_type":1},{"type":"Lowercase"}]})", "Ab", "ab"},
    };
    for (const auto& c : cases) {
        const auto normalizer = NormalizerFactory::fromConfig(json(c.config));
        // The assertion leaves the test on a null result because the next line dereferences it. A
        // wrong output, in contrast, is only recorded and the remaining rows still run.
        ASSERT_NE(normalizer, nullptr) << c.config;
        EXPECT_EQ((*normalizer)(c.input), c.expected) << c.config;
    }
    // A missing type, or one that is not a string, gives null instead of an exception. An empty
    // string is a type, though an unknown one, and throws, as the first row of
    // `ConstructionErrors` shows.
    EXPECT_EQ(NormalizerFactory::fromConfig(Hub::Config()), nullptr);
    EXPECT_EQ(NormalizerFactory::fromConfig(json(R"({"type":3})")), nullptr);
}

// Checks that bad configurations are refused while the normalizer is being built, before it sees
// any text. Type names are case-sensitive: "Bert" is accepted in the table above, "bert" is not.
// An error inside a sequence comes out with the message of the nested stage, without mention of
// the sequence.
TEST(Normalizers, ConstructionErrors) {
    const ErrorCase cases[] = {
        {R"({"type":""})", "Unsupported Normalizer type: "},
        {R"({"type":"bert"})", "Unsupported Normalizer type: bert"},
        {R"({"type":"Sequence"})", "No normalizers in Sequence"},
        {R"({"type":"Sequence","normalizers":[{"type":"Nope"}]})", "Unsupported Normalizer type: Nope"},
        {R"({"type":"Replace","pattern":{"Regex":"("},"content":""})", "Cannot build regexp from ("},
    };
    for (const auto& c : cases) {
        // If nothing is thrown, `errorMessage` returns "<no error>", which matches none of the
        // expected messages, so a configuration that is wrongly accepted fails here as well.
        EXPECT_EQ(errorMessage([&] { NormalizerFactory::fromConfig(json(c.config)); }), c.message)
            << c.config;
    }
}

// Runs each configuration on one text and compares the full list of pieces, so both the cut
// positions and the rewritten blanks are checked.
TEST(PreTokenizers, Table) {
    struct Case {
        std::string config;
        std::string input;
        // Tells whether the text is the start of the whole input. It matters for the Metaspace
        // scheme "first": "Hello world" begins with the metaspace character when this is true and
        // with a bare "Hello" when it is false.
        bool firstSection;
        Strings expected;
    };
    // In "   x" the last of the three blanks stays with the word, so the pieces hold two blanks
    // and then one blank plus "x". The two bytes of é each become a character of their own, which
    // is why its expected piece is four bytes long. An expression that cannot be built, "(",
    // leaves the text whole here, while the Replace normalizer throws for it. `invert` drops the
    // separator of a String pattern but has no such effect on a Regex pattern.
    const Case cases[] = {
        {R"({"type":"ByteLevel","add_prefix_space":false})",
         "Hello world!",
         true,
         {"Hello", G + "world", "!"}},
        // The prefix blank goes before the first piece only.
        {R"({"type":"ByteLevel","add_prefix_space":true})",
         "Hello world!",
         true,
         {G + "Hello", G + "world", "!"}},
        {R"({"type":"ByteLevel","use_regex":false})", "\xC3\xA9", true, {"\xC3\x83\xC2\xA9"}},
        {R"({"type":"ByteLevel"})", "   x", true, {G + G, G + "x"}},
        {R"({"type":"ByteLevel"})", "", true, {}},
        {R"({"type":"ByteLevel"})", "it's 42", true, {"it", "'s", G + "42"}},
        {R"({"type":"Metaspace","replacement":"▁","prepend_scheme":"first"})",
         "Hello world",
         true,
         {meta + "Hello", meta + "world"}},
        {R"({"type":"Metaspace","replacement":"▁","prepend_scheme":"first"})",
         "Hello world",
         false,
         {"Hello", meta + "world"}},
        {R"({"type":"Metaspace","replacement":"▁"})", meta + "Hi", false, {meta + "Hi"}}, // scheme always
        {R"({"type":"Metaspace","replacement":"▁","prepend_scheme":"odd"})", "Hi", false, {meta + "Hi"}},
        {R"({"type":"Metaspace","replacement":"▁","add_prefix_space":false})",
         "a b",
         true,
         {"a", meta + "b"}},
        // A replacement that is an expression metacharacter is still a plain text.
        {R"({"type":"Metaspace","replacement":".","prepend_scheme":"never"})", "a b", true, {"a", ".b"}},
        {R"({"type":"Metaspace","replacement":"|","prepend_scheme":"never"})", "ab cd", true, {"ab", "|cd"}},
        {R"({"type":"Digits"})", "abc123def", true, {"abc", "123", "def"}},
        {R"({"type":"Digits","individual_digits":true})", "abc123def", true, {"abc", "1", "2", "3", "def"}},
        {R"({"type":"Whitespace"})", " a  b\tc ", true, {"a", "b", "c"}},
        {R"({"type":"WhitespaceSplit"})", " a  b\tc ", true, {"a", "b", "c"}},
        {R"({"type":"Whitespace"})", "   ", true, {}},
        {R"({"type":"BertPreTokenizer"})", "Hello, world!", true, {"Hello", ",", "world", "!"}},
        {R"({"type":"BertPreTokenizer"})", "$5+", true, {"$", "5", "+"}},
        {R"({"type":"Punctuation"})", "Hello, world!!", true, {"Hello", ",", " world", "!!"}},
        {R"({"type":"Split","pattern":{"String":","},"invert":true})", "a,b", true, {"a", "b"}},
        {R"({"type":"Split","pattern":{"String":","}})", "a,b", true, {"a", ",", "b"}},
        {R"({"type":"Split","pattern":{"Regex":","},"invert":true})", "a,b", true, {"a", ",", "b"}},
        {R"({"type":"Split","pattern":{"Regex":"("}})", "a,b", true, {"a,b"}},
        {R"({"type":"Split","pattern":{"Regex":"\\s*"}})",
         "ab c",
         true,
         {"a", "b", " ", "c"}}, // nothing dropped
        {R"({"type":"Split"})", "a b", true, {"a b"}},
        {R"({"type":"Sequence","pretokenizers":[]})", "a b", true, {"a b"}},
        {R"({"type":"Sequence","pretokenizers":[{"type":"WhitespaceSplit"},{"type":"Digits","individual_digits":true}]})",
         "ab12 c",
         true,
         {"ab", "1", "2", "c"}},
    };
    for (const auto& c : cases) {
        const auto preTokenizer = PreTokenizerFactory::fromConfig(json(c.config));
        ASSERT_NE(preTokenizer, nullptr) << c.config;
        // The options are created anew for every row, so `firstSection` set by one row cannot leak
        // into the next.
        PreTokenizerOptions options;
        if (c.firstSection) options.insert(PreTokenizerOption::firstSection);
        EXPECT_EQ((*preTokenizer)(c.input, options), c.expected) << c.config << " on " << c.input;
    }
}

// Pins down constants and defaults that the table above would show only indirectly.
TEST(PreTokenizers, FixedPatternsAndMetaspaceDefaults) {
    // These three lengths detect an accidental change to a built-in expression, such as a lost
    // escape. Whoever alters an expression on purpose has to update its number too.
    EXPECT_EQ(ByteLevelPreTokenizer::pattern().size(), 74u);
    EXPECT_EQ(PunctuationPreTokenizer::pattern().size(), 122u);
    EXPECT_EQ(BertPreTokenizer::pattern().size(), 123u);
    // Constructs the class directly, without the factory, so the configurations need no `type` and
    // the resulting scheme can be read back from the object.
    const auto scheme = [](const char* config) {
        return MetaspacePreTokenizer(json(config)).prependScheme();
    };
    // With neither setting present, the scheme falls back to `always`.
    EXPECT_EQ(scheme(R"({})"), MetaspacePreTokenizer::PrependScheme::always);
    EXPECT_EQ(scheme(R"({"add_prefix_space":false})"), MetaspacePreTokenizer::PrependScheme::never);
    // Only a real boolean false turns the prefix off. A string in its place is not an error and
    // leaves the default `always`.
    EXPECT_EQ(scheme(R"({"add_prefix_space":"nonsense"})"), MetaspacePreTokenizer::PrependScheme::always);
    // `prepend_scheme` takes precedence: the older-style boolean says true, yet the named scheme
    // "never" wins.
    EXPECT_EQ(scheme(R"({"prepend_scheme":"never","add_prefix_space":true})"),
              MetaspacePreTokenizer::PrependScheme::never);
}

TEST(PreTokenizers, HugeRunsArePreTokenizedWhole) {
    // A run of a million blanks outgrows the expression engine's default backtracking memory;
    // the pieces must still cover the whole text, never stop at the run.
    const auto byteLevel = PreTokenizerFactory::fromConfig(json(R"({"type":"ByteLevel"})"));
    // Both fillers are whitespace, but only the blank can be attached to the front of a following
    // word, so the two runs do not take the same way through the expression.
    for (const char filler : {' ', '\n'}) {
        // The text is 1,000,012 bytes long: one letter, the run, and eleven bytes of "hello
        // world". The words after the run are what would go missing if the search gave up inside
        // it.
        const std::string text = "a" + std::string(1'000'000, filler) + "hello world";
        std::string joined;
        // Joining the pieces makes the check independent of where the cuts fall. Pre-tokenizing
        // may divide the text but must neither drop nor repeat a byte, so the result has to equal
        // the encoding of the whole text.
        for (const auto& piece : (*byteLevel)(text, {})) joined += piece;
        // The filler is printed as a number, 32 or 10, because a raw blank or newline would be
        // unreadable in a failure message.
        EXPECT_EQ(joined, byteLevelEncode(text)) << int(filler);
    }
}

TEST(PreTokenizers, SearchThatCannotFinishIsAnErrorNotAnEnd) {
    // Each round of this loop keeps five groups for backtracking, more memory per character than
    // the engine is given; the search fails, and that must not read as "no more separators".
    const auto split = PreTokenizerFactory::fromConfig(
        json(R"({"type":"Split","pattern":{"Regex":"(?:(a)|(b)|(c)|(d)|(e))*x"}})"));
    // The text contains no "x", so the expression can never match, and the loop has consumed all
    // 200,000 letters before it finds that out.
    const std::string text(200'000, 'a');
    // `rfind` with start position 0 can match only at the very beginning, so it returns 0 exactly
    // when the message starts with this prefix. The rest of the message is left open.
    EXPECT_EQ(errorMessage([&] { (*split)(text, {}); }).rfind("Input is too long: ", 0), 0u);
    // `errorMessage` accepts every `std::exception`, so the type has to be checked separately.
    // Callers can rely on catching `TokenizerError`.
    EXPECT_THROW((*split)(text, {}), TokenizerError);
}

TEST(Stages, ExpressionsThatBacktrackWithoutBoundFailInsteadOfHanging) {
    // "(a+)+$" doubles its work with every "a" before a character that cannot end the text: 40 of
    // them would take hours. Every stage that searches with an expression from a file is bounded.
    const std::string text = std::string(40, 'a') + "!";
    // The same pattern object is spliced into three configurations, so the pre-tokenizer, the
    // normalizer and the decoder all face an identical search.
    const char* pattern = R"({"Regex":"(a+)+$"})";
    const auto preTokenizer = PreTokenizerFactory::fromConfig(
        json(std::string(R"({"type":"Split","behavior":"Isolated","pattern":)") + pattern + "}"));
    const auto normalizer = NormalizerFactory::fromConfig(
        json(std::string(R"({"type":"Replace","content":"x","pattern":)") + pattern + "}"));
    const auto decoder = DecoderFactory::fromConfig(
        json(std::string(R"({"type":"Replace","content":"x","pattern":)") + pattern + "}"));
    // All three must exist before the clock starts, since the lines below dereference them without
    // further checks.
    ASSERT_TRUE(preTokenizer && normalizer && decoder);
    // A steady clock is used because it cannot jump when the system time is adjusted, which would
    // falsify the measured duration.
    const auto started = std::chrono::steady_clock::now();
    // From the first letter alone, 40 letters can be divided into groups in 2^39 ways, about 550
    // billion, and the final "!" makes each of them fail. A limit in the engine has to end the
    // search, and the stage has to report that as an error, not as "no match".
    EXPECT_THROW((*preTokenizer)(text, {}), TokenizerError);
    EXPECT_THROW((*normalizer)(text), TokenizerError);
    EXPECT_THROW((*decoder)({text}), TokenizerError);
    // The message must contain the expression, so that a user can tell which entry of a
    // configuration is to blame.
    EXPECT_NE(errorMessage([&] { (*decoder)({text}); }).find("(a+)+$"), std::string::npos);
    // The limit covers the four failing searches above together. It is generous so that slow
    // machines pass, yet far below the time an unbounded search would need.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    // Ordinary text through the same expressions is unaffected.
    EXPECT_EQ((*decoder)({"baa"}), Strings{"bx"});
}

// Covers types the factory does not know, at the top level and nested in a sequence, and a
// sequence that lacks its list. An empty list is allowed, as the table above shows, but a missing
// one is not.
TEST(PreTokenizers, ConstructionErrors) {
    const ErrorCase cases[] = {
        {R"({"type":""})", "Unsupported PreTokenizer type: "},
        {R"({"type":"Sequence"})", "No pretokenizers in Sequence"},
        {R"({"type":"Sequence","pretokenizers":[{"type":"Bogus"}]})", "Unsupported PreTokenizer type: Bogus"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(errorMessage([&] { PreTokenizerFactory::fromConfig(json(c.config)); }), c.message)
            << c.config;
    }
}

// Checks how the tokens of one text, or of a pair, are put together with special tokens, and how
// the Roberta processor trims blanks.
TEST(PostProcessors, Table) {
    struct Case {
        std::string config;
        Strings tokens;
        // No value means there is no second text. An empty list is a second text without tokens,
        // and the Roberta rows expect no separators for it.
        std::optional<Strings> pair;
        bool addSpecialTokens;
        Strings expected;
    };
    // With a pair, only the `pair` template is used, so "x" and "z" give "x", "|", "z" without the
    // "<s>" and "</s>" of `single`. The item named `Other` is of an unknown kind and adds nothing.
    const std::string templateConfig =
        R"({"type":"TemplateProcessing","single":[{"SpecialToken":{"id":"<s>","type_id":0}},{"Sequence":{"id":"A"}},
        {"SpecialToken":{"id":"</s>"}},{"Other":{"id":"A"}}],
        "pair":[{"Sequence":{"id":"A"}},{"SpecialToken":{"id":"|"}},{"Sequence":{"id":"B"}}]})";
    // Trimming is on by default and, with the prefix blank also on by default, leaves one blank on
    // a side that had some: "  a  " becomes " a ". With `add_prefix_space` false nothing is left
    // there, and a newline is not trimmed in either case.
    const std::string roberta = R"({"type":"RobertaProcessing","sep":["</s>",2],"cls":["<s>",0]})";
    const std::string bert = R"({"type":"BertProcessing","sep":["[SEP]",102],"cls":["[CLS]",101]})";
    // Between the two texts Roberta puts its separator twice and Bert once. The ByteLevel
    // processor and the empty sequence return the first list only. In the last row the first
    // template turns the pair into "b", and the second then runs on that list alone: it uses its
    // `single` template and gives "2", "b". Were the pair handed on again, its empty `pair`
    // template would give nothing.
    const Case cases[] = {
        {templateConfig, {"x", "y"}, std::nullopt, true, {"<s>", "x", "y", "</s>"}},
        {templateConfig, {"x", "y"}, std::nullopt, false, {"x", "y"}},
        {templateConfig, {"x"}, Strings{"z"}, true, {"x", "|", "z"}},
        {R"({"type":"TemplateProcessing","single":[],"pair":[]})", {"x"}, std::nullopt, true, {}},
        {R"({"type":"TemplateProcessing","single":[{"Sequence":{"id":"B"}}],"pair":[]})",
         {"x"},
         std::nullopt,
         true,
         {}},
        {roberta, {"a", "b"}, Strings{"c"}, true, {"<s>", "a", "b", "</s>", "</s>", "c", "</s>"}},
        {roberta, {"a", "b"}, Strings{}, true, {"<s>", "a", "b", "</s>"}},
        // Without special tokens asked for, none are added.
        {roberta, {"a", "b"}, Strings{"c"}, false, {"a", "b", "c"}},
        {roberta, {"  a  ", "\n"}, std::nullopt, false, {" a ", "\n"}},
        {R"({"type":"RobertaProcessing","sep":["</s>",2],"cls":["<s>",0],"add_prefix_space":false})",
         {" \ta\t ", "\nb"},
         std::nullopt,
         false,
         {"a", "\nb"}},
        {R"({"type":"RobertaProcessing","sep":["</s>",2],"cls":["<s>",0],"trim_offset":false})",
         {"  a  "},
         std::nullopt,
         false,
         {"  a  "}},
        {bert, {"a", "b"}, Strings{"c"}, true, {"[CLS]", "a", "b", "[SEP]", "c", "[SEP]"}},
        {bert, {"a", "b"}, Strings{"c"}, false, {"a", "b", "c"}},
        {R"({"type":"ByteLevel","trim_offsets":true})", {"a"}, Strings{"b"}, true, {"a"}},
        {R"({"type":"Sequence","processors":[]})", {"a"}, Strings{"b"}, true, {"a"}},
        {R"({"type":"Sequence","processors":[{"type":"TemplateProcessing","single":[{"Sequence":{"id":"A"}},{"SpecialToken":{"id":"1"}}],"pair":[{"Sequence":{"id":"B"}}]},
            {"type":"TemplateProcessing","single":[{"SpecialToken":{"id":"2"}},{"Sequence":{"id":"A"}}],"pair":[]}]})",
         {"a"},
         Strings{"b"},
         true,
         {"2", "b"}},
    };
    for (const auto& c : cases) {
        const auto processor = PostProcessorFactory::fromConfig(json(c.config));
        ASSERT_NE(processor, nullptr) << c.config;
        EXPECT_EQ((*processor)(c.tokens, c.pair, c.addSpecialTokens), c.expected) << c.config;
    }
}

// The separator and class entries must be a list of a string and an id that is not negative. A
// plain string or the id -1 is reported with the same message as a missing entry.
TEST(PostProcessors, ConstructionErrors) {
    const ErrorCase cases[] = {
        {R"({"type":""})", "Unsupported PostProcessor type: "},
        {R"({"type":"TemplateProcessing","pair":[]})", "Missing `single` processor configuration"},
        {R"({"type":"TemplateProcessing","single":[]})", "Missing `pair` processor configuration"},
        {R"({"type":"RobertaProcessing","sep":"</s>","cls":["<s>",0]})",
         "Missing `sep` processor configuration"},
        {R"({"type":"BertProcessing","sep":["[SEP]",1]})", "Missing `cls` processor configuration"},
        {R"({"type":"BertProcessing","sep":["[SEP]",-1],"cls":["[CLS]",0]})",
         "Missing `sep` processor configuration"},
        {R"({"type":"Sequence"})", "Missing `processors` configuration"},
        {R"({"type":"Sequence","processors":[{"type":"TemplateProcessing"}]})",
         "Missing `single` processor configuration"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(errorMessage([&] { PostProcessorFactory::fromConfig(json(c.config)); }), c.message)
            << c.config;
    }
}

// Sends every row through both forms of decoding, the list of pieces and the appended text, which
// have to agree.
TEST(Decoders, Table) {
    struct Case {
        std::string config;
        Strings tokens;
        Strings expected;
    };
    // A byte token needs exactly two hex digits, in either case; signs, blanks and single digits
    // leave it as ordinary text. Strip removes at most the given number from each end, so "  a   "
    // with `stop` 2 keeps one of three trailing blanks, and negative counts remove nothing.
    // WordPiece leaves the first token untouched, even its "##". In the long sequence the
    // metaspace becomes a blank, the bytes C3 A4 become ä, fusing gives " Hiä", and stripping
    // takes off the leading blank.
    const Case cases[] = {
        {R"({"type":"ByteLevel"})",
         {G + "hello", "<|endoftext|>", G + "world"},
         {" hello<|endoftext|> world"}},
        {R"({"type":"ByteLevel"})", {}, {}},
        // A three-byte character split over two tokens comes back whole (€ = E2 82 AC).
        {R"({"type":"ByteLevel"})", {"\xC3\xA2\xC4\xA4", "\xC2\xAC"}, {"\xE2\x82\xAC"}},
        {R"({"type":"ByteFallback"})", {"<0xE2>", "<0x96>", "<0x81>"}, {meta}},
        {R"({"type":"ByteFallback"})", {"a", "<0x41>", "b"}, {"a", "A", "b"}},
        {R"({"type":"ByteFallback"})", {"<0xC3>"}, {"\xEF\xBF\xBD"}},
        {R"({"type":"ByteFallback"})",
         {"<0xZZ>", "<0x4>", "<0x-1>", "<0x+F>", "<0x 1>"},
         {"<0xZZ>", "<0x4>", "<0x-1>", "<0x+F>", "<0x 1>"}},
        {R"({"type":"ByteFallback"})", {"<0xe2>", "<0x82>", "<0xac>"}, {"\xE2\x82\xAC"}},
        {R"({"type":"WordPiece","prefix":"##"})",
         {"un", "##aff", "##able", "!"},
         {"un", "aff", "able", " !"}},
        {R"({"type":"WordPiece","prefix":"##","cleanup":true})",
         {"un", "##aff", "##able", "!"},
         {"un", "aff", "able", "!"}},
        {R"({"type":"WordPiece","prefix":"##"})", {"##a", "b"}, {"##a", " b"}},
        // Clean-up removes blanks before punctuation but never rewrites words.
        {R"({"type":"WordPiece","prefix":"##","cleanup":true})",
         {"I", "do", "not", "know", "."},
         {"I", " do", " not", " know", "."}},
        {R"({"type":"WordPiece","prefix":"##"})", {}, {}},
        // Every token begins with an empty prefix: the pieces join without blanks.
        {R"({"type":"WordPiece","prefix":""})", {"un", "aff", "able"}, {"un", "aff", "able"}},
        {R"({"type":"Replace","pattern":{"String":"▁"},"content":" "})",
         {meta + "a", "b" + meta},
         {" a", "b "}},
        {R"({"type":"Replace","pattern":{"String":"▁"}})", {meta}, {meta}},
        {R"({"type":"Fuse","extra":1})", {"a", "b"}, {"ab"}},
        {R"({"type":"Fuse"})", {}, {""}},
        {R"({"type":"Strip","content":" ","start":1,"stop":0})", {"  a  "}, {" a  "}},
        {R"({"type":"Strip","content":" ","start":0,"stop":2})", {"  a   "}, {"  a "}},
        {R"({"type":"Strip","content":"x","start":-3,"stop":-1})", {"xax"}, {"xax"}},
        {R"({"type":"Metaspace","replacement":"▁","add_prefix_space":true})",
         {meta + "Hello", meta + "world"},
         {"Hello", " world"}},
        {R"({"type":"Metaspace","replacement":"▁"})", {meta + "Hello"}, {" Hello"}},
        // Without a replacement the metaspace character is replaced; underscores stay.
        {R"({"type":"Metaspace"})", {meta + "snake_case"}, {" snake_case"}},
        {R"({"type":"Sequence","decoders":[{"type":"Replace","pattern":{"String":"▁"},"content":" "},
            {"type":"ByteFallback"},{"type":"Fuse"},{"type":"Strip","content":" ","start":1,"stop":0}]})",
         {meta + "Hi", "<0xC3>", "<0xA4>"},
         {"Hi\xC3\xA4"}},
        {R"({"type":"Sequence","decoders":[]})", {"a"}, {"a"}},
    };
    for (const auto& c : cases) {
        const auto decoder = DecoderFactory::fromConfig(json(c.config));
        ASSERT_NE(decoder, nullptr) << c.config;
        EXPECT_EQ((*decoder)(c.tokens), c.expected) << c.config;
        // The appending form has no piece boundaries, so only the joined text can be compared.
        // This also shows that an empty token list leaves the earlier text as it was.
        EXPECT_EQ(appendedDecoding(*decoder, c.tokens), joined(c.expected)) << c.config;
    }
}

// Shows what the set of added tokens changes: without it a byte-level decoder returns one joined
// string, with it each added token is a piece of its own between the decoded runs.
TEST(Decoders, ByteLevelKeepsAddedTokensApart) {
    // The set is handed over by address. Being declared before both decoders, it is destroyed
    // after them.
    const TokenSet added{"<|endoftext|>", "Grüße"};
    const auto top = DecoderFactory::fromConfig(json(R"({"type":"ByteLevel"})"), &added);
    EXPECT_EQ((*top)({G + "hello", "<|endoftext|>", G + "world"}),
              (Strings{" hello", "<|endoftext|>", " world"}));
    // The bytes of one character separated by an added token cannot be rebuilt.
    EXPECT_EQ((*top)({"\xC3\xA2\xC4\xA4", "<|endoftext|>", "\xC2\xAC"}),
              (Strings{"\xEF\xBF\xBD", "<|endoftext|>", "\xEF\xBF\xBD"}));
    // Added tokens are kept as written ("ü" is also the byte-level character of byte FC), and only
    // the run that needs it is repaired, in both forms.
    const Strings mixed{G + "ok", "Grüße", "\xC3\xA2\xC4\xA4", "<|endoftext|>", G + "ok"};
    // The third token stands for the bytes E2 82, the start of a three-byte character. They form
    // one incomplete sequence and so become one replacement character, not two.
    const Strings pieces{" ok", "Grüße", "\xEF\xBF\xBD", "<|endoftext|>", " ok"};
    EXPECT_EQ((*top)(mixed), pieces);
    EXPECT_EQ(appendedDecoding(*top, mixed), joined(pieces));
    // Nested in a sequence, a byte-level decoder gets no added tokens.
    const auto nested =
        DecoderFactory::fromConfig(json(R"({"type":"Sequence","decoders":[{"type":"ByteLevel"}]})"), &added);
    // The same set was passed to the factory, yet the result is a single piece, as it would be
    // with no set at all.
    EXPECT_EQ((*nested)({G + "a", "<|endoftext|>"}), (Strings{" a<|endoftext|>"}));
}

TEST(Decoders, ConstructionErrors) {
    const ErrorCase cases[] = {
        {R"({"type":""})", "Unsupported Decoder type: "},
        {R"({"type":"Sequence"})", "No decoders in Sequence"},
        {R"({"type":"WordPiece"})", "Missing `prefix` configuration for WordPieceDecoder."},
        {R"({"type":"Strip","start":1,"stop":0})",
         "Incorrect StripDecoder configuration: can't parse `content`."},
        {R"({"type":"Strip","content":" ","start":1.5,"stop":0})",
         "Incorrect StripDecoder configuration: can't parse `start`."},
        {R"({"type":"Strip","content":" ","start":1})",
         "Incorrect StripDecoder configuration: can't parse `stop`."},
        {R"({"type":"Replace","pattern":{"Regex":"("},"content":""})", "Cannot build regexp from ("},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(errorMessage([&] { DecoderFactory::fromConfig(json(c.config)); }), c.message) << c.config;
    }
}
