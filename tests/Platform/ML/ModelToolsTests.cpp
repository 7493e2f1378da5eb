/*
 * Builds small models in temporary folders, loads them through ML::Model::load and checks that
 * independent ways to the same result agree. Decoding from prefilled cache columns is compared
 * with feeding the prompt, and a converted checkpoint with the generated folder its tensors came
 * from. The decoder steps share decoderInputs, and the caller owns the caches: it passes them in,
 * reads one new column from the outputs and writes it back before the next step. Numeric results
 * are compared exactly, without a tolerance. The remaining tests cover the generator's flags and
 * the messages for checkpoints that are refused.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "ModelTools/TestModelGenerator.h"
#include "Platform/ML/CheckpointConverter.h"
#include "Platform/ML/Model.h"
#include "Platform/ML/ModelFolderWriter.h"
#include "TestModels.h"

namespace {

namespace fs = std::filesystem;
using ML::MultiArray;
using ML::MultiArrayDataType;

// Builds the inputs of one decoder step. The caches go in as shared handles, not copies, and must
// already hold the columns before position. Position has to be below s, because it indexes both
// masks. With position 2, the update mask reads 0, 0, 1, 0, ... and the padding mask 0, 0, 0,
// -10000, ..., so the step sees the two earlier columns and its own.
ML::DictionaryFeatureProvider decoderInputs(int token, int position, const MultiArray& keyCache,
                                            const MultiArray& valueCache, const MultiArray& encoder, int s) {
    MultiArray ids({1}, MultiArrayDataType::Int32), length({1}, MultiArrayDataType::Int32);
    // The update mask is written at one element only and relies on new arrays starting as zeros.
    // The padding mask has no such shortcut, since its closed value is not zero.
    MultiArray updateMask({1, s}, MultiArrayDataType::Int32),
        paddingMask({1, s}, MultiArrayDataType::Float16);
    ids.setValue(0, token);
    length.setValue(0, position);
    updateMask.setValue({0, position}, 1);
    // Close the whole row first, then open 0..position. In the other order the fill would wipe out
    // the opened positions. -10000 is exactly representable in Float16, whose finite range ends at
    // 65504.
    paddingMask.fill(-10000);
    for (int p = 0; p <= position; ++p) paddingMask.setValue({0, p}, 0);
    return ML::DictionaryFeatureProvider({{"input_ids", ids},
                                          {"cache_length", length},
                                          {"key_cache", keyCache},
                                          {"value_cache", valueCache},
                                          {"kv_cache_update_mask", updateMask},
                                          {"encoder_output_embeds", encoder},
                                          {"decoder_key_padding_mask", paddingMask}});
}

// Prefilled columns followed by one step give the logits of feeding the whole prompt step by
// step (the generated table is computed with a silent encoder output, which the test uses too).
TEST(ModelTools, PrefillColumnsContinueLikeTheFedPrompt) {
    MLTest::TemporaryFolder folder("prefill");
    ModelTools::TestModelOptions options;
    options.sampleCount = 3200;
    options.textWidth = 32;
    options.textHeads = 2;
    options.audioWidth = 16;
    options.prefill = true;
    ModelTools::writeTestVariant(folder.path(), options);
    auto decoder = ML::Model::load(folder.path() / "TextDecoder.mlmodelc");
    auto prefill = ML::Model::load(folder.path() / "TextDecoderContextPrefill.mlmodelc");
    // The cache stacks the layers in its channel dimension, so e is the width times the number of
    // layers, and s is the number of token positions it can hold.
    const int e = options.textWidth * options.textLayers, s = options.cacheLength;
    // Never written to, so it keeps the zeros a new array starts with; this is the silent encoder
    // output.
    const MultiArray encoder({1, options.audioWidth, 1, options.audioContext()}, MultiArrayDataType::Float16);

    // The first three tokens are the ones the prefill columns stand for. The fourth is fed as a
    // normal step on both paths, and its logits are what gets compared.
    const std::vector<int> prompt{50258, 50261, 50358, 50363}; // German, translate
    MultiArray keyCache({1, e, 1, s}, MultiArrayDataType::Float16),
        valueCache({1, e, 1, s}, MultiArrayDataType::Float16);
    std::vector<double> fed;
    for (int p = 0; p < 4; ++p) {
        const auto out =
            decoder->prediction(decoderInputs(prompt[std::size_t(p)], p, keyCache, valueCache, encoder, s));
        for (int c = 0; c < e; ++c) {
            // The decoder returns just the new column, at index 0 of the last dimension. It has to
            // be stored at slot p before the next pass, which reads it as history.
            keyCache.setValue({0, c, 0, p}, out.multiArray("key_cache_updates")->value({0, c, 0, 0}));
            valueCache.setValue({0, c, 0, p}, out.multiArray("value_cache_updates")->value({0, c, 0, 0}));
        }
        // The logits after the last prompt token are sampled at ids 0, 101, 202 and so on. The
        // comparison further down must use the same stride, because fed keeps the values without
        // their ids.
        if (p == 3)
            for (int i = 0; i < options.vocabulary; i += 101)
                fed.push_back(out.multiArray("logits")->value({0, 0, i}));
    }

    MultiArray task({1}, MultiArrayDataType::Int32), language({1}, MultiArrayDataType::Int32);
    // The prefill model takes the task as a small number and the language as its token id. Task 1
    // with 50261 has to select the columns that match the prompt above.
    task.setValue(0, 1);
    language.setValue(0, 50261);
    const auto stored =
        prefill->prediction(ML::DictionaryFeatureProvider({{"task", task}, {"language", language}}));
    const MultiArray keys = *stored.multiArray("key_cache_prefill"),
                     values = *stored.multiArray("value_cache_prefill");
    // Three columns for four prompt tokens. This is an ASSERT because the loops below index keys
    // and values by these dimensions.
    ASSERT_EQ(keys.shape(), (std::vector<int>{1, e, 1, 3}));
    MultiArray prefilledKeys({1, e, 1, s}, MultiArrayDataType::Float16),
        prefilledValues({1, e, 1, s}, MultiArrayDataType::Float16);
    // The three stored columns go to slots 0 to 2 of a full-length cache. Slots 3 and up stay zero
    // and slot 3 is the one the next step computes itself.
    for (int c = 0; c < e; ++c)
        for (int p = 0; p < 3; ++p) {
            prefilledKeys.setValue({0, c, 0, p}, keys.value({0, c, 0, p}));
            prefilledValues.setValue({0, c, 0, p}, values.value({0, c, 0, p}));
        }
    // Token 3 at position 3, so the padding mask opens slots 0 to 3, exactly as in the last pass
    // of the fed loop.
    const auto out =
        decoder->prediction(decoderInputs(prompt[3], 3, prefilledKeys, prefilledValues, encoder, s));
    std::size_t n = 0;
    for (int i = 0; i < options.vocabulary; i += 101)
        EXPECT_EQ(out.multiArray("logits")->value({0, 0, i}), fed[n++]) << i;

    // Transcribe and translate differ; unknown pairs are prediction errors.
    task.setValue(0, 0);
    const auto transcribe =
        prefill->prediction(ML::DictionaryFeatureProvider({{"task", task}, {"language", language}}));
    // Column 2 belongs to the task token. Columns 0 and 1 come before it, and causal attention
    // keeps them from depending on it, so a difference is looked for here.
    EXPECT_NE(transcribe.multiArray("key_cache_prefill")->value({0, 0, 0, 2}), keys.value({0, 0, 0, 2}));
    // Each pair has one half that worked above and one that did not appear: an unknown task with a
    // known language, then a known task with an unknown language.
    for (auto [t, l] : {std::pair{2, 50261}, std::pair{0, 50262}}) {
        task.setValue(0, t);
        language.setValue(0, l);
        EXPECT_THROW(
            prefill->prediction(ML::DictionaryFeatureProvider({{"task", task}, {"language", language}})),
            ML::ModelError);
    }
}

// A public-style checkpoint (bare tensor names, F32, config.json, alignment heads in
// generation_config.json) converts into folders that compute what the generated ones do.
// The generator's flags: a short text context shrinks the default cache with it, so the decoder
// it writes loads; an explicit cache longer than the text context is refused before anything is
// written.
TEST(ModelTools, GenerateFlagsFitTheCacheToTheTextContext) {
    // Folds a refusal of the flags into nullopt, so that accepted and refused flag lists can be
    // checked in the same form.
    const auto cacheOf = [](std::vector<std::string> flags) -> std::optional<int> {
        const auto options = ModelTools::generateOptionsFromFlags(flags);
        if (!options) return std::nullopt;
        return options->cacheLength;
    };
    EXPECT_EQ(cacheOf({}), 224);
    EXPECT_EQ(cacheOf({"--text-ctx", "32"}), 32);
    EXPECT_EQ(cacheOf({"--text-ctx", "32", "--cache", "16"}), 16);
    // The same flags in the other order give the same answer, so the default cache length must not
    // overwrite an explicit one when the context is read later.
    EXPECT_EQ(cacheOf({"--cache", "16", "--text-ctx", "32"}), 16);
    EXPECT_EQ(cacheOf({"--text-ctx", "32", "--cache", "64"}), std::nullopt);
    // A flag without its value and an unknown flag are both refused rather than skipped.
    EXPECT_EQ(cacheOf({"--text-ctx"}), std::nullopt);
    EXPECT_EQ(cacheOf({"--bogus"}), std::nullopt);

    auto options =
        ModelTools::generateOptionsFromFlags({"--text-ctx", "32", "--vocab", "300", "--samples", "3200"});
    ASSERT_TRUE(options);
    MLTest::TemporaryFolder folder("textctx");
    ModelTools::writeDecoderModel(folder.path() / "TextDecoder.mlmodelc", *options);
    const auto decoder = ML::Model::load(folder.path() / "TextDecoder.mlmodelc");
    const auto* keyCache = decoder->description().input("key_cache");
    // Both levels can be absent, and the next check dereferences them, hence the ASSERT. The last
    // dimension of the key cache is its length in positions.
    ASSERT_TRUE(keyCache && keyCache->multiArrayConstraint);
    EXPECT_EQ(keyCache->multiArrayConstraint->shape.back(), 32);

    // 33 is the smallest length that no longer fits the context of 32. Setting it directly goes
    // past the flag parser, so this shows that the writer does its own check.
    options->cacheLength = 33;
    EXPECT_THROW(ModelTools::writeDecoderModel(folder.path() / "Refused.mlmodelc", *options),
                 std::invalid_argument);
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "Refused.mlmodelc"));
}

// Goes full circle: generate a variant, rewrite its tensors as a checkpoint, convert that back,
// and require the encoder of both folders to give identical output. The same tensors split into
// shards must then convert to identical files, and a checkpoint without config.json must fail.
TEST(ModelTools, CheckpointConverterKeepsTheWeightsAndReadsTheConfiguration) {
    MLTest::TemporaryFolder folder("convert");
    ModelTools::TestModelOptions options;
    options.textWidth = options.audioWidth = 32;
    options.textHeads = options.audioHeads = 2;
    options.audioLayers = 1;
    options.textLayers = 2;
    // No heads are given to the generator; the ones the converted decoder exposes come from the
    // generation_config.json written below.
    options.alignmentHeads = {};
    const fs::path generated = folder.path() / "generated";
    ModelTools::writeTestVariant(generated, options);

    const fs::path checkpoint = folder.path() / "checkpoint";
    fs::create_directories(checkpoint);
    std::vector<ML::Tensor> tensors;
    for (const char* model : {"AudioEncoder.mlmodelc", "TextDecoder.mlmodelc"}) {
        const auto weights = ML::SafeTensors::open(generated / model / "weights.safetensors");
        // Generated names start with "model.", and dropping those six characters gives the bare
        // form: "model.decoder.embed_tokens.weight" becomes "decoder.embed_tokens.weight". Reading
        // as float and storing as F32 loses nothing, as a half widens to a float exactly.
        for (const auto& [name, info] : weights.tensors())
            tensors.push_back(
                ML::makeTensor(name.substr(6), info.shape, weights.readFloat32(name, info.shape), false));
    }
    ML::writeSafeTensors(checkpoint / "model.safetensors", tensors, {{"format", "pt"}});
    // These numbers have to agree with the options above: width 32, two heads, one encoder and two
    // decoder layers. The temporary stream closes at the end of the statement, so the file is
    // complete before the converter reads it.
    std::ofstream(checkpoint / "config.json")
        << R"({"d_model": 32, "num_mel_bins": 80, "max_source_positions": 1500,
        "encoder_attention_heads": 2, "encoder_layers": 1, "encoder_ffn_dim": 128, "vocab_size": 51865,
        "max_target_positions": 448, "decoder_attention_heads": 2, "decoder_layers": 2, "decoder_ffn_dim": 128})";
    // Pairs of layer and head: both heads of layer 1, the second of the two decoder layers.
    std::ofstream(checkpoint / "generation_config.json") << R"({"alignment_heads": [[1, 0], [1, 1]]})";
    std::ofstream(checkpoint / "tokenizer.json") << "{}";

    const fs::path converted = folder.path() / "converted";
    ML::convertCheckpoint(checkpoint, converted);
    EXPECT_TRUE(fs::exists(converted / "tokenizer.json"));
    auto decoder = ML::Model::load(converted / "TextDecoder.mlmodelc");
    EXPECT_TRUE(decoder->description().output("alignment_heads_weights"));

    MultiArray mel({1, 80, 1, 3000}, MultiArrayDataType::Float16);
    // A fixed seed makes the input repeatable. Both encoders receive the same array, so rounding
    // to Float16 cannot make them differ.
    std::mt19937 engine(1);
    std::uniform_real_distribution<float> uniform(-1.5f, 1.5f);
    for (std::size_t i = 0; i < mel.count(); ++i) mel.setValue(i, uniform(engine));
    // The returned array is a handle that shares the output's storage, so it stays valid after the
    // model and the prediction are gone.
    auto encode = [&](const fs::path& variant) {
        return *ML::Model::load(variant / "AudioEncoder.mlmodelc")
                    ->prediction(ML::DictionaryFeatureProvider({{"melspectrogram_features", mel}}))
                    .multiArray("encoder_output_embeds");
    };
    const MultiArray a = encode(generated), b = encode(converted);
    ASSERT_EQ(a.count(), b.count());
    for (std::size_t i = 0; i < a.count(); i += 97) EXPECT_EQ(a.value(i), b.value(i)) << i;

    // The same weights in two shards with an index give the same variant folder, file for file.
    const fs::path sharded = folder.path() / "sharded";
    fs::create_directories(sharded);
    for (const char* file : {"config.json", "generation_config.json", "tokenizer.json"})
        fs::copy_file(checkpoint / file, sharded / file);
    // Rounds down: seven tensors would give three in the first shard and four in the second. The
    // index below uses the same i < half test, so that it names the shard each tensor was really
    // written to.
    const std::size_t half = tensors.size() / 2;
    const std::vector<ML::Tensor> first(tensors.begin(), tensors.begin() + std::ptrdiff_t(half));
    const std::vector<ML::Tensor> second(tensors.begin() + std::ptrdiff_t(half), tensors.end());
    ML::writeSafeTensors(sharded / "model-00001-of-00002.safetensors", first, {{"format", "pt"}});
    ML::writeSafeTensors(sharded / "model-00002-of-00002.safetensors", second, {{"format", "pt"}});
    {
        // The inner scope closes the stream, and so flushes the index, before the conversion opens
        // it. The two braces opened by the first string are closed by the last one.
        std::ofstream index(sharded / "model.safetensors.index.json");
        index << R"({"metadata": {"total_size": 0}, "weight_map": {)";
        for (std::size_t i = 0; i < tensors.size(); ++i)
            index << (i ? ", " : "") << '"' << tensors[i].name << R"(": "model-0000)" << (i < half ? 1 : 2)
                  << R"(-of-00002.safetensors")";
        index << "}}";
    }
    const fs::path fromShards = folder.path() / "from-shards";
    ML::convertCheckpoint(sharded, fromShards);
    const auto bytes = [](const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    std::size_t compared = 0;
    for (const auto& entry : fs::recursive_directory_iterator(converted)) {
        if (!entry.is_regular_file()) continue;
        // Maps a path to the same place in the other folder, for example
        // converted/TextDecoder.mlmodelc/model.json to
        // from-shards/TextDecoder.mlmodelc/model.json.
        const fs::path twin = fromShards / fs::relative(entry.path(), converted);
        ASSERT_TRUE(fs::exists(twin)) << twin;
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing two whole binary files; the
        // path is enough to find it.
        EXPECT_TRUE(bytes(entry.path()) == bytes(twin)) << twin;
        ++compared;
    }
    // Without a minimum count, an empty converted folder would pass the loop unnoticed.
    EXPECT_GE(compared, 7u); // three models' manifests and weights, and the copied files

    fs::remove(checkpoint / "config.json");
    EXPECT_ANY_THROW(ML::convertCheckpoint(checkpoint, folder.path() / "again"));
}

// What cannot be converted says why: the files found, and that safetensors are needed.
TEST(ModelTools, CheckpointConverterNamesWhatItCannotRead) {
    MLTest::TemporaryFolder folder("convert-refused");
    const fs::path checkpoint = folder.path() / "checkpoint";
    fs::create_directories(checkpoint);
    std::ofstream(checkpoint / "config.json") << "{}";
    std::ofstream(checkpoint / "pytorch_model.bin") << "not read";
    // Returns the error text, or "converted" if nothing was thrown. An accepted checkpoint
    // therefore fails the searches below and shows up in their output.
    const auto message = [&] {
        try {
            ML::convertCheckpoint(checkpoint, folder.path() / "out");
        } catch (const std::exception& error) {
            return std::string(error.what());
        }
        return std::string("converted");
    };
    std::string said = message();
    // The names are expected in alphabetical order. Directory iteration promises no order, so the
    // message needs one of its own.
    EXPECT_NE(said.find("found: config.json, pytorch_model.bin"), std::string::npos) << said;
    EXPECT_NE(said.find("safetensors"), std::string::npos) << said;

    // The weights are looked at with a configuration the runtime can load.
    ModelTools::writeTestCheckpoint(folder.path() / "valid", ModelTools::TestModelOptions{});
    // The "{}" written above is still there, and without overwrite_existing copy_file would fail
    // on it.
    fs::copy_file(folder.path() / "valid" / "config.json", checkpoint / "config.json",
                  fs::copy_options::overwrite_existing);
    struct Case {
        const char* index;
        const char* expected;
    };
    // An empty map, a step to the parent folder, an absolute path, and a plain name with no file
    // behind it. The absolute path matters because joining one to a folder with the path operator
    // / discards the folder. The last case has an acceptable name and so gets a different message.
    const Case cases[] = {
        {R"({"weight_map": {}})", "\"weight_map\" is missing or empty"},
        {R"({"weight_map": {"a": "../model.safetensors"}})", "is not a file in the checkpoint folder"},
        {R"({"weight_map": {"a": "/etc/passwd"}})", "is not a file in the checkpoint folder"},
        {R"({"weight_map": {"a": "missing.safetensors"}})", "is missing"},
    };
    for (const Case& c : cases) {
        std::ofstream(checkpoint / "model.safetensors.index.json", std::ios::trunc) << c.index;
        said = message();
        EXPECT_NE(said.find(c.expected), std::string::npos) << c.index << ": " << said;
    }
}

} // namespace
