// A tokenizer is used only with a model whose logits it fits: one token more or less would turn
// <|transcribe|> into <|translate|> and shift every timestamp.

#include <gtest/gtest.h>

#include <unistd.h>

#include "DuduvizIze/Core/DuduvizIze.h"
#include "DuduvizIze/Core/WhisperError.h"
#include "DuduvizIze/Engine/EngineTestSupport.h"
#include "ModelTools/TestModelGenerator.h"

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
