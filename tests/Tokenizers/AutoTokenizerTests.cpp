// The factory's class table, the Llama-family tokenizer and its post-processor configuration.

#include <gtest/gtest.h>

#include "Support.h"
#include "Tokenizers/AutoTokenizer.h"
#include "Tokenizers/TokenizerError.h"

using namespace Tokenizers;
using TokenizerTesting::errorMessage;
using TokenizerTesting::json;
using TokenizerTesting::meta;
using Strings = std::vector<std::string>;
using Ids = std::vector<int>;

namespace {

// A small SentencePiece-style BPE tokenizer as Llama files write it.
const char* llamaData = R"({
  "added_tokens":[{"id":1,"content":"<s>","special":true},{"id":2,"content":"</s>","special":true}],
  "normalizer":{"type":"Sequence","normalizers":[{"type":"Prepend","prepend":"▁"},{"type":"Replace","pattern":{"String":" "},"content":"▁"}]},
  "pre_tokenizer":null,
  "post_processor":{"type":"ByteLevel"},
  "decoder":{"type":"Sequence","decoders":[{"type":"Replace","pattern":{"String":"▁"},"content":" "},{"type":"ByteFallback"},{"type":"Fuse"},{"type":"Strip","content":" ","start":1,"stop":0}]},
  "model":{"type":"BPE","vocab":{"<unk>":0,"<s>":1,"</s>":2,"▁":3,"h":4,"i":5,"hi":6,"▁hi":7},"merges":["h i","▁ hi"]}
})";

// Flattens a template into text that is easy to compare: a special token <s> of type 0 followed by
// sequence A of type 0 becomes "<s>:0 A:0 ", with the trailing blank. The input must be an array
// whose items hold one of the two kinds with both id and type_id.
std::string names(const Hub::Config& items) {
    std::string out;
    // Kept in a local so that what array() returns outlives the loop over it.
    const auto array = items.array();
    for (const auto& item : *array) {
        // For a sequence item this lookup finds no string, which selects the other branch.
        if (const auto special = item["SpecialToken"]["id"].string()) {
            out += *special + ":" + std::to_string(*item["SpecialToken"]["type_id"].integer()) + " ";
        } else {
            out += *item["Sequence"]["id"].string() + ":" +
                   std::to_string(*item["Sequence"]["type_id"].integer()) + " ";
        }
    }
    return out;
}

} // namespace

TEST(AutoTokenizer, ChoosesTheRegisteredClass) {
    // The same tokenizer data is used throughout this test, so the class name in the configuration
    // alone makes the difference.
    const auto llama = AutoTokenizer::from(
        json(R"({"tokenizer_class":"LlamaTokenizerFast","unk_token":"<unk>"})"), json(llamaData), true);
    EXPECT_NE(dynamic_cast<const LlamaPreTrainedTokenizer*>(llama.get()), nullptr);
    const auto plain =
        AutoTokenizer::from(json(R"({"tokenizer_class":"GPT2Tokenizer"})"), json(llamaData), true);
    EXPECT_EQ(dynamic_cast<const LlamaPreTrainedTokenizer*>(plain.get()), nullptr);
    EXPECT_EQ(errorMessage([] { AutoTokenizer::from(json("{}"), json(llamaData), true); }),
              "The tokenizer class is not specified in the configuration.");
}

TEST(LlamaTokenizer, LegacyKeepsTheFileStages) {
    const auto tokenizer = AutoTokenizer::from(
        json(
            R"({"tokenizer_class":"LlamaTokenizer","unk_token":"<unk>","add_bos_token":true,"bos_token":"<s>"})"),
        json(llamaData), true);
    // The file's normalizer still runs; the byte-level post-processor is replaced by a template
    // that adds the beginning token.
    EXPECT_EQ(tokenizer->tokenize("hi hi"), (Strings{meta + "hi", meta + "hi"}));
    // The normalizer turns "hi hi" into ▁hi▁hi, the merges join h and i, then ▁ and hi, and two
    // pieces with id 7 remain. The template puts <s>, id 1, in front.
    EXPECT_EQ(tokenizer->encode("hi hi"), (Ids{1, 7, 7}));
    // The special token 1 is skipped, the marks become blanks, giving " hi hi", and the strip
    // stage removes the one leading blank.
    EXPECT_EQ(tokenizer->decode({1, 7, 7}, true), "hi hi");
}

