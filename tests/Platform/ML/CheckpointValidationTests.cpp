// The conversion refuses hostile checkpoints from their small files, before anything is sized or
// allocated from them, with the file and the field or tensor named; what it accepts, the runtime
// loads.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>

#include "ModelTools/HostileCheckpoints.h"
#include "Platform/ML/CheckpointConverter.h"
#include "Platform/ML/Model.h"
#include "Platform/ML/ModelError.h"
#include "Platform/ML/ModelFolderWriter.h"
#include "Platform/ML/SafeTensors.h"
#include "TestModels.h"

namespace {

namespace fs = std::filesystem;

// The refusal's message, or "accepted", and the file it gives; anything but a checkpoint refusal
// fails the test.
struct Refusal {
    std::string said;
    fs::path file;
};
template <class Work> Refusal refusal(Work&& work) {
    try {
        work();
    } catch (const ML::ModelError& error) {
        EXPECT_EQ(error.kind(), ML::ModelErrorKind::invalidCheckpoint) << error.what();
        return {error.what(), error.file()};
    } catch (const std::exception& error) {
        ADD_FAILURE() << "not a checkpoint refusal: " << error.what();
        return {error.what(), {}};
    }
    return {"accepted", {}};
}

TEST(CheckpointValidation, HostileCheckpointsAreRefusedNamingTheFileWithoutAbsurdWork) {
    MLTest::TemporaryFolder folder("hostile-checkpoints");
    const fs::path pristine = folder.path() / "pristine";
    ModelTools::writeTestCheckpoint(pristine, ModelTools::hostileCheckpointOptions());
    std::ofstream(pristine / "tokenizer.json") << "{}";

    // Untouched, it converts, and every model of it loads.
    ML::convertCheckpoint(pristine, folder.path() / "converted");
    for (const char* model : {"MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc", "TextDecoder.mlmodelc"})
        EXPECT_TRUE(ML::Model::load(folder.path() / "converted" / model)) << model;

    for (const auto& hostile : ModelTools::hostileCheckpoints()) {
        SCOPED_TRACE(hostile.name);
        const fs::path checkpoint = folder.path() / "case";
        fs::remove_all(checkpoint);
        fs::remove_all(folder.path() / "out");
        fs::copy(pristine, checkpoint, fs::copy_options::recursive);
        hostile.arrange(checkpoint);

        const ModelTools::ResidentGrowth growth;
        const auto start = std::chrono::steady_clock::now();
        const Refusal sized = refusal([&] { ML::convertedSize(checkpoint); });
        const Refusal refused = refusal([&] { ML::convertCheckpoint(checkpoint, folder.path() / "out"); });
        const std::string& converted = refused.said;
        const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

        // The size comes from the configuration files alone.
        if (hostile.file == "config.json" || hostile.file == "generation_config.json") {
            EXPECT_EQ(sized.said, converted);
            EXPECT_EQ(sized.file, hostile.file);
        } else {
            EXPECT_EQ(sized.said, "accepted");
        }
        EXPECT_NE(converted.find((checkpoint / hostile.file).string() + ": "), std::string::npos) << converted;
        // The file also as a field, by its name within the checkpoint, for the user's sentence.
        EXPECT_EQ(refused.file, hostile.file);
        for (const auto& part : hostile.said) EXPECT_NE(converted.find(part), std::string::npos) << converted;
        // The refused files built nothing of their size: the weights of this checkpoint are 1 MB.
        if (growth.measurable()) {
            EXPECT_LT(growth.bytes(), std::int64_t(64) << 20);
        }
        EXPECT_LT(seconds, 30.0) << "a sanity bound only";
    }
}

// The weights hold the decoder's true vocabulary: a config.json whose vocab_size they contradict is
// refused as config.json's fault, not as a tensor of another shape; the weights' count is read from
// their header alone, and is unknown while they are not there.
TEST(CheckpointValidation, AVocabSizeTheWeightsContradictIsConfigJsonsFault) {
    MLTest::TemporaryFolder folder("vocab-size");
    const fs::path checkpoint = folder.path() / "checkpoint";
    ModelTools::writeTestCheckpoint(checkpoint, ModelTools::hostileCheckpointOptions());
    EXPECT_EQ(ML::checkpointEmbeddedTokens(checkpoint), 512);
    std::string config;
    {
        std::ifstream in(checkpoint / "config.json");
        config.assign(std::istreambuf_iterator<char>(in), {});
    }
    const std::string was = "\"vocab_size\": 512";
    ASSERT_NE(config.find(was), std::string::npos) << config;
    std::ofstream(checkpoint / "config.json") << config.replace(config.find(was), was.size(), "\"vocab_size\": 513");

    const Refusal refused = refusal([&] { ML::convertCheckpoint(checkpoint, folder.path() / "out"); });
    EXPECT_EQ(refused.file, "config.json");
    EXPECT_NE(refused.said.find((checkpoint / "config.json").string() +
                                ": \"vocab_size\" is 513, but the weights hold 512 token embeddings"),
              std::string::npos)
        << refused.said;
    fs::remove(checkpoint / "model.safetensors");
    EXPECT_EQ(ML::checkpointEmbeddedTokens(checkpoint), std::nullopt);
}

// The converter and the loader hold a model to the same limits, each naming its own field.
TEST(CheckpointValidation, TheLoaderAndTheConverterShareTheirLimits) {
    MLTest::TemporaryFolder folder("shared-limits");
    const fs::path checkpoint = folder.path() / "checkpoint";
    auto options = ModelTools::hostileCheckpointOptions();
    ModelTools::writeTestCheckpoint(checkpoint, options);
    const fs::path variant = folder.path() / "variant";
    ModelTools::writeTestVariant(variant, options);

    struct Case {
        const char* configField;
        const char* manifestField;
        const char* value;
        const char* said;
    };
    const Case cases[] = {
        {"decoder_layers", "n_text_layer", "129", "must be an integer in [1, 128]"},
        {"decoder_attention_heads", "n_text_head", "3", "width 64 is not a multiple of the 3 heads"},
        {"vocab_size", "n_vocab", "4194305", "must be an integer in [1, 4194304]"},
        {"max_target_positions", "n_text_ctx", "100001", "must be an integer in [1, 100000]"},
    };
    const auto replaceIn = [](const fs::path& file, const std::string& key, const std::string& value) {
        std::ifstream in(file);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::size_t at = text.find("\"" + key + "\"");
        EXPECT_NE(at, std::string::npos) << key;
        const std::size_t begin = text.find(':', at) + 1;
        const std::size_t end = text.find_first_of(",}", begin);
        text.replace(begin, end - begin, " " + value);
        std::ofstream(file, std::ios::trunc) << text;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.configField);
        fs::copy_file(checkpoint / "config.json", folder.path() / "config.json", fs::copy_options::overwrite_existing);
        replaceIn(checkpoint / "config.json", c.configField, c.value);
        const Refusal refused = refusal([&] { ML::convertedSize(checkpoint); });
        std::string said = refused.said;
        EXPECT_EQ(refused.file, "config.json");
        EXPECT_NE(said.find(std::string("\"") + c.configField + "\""), std::string::npos) << said;
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
        fs::copy_file(folder.path() / "config.json", checkpoint / "config.json", fs::copy_options::overwrite_existing);

        const fs::path manifest = variant / "TextDecoder.mlmodelc" / "model.json";
        fs::copy_file(manifest, folder.path() / "model.json", fs::copy_options::overwrite_existing);
        replaceIn(manifest, c.manifestField, c.value);
        try {
            ML::Model::load(variant / "TextDecoder.mlmodelc");
            ADD_FAILURE() << "loaded";
        } catch (const ML::ModelError& error) {
            said = error.what();
            EXPECT_EQ(error.kind(), ML::ModelErrorKind::loadFailed);
            EXPECT_NE(said.find("model.json"), std::string::npos) << said;
            EXPECT_NE(said.find(c.said), std::string::npos) << said;
        }
        fs::copy_file(folder.path() / "model.json", manifest, fs::copy_options::overwrite_existing);
    }
}

} // namespace

