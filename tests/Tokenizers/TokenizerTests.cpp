// The pre-trained tokenizer assembled from tokenizer files: added tokens, the stage chain,
// encode and decode, the model table and construction errors, on small generated files and on
// the real gpt2 and bert-base-uncased files.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "Hub/YYJSONParser.h"
#include "Support.h"
#include "TokenizerTools/SampleText.h"
#include "TokenizerTools/WhisperTokenizerFixture.h"
#include "Tokenizers/AutoTokenizer.h"
#include "Tokenizers/BertTokenizer.h"
#include "Tokenizers/ByteLevel.h"
#include "Tokenizers/PreTrainedTokenizer.h"
#include "Tokenizers/TokenizerError.h"
#include "Tokenizers/UnigramTokenizer.h"

using namespace Tokenizers;
using TokenizerTesting::errorMessage;
using TokenizerTesting::G;
using TokenizerTesting::json;
using Strings = std::vector<std::string>;
using Ids = std::vector<int>;

namespace {

// A small byte-level BPE tokenizer: the 256 byte characters (id = byte value), a few merges,
// and the added tokens given.
std::string
byteLevelData(const std::string& addedTokens,
              const std::string& merges =
                  R"(["h e", "l l", "he ll", "hell o", "Ġ w", "o r", "Ġw or", "Ġwor l", "Ġworl d"])") {
    std::string vocab;
    // Ids below 256 belong to the single bytes, so the merged words start at 256 and later tests
    // can write a byte's value as its id.
    int next = 256;
    for (int b = 0; b < 256; ++b) {
        std::string key;
        // A byte's character may take several chars in UTF-8, and only the quote and the backslash
        // need a JSON escape. Bytes of multi-byte sequences are 0x80 or above, so they can never
        // be mistaken for either.
        for (char c : byteEncoder()[b]) {
            if (c == '"' || c == '\\') key += '\\';
            key += c;
        }
        vocab += (b ? "," : "") + std::string("\"") + key + "\":" + std::to_string(b);
    }
    // The order fixes the ids that the tests expect: "he" 256, "ll" 257, "hell" 258, "hello" 259,
    // then "Ġw" 260 up to "Ġworld" 264. Each word is also the result of one default merge, so
    // inserting or reordering a word here shifts the numbers used below.
    for (const char* token : {"he", "ll", "hell", "hello", "Ġw", "or", "Ġwor", "Ġworl", "Ġworld"}) {
        vocab += ",\"" + std::string(token) + "\":" + std::to_string(next++);
    }
    // Both arguments are spliced in as raw JSON, so each must be a complete array; "[]" stands for
    // none.
    return R"({"added_tokens":)" + addedTokens + R"(,
      "normalizer":null,
      "pre_tokenizer":{"type":"ByteLevel","add_prefix_space":false},
      "post_processor":{"type":"ByteLevel"},
      "decoder":{"type":"ByteLevel"},
      "model":{"type":"BPE","vocab":{)" +
           vocab + R"(},"merges":)" + merges + "}}";
}

// Cleanup is switched off explicitly, so decode leaves blanks before punctuation alone and
// round-trip tests can compare with the exact input.
const char* gpt2Config = R"({"tokenizer_class":"GPT2TokenizerFast","clean_up_tokenization_spaces":false})";

// A missing fixture fails with its path, not as an empty document.
std::string readFile(const std::string& path) {
    return Hub::readConfigurationFile(path);
}

// The final true asks for strictness: an unregistered tokenizer class throws. With false it only
// prints a warning and falls back to BPE, as the test of the model table shows.
PreTrainedTokenizer byteLevel(const std::string& addedTokens, const char* config = gpt2Config) {
    return PreTrainedTokenizer(json(config), json(byteLevelData(addedTokens)), true);
}

// The usable ids start at 300, clear of the vocabulary, which ends at 264. The last three entries
// are malformed on purpose (an id that is a string, an empty content, a content that is a number),
// and the tokenizer must still be built from the list.
const char* specials = R"([
  {"id":300,"content":"<|endoftext|>","special":true},
  {"id":301,"content":"<|end|>","special":true,"lstrip":true},
  {"id":302,"content":"<tag>","special":false,"rstrip":true},
  {"id":"x","content":"<noid>"},
  {"id":303,"content":""},
  {"id":304,"content":7}
])";

} // namespace

