// A tokenizer is used only with a model whose logits it fits: one token more or less would turn
// <|transcribe|> into <|translate|> and shift every timestamp.

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "DuduvizIze/Core/DuduvizIze.h"
#include "DuduvizIze/Core/WhisperError.h"
#include "DuduvizIze/Engine/EngineTestSupport.h"
#include "ModelTools/TestModelGenerator.h"
#include "TokenizerTools/WhisperTokenizerFixture.h"

using namespace EngineTest;
namespace fs = std::filesystem;

TEST(TokenizerFit, ATokenizerOfAnotherVocabularyIsRefused) {
    const fs::path repository =
        fs::temp_directory_path() / ("dz-tokenizer-fit-" + std::to_string(::getpid()));
    struct Case {
        int vocabulary;
        bool fits;
    };
    for (const Case c : {Case{51865, true}, Case{51866, false}}) {
        SCOPED_TRACE(testing::Message() << c.vocabulary << " logits");
        fs::remove_all(repository);
        const fs::path variant = repository / "openai_whisper-large-v3";
        ModelTools::ScriptedVariantOptions options;
        options.vocabulary = c.vocabulary;
        ModelTools::writeScriptedVariant(variant, options);
        writeTokenizerFiles(repository); // 51865 tokens, at the repository's root
        dz::ModelComputeOptions compute;
        compute.threadCount = 1;
        try {
            auto pipeline = dz::DuduvizIze::make(dz::DuduvizIzeConfig{
                .modelFolder = variant.string(), .computeOptions = compute, .download = false});
            ASSERT_TRUE(pipeline->tokenizer());
            EXPECT_TRUE(c.fits);
        } catch (const dz::WhisperError& error) {
            EXPECT_FALSE(c.fits);
            EXPECT_EQ(error.kind(), dz::WhisperErrorKind::tokenizerUnavailable);
            EXPECT_NE(error.message().find("does not fit the model's 51866 logits"), std::string::npos)
                << error.message();
        }
    }
    fs::remove_all(repository);
}

// A tokenizer that ends at the last logit but names a special token beyond the logits, or two on one
// id, would feed the decoder an id it has no row for, or read the end of the text as its start: the
// start refuses it, naming the token.
TEST(TokenizerFit, ATokenizerWithSpecialTokensTheDecoderCannotUseIsRefused) {
    const fs::path repository =
        fs::temp_directory_path() / ("dz-tokenizer-ids-" + std::to_string(::getpid()));
    const fs::path variant = repository / "openai_whisper-tiny";
    for (const auto& renumbered : TokenizerTools::renumberedTokens) {
        SCOPED_TRACE(testing::Message() << renumbered.token << " at " << renumbered.id);
        fs::remove_all(repository);
        ModelTools::ScriptedVariantOptions options;
        ModelTools::writeScriptedVariant(variant, options);
        TokenizerTools::writeWhisperTokenizer(variant);
        std::ofstream(variant / "tokenizer.json", std::ios::binary | std::ios::trunc)
            << TokenizerTools::renumberedToken(TokenizerTools::whisperTokenizerFiles().tokenizerJson,
                                               renumbered.token, renumbered.id);
        dz::ModelComputeOptions compute;
        compute.threadCount = 1;
        try {
            dz::DuduvizIze::make(dz::DuduvizIzeConfig{
                .modelFolder = variant.string(), .computeOptions = compute, .download = false});
            ADD_FAILURE() << "started";
        } catch (const dz::WhisperError& error) {
            EXPECT_EQ(error.kind(), dz::WhisperErrorKind::tokenizerUnavailable);
            EXPECT_NE(error.message().find("does not fit the model's 51865 logits: " + std::string(renumbered.fault)),
                      std::string::npos)
                << error.message();
        }
        // The installation's own check of a folder says the same, naming tokenizer.json.
        try {
            dz::checkModelFolder(variant);
            ADD_FAILURE() << "passed the check";
        } catch (const dz::ModelFileError& error) {
            EXPECT_EQ(error.file(), "tokenizer.json");
            EXPECT_NE(error.message().find(renumbered.fault), std::string::npos) << error.message();
        }
    }
    fs::remove_all(repository);
}
