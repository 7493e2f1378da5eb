#pragma once

// Generates complete Whisper-kind model folders with seeded random weights, of any size, so
// tests and benchmarks need no downloaded weights.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ModelTools {

struct TestModelOptions {
    std::uint64_t seed = 1;
    bool halfWeights = true; // F16 weights; F32 otherwise

    int melCount = 80;
    int sampleCount = 480000; // the mel model's window; the encoder has sampleCount / 320 frames

    int audioWidth = 64;
    int audioHeads = 2;
    int audioLayers = 2;

    int textWidth = 64;
    int textHeads = 2;
    int textLayers = 2;
    int vocabulary = 51865;
    int textContext = 448;
    int cacheLength = 224;
    std::vector<std::pair<int, int>> alignmentHeads = {{1, 0}}; // (layer, head); empty: no output

    // The optional prefill model: stored columns for (task, language) computed by running the
    // generated decoder over [startOfTranscript, language, task token] with a zero encoder output.
    bool prefill = false;
    std::vector<int> prefillLanguages = {50259, 50261}; // <|en|>, <|de|>
    int startOfTranscript = 50258;
    int transcribeToken = 50359;
    int translateToken = 50358;

    int audioContext() const { return sampleCount / 320; }
};

// The options of `parlandio-model-tool generate` from the flags after its folder; absent for an
// unknown flag, a missing or out-of-range value, or a --cache longer than the text context.
// Without --cache the cache has the default length or, for a shorter text context, its length.
std::optional<TestModelOptions> generateOptionsFromFlags(const std::vector<std::string>& flags);

void writeMelModel(const std::filesystem::path& folder, const TestModelOptions& options);
void writeEncoderModel(const std::filesystem::path& folder, const TestModelOptions& options);
void writeDecoderModel(const std::filesystem::path& folder, const TestModelOptions& options);
// Needs the decoder folder written with the same options.
void writePrefillModel(const std::filesystem::path& folder, const std::filesystem::path& decoderFolder,
                       const TestModelOptions& options);

// A variant folder: MelSpectrogram.mlmodelc, AudioEncoder.mlmodelc, TextDecoder.mlmodelc and,
// with `prefill`, TextDecoderContextPrefill.mlmodelc.
void writeTestVariant(const std::filesystem::path& variantFolder, const TestModelOptions& options);

// A checkpoint in the public layout with the weights of writeTestVariant (F32, with the "model."
// prefix): model.safetensors, config.json and generation_config.json. The tokenizer files are the
// caller's.
void writeTestCheckpoint(const std::filesystem::path& checkpointFolder, const TestModelOptions& options);

// A variant whose text depends on the audio in a known way, for end-to-end tests: the real mel
// model, an encoder that reports each frame's loudness and a decoder that emits the transcript
// listed for the number of seconds of loud audio in the window (see the test.scripted_* kinds).
struct ScriptedTranscript {
    double minimumSeconds = 0; // active audio in [minimum, maximum) seconds chooses this transcript
    double maximumSeconds = 0;
    std::vector<int> tokens; // the text tokens after the forced prompt; the end token follows
    // With `alignment`: the frame (0.02 s) where each token's attention starts, one per token,
    // ascending; it lasts until the next token's frame. Empty: attention spread evenly.
    std::vector<int> frames;
};

struct ScriptedVariantOptions {
    int melCount = 80;
    int width = 384; // shapes only: the scripted kinds have no weights
    int heads = 6;
    int layers = 4;
    int vocabulary = 51865;
    int cacheLength = 224;
    bool alignment = false;
    int promptLength = 4;             // [<|startoftranscript|>, <|de|>, <|transcribe|>, <|notimestamps|>]
    int language = 50261;             // the answer to language detection: <|de|>
    int endToken = 50257;             // <|endoftext|>
    double activeBelowMaximum = 0.75; // frames within this of the loudest frame count as speech
    std::vector<ScriptedTranscript> transcripts;
};

void writeScriptedVariant(const std::filesystem::path& variantFolder, const ScriptedVariantOptions& options);

} // namespace ModelTools