// Added tokens are cut out of the text first, and only the sections between them go through the
// byte-level stages and the merges. The strip options therefore show in the neighbouring section,
// as a "Ġ" that is missing or left over.
TEST(PreTrainedTokenizer, AddedTokenSections) {
    const auto tokenizer = byteLevel(specials);
    struct Case {
        std::string text;
        Strings expected;
    };
    const Case cases[] = {
        {"hello world", {"hello", "Ġworld"}},
        // The longer token wins over its prefix.
        {"hello<|endoftext|>x", {"hello", "<|endoftext|>", "x"}},
        {"a <|end|>", {"a", "<|end|>"}},         // lstrip swallows the blank before it
        {"a <tag> b", {"a", "Ġ", "<tag>", "b"}}, // rstrip: the blank after goes, the one before stays
        // A token without an integer id is still cut out, then tokenized like ordinary text.
        {"<noid>", {"<", "n", "o", "i", "d", ">"}},
        // An empty added token neither splits the text nor appears between characters.
        {"ab", {"a", "b"}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(tokenizer.tokenize(c.text), c.expected) << c.text;
    // 259 is the fourth merged word counted from 256, and 300 is the id given in the added token
    // list, not one derived from its position there.
    EXPECT_EQ(tokenizer.encode("hello<|endoftext|>"), (Ids{259, 300}));
    EXPECT_EQ(tokenizer.convertTokenToId("<|end|>"), 301);
    // A text without an id leaves its own position empty and no other.
    EXPECT_EQ(tokenizer.convertTokensToIds({"hello", "nonsense", "<|end|>"}),
              (std::vector<std::optional<int>>{259, std::nullopt, 301}));
    // The reverse lookup keeps positions as well: -5 belongs to no token and yields an empty entry
    // rather than a shorter result.
    EXPECT_EQ(tokenizer.convertIdsToTokens({259, -5}),
              (std::vector<std::optional<std::string>>{"hello", std::nullopt}));
}

TEST(PreTrainedTokenizer, FirstSectionOptionFollowsSectionIndex) {
    // The vocabulary holds both "a" and "▁a", joined by the single merge, so the resulting token
    // tells whether a section was given the prefix.
    const std::string data = R"({"added_tokens":[{"id":9,"content":"<s>","special":true}],
      "pre_tokenizer":{"type":"Metaspace","replacement":"▁","prepend_scheme":"first"},
      "model":{"type":"BPE","vocab":{"▁a":1,"a":2,"▁":3,"<s>":9},"merges":["▁ a"]}})";
    const PreTrainedTokenizer tokenizer(json(R"({"tokenizer_class":"LlamaTokenizer"})"), json(data), true);
    // The text falls into three sections: "a" at index 0 gets the prefix and merges to "▁a", "<s>"
    // is taken whole, and the last "a" at index 2 stays bare.
    EXPECT_EQ(tokenizer.tokenize("a<s>a"), (Strings{"\xE2\x96\x81"
                                                    "a",
                                                    "<s>", "a"}));
    EXPECT_EQ(tokenizer.tokenize("<s>a"), (Strings{"<s>", "a"})); // section after the token is not first
}

TEST(PreTrainedTokenizer, DecodeSkipsSpecialsDropsUnknownIdsAndCleansUp) {
    // The cleanup flag is written as the string "true" here, not as a JSON boolean, and must still
    // switch cleanup on.
    const auto tokenizer =
        byteLevel(specials, R"({"tokenizer_class":"GPT2Tokenizer","clean_up_tokenization_spaces":"true"})");
    // Id 264 is "Ġworld", whose first character stands for the blank, so the blank in the output
    // comes from the token itself and not from joining.
    EXPECT_EQ(tokenizer.decode({259, 300, 264}), "hello<|endoftext|> world");
    EXPECT_EQ(tokenizer.decode({259, 300, 264}, true), "hello world");
    EXPECT_EQ(tokenizer.decode({259, 302}, true), "hello<tag>"); // not special: kept
    // Ids that no token has, too large or negative, are left out without an error and without a
    // placeholder.
    EXPECT_EQ(tokenizer.decode({259, 99999, -1}), "hello");
    EXPECT_EQ(tokenizer.decode({}), "");
    const auto tokenizerIds = [&](const std::string& text) { return tokenizer.encode(text); };
    struct Case {
        std::string text;
        std::string expected;
    };
    // The byte-level stages give each text back unchanged, so any difference comes from the
    // cleanup rules, which run one after another over the whole string. In the case with two
    // blanks and a lone apostrophe, " ' " becomes "'" and leaves "x 's", from which the later rule
    // for " 's" makes "x's". Reordering the rules would change such results.
    const Case cases[] = {
        {"a , b . c ! d ? e", "a, b. c! d? e"},
        {"don 't do n't", "don 't don't"}, // the blank must stand directly before "n't"
        {"it 's I 'm we 've they 're", "it's I'm we've they're"},
        {"rock ' n roll", "rock'n roll"},
        {"x  ' s", "x's"},   // the lone apostrophe's rule makes " 's" for a later rule
        {"a  . b", "a . b"}, // each rule is one left-to-right pass
        {"a , ,", "a,,"},
    };
    for (const auto& c : cases) EXPECT_EQ(tokenizer.decode(tokenizerIds(c.text)), c.expected) << c.text;
    // The string "false" must count as off. If any non-empty string were taken as on, "a , b"
    // would come back as "a, b".
    const auto raw =
        byteLevel(specials, R"({"tokenizer_class":"GPT2Tokenizer","clean_up_tokenization_spaces":"false"})");
    EXPECT_EQ(raw.decode(raw.encode("a , b")), "a , b");
}