namespace {

// A finite weight beyond half precision keeps its value: its tensor stays in single precision, the
// others are halved, and the models load. Halving it would make it infinite, and the model's output
// NaN.
TEST(CheckpointValidation, AWeightBeyondHalfPrecisionKeepsItsValue) {
    MLTest::TemporaryFolder folder("beyond-half");
    const fs::path checkpoint = folder.path() / "checkpoint";
    ModelTools::writeTestCheckpoint(checkpoint, ModelTools::hostileCheckpointOptions());
    std::ofstream(checkpoint / "tokenizer.json") << "{}";
    struct Change {
        std::string tensor;
        float value;
        bool half; // how the tensor is stored
    };
    const Change changes[] = {
        {"model.decoder.layers.0.fc2.weight", 70000.0f, false},
        {"model.encoder.layers.1.fc1.bias", -1e30f, false},
        {"model.decoder.embed_tokens.weight", -65519.0f, true}, // rounds to the largest half, -65504
        {"model.decoder.layers.1.fc1.weight", 65504.0f, true},
    };
    {
        std::vector<ML::Tensor> tensors;
        {
            const auto weights = ML::SafeTensors::open(checkpoint / "model.safetensors");
            for (const auto& [name, info] : weights.tensors()) {
                std::vector<float> values = weights.readFloat32(name, info.shape);
                for (const auto& change : changes)
                    if (change.tensor == name) values[1] = change.value;
                tensors.push_back(ML::makeTensor(name, info.shape, values, false));
            }
        }
        ML::writeSafeTensors(checkpoint / "model.safetensors", tensors);
    }
    ML::convertCheckpoint(checkpoint, folder.path() / "converted");

    for (const auto& change : changes) {
        SCOPED_TRACE(change.tensor);
        const bool decoder = change.tensor.find("decoder") != std::string::npos;
        const auto weights = ML::SafeTensors::open(
            folder.path() / "converted" / (decoder ? "TextDecoder.mlmodelc" : "AudioEncoder.mlmodelc") /
            "weights.safetensors");
        const ML::TensorInfo* info = weights.find(change.tensor);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->dataType, change.half ? ML::TensorDataType::Float16 : ML::TensorDataType::Float32);
        const std::vector<float> values = weights.readFloat32(change.tensor, info->shape);
        EXPECT_EQ(values[1], change.half ? std::clamp(change.value, -65504.0f, 65504.0f) : change.value);
        EXPECT_TRUE(std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); }));
    }
    // Untouched tensors keep their half size.
    const auto decoder =
        ML::SafeTensors::open(folder.path() / "converted" / "TextDecoder.mlmodelc" / "weights.safetensors");
    EXPECT_EQ(decoder.find("model.decoder.layers.0.fc1.weight")->dataType, ML::TensorDataType::Float16);
    for (const char* model : {"MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc", "TextDecoder.mlmodelc"})
        EXPECT_TRUE(ML::Model::load(folder.path() / "converted" / model)) << model;
}

