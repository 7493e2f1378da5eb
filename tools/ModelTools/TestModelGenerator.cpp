/*
 * Turns a set of options into model folders, made of a manifest and, for kinds that have weights,
 * a weights file. The options first fill the runtime's hyperparameter structs, whose tensor lists
 * and descriptions then decide names and shapes, so files and runtime agree. writeTestVariant runs
 * the mel, encoder and decoder writers and, if asked, the prefill writer, which loads the decoder
 * just written. writeTestCheckpoint repacks such a variant into one checkpoint, while
 * writeScriptedVariant pairs a real mel model with manifests that have no weights.
 */
#include "ModelTools/TestModelGenerator.h"

#include <cmath>
#include <fstream>
#include <random>
#include <stdexcept>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "Platform/ML/Model.h"
#include "Platform/ML/ModelFolderWriter.h"
#include "Platform/ML/ScriptedModels.h"
#include "Platform/ML/internal/Whisper.h"

namespace ModelTools {

using ML::Hyperparameter;
using ML::makeTensor;
using ML::Tensor;
using ML::writeManifest;
using ML::writeSafeTensors;

namespace {

namespace mi = ML::internal;

// Deterministic normal values (Box-Muller over a fixed engine), the same on every platform.
class Random {
public:
    explicit Random(std::uint64_t seed) : engine_(seed) {}
    float normal() {
        // The shift keeps 53 bits, as many as a double holds exactly, and the divisor is 2^53. The
        // added 0.5 keeps u1 above zero, where the logarithm would be infinite; u2 may be zero,
        // since it goes into the cosine.
        const double u1 = (double(engine_() >> 11) + 0.5) / 9007199254740992.0;
        const double u2 = double(engine_() >> 11) / 9007199254740992.0;
        // The sine partner is dropped, so a call takes exactly two engine outputs and leaves no
        // state behind except the engine's.
        return float(std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * M_PI * u2));
    }

private:
    std::mt19937_64 engine_;
};

bool endsWith(const std::string& text, const std::string& suffix) {
    // The size test must come first: for a text shorter than the suffix, the subtraction would
    // wrap around.
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Values of a plausible scale for each role: unit-gain norms, 1/sqrt(fan-in) weights.
std::vector<float> randomTensor(Random& random, const std::string& name,
                                const std::vector<std::int64_t>& shape) {
    std::size_t count = 1;
    for (auto d : shape) count *= std::size_t(d);
    std::vector<float> values(count);
    const bool norm = name.find("layer_norm") != std::string::npos;
    float scale;
    float offset = 0;
    // A norm's weight is a gain, so it is centred on 1. A norm's bias fails this test and takes
    // the next branch, which centres it on 0.
    if (norm && endsWith(name, ".weight")) {
        scale = 0.1f;
        offset = 1.0f;
    } else if (endsWith(name, ".bias")) {
        scale = 0.1f;
    } else if (name.find("embed_tokens") != std::string::npos) {
        scale = 0.5f;
    } else if (name.find("embed_positions") != std::string::npos) {
        scale = 0.1f;
    } else {
        // The product of the dimensions after the first is the number of inputs to one output:
        // {64, 80, 3} gives 240 and a scale of about 0.065. A one-dimensional shape keeps 1.
        std::size_t fanIn = 1;
        for (std::size_t k = 1; k < shape.size(); ++k) fanIn *= std::size_t(shape[k]);
        scale = float(1.0 / std::sqrt(double(fanIn)));
    }
    // Values come from the stream in tensor order, so a changed shape or list order also changes
    // the tensors drawn later for the same model.
    for (float& v : values) v = offset + scale * random.normal();
    return values;
}

// Holds what the manifest records. writeEncoderModel fills EncoderHyperparameters from the same
// options separately, so a change to one usually needs the other.
std::map<std::string, Hyperparameter> encoderHyperparameterMap(const TestModelOptions& o) {
    return {{"n_mels", o.melCount},
            {"n_audio_ctx", o.audioContext()},
            {"n_audio_state", o.audioWidth},
            {"n_audio_head", o.audioHeads},
            {"n_audio_layer", o.audioLayers}};
}

// Used by both writeDecoderModel and writePrefillModel, so with equal options the cache arrays of
// the prefill run have the shapes the decoder was written for.
mi::DecoderHyperparameters decoderHyperparameters(const TestModelOptions& o) {
    mi::DecoderHyperparameters h;
    h.vocabulary = o.vocabulary;
    h.textContext = o.textContext;
    h.width = o.textWidth;
    h.heads = o.textHeads;
    h.layers = o.textLayers;
    h.mlpWidth = 4 * o.textWidth;
    h.audioContext = o.audioContext();
    h.audioWidth = o.audioWidth;
    h.cacheLength = o.cacheLength;
    h.alignmentHeads = o.alignmentHeads;
    return h;
}

} // namespace

// Takes nothing from the seed: the one tensor is the computed filter bank.
void writeMelModel(const std::filesystem::path& folder, const TestModelOptions& o) {
    mi::MelHyperparameters h;
    h.melCount = o.melCount;
    h.sampleCount = o.sampleCount;
    writeManifest(folder, "whisper.mel", {{"n_mels", o.melCount}, {"n_samples", o.sampleCount}},
                  mi::melDescription(h));
    writeSafeTensors(
        folder / "weights.safetensors",
        {makeTensor("mel_filters", {o.melCount, mi::frequencyBins}, mi::melFilterBank(o.melCount), false)});
}

void writeEncoderModel(const std::filesystem::path& folder, const TestModelOptions& o) {
    mi::EncoderHyperparameters h;
    h.melCount = o.melCount;
    h.audioContext = o.audioContext();
    h.width = o.audioWidth;
    h.heads = o.audioHeads;
    h.layers = o.audioLayers;
    h.mlpWidth = 4 * o.audioWidth;
    // Odd engine seeds go to the encoder and even ones to the decoder: seed 1 gives 3 and 4, seed
    // 2 gives 5 and 6. The two models thus don't repeat each other's values.
    Random random(o.seed * 2 + 1);
    std::vector<Tensor> tensors;
    for (const auto& [name, shape] : mi::encoderTensors(h)) {
        // The position table is computed, not drawn, so it does not advance the random stream.
        std::vector<float> values = name == "model.encoder.embed_positions.weight"
                                        ? mi::sinusoids(h.audioContext, h.width)
                                        : randomTensor(random, name, shape);
        tensors.push_back(makeTensor(name, shape, values, o.halfWeights));
    }
    writeManifest(folder, "whisper.encoder", encoderHyperparameterMap(o), mi::encoderDescription(h));
    writeSafeTensors(folder / "weights.safetensors", tensors);
}

// Throws before writing anything when the cache is longer than the text context; equal lengths
// pass.
void writeDecoderModel(const std::filesystem::path& folder, const TestModelOptions& o) {
    if (o.cacheLength > o.textContext)
        throw std::invalid_argument(
            fmt::format("A key/value cache of {} positions does not fit a text context of {}", o.cacheLength,
                        o.textContext));
    const mi::DecoderHyperparameters h = decoderHyperparameters(o);
    Random random(o.seed * 2 + 2);
    std::vector<Tensor> tensors;
    for (const auto& [name, shape] : mi::decoderTensors(h))
        tensors.push_back(makeTensor(name, shape, randomTensor(random, name, shape), o.halfWeights));
    std::map<std::string, Hyperparameter> hyperparameters{
        {"n_vocab", o.vocabulary},       {"n_text_ctx", o.textContext},     {"n_text_state", o.textWidth},
        {"n_text_head", o.textHeads},    {"n_text_layer", o.textLayers},    {"n_audio_ctx", o.audioContext()},
        {"n_audio_state", o.audioWidth}, {"kv_cache_length", o.cacheLength}};
    // Without alignment heads the key is left out of the manifest instead of being stored as an
    // empty list.
    if (!o.alignmentHeads.empty()) hyperparameters.emplace("alignment_heads", o.alignmentHeads);
    writeManifest(folder, "whisper.decoder", hyperparameters, mi::decoderDescription(h));
    writeSafeTensors(folder / "weights.safetensors", tensors);
}

// Feeds the decoder one prompt token at a time and keeps the cache columns it returns, which takes
// 2 tasks times 3 tokens, or 6 predictions, per language.
void writePrefillModel(const std::filesystem::path& folder, const std::filesystem::path& decoderFolder,
                       const TestModelOptions& o) {
    auto decoder = ML::Model::load(decoderFolder, {ML::ComputeUnits::cpuOnly, 1});
    const mi::DecoderHyperparameters h = decoderHyperparameters(o);
    // The step number indexes the caches and masks directly, so the cache length s must be at
    // least p.
    const int e = h.cacheEmbedDim(), s = h.cacheLength, p = 3;
    const std::size_t languages = o.prefillLanguages.size();
    std::vector<float> keys(2 * languages * std::size_t(e) * p), values(keys.size());
    // Left unfilled as the zero encoder output and shared by the runs for every prompt.
    ML::MultiArray encoder({1, h.audioWidth, 1, h.audioContext}, ML::MultiArrayDataType::Float16);
    for (int task = 0; task < 2; ++task) {
        for (std::size_t language = 0; language < languages; ++language) {
            const int prompt[3] = {o.startOfTranscript, o.prefillLanguages[language],
                                   task == 0 ? o.transcribeToken : o.translateToken};
            // Caches and masks are new for each prompt, so no column of one language or task
            // reaches another.
            ML::MultiArray keyCache({1, e, 1, s}, ML::MultiArrayDataType::Float16);
            ML::MultiArray valueCache({1, e, 1, s}, ML::MultiArrayDataType::Float16);
            ML::MultiArray updateMask({1, s}, ML::MultiArrayDataType::Int32);
            ML::MultiArray paddingMask({1, s}, ML::MultiArrayDataType::Float16);
            // Hides every position at first. A step opens its own position with 0 and leaves the
            // earlier ones open, so at step 2 positions 0 to 2 are visible.
            paddingMask.fill(-10000);
            for (int step = 0; step < p; ++step) {
                ML::MultiArray ids({1}, ML::MultiArrayDataType::Int32),
                    length({1}, ML::MultiArrayDataType::Int32);
                ids.setValue(0, prompt[step]);
                length.setValue(0, step);
                // Unlike the padding mask, this one is cleared at each step, so it marks just the
                // current column.
                updateMask.fill(0);
                updateMask.setValue({0, step}, 1);
                paddingMask.setValue({0, step}, 0);
                auto out = decoder->prediction(
                    ML::DictionaryFeatureProvider({{"input_ids", ids},
                                                   {"cache_length", length},
                                                   {"key_cache", keyCache},
                                                   {"value_cache", valueCache},
                                                   {"kv_cache_update_mask", updateMask},
                                                   {"encoder_output_embeds", encoder},
                                                   {"decoder_key_padding_mask", paddingMask}}));
                const ML::MultiArray k = *out.multiArray("key_cache_updates");
                const ML::MultiArray v = *out.multiArray("value_cache_updates");
                // Start of this prompt's values in the row-major shape {2, languages, e, p}. With
                // two languages and e = 128, task 1 and language 0 start at 2 * 128 * 3 = 768, and
                // channel 5 at step 2 lands at 768 + 15 + 2 = 785.
                const std::size_t block = (std::size_t(task) * languages + language) * std::size_t(e) * p;
                for (int c = 0; c < e; ++c) {
                    // The prediction returns a single new column at index 0. It goes into the
                    // cache at position step so that the next token can attend to it, and into the
                    // stored arrays for the file.
                    keyCache.setValue({0, c, 0, step}, k.value({0, c, 0, 0}));
                    valueCache.setValue({0, c, 0, step}, v.value({0, c, 0, 0}));
                    keys[block + std::size_t(c) * p + step] = float(k.value({0, c, 0, 0}));
                    values[block + std::size_t(c) * p + step] = float(v.value({0, c, 0, 0}));
                }
            }
        }
    }
    mi::PrefillHyperparameters ph;
    ph.cacheEmbedDim = e;
    ph.prefillLength = p;
    ph.languages = o.prefillLanguages;
    writeManifest(folder, "whisper.prefill",
                  {{"kv_cache_embed_dim", e}, {"prefill_length", p}, {"languages", o.prefillLanguages}},
                  mi::prefillDescription(ph));
    // The first index follows the task loop, 0 for transcribe and 1 for translate; the second
    // follows the order of prefillLanguages, which the manifest records too.
    const std::vector<std::int64_t> shape{2, std::int64_t(languages), e, p};
    writeSafeTensors(folder / "weights.safetensors",
                     {makeTensor("key_cache_prefill", shape, keys, o.halfWeights),
                      makeTensor("value_cache_prefill", shape, values, o.halfWeights)});
}

// Builds a whole variant in a subfolder, reads its tensors back and removes it, so names and
// values come from the same writers as the variant's.
void writeTestCheckpoint(const std::filesystem::path& checkpointFolder, const TestModelOptions& o) {
    const std::filesystem::path generated = checkpointFolder / ".generated";
    TestModelOptions options = o;
    // The prefill columns have no place in a checkpoint, so the decoder runs are skipped.
    options.prefill = false;
    writeTestVariant(generated, options);
    std::vector<Tensor> tensors;
    for (const char* model : {"AudioEncoder.mlmodelc", "TextDecoder.mlmodelc"}) {
        const auto weights = ML::SafeTensors::open(generated / model / "weights.safetensors");
        // The values are read back from the variant's files: with halfWeights they have already
        // been rounded to F16, and storing them as F32 keeps those rounded values.
        for (const auto& [name, info] : weights.tensors())
            tensors.push_back(makeTensor(name, info.shape, weights.readFloat32(name, info.shape), false));
    }
    writeSafeTensors(checkpointFolder / "model.safetensors", tensors, {{"format", "pt"}});
    std::filesystem::remove_all(generated);
    // Doubled braces are literal braces to fmt. The layout has one d_model for both halves, taken
    // from textWidth, so it describes the encoder too when audioWidth is equal.
    std::ofstream(checkpointFolder / "config.json") << fmt::format(
        R"({{"model_type": "whisper", "d_model": {}, "num_mel_bins": {}, "max_source_positions": {}, )"
        R"("encoder_attention_heads": {}, "encoder_layers": {}, "encoder_ffn_dim": {}, "vocab_size": {}, )"
        R"("max_target_positions": {}, "decoder_attention_heads": {}, "decoder_layers": {}, "decoder_ffn_dim": {}}})",
        o.textWidth, o.melCount, o.audioContext(), o.audioHeads, o.audioLayers, o.audioWidth * 4,
        o.vocabulary, o.textContext, o.textHeads, o.textLayers, o.textWidth * 4);
    // Pairs (1, 0) and (1, 1) become "[1, 0], [1, 1]". An empty list still writes the key, with an
    // empty array.
    std::string heads;
    for (const auto& [layer, head] : o.alignmentHeads)
        heads += fmt::format("{}[{}, {}]", heads.empty() ? "" : ", ", layer, head);
    std::ofstream(checkpointFolder / "generation_config.json") << "{\"alignment_heads\": [" << heads << "]}";
}

void writeScriptedVariant(const std::filesystem::path& variantFolder, const ScriptedVariantOptions& o) {
    // A process that writes scripted models is a test or a test tool: it may load them too.
    ML::registerScriptedTestKinds();
    // Only the mel count is passed on, so the window keeps its default of 480000 samples, which is
    // 1500 encoder frames.
    TestModelOptions melOptions;
    melOptions.melCount = o.melCount;
    writeMelModel(variantFolder / "MelSpectrogram.mlmodelc", melOptions);

    mi::EncoderHyperparameters encoder;
    encoder.melCount = o.melCount;
    encoder.width = o.width;
    encoder.heads = o.heads;
    // No layers and no weights file: the manifest and description alone give this encoder its
    // shape.
    encoder.layers = 0;
    writeManifest(variantFolder / "AudioEncoder.mlmodelc", "test.scripted_encoder",
                  {{"n_mels", o.melCount},
                   {"n_audio_ctx", encoder.audioContext},
                   {"n_audio_state", o.width},
                   {"n_audio_head", o.heads},
                   {"n_audio_layer", 0}},
                  mi::encoderDescription(encoder));

    mi::DecoderHyperparameters decoder;
    decoder.vocabulary = o.vocabulary;
    decoder.width = o.width;
    decoder.heads = o.heads;
    decoder.layers = o.layers;
    decoder.audioWidth = o.width;
    decoder.cacheLength = o.cacheLength;
    // Names head 0 of the last layer, (3, 0) for 4 layers, so alignment needs at least one layer.
    if (o.alignment) decoder.alignmentHeads = {{o.layers - 1, 0}};
    std::string script = fmt::format(
        R"({{"prompt_length": {}, "language": {}, "end_token": {}, "active_below_max": {}, "transcripts": [)",
        o.promptLength, o.language, o.endToken, o.activeBelowMaximum);
    // Adds one JSON object per transcript, in the given order, with a comma before all but the
    // first. The frames key appears only when frames were given.
    for (std::size_t i = 0; i < o.transcripts.size(); ++i) {
        const ScriptedTranscript& t = o.transcripts[i];
        script += fmt::format(R"({}{{"min_seconds": {}, "max_seconds": {}, "tokens": [{}])", i ? ", " : "",
                              t.minimumSeconds, t.maximumSeconds, fmt::join(t.tokens, ", "));
        if (!t.frames.empty()) script += fmt::format(R"(, "frames": [{}])", fmt::join(t.frames, ", "));
        script += "}";
    }
    script += "]}";
    std::map<std::string, Hyperparameter> hyperparameters{{"n_vocab", o.vocabulary},
                                                          {"n_text_ctx", decoder.textContext},
                                                          {"n_text_state", o.width},
                                                          {"n_text_head", o.heads},
                                                          {"n_text_layer", o.layers},
                                                          {"n_audio_ctx", decoder.audioContext},
                                                          {"n_audio_state", o.width},
                                                          {"kv_cache_length", o.cacheLength},
                                                          {"script", Hyperparameter::rawJson(script)}};
    // Uses the same list as the description below, so the manifest and the declared outputs agree
    // on alignment.
    if (o.alignment) hyperparameters.emplace("alignment_heads", decoder.alignmentHeads);
    writeManifest(variantFolder / "TextDecoder.mlmodelc", "test.scripted_decoder", hyperparameters,
                  mi::decoderDescription(decoder));
}

void writeTestVariant(const std::filesystem::path& variantFolder, const TestModelOptions& options) {
    writeMelModel(variantFolder / "MelSpectrogram.mlmodelc", options);
    writeEncoderModel(variantFolder / "AudioEncoder.mlmodelc", options);
    writeDecoderModel(variantFolder / "TextDecoder.mlmodelc", options);
    // Must come last, because it loads the decoder folder written just above.
    if (options.prefill)
        writePrefillModel(variantFolder / "TextDecoderContextPrefill.mlmodelc",
                          variantFolder / "TextDecoder.mlmodelc", options);
}

} // namespace ModelTools