TEST(PreTrainedTokenizer, ModelTableAndClassNames) {
    const std::string data = byteLevelData("[]");
    // Names with and without "Fast" must lead to the same model class. Casting the pointer gives
    // null on another class, so a wrong choice fails the expectation instead of throwing.
    for (const char* name :
         {"WhisperTokenizer", "WhisperTokenizerFast", "GPT2Tokenizer", "Qwen2TokenizerFast"}) {
        const PreTrainedTokenizer tokenizer(json(std::string(R"({"tokenizer_class":")") + name + "\"}"),
                                            json(data), true);
        EXPECT_NE(dynamic_cast<const BPETokenizer*>(&tokenizer.model()), nullptr) << name;
    }
    // The count pins the size of the table, so registering or removing a class means changing this
    // number too.
    EXPECT_EQ(TokenizerModel::knownTokenizers().size(), 18u);
    // Lookups are case-sensitive: the same name with a small first letter is not found.
    EXPECT_TRUE(TokenizerModel::knownTokenizers().count("DistilbertTokenizer"));
    EXPECT_FALSE(TokenizerModel::knownTokenizers().count("distilbertTokenizer"));
    // "Fast" goes wherever it stands; the message names the stripped class.
    EXPECT_EQ(errorMessage([&] {
                  PreTrainedTokenizer(json(R"({"tokenizer_class":"FastMysteryTokenizerFast"})"), json(data),
                                      true);
              }),
              "The tokenizer type 'MysteryTokenizer' is not supported.");
    // The warning is printed while the tokenizer is being constructed, so capturing has to start
    // before that. Fetching the text below also ends the capture, and output after it goes to the
    // console again.
    testing::internal::CaptureStdout();
    const PreTrainedTokenizer lenient(json(R"({"tokenizer_class":"MysteryTokenizer"})"), json(data), false);
    EXPECT_EQ(
        testing::internal::GetCapturedStdout(),
        "Warning: Tokenizer model class MysteryTokenizer is not registered, falling back to a standard BPE "
        "implementation.\n");
    // The fallback has to be a working BPE model and not just an object that was built: the merges
    // join "hello" step by step into the single id 259.
    EXPECT_EQ(lenient.encode("hello"), (Ids{259}));
}