TEST(LlamaTokenizer, NonLegacyUsesMetaspaceAndDropsTheLoneMarkBeforeASpecialToken) {
    const auto tokenizer = AutoTokenizer::from(
        json(R"({"tokenizer_class":"LlamaTokenizer","legacy":false,"unk_token":"<unk>"})"), json(llamaData),
        true);
    // A cast to a reference throws on the wrong class, so the test ends here instead of going on
    // with a null pointer.
    const auto& llama = dynamic_cast<const LlamaPreTrainedTokenizer&>(*tokenizer);
    EXPECT_FALSE(llama.isLegacy());
    EXPECT_EQ(tokenizer->tokenize("hi hi"), (Strings{meta + "hi", meta + "hi"}));
    // The lone mark that would stand before <s> is dropped, and the word after the special token
    // gets none, so the piece is "hi" and not the marked form.
    EXPECT_EQ(tokenizer->tokenize("<s>hi"), (Strings{"<s>", "hi"}));
    // A mark in the text reads as a blank, so it stays a piece of its own before the prefixed word.
    EXPECT_EQ(tokenizer->tokenize(meta + "hi"), (Strings{meta, meta + "hi"}));
    // encode goes through the overridden tokenization.
    EXPECT_EQ(tokenizer->encode("<s>hi", false), (Ids{1, 6}));
}

// The function returns a new post-processor configuration, or an empty result when the existing
// one can stay. It throws when a flag asks for a token the configuration does not give.
TEST(MaybeUpdatePostProcessor, TemplatesFromTheBosAndEosFlags) {
    // single and pair are written in the form names() produces, including the blank at the end.
    struct Case {
        const char* config;
        std::string single;
        std::string pair;
    };
    // A token may be a plain string or an object with a content field, and the flag may be the
    // text "true". In a pair, the second sequence and the special tokens around it carry type 1.
    // With no flags set there is still a template, made of the sequences alone.
    const Case cases[] = {
        {R"({"add_bos_token":true,"bos_token":"<s>","add_eos_token":true,"eos_token":{"content":"</s>"}})",
         "<s>:0 A:0 </s>:0 ", "<s>:0 A:0 </s>:0 <s>:1 B:1 </s>:1 "},
        {R"({})", "A:0 ", "A:0 B:1 "},
        {R"({"add_bos_token":"true","bos_token":"<s>"})", "<s>:0 A:0 ", "<s>:0 A:0 <s>:1 B:1 "},
    };
    for (const auto& c : cases) {
        // The empty configuration stands for a tokenizer without a post-processor.
        const auto updated = maybeUpdatePostProcessor(json(c.config), Hub::Config());
        // Has to be fatal, since the lines below dereference the result.
        ASSERT_TRUE(updated) << c.config;
        EXPECT_EQ((*updated)["type"].string(), "TemplateProcessing");
        EXPECT_EQ(names((*updated)["single"]), c.single) << c.config;
        EXPECT_EQ(names((*updated)["pair"]), c.pair) << c.config;
    }
    const auto existing = json(R"({"type":"TemplateProcessing","single":[],"pair":[]})");
    // A template that is already there is kept. The configuration gives no bos_token, yet no
    // mismatch error is expected, so this decision comes before the token check.
    EXPECT_FALSE(maybeUpdatePostProcessor(json(R"({"add_bos_token":true})"), existing));
    // An explicit null counts as a missing token.
    EXPECT_EQ(errorMessage(
                  [] { maybeUpdatePostProcessor(json(R"({"add_bos_token":true,"bos_token":null})"), {}); }),
              "Tokenizer configuration mismatch: add_bos_token is True but bos_token is nil");
    // Both tokens are missing here; the beginning token is reported first, whatever the order of
    // the keys.
    EXPECT_EQ(errorMessage([] {
                  maybeUpdatePostProcessor(json(R"({"add_eos_token":true,"add_bos_token":true})"), {});
              }),
              "Tokenizer configuration mismatch: add_bos_token is True but bos_token is nil");
    // The number 1 counts as a set flag.
    EXPECT_EQ(errorMessage([] { maybeUpdatePostProcessor(json(R"({"add_eos_token":1})"), {}); }),
              "Tokenizer configuration mismatch: add_eos_token is True but eos_token is nil");
}

// The texts are compared word for word, and the loading tests expect the missing configuration
// message in the same wording.
TEST(TokenizerError, Descriptions) {
    EXPECT_EQ(TokenizerError::unsupportedTokenizer("X").localizedDescription(),
              "The tokenizer type 'X' is not supported.");
    EXPECT_EQ(TokenizerError::missingChatTemplate().localizedDescription(),
              "This tokenizer does not have a chat template, and no template was passed.");
    EXPECT_EQ(TokenizerError::missingConfig().localizedDescription(), "Tokenizer configuration is missing.");
    EXPECT_EQ(TokenizerError::tooLong("x").localizedDescription(), "Input is too long: x");
    EXPECT_EQ(TokenizerError::chatTemplate("x").localizedDescription(), "Chat template error: x");
    // This one is checked by its kind, not by its text.
    EXPECT_EQ(TokenizerError::malformedVocab().kind(), TokenizerErrorKind::malformedVocab);
}
