/*
 * Runs generated mel, encoder and decoder models end to end and checks that the decoded tokens
 * depend on how many seconds of the audio are loud, then that a scripted token outside the
 * vocabulary makes loading fail. A local helper passes a tone through the three models, each
 * output becoming an input of the next, and decodes greedily one position at a time. The models
 * have to be written to a temporary folder first, because the helper loads them from disk.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "ModelTools/TestModelGenerator.h"
#include "Platform/ML/Model.h"
#include "TestModels.h"

namespace {

using ML::MultiArray;
using ML::MultiArrayDataType;

// Greedy decoding through the three models, as the pipeline drives them: the forced prompt,
// then the argmax of each step until the end token.
std::vector<int> transcribe(const std::filesystem::path& variant, double toneSeconds) {
    auto mel = ML::Model::load(variant / "MelSpectrogram.mlmodelc");
    auto encoder = ML::Model::load(variant / "AudioEncoder.mlmodelc");
    auto decoder = ML::Model::load(variant / "TextDecoder.mlmodelc");
    // 480000 samples are 30 seconds at 16000 a second. The tone starts at sample 8000, half a
    // second in, so toneSeconds may be at most 29.5; 1.0 fills samples 8000 to 23999.
    MultiArray audio({480000}, MultiArrayDataType::Float32);
    for (int i = 0; i < int(toneSeconds * 16000); ++i)
        audio.setValue(std::size_t(i) + 8000, 0.3 * std::sin(2 * M_PI * 440.0 * i / 16000.0));
    const MultiArray features = *mel->prediction(ML::DictionaryFeatureProvider({{"audio", audio}}))
                                     .multiArray("melspectrogram_features");
    const MultiArray encoded =
        *encoder->prediction(ML::DictionaryFeatureProvider({{"melspectrogram_features", features}}))
             .multiArray("encoder_output_embeds");
    const auto& description = decoder->description();
    // The sizes come from the decoder's own description, so the inputs fit whatever was loaded;
    // here s is 224 and v is 51865.
    const std::vector<int> cacheShape = description.input("key_cache")->multiArrayConstraint->shape;
    const int s = cacheShape[3], v = description.output("logits")->multiArrayConstraint->shape[2];
    MultiArray keyCache(cacheShape, MultiArrayDataType::Float16),
        valueCache(cacheShape, MultiArrayDataType::Float16);
    // The caches and the padding mask go in unchanged at each step. Between steps just the token,
    // its position and the update mask differ.
    MultiArray updateMask({1, s}, MultiArrayDataType::Int32),
        paddingMask({1, s}, MultiArrayDataType::Float16);
    const std::vector<int> prompt{50258, 50261, 50359, 50363};
    std::vector<int> text;
    int token = prompt[0];
    // The bound ends the loop even if the end token never comes. The first three positions only
    // feed the prompt, which leaves room for 37 text tokens.
    for (int position = 0; position < 40; ++position) {
        MultiArray ids({1}, MultiArrayDataType::Int32), length({1}, MultiArrayDataType::Int32);
        ids.setValue(0, token);
        length.setValue(0, position);
        updateMask.fill(0);
        updateMask.setValue({0, position}, 1);
        const auto out =
            decoder->prediction(ML::DictionaryFeatureProvider({{"input_ids", ids},
                                                               {"cache_length", length},
                                                               {"key_cache", keyCache},
                                                               {"value_cache", valueCache},
                                                               {"kv_cache_update_mask", updateMask},
                                                               {"encoder_output_embeds", encoded},
                                                               {"decoder_key_padding_mask", paddingMask}}));
        const MultiArray logits = *out.multiArray("logits");
        int best = 0;
        // The strict comparison keeps the lowest index on a tie.
        for (int i = 1; i < v; ++i)
            if (logits.value({0, 0, i}) > logits.value({0, 0, best})) best = i;
        // Predictions made while prompt tokens remain are dropped. Position 3 feeds the last
        // prompt token, so its argmax is the first text token: for {100, 200}, position 3 gives
        // 100, position 4 gives 200 and position 5 the end token.
        if (position + 1 < int(prompt.size())) {
            token = prompt[std::size_t(position) + 1];
            continue;
        }
        if (best == 50257) break;
        text.push_back(best);
        token = best;
    }
    return text;
}

TEST(ScriptedModels, TheTranscriptDependsOnHowLongTheAudioIsLoud) {
    MLTest::TemporaryFolder folder("scripted");
    ModelTools::ScriptedVariantOptions options;
    // A tone of 1 second falls in the first range and one of 3 seconds in the second; 0 seconds
    // lies below both, so the transcript is empty.
    options.transcripts = {{0.5, 1.5, {100, 200}}, {1.5, 30.0, {300, 400, 500}}};
    ModelTools::writeScriptedVariant(folder.path(), options);

    // The feature tables are those of the real kinds, so the pipeline reads the same dimensions.
    auto decoder = ML::Model::load(folder.path() / "TextDecoder.mlmodelc");
    EXPECT_EQ(decoder->description().input("key_cache")->multiArrayConstraint->shape,
              (std::vector<int>{1, 1536, 1, 224}));
    EXPECT_EQ(decoder->description().output("logits")->multiArrayConstraint->shape,
              (std::vector<int>{1, 1, 51865}));

    EXPECT_EQ(transcribe(folder.path(), 1.0), (std::vector<int>{100, 200}));
    EXPECT_EQ(transcribe(folder.path(), 3.0), (std::vector<int>{300, 400, 500}));
    EXPECT_EQ(transcribe(folder.path(), 0.0), std::vector<int>{}); // silence: nothing is loud
}

TEST(ScriptedModels, ScriptsWithBadTokensAreRejected) {
    MLTest::TemporaryFolder folder("scripted-bad");
    ModelTools::ScriptedVariantOptions options;
    // With 51865 logits the highest token is 51864, so this one is just past the end. Writing the
    // variant has to succeed, since the error is expected from the load.
    options.transcripts = {{0.0, 30.0, {51865}}};
    ModelTools::writeScriptedVariant(folder.path(), options);
    EXPECT_THROW(ML::Model::load(folder.path() / "TextDecoder.mlmodelc"), ML::ModelError);
}

} // namespace