TEST(PreTrainedTokenizer, MalformedFilesAreRefusedWithTheirMessage) {
    const std::string goodData = byteLevelData("[]");
    struct Case {
        const char* name;
        std::string config;
        std::string data;
        std::string message;
    };
    // Messages are compared in full, so rewording one in the tokenizer breaks its row here. Rows
    // about a stage carry an empty but well-formed model, which leaves the stage as the only thing
    // to refuse. In the last row the vocabulary has one entry, so 0 is the only valid unknown id
    // and 1 is already out of range.
    const Case cases[] = {
        {"no class", R"({})", goodData, "The tokenizer class is not specified in the configuration."},
        {"class not a string", R"({"tokenizer_class":5})", goodData,
         "The tokenizer class is not specified in the configuration."},
        {"no merges", gpt2Config, R"({"model":{"vocab":{"a":0}}})", "BPETokenizer requires merges"},
        {"merges not an array", gpt2Config, R"({"model":{"vocab":{"a":0},"merges":"a b"}})",
         "BPETokenizer requires merges"},
        {"no vocab", gpt2Config, R"({"model":{"merges":[]}})",
         "Vocabulary file is missing from the tokenizer configuration."},
        {"vocab of the wrong type", gpt2Config, R"({"model":{"merges":[],"vocab":[["a",0]]}})",
         "Vocabulary file is missing from the tokenizer configuration."},
        {"unknown decoder", gpt2Config, R"({"decoder":{"type":"Mystery"},"model":{"merges":[],"vocab":{}}})",
         "Unsupported Decoder type: Mystery"},
        {"unknown normalizer", gpt2Config, R"({"normalizer":{"type":"X"},"model":{"merges":[],"vocab":{}}})",
         "Unsupported Normalizer type: X"},
        {"unknown pre-tokenizer", gpt2Config,
         R"({"pre_tokenizer":{"type":"X"},"model":{"merges":[],"vocab":{}}})",
         "Unsupported PreTokenizer type: X"},
        {"unknown post-processor", gpt2Config,
         R"({"post_processor":{"type":"X"},"model":{"merges":[],"vocab":{}}})",
         "Unsupported PostProcessor type: X"},
        {"invalid expression", gpt2Config,
         R"({"normalizer":{"type":"Replace","pattern":{"Regex":"[a-"},"content":""},"model":{"merges":[],"vocab":{}}})",
         "Cannot build regexp from [a-"},
        {"malformed merge", gpt2Config, R"({"model":{"merges":["ab"],"vocab":{}}})",
         "BPETokenizer merge 0 is malformed: \"ab\" needs two symbols"},
        {"bert without vocab", R"({"tokenizer_class":"BertTokenizer"})", R"({"model":{}})",
         "Vocabulary file is missing from the tokenizer configuration."},
        {"unigram vocab not an array", R"({"tokenizer_class":"T5Tokenizer"})", R"({"model":{"vocab":{}}})",
         "Vocabulary file is missing from the tokenizer configuration."},
        {"unigram entry reversed", R"({"tokenizer_class":"XLMRobertaTokenizer"})",
         R"({"model":{"unk_id":0,"vocab":[[-1.0,"a"]]}})", "The vocabulary file is malformed or corrupted."},
        {"unigram without unknown id", R"({"tokenizer_class":"XLMRobertaTokenizer"})",
         R"({"model":{"vocab":[["a",-1.0]]}})", "The vocabulary file is malformed or corrupted."},
        {"unigram unknown id out of range", R"({"tokenizer_class":"XLMRobertaTokenizer"})",
         R"({"model":{"unk_id":1,"vocab":[["a",-1.0]]}})", "The vocabulary file is malformed or corrupted."},
    };
    for (const auto& c : cases) {
        // The tokenizer is a temporary that is dropped at once; what counts is the message its
        // constructor throws. The row's name is printed because several rows share the same
        // message.
        EXPECT_EQ(errorMessage([&] { PreTrainedTokenizer(json(c.config), json(c.data), true); }), c.message)
            << c.name;
    }
    // Everything refused is a TokenizerError.
    EXPECT_THROW(PreTrainedTokenizer(json(gpt2Config), json(R"({"decoder":{"type":""}})"), true),
                 TokenizerError);
}

TEST(PreTrainedTokenizer, EncodeRefusesTokensWithoutId) {
    // No unknown token and no byte tokens in the vocabulary: the text cannot be encoded at all.
    const PreTrainedTokenizer tokenizer(json(gpt2Config), json(R"({"model":{"vocab":{"a":0},"merges":[]}})"),
                                        true);
    EXPECT_EQ(tokenizer.encode("a"), (Ids{0}));
    // "b" is not in the vocabulary, so it turns into the token for its byte, 0x62. That token has
    // no id either, and with no unknown token to fall back on, encode throws and names the byte
    // token rather than the letter.
    EXPECT_EQ(errorMessage([&] { tokenizer.encode("ab"); }), "Token not in vocab: <0x62>");
}

TEST(PreTrainedTokenizer, EncodeGivesTheIdsOfTheTokensItsStagesMake) {
    // encode takes its ids straight from the model where it can; they must be those of the
    // post-processed token texts, for every post-processor, with byte fallback and unknown
    // tokens, for pieces the model has seen before and long ones, and with several tokenizers
    // taking turns on one thread.
    const std::string smallBpe = R"("model":{"type":"BPE","vocab":{"<unk>":0,"a":1,"b":2,"ab":3,"<0x63>":4,
      "[CLS]":5,"[SEP]":6,"<s>":7},"merges":["a b"]})";
    // Naming an unknown token gives encode something to fall back on. In this vocabulary "c"
    // becomes "<0x63>" with id 4, while "x" becomes "<0x78>", which is not listed and ends as id
    // 0.
    const char* unknownConfig = R"({"tokenizer_class":"GPT2Tokenizer","unk_token":"<unk>"})";
    // The post-processor is inserted as raw JSON, so "null" builds a tokenizer without one. The
    // model is the same in each variant, which leaves the post-processor as the only difference.
    auto small = [&](const std::string& postProcessor) {
        return std::make_unique<PreTrainedTokenizer>(
            json(unknownConfig),
            json(R"({"pre_tokenizer":{"type":"Whitespace"},"post_processor":)" + postProcessor + "," +
                 smallBpe + "}"),
            true);
    };
    const auto& whisperFiles = TokenizerTools::whisperTokenizerFiles();
    // The pointers are of the base type because the factory's results and directly built
    // tokenizers share one list. The loop below casts them back to reach the separate stages.
    std::vector<std::pair<std::string, std::unique_ptr<Tokenizer>>> tokenizers;
    tokenizers.emplace_back("byte-level", std::make_unique<PreTrainedTokenizer>(
                                              json(gpt2Config), json(byteLevelData(specials)), true));
    tokenizers.emplace_back(
        "gpt2", AutoTokenizer::from(
                    json(readFile(TokenizerTesting::fixturePath("tokenizers/gpt2/tokenizer_config.json"))),
                    json(readFile(TokenizerTesting::fixturePath("tokenizers/gpt2/tokenizer.json"))), true));
    tokenizers.emplace_back("whisper", AutoTokenizer::from(json(whisperFiles.tokenizerConfigJson),
                                                           json(whisperFiles.tokenizerJson), true));
    tokenizers.emplace_back("no post-processor", small("null"));
    tokenizers.emplace_back("bert",
                            small(R"({"type":"BertProcessing","sep":["[SEP]",6],"cls":["[CLS]",5]})"));
    // The template places the text twice, so encode may not assume that the ids of a text appear
    // exactly once in the result.
    tokenizers.emplace_back("template, text twice",
                            small(R"({"type":"TemplateProcessing","single":[{"SpecialToken":{"id":"<s>"}},
                              {"Sequence":{"id":"A"}},{"Sequence":{"id":"A"}}],"pair":[]})"));
    // Two processors that both add markers run in a row, so the ids are right only if the whole
    // chain is applied and not just one of its members.
    tokenizers.emplace_back("sequence", small(R"({"type":"Sequence","processors":[
        {"type":"TemplateProcessing","single":[{"SpecialToken":{"id":"<s>"}},{"Sequence":{"id":"A"}},
          {"SpecialToken":{"id":"[SEP]"}}],"pair":[]},
        {"type":"BertProcessing","sep":["[SEP]",6],"cls":["[CLS]",5]}]})"));
    tokenizers.emplace_back("roberta",
                            small(R"({"type":"RobertaProcessing","sep":["[SEP]",6],"cls":["[CLS]",5]})"));

    // The short pieces cover a merge ("ab" is 3), byte fallback ("abc" is 3, 4) and unknown
    // letters ("xyz"). The runs of 150 and 100 letters make long pieces, and the last text is not
    // valid UTF-8.
    std::vector<std::string> texts = {
        "",
        "ab abc cab xyz aab",
        "Hello world, hello<|endoftext|> world<|end|>  <tag> again",
        "Grüße aus Köln \xF0\x9F\x98\x80 \xE4\xBD\xA0\xE5\xA5\xBD e\xCC\x81 ab",
        std::string(150, 'a') + "b " + std::string(100, 'x'),
        "a\xFF"
        "b",
    };
    for (unsigned seed = 1; seed <= 2; ++seed) texts.push_back(TokenizerTools::generateText(3000, seed));
    for (int round = 0; round < 2; ++round) { // the second round meets the pieces again
        for (const auto& text : texts) {
            // The tokenizers are the inner loop, so each text passes through all of them in turn
            // on this thread. Pieces remembered by their text alone, without regard to the
            // tokenizer, would give one tokenizer the ids of another.
            for (const auto& [name, tokenizer] : tokenizers) {
                for (const bool addSpecialTokens : {false, true}) {
                    const auto* pretrained = dynamic_cast<const PreTrainedTokenizer*>(tokenizer.get());
                    // The assertion ends the test if the cast fails, before the null pointer would
                    // be used.
                    ASSERT_TRUE(pretrained);
                    Ids expected;
                    // The expected ids take the long way: split into token texts, post-process
                    // those, then look up each text by itself. This is the reference for whatever
                    // shorter way encode takes.
                    for (const auto& token :
                         pretrained->postProcess(pretrained->tokenize(text), addSpecialTokens)) {
                        // A token without an id becomes -1000 instead of being skipped, so it
                        // shows up as a difference at its own position.
                        expected.push_back(tokenizer->convertTokenToId(token).value_or(-1000));
                    }
                    EXPECT_EQ(tokenizer->encode(text, addSpecialTokens), expected)
                        << name << ", special tokens " << addSpecialTokens << ": " << text.substr(0, 80);
                }
            }
        }
    }
}