// Shards cannot multiply the bound of the tensor headers: as many weights files as a checkpoint may
// have, each with a header of nine tenths of what all the checkpoint's tensors can need (full of
// entries, the costly kind to read), are refused at the second file, at once.
TEST(CheckpointValidation, ManyShardsAtTheHeaderBoundAreRefusedAtOnce) {
    MLTest::TemporaryFolder folder("many-shards");
    const fs::path checkpoint = folder.path() / "checkpoint";
    ModelTools::writeTestCheckpoint(checkpoint, ModelTools::hostileCheckpointOptions());
    std::ofstream(checkpoint / "tokenizer.json") << "{}";
    const std::size_t tensors = ML::SafeTensors::open(checkpoint / "model.safetensors").tensors().size();
    fs::remove(checkpoint / "model.safetensors");
    const std::uint64_t headerBytes = ML::weightsListingLimit(tensors) * 9 / 10;

    constexpr int shards = int(ML::maximumShardCount);
    const auto shardName = [](int k) {
        return "model-" + std::to_string(k + 1) + "-of-" + std::to_string(shards) + ".safetensors";
    };
    std::string index = "{\"weight_map\": {";
    for (int k = 0; k < shards; ++k) {
        const std::string tensor = "t" + std::to_string(k);
        index += (k ? ", \"" : "\"") + tensor + "\": \"" + shardName(k) + "\"";
        std::string header =
            "{\"" + tensor + "\": {\"dtype\": \"F32\", \"shape\": [1], \"data_offsets\": [0, 4]}";
        for (int i = 0; header.size() + 80 < headerBytes; ++i)
            header += ", \"e" + std::to_string(i) +
                      "\": {\"dtype\": \"F32\", \"shape\": [0], \"data_offsets\": [4, 4]}";
        header += std::string(headerBytes - 1 - header.size(), ' ') + "}";
        std::string bytes(8, '\0');
        for (int i = 0; i < 8; ++i) bytes[std::size_t(i)] = char((header.size() >> (8 * i)) & 0xff);
        std::ofstream(checkpoint / shardName(k), std::ios::binary) << bytes << header << std::string(4, '\0');
    }
    std::ofstream(checkpoint / "model.safetensors.index.json") << index << "}}";

    const auto start = std::chrono::steady_clock::now();
    const Refusal refused = refusal([&] { ML::convertCheckpoint(checkpoint, folder.path() / "out"); });
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(refused.file, shardName(1));
    EXPECT_NE(refused.said.find((checkpoint / shardName(1)).string() + ": header length " +
                                std::to_string(headerBytes)),
              std::string::npos)
        << refused.said;
    EXPECT_NE(refused.said.find("headers of all shards together"), std::string::npos) << refused.said;
    EXPECT_LT(seconds, 2.0);
}

} // namespace
