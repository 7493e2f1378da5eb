// Tokenizers built from a model repository fetched through the hub client from a loopback hub.

#include <gtest/gtest.h>

#include "Hub/HubTestEnvironment.h"
#include "Support.h"
#include "TokenizerTools/WhisperTokenizerFixture.h"
#include "Tokenizers/AutoTokenizer.h"
#include "Tokenizers/TokenizerError.h"

using namespace Tokenizers;
using TokenizerTesting::errorMessage;

TEST(AutoTokenizerHub, FetchesAndBuildsTheRepositoryTokenizer) {
    HubTest::HubEnvironment environment;
    // The files have to be in the served folder before the tokenizer is requested.
    TokenizerTools::writeWhisperTokenizer(environment.served("parlandio/whisper-tokenizer"));
    // The explicit std::string selects the repository entry point; a filesystem path would select
    // the one that reads a folder directly.
    const auto tokenizer =
        AutoTokenizer::from(std::string("parlandio/whisper-tokenizer"), environment.api(), true);
    const std::string sentence = "Die Übersetzung des Vertrags muss bis Freitag fertig sein.";
    // Encoding without special tokens lets the decoded text equal the input. The sentence holds a
    // two-byte UTF-8 letter, so the round trip covers more than ASCII.
    EXPECT_EQ(tokenizer->decode(tokenizer->encode(sentence, false)), sentence);
    EXPECT_EQ(tokenizer->convertTokenToId("<|startoftranscript|>"), 50258);
    // The cached copy shows that the files came through the hub client.
    EXPECT_TRUE(
        std::filesystem::exists(environment.cached("parlandio/whisper-tokenizer") / "tokenizer.json"));
}

TEST(AutoTokenizerHub, RegisteredClassAndMissingConfiguration) {
    HubTest::HubEnvironment environment;
    const auto llama = environment.served("parlandio/llama");
    HubTest::writeTextFile(llama / "tokenizer_config.json", R"({"tokenizer_class":"LlamaTokenizerFast"})");
    HubTest::writeTextFile(llama / "tokenizer.json", R"({"model":{"vocab":{"a":0},"merges":[]}})");
    const auto tokenizer = AutoTokenizer::from(std::string("parlandio/llama"), environment.api(), true);
    // The repository entry point looks up the class name, unlike the folder entry point, which
    // yields no Llama tokenizer for the same two files.
    EXPECT_NE(dynamic_cast<const LlamaPreTrainedTokenizer*>(tokenizer.get()), nullptr);

    const auto bare = environment.served("parlandio/bare");
    // Only the tokenizer data is served, so the missing configuration is what the error must
    // report.
    HubTest::writeTextFile(bare / "tokenizer.json", R"({"model":{"vocab":{"a":0},"merges":[]}})");
    EXPECT_EQ(
        errorMessage([&] { AutoTokenizer::from(std::string("parlandio/bare"), environment.api(), true); }),
        "Tokenizer configuration is missing.");

    // Errors of the hub client pass through.
    EXPECT_NE(
        errorMessage([&] { AutoTokenizer::from(std::string("parlandio/absent"), environment.api(), true); }),
        "<no error>");
}