TEST(PreTrainedTokenizer, FusesRunsOfUnknownTokensPerSection) {
    // Apart from "a", the added token and "<unk>" itself, nothing has an id here, so other letters
    // end as unknown byte tokens.
    const std::string data = R"({"added_tokens":[{"id":5,"content":"|","special":true}],
      "model":{"type":"BPE","vocab":{"<unk>":0,"a":1,"|":5},"merges":[]}})";
    const PreTrainedTokenizer tokenizer(
        json(R"({"tokenizer_class":"GPT2Tokenizer","unk_token":"<unk>","fuse_unk":true})"), json(data), true);
    // x, y, z become byte tokens, all unknown: one is kept per run, and runs in two sections stay two.
    EXPECT_EQ(tokenizer.tokenize("xyza"), (Strings{"<0x78>", "a"}));
    // The sections are "xy", "|" and "z". The two unknown bytes of "xy" fuse into one 0, the added
    // token gives 5, and "z" gives a 0 of its own because fusing does not reach across the added
    // token.
    EXPECT_EQ(tokenizer.encode("xy|z"), (Ids{0, 5, 0}));
}

TEST(PreTrainedTokenizer, ByteLevelRoundTripOverMultilingualText) {
    const auto tokenizer = byteLevel(specials);
    // There is deliberately no blank in front of "<|end|>": that token has lstrip set, so a blank
    // there would be swallowed and the text could not come back unchanged.
    const std::string texts[] = {
        "Grüße aus Köln, Ärger über Öl und Maß!",
        "Straße \xE1\xBA\x9E \xC3\x9F", // ẞ and ß
        "Emoji \xF0\x9F\x98\x80\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9 \xF0\x9F\x87\xA9\xF0\x9F\x87\xAA",
        "\xE4\xBD\xA0\xE5\xA5\xBD\xE4\xB8\x96\xE7\x95\x8C "
        "\xE3\x81\x93\xE3\x82\x93\xE3\x81\xAB\xE3\x81\xA1\xE3\x81\xAF",
        "combining e\xCC\x81 a\xCC\x88 o\xCC\x88\xCC\x81",
        "  leading and trailing blanks \t\n\r\n  ",
        "<|endoftext|> hello<|end|> world",
        "",
    };
    for (const auto& text : texts) {
        const auto ids = tokenizer.encode(text);
        EXPECT_EQ(tokenizer.decode(ids), text) << text;
    }
    for (unsigned seed = 1; seed <= 3; ++seed) {
        const std::string text = TokenizerTools::generateText(4000, seed);
        EXPECT_EQ(tokenizer.decode(tokenizer.encode(text)), text);
    }
}

