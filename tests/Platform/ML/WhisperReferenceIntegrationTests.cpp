/*
 * Runs a small generated speech model through the runtime and compares its numbers with those a
 * Python script computes from the same model folder. Data flows forward: audio to mel, mel to
 * encoder, encoder output into each decoder step, whose key and value updates go back into the
 * caches for the next step. Inputs and results are then dumped as raw files, the script writes its
 * own results beside them, and a scaled error decides. The whole check repeats for each
 * instruction set level, with that level held while it runs.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>

#include <fmt/format.h>

#include "ModelTools/TestModelGenerator.h"
#include "Platform/ML/Model.h"
#include "TestModels.h"

namespace {

namespace fs = std::filesystem;
using ML::MultiArray;
using ML::MultiArrayDataType;

// Elements go out back to back in host byte order with no header, so the reader has to know the
// type and takes the count from the file size. T must be trivially copyable.
template <class T> void writeRaw(const fs::path& file, const std::vector<T>& values) {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(values.data()), std::streamsize(values.size() * sizeof(T)));
}

// Opening at the end makes tellg the size in bytes: a 400-byte file gives 100 floats. The seek
// back to the start is needed before reading.
std::vector<float> readRaw(const fs::path& file) {
    std::ifstream in(file, std::ios::binary | std::ios::ate);
    std::vector<float> values(std::size_t(in.tellg()) / sizeof(float));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(values.data()), std::streamsize(values.size() * sizeof(float)));
    return values;
}

using MLTest::values;

// Largest |a - b| / (absolute + relative * |b|); at most 1 passes.
double worstError(const std::vector<float>& got, const std::vector<float>& expected, double absolute,
                  double relative) {
    // A length mismatch is recorded as a failure without stopping, and the common prefix is still
    // compared.
    EXPECT_EQ(got.size(), expected.size());
    double worst = 0;
    // With expected 2.0, got 2.006, absolute 4e-3 and relative 2e-3 the allowance is 0.004 + 0.004
    // = 0.008 and the ratio 0.75. The absolute part keeps the divisor above zero where the
    // expected value is 0.
    for (std::size_t i = 0; i < std::min(got.size(), expected.size()); ++i)
        worst = std::max(worst, std::fabs(double(got[i]) - expected[i]) /
                                    (absolute + relative * std::fabs(expected[i])));
    return worst;
}

// The mel front end, the encoder and a few decoder steps of a tiny generated model against an
// independent numpy implementation of the same architecture.
void checkAgainstTheNumpyReference() {
    MLTest::TemporaryFolder folder("reference");
    const fs::path variant = folder.path() / "variant";
    const fs::path data = folder.path() / "data";
    fs::create_directories(data);
    ModelTools::TestModelOptions options;
    options.seed = 3;
    options.sampleCount = 32000; // 200 mel frames, 100 encoder frames
    options.audioWidth = 64;
    options.audioHeads = 4;
    options.audioLayers = 2;
    options.textWidth = 64;
    options.textHeads = 4;
    options.textLayers = 2;
    // The first numbers stay below the 2 text layers and the second below the 4 text heads.
    options.alignmentHeads = {{0, 1}, {1, 3}};
    ModelTools::writeTestVariant(variant, options);

    // A chirp with some noise: energy across many bins and frames.
    std::vector<float> audio(std::size_t(options.sampleCount));
    // The seed is fixed, and the script reads the very samples used here from disk, so the noise
    // is the same on both sides.
    std::mt19937 engine(5);
    std::normal_distribution<float> noise(0.0f, 0.01f);
    for (std::size_t i = 0; i < audio.size(); ++i) {
        const double t = double(i) / 16000.0;
        // The phase grows with (200 + 900 t) t, so the momentary frequency is 200 + 1800 t: from
        // 200 Hz at the start to about 3800 Hz after 2 seconds.
        audio[i] = float(0.3 * std::sin(2 * M_PI * (200 + 900 * t) * t)) + noise(engine);
    }
    const ML::ModelConfiguration configuration{ML::ComputeUnits::cpuOnly, 2};
    auto melModel = ML::Model::load(variant / "MelSpectrogram.mlmodelc", configuration);
    auto encoderModel = ML::Model::load(variant / "AudioEncoder.mlmodelc", configuration);
    auto decoderModel = ML::Model::load(variant / "TextDecoder.mlmodelc", configuration);

    MultiArray audioArray({options.sampleCount}, MultiArrayDataType::Float32);
    std::copy(audio.begin(), audio.end(), audioArray.data<float>());
    const MultiArray mel = *melModel->prediction(ML::DictionaryFeatureProvider({{"audio", audioArray}}))
                                .multiArray("melspectrogram_features");
    // The encoder is fed the runtime's own mel output, not the reference's.
    const MultiArray encoded =
        *encoderModel->prediction(ML::DictionaryFeatureProvider({{"melspectrogram_features", mel}}))
             .multiArray("encoder_output_embeds");

    // The tokens are fixed rather than picked from the logits, so a small difference in one step
    // cannot send the two sides down different paths.
    const std::vector<std::int32_t> tokens{50258, 50261, 50359, 50363, 1000, 2000, 50257};
    // The decoder layers share one cache along the channel axis: 64 * 2 = 128 channels.
    const int e = options.textWidth * options.textLayers, s = options.cacheLength, v = options.vocabulary;
    MultiArray keyCache({1, e, 1, s}, MultiArrayDataType::Float16),
        valueCache({1, e, 1, s}, MultiArrayDataType::Float16);
    MultiArray updateMask({1, s}, MultiArrayDataType::Int32),
        paddingMask({1, s}, MultiArrayDataType::Float16);
    // Before step 0 the update mask marks slot 0 and the padding mask opens it with 0; the other
    // slots hold -10000, which still fits Float16.
    updateMask.setValue({0, 0}, 1);
    paddingMask.fill(-10000);
    paddingMask.setValue({0, 0}, 0);
    std::vector<float> logits, alignment;
    for (std::size_t t = 0; t < tokens.size(); ++t) {
        MultiArray ids({1}, MultiArrayDataType::Int32), length({1}, MultiArrayDataType::Int32);
        ids.setValue(0, tokens[t]);
        // The length counts the slots already filled: at step 2, slots 0 and 1 are filled and the
        // value is 2.
        length.setValue(0, double(t));
        const auto out = decoderModel->prediction(
            ML::DictionaryFeatureProvider({{"input_ids", ids},
                                           {"cache_length", length},
                                           {"key_cache", keyCache},
                                           {"value_cache", valueCache},
                                           {"kv_cache_update_mask", updateMask},
                                           {"encoder_output_embeds", encoded},
                                           {"decoder_key_padding_mask", paddingMask}}));
        const auto stepLogits = values(*out.multiArray("logits"));
        logits.insert(logits.end(), stepLogits.begin(), stepLogits.end());
        const auto stepAlignment = values(*out.multiArray("alignment_heads_weights"));
        alignment.insert(alignment.end(), stepAlignment.begin(), stepAlignment.end());
        const MultiArray k = *out.multiArray("key_cache_updates"),
                         val = *out.multiArray("value_cache_updates");
        // A step returns one position per channel, which goes into column t of the caches. Without
        // this copy later steps would not see the earlier tokens.
        for (int c = 0; c < e; ++c) {
            keyCache.setValue({0, c, 0, int(t)}, k.value({0, c, 0, 0}));
            valueCache.setValue({0, c, 0, int(t)}, val.value({0, c, 0, 0}));
        }
        // Prepares step t + 1 by opening its slot and moving the update mark there. The last step,
        // t = 6, still writes slot 7, so the cache needs at least 8 slots.
        paddingMask.setValue({0, int(t) + 1}, 0);
        updateMask.setValue({0, int(t)}, 0);
        updateMask.setValue({0, int(t) + 1}, 1);
    }

    // writeRaw closes its file on return, so the script finds complete files.
    writeRaw(data / "audio.f32", audio);
    writeRaw(data / "mel.f32", values(mel));
    writeRaw(data / "encoder.f32", values(encoded));
    writeRaw(data / "tokens.i32", tokens);
    const std::string script = std::string(PARLANDIO_SOURCE_DIR) + "/tests/Platform/ML/whisper_reference.py";
    const std::string command =
        fmt::format("/usr/bin/python3 '{}' '{}' '{}'", script, variant.string(), data.string());
    // A non-zero status leaves the function here, before the script's result files are read.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;

    // fp16 outputs carry about 3 significant digits.
    const double melError = worstError(values(mel), readRaw(data / "ref_mel.f32"), 4e-3, 2e-3);
    const double encoderError = worstError(values(encoded), readRaw(data / "ref_encoder.f32"), 1e-2, 4e-3);
    const double logitsError = worstError(logits, readRaw(data / "ref_logits.f32"), 2e-2, 4e-3);
    const double alignmentError = worstError(alignment, readRaw(data / "ref_alignment.f32"), 1e-3, 4e-3);
    // Printed ahead of the checks, so the figures also appear when one of them fails.
    fmt::print("worst error / tolerance: mel {:.3f}, encoder {:.3f}, logits {:.3f}, alignment {:.3f}\n",
               melError, encoderError, logitsError, alignmentError);
    EXPECT_LE(melError, 1.0);
    EXPECT_LE(encoderError, 1.0);
    EXPECT_LE(logitsError, 1.0);
    EXPECT_LE(alignmentError, 1.0);
    // worstError only compares the two lengths with each other; this ties them to one full
    // vocabulary row per token.
    ASSERT_EQ(logits.size(), tokens.size() * std::size_t(v));
}

TEST(WhisperReference, RuntimeAgreesWithTheNumpyReferenceAtEveryInstructionSetLevel) {
    for (const auto level : MLTest::instructionSets()) {
        // Must stay alive until the check returns. A fatal assertion inside the check leaves only
        // that function, so the loop goes on to the next level.
        const MLTest::InstructionSetLevel held(level);
        SCOPED_TRACE(ML::internal::instructionSetName(level));
        fmt::print("{}: ", ML::internal::instructionSetName(level));
        checkAgainstTheNumpyReference();
    }
}

} // namespace