TEST(PreTrainedTokenizer, InvalidUtf8InputIsReadWithReplacementCharacters) {
    const auto tokenizer = byteLevel("[]");
    // The lone 0xFF becomes one replacement character, and the cut-off sequence E2 82 also becomes
    // one, not one per byte. The literal is split because "\xFFb" would otherwise be read as a
    // single, too large hex escape.
    EXPECT_EQ(tokenizer.decode(tokenizer.encode("a\xFF"
                                                "b\xE2\x82")),
              "a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD");
}

TEST(PreTrainedTokenizer, DecodedBytesThatAreNoUtf8AreRepaired) {
    const auto tokenizer = byteLevel(specials); // byte ids are the byte values
    // The three bytes of the euro sign serve directly as ids. They form a character only when
    // decoded together, so the bytes of neighbouring tokens must be collected before they are read
    // as UTF-8.
    const auto euro = Ids{0xE2, 0x82, 0xAC};
    EXPECT_EQ(tokenizer.decode(euro), "\xE2\x82\xAC");
    // The incomplete sequence is replaced as a unit, giving one replacement character for both
    // bytes.
    EXPECT_EQ(tokenizer.decode({0xE2, 0x82}), "\xEF\xBF\xBD");
    EXPECT_EQ(tokenizer.decode({'a', 0xFF, 'b'}), "a\xEF\xBF\xBD"
                                                  "b");
    // An added token splits the character; skipping it joins the bytes again.
    EXPECT_EQ(tokenizer.decode({0xE2, 0x82, 300, 0xAC}), "\xEF\xBF\xBD<|endoftext|>\xEF\xBF\xBD");
    // The special token has to be dropped before the bytes are put together; dropping it
    // afterwards would leave two replacement characters.
    EXPECT_EQ(tokenizer.decode({0xE2, 0x82, 300, 0xAC}, true), "\xE2\x82\xAC");
}

TEST(PreTrainedTokenizer, ConcurrentEncodeAndDecode) {
    const auto tokenizer = byteLevel(specials);
    const std::string text = TokenizerTools::generateText(2000, 7);
    // The reference is computed before any thread starts, so the threads only read it.
    const auto expected = tokenizer.encode(text);
    std::vector<std::thread> threads;
    // Each thread counts in its own element and the vector is never resized, so no lock is needed.
    // The counts are checked once, after the threads have ended.
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t) {
        // The index is captured by value because the loop changes it while the thread runs; the
        // rest is captured by reference and stays alive until the joins below.
        threads.emplace_back([&, t] {
            for (int k = 0; k < 20; ++k) {
                const auto ids = tokenizer.encode(text);
                if (ids != expected || tokenizer.decode(ids) != text) ++failures[t];
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures, (std::vector<int>{0, 0, 0, 0}));
}

TEST(RealTokenizerFiles, Gpt2) {
    const auto config =
        json(readFile(TokenizerTesting::fixturePath("tokenizers/gpt2/tokenizer_config.json")));
    const auto data = json(readFile(TokenizerTesting::fixturePath("tokenizers/gpt2/tokenizer.json")));
    const auto tokenizer = AutoTokenizer::from(config, data, true);
    EXPECT_EQ(tokenizer->encode("Hello world,"), (Ids{15496, 995, 11}));
    EXPECT_EQ(tokenizer->encode("Hello<|endoftext|>"), (Ids{15496, 50256}));
    EXPECT_EQ(tokenizer->convertTokenToId("<|endoftext|>"), 50256);
    EXPECT_EQ(tokenizer->eosTokenId(), 50256);
    // The vocabulary text starts with the bytes C4 A0, the "Ġ" that stands for a blank, so
    // convertIdToToken returns the stored form and not the decoded one.
    EXPECT_EQ(tokenizer->convertIdToToken(995), "\xC4\xA0world");
    const std::string text = "Grüße aus Köln \xF0\x9F\x98\x80 \xE4\xBD\xA0\xE5\xA5\xBD e\xCC\x81";
    EXPECT_EQ(tokenizer->decode(tokenizer->encode(text)), text);
}

TEST(RealTokenizerFiles, BertBaseUncased) {
    // The file's configuration names no class; the WordPiece class is given here.
    const auto data =
        json(readFile(TokenizerTesting::fixturePath("tokenizers/bert-base-uncased/tokenizer.json")));
    EXPECT_EQ(errorMessage([&] {
                  PreTrainedTokenizer(json(readFile(TokenizerTesting::fixturePath(
                                          "tokenizers/bert-base-uncased/tokenizer_config.json"))),
                                      data, true);
              }),
              "The tokenizer class is not specified in the configuration.");
    // The class is what the file's own configuration leaves out; lower-casing is requested too,
    // because the vocabulary is uncased.
    const PreTrainedTokenizer tokenizer(json(R"({"tokenizer_class":"BertTokenizer","do_lower_case":true})"),
                                        data, true);
    // Special tokens are added unless the caller declines them: 101 is "[CLS]" and 102 is "[SEP]",
    // and passing false leaves only the two words.
    EXPECT_EQ(tokenizer.encode("Hello World"), (Ids{101, 7592, 2088, 102}));
    EXPECT_EQ(tokenizer.encode("Hello World", false), (Ids{7592, 2088}));
    EXPECT_EQ(tokenizer.decode({101, 7592, 2088, 102}), "[CLS] hello world [SEP]");
    // Besides dropping the markers, decode removes the blanks before the comma (1010) and the
    // exclamation mark (999), which would otherwise separate them like words.
    EXPECT_EQ(tokenizer.decode({101, 7592, 1010, 2088, 999, 102}, true), "hello, world!");
    // The vocabulary holds scripts as single scalars: a Hangul syllable is three jamo pieces after
    // NFD, a Devanagari letter and its vowel sign two.
    EXPECT_EQ(tokenizer.encode("\xED\x95\x9C \xE0\xA4\x95\xE0\xA4\xBE", false),
              (Ids{1469, 30006, 30021, 1315, 29876}));
}

TEST(UnigramTokenizerFiles, EncodeWithFusedUnknowns) {
    // A Unigram id is the position in this list: "<unk>" 0, "▁" 1, "▁hallo" 2, "welt" 3, "▁welt"
    // 4. Moving an entry changes the ids expected below.
    const std::string data = R"({"normalizer":{"type":"Precompiled"},
      "pre_tokenizer":{"type":"Metaspace","replacement":"▁","prepend_scheme":"always"},
      "decoder":{"type":"Metaspace","replacement":"▁","add_prefix_space":true},
      "model":{"type":"Unigram","unk_id":0,"vocab":[["<unk>",0],["▁",-2],["▁hallo",-3],["welt",-4],["▁welt",-3.5],["h",-6],["a",-6],["l",-6],["o",-6]]}})";
    const PreTrainedTokenizer tokenizer(
        json(R"({"tokenizer_class":"XLMRobertaTokenizer","eos_token":"welt"})"), json(data), true);
    EXPECT_NE(dynamic_cast<const UnigramTokenizer*>(&tokenizer.model()), nullptr);
    // The split with the highest total score wins: "▁welt" scores -3.5, while "▁" and "welt"
    // together score -2 - 4 = -6.
    EXPECT_EQ(tokenizer.tokenize("hallo welt"), (Strings{"\xE2\x96\x81hallo", "\xE2\x96\x81welt"}));
    // No piece covers "x", "y" or "z", so the second word becomes "▁" (1) followed by one fused
    // unknown (0) instead of three.
    EXPECT_EQ(tokenizer.encode("hallo xyz"), (Ids{2, 1, 0}));
    // Both pieces start with a blank, and the decoder removes the one at the very beginning.
    EXPECT_EQ(tokenizer.decode({2, 4}), "hallo welt");
    // The end token is looked up by the text given in the configuration. An ordinary piece is used
    // here, so the result is its position, 3.
    EXPECT_EQ(tokenizer.eosTokenId(), 3);
    // The same data under another class name gives another model type, so the class in the
    // configuration decides and not the "Unigram" in the model.
    const PreTrainedTokenizer t5(json(R"({"tokenizer_class":"T5Tokenizer"})"), json(data), true);
    EXPECT_NE(dynamic_cast<const T5Tokenizer*>(&t5.model()), nullptr);
}

TEST(WhisperShapedFixture, EncodesAndDecodesGerman) {
    const auto& files = TokenizerTools::whisperTokenizerFiles();
    const auto tokenizer =
        AutoTokenizer::from(json(files.tokenizerConfigJson), json(files.tokenizerJson), true);
    using namespace TokenizerTools::WhisperIds;
    // The ids are pinned at compile time, so a change to the constants stops the build here
    // instead of failing many runtime checks.
    static_assert(endOfText == 50257 && startOfTranscript == 50258 && firstLanguage == 50259 &&
                  translate == 50358 && transcribe == 50359 && startOfPrevious == 50361 &&
                  noTimestamps == 50363 && firstTimestamp == 50364 && vocabularySize == 51865);
    EXPECT_EQ(tokenizer->convertTokenToId("<|endoftext|>"), endOfText);
    EXPECT_EQ(tokenizer->convertTokenToId("<|startoftranscript|>"), startOfTranscript);
    EXPECT_EQ(tokenizer->convertTokenToId("<|en|>"), firstLanguage);
    EXPECT_EQ(tokenizer->convertTokenToId("<|de|>"), firstLanguage + 2);
    // The languages end directly before the translate token, so together with the check of the
    // first one this fixes both ends of their range.
    EXPECT_EQ(tokenizer->convertTokenToId("<|su|>"), translate - 1);
    EXPECT_EQ(tokenizer->convertTokenToId("<|translate|>"), translate);
    EXPECT_EQ(tokenizer->convertTokenToId("<|transcribe|>"), transcribe);
    EXPECT_EQ(tokenizer->convertTokenToId("<|startofprev|>"), startOfPrevious);
    EXPECT_EQ(tokenizer->convertTokenToId("<|nospeech|>"), noSpeech);
    EXPECT_EQ(tokenizer->convertTokenToId("<|notimestamps|>"), noTimestamps);
    EXPECT_EQ(tokenizer->convertTokenToId("<|0.00|>"), firstTimestamp);
    // Timestamps run up to the last id of the vocabulary: 50364 is 0.00 and 51864 is 30.00, which
    // is 1500 steps of 0.02 seconds.
    EXPECT_EQ(tokenizer->convertTokenToId("<|30.00|>"), vocabularySize - 1);
    EXPECT_EQ(tokenizer->convertTokenToId("\xC4\xA0"), 220);
    EXPECT_EQ(tokenizer->convertIdToToken(vocabularySize - 1), "<|30.00|>");
    EXPECT_EQ(tokenizer->convertIdToToken(vocabularySize), std::nullopt);

    for (const auto& sentence : TokenizerTools::germanSentences()) {
        const auto ids = tokenizer->encode(sentence, false);
        // Without merges a byte-level model gives one token per byte, so fewer than half as many
        // tokens as bytes shows that merging took place.
        EXPECT_LT(ids.size(), sentence.size() / 2) << sentence; // the learned merges apply
        // Ordinary ids lie below the end-of-text token, so plain text must never produce a special
        // token or a timestamp.
        for (int id : ids) EXPECT_LT(id, endOfText);
        EXPECT_EQ(tokenizer->decode(ids), sentence);
    }
    const auto withSpecials = tokenizer->encode("Grüß Gott");
    // The assertion ends the test before the fixed positions below would reach past the end of a
    // shorter result.
    ASSERT_GE(withSpecials.size(), 3u);
    EXPECT_EQ(withSpecials[0], startOfTranscript);
    EXPECT_EQ(withSpecials[1], noTimestamps);
    EXPECT_EQ(withSpecials.back(), endOfText);

    // A decoded window as the pipeline hands it over: special tokens kept or skipped.
    auto window = Ids{startOfTranscript, firstLanguage + 2, transcribe, firstTimestamp};
    for (int id : tokenizer->encode(" Die Straße ist nass.", false)) window.push_back(id);
    // 100 steps of 0.02 seconds after 0.00 give the "<|2.00|>" seen in the unskipped text.
    window.push_back(firstTimestamp + 100);
    window.push_back(endOfText);
    // Skipping removes the timestamps along with the other special tokens, but the blank in front
    // of the sentence belongs to its first ordinary token and stays.
    EXPECT_EQ(tokenizer->decode(window, true), " Die Straße ist nass.");
    EXPECT_EQ(tokenizer->decode(window),
              "<|startoftranscript|><|de|><|transcribe|><|0.00|> Die Straße ist nass.<|2.00|><|endoftext|>");
}
