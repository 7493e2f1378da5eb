/*
 * Turns a model's hyperparameters into what the rest of the code checks models against: validated
 * structs, input and output tables, and lists of weight names with shapes. Dimensions are read
 * through a DimensionSource, so the range and consistency checks are written once for every
 * source, and a manifest is adapted to that interface. The hyperparameters must be built first,
 * since the description and tensor functions take their fields as already checked and test nothing
 * again. Two numeric tables, the mel filters and the sinusoidal positions, are computed here as
 * well. Nothing is kept between calls.
 */
#include <cmath>

#include <fmt/format.h>

#include "Platform/ML/internal/Whisper.h"

namespace ML::internal {

namespace {

// Builds the error without throwing it, so each caller writes the throw itself; the manifest's
// origin goes in front to tell which model failed.
ModelError loadError(const ModelManifest& manifest, std::string message) {
    return ModelError(ModelErrorKind::loadFailed, fmt::format("{}: {}", manifest.origin(), message));
}

// The shape and the name are taken by value and moved into the description, so temporaries passed
// in cost no copy.
FeatureDescription feature(std::string name, MultiArrayDataType type, std::vector<int> shape,
                           bool optional = false) {
    FeatureDescription description;
    description.name = std::move(name);
    description.type = FeatureType::multiArray;
    description.isOptional = optional;
    description.multiArrayConstraint = MultiArrayConstraint{std::move(shape), type};
    return description;
}

void add(std::map<std::string, FeatureDescription>& table, FeatureDescription description) {
    // The key is a copy because the description, moved into the map as the value, must keep its
    // own name. If the name is already in the table, emplace leaves the first entry as it is.
    std::string name = description.name;
    table.emplace(std::move(name), std::move(description));
}

// A manifest names each dimension by the runtime's hyperparameter name.
class ManifestDimensions : public DimensionSource {
public:
    // Only a reference is kept, so the manifest must outlive this object.
    explicit ManifestDimensions(const ModelManifest& manifest) : manifest_(manifest) {}

    // An empty fallback selects the overload without a default. A fallback of 0 still counts as
    // one, since the test is on the optional and not on its value.
    int integer(Dimension which, int minimum, int maximum, std::optional<int> fallback) const override {
        return fallback ? manifest_.integer(name(which), minimum, maximum, *fallback)
                        : manifest_.integer(name(which), minimum, maximum);
    }
    std::vector<std::pair<int, int>> alignmentHeads() const override {
        return manifest_.integerPairs("alignment_heads");
    }
    // Callers carry on after a refusal as if the check had passed, so this must not return. The
    // dimension is ignored because the reason already describes the problem.
    [[noreturn]] void refuse(Dimension, const std::string& reason) const override {
        throw loadError(manifest_, reason);
    }

private:
    static const char* name(Dimension which) {
        switch (which) {
        case Dimension::melCount: return "n_mels";
        case Dimension::audioContext: return "n_audio_ctx";
        case Dimension::audioWidth: return "n_audio_state";
        case Dimension::audioHeads: return "n_audio_head";
        case Dimension::audioLayers: return "n_audio_layer";
        case Dimension::audioMlp: return "n_audio_mlp";
        case Dimension::vocabulary: return "n_vocab";
        case Dimension::textContext: return "n_text_ctx";
        case Dimension::textWidth: return "n_text_state";
        case Dimension::textHeads: return "n_text_head";
        case Dimension::textLayers: return "n_text_layer";
        case Dimension::textMlp: return "n_text_mlp";
        case Dimension::cacheLength: return "kv_cache_length";
        case Dimension::alignmentHeads: return "alignment_heads";
        }
        // Reached only by a value outside the enumerators; the switch has no default, which lets a
        // compiler warn when a new dimension lacks a name.
        return "?";
    }

    const ModelManifest& manifest_;
};

} // namespace

// Width is read before the MLP width, whose fallback is four times it: a width of 384 gives 1536.
// The limit of 4 * maximumWidth keeps that fallback in range for every accepted width. Zero layers
// are allowed here, unlike in the decoder.
EncoderHyperparameters encoderHyperparameters(const DimensionSource& s) {
    EncoderHyperparameters h;
    h.melCount = s.integer(Dimension::melCount, 1, maximumMelCount, std::nullopt);
    h.audioContext = s.integer(Dimension::audioContext, 1, maximumContext, std::nullopt);
    h.width = s.integer(Dimension::audioWidth, 1, maximumWidth, std::nullopt);
    h.heads = s.integer(Dimension::audioHeads, 1, maximumWidth, std::nullopt);
    h.layers = s.integer(Dimension::audioLayers, 0, maximumLayers, std::nullopt);
    h.mlpWidth = s.integer(Dimension::audioMlp, 1, 4 * maximumWidth, 4 * h.width);
    // Each head takes width / heads columns, so the division must be exact: 384 with 6 heads gives
    // 64 each, while 5 heads are refused. The minimum of 1 head keeps the remainder from dividing
    // by zero.
    if (h.width % h.heads != 0)
        s.refuse(Dimension::audioHeads,
                 fmt::format("width {} is not a multiple of the {} heads", h.width, h.heads));
    return h;
}

// Later reads depend on earlier ones: the text context bounds the cache length, and the layer and
// head counts bound the alignment heads. The audio dimensions are read too, because
// cross-attention takes the encoder's output as input.
DecoderHyperparameters decoderHyperparameters(const DimensionSource& s) {
    DecoderHyperparameters h;
    h.vocabulary = s.integer(Dimension::vocabulary, 1, maximumVocabulary, std::nullopt);
    h.textContext = s.integer(Dimension::textContext, 1, maximumContext, std::nullopt);
    h.width = s.integer(Dimension::textWidth, 1, maximumWidth, std::nullopt);
    h.heads = s.integer(Dimension::textHeads, 1, maximumWidth, std::nullopt);
    h.layers = s.integer(Dimension::textLayers, 1, maximumLayers, std::nullopt);
    h.mlpWidth = s.integer(Dimension::textMlp, 1, 4 * maximumWidth, 4 * h.width);
    h.audioContext = s.integer(Dimension::audioContext, 1, maximumContext, std::nullopt);
    h.audioWidth = s.integer(Dimension::audioWidth, 1, maximumWidth, std::nullopt);
    // The cache cannot be longer than the text context, so the default is cut to it as well: a
    // context of 448 gives 224, one of 100 gives 100.
    h.cacheLength = s.integer(Dimension::cacheLength, 1, h.textContext, std::min(224, h.textContext));
    if (h.width % h.heads != 0)
        s.refuse(Dimension::textHeads,
                 fmt::format("width {} is not a multiple of the {} heads", h.width, h.heads));
    h.alignmentHeads = s.alignmentHeads();
    // Pairs count from zero: with 4 layers of 6 heads, (3, 5) is the last valid one and (4, 0) is
    // refused. An empty list passes, and the decoder description then leaves out the alignment
    // output.
    for (auto [layer, head] : h.alignmentHeads)
        if (layer < 0 || layer >= h.layers || head < 0 || head >= h.heads)
            s.refuse(Dimension::alignmentHeads,
                     fmt::format("alignment head ({}, {}) does not exist: the decoder has {} layers of {} heads",
                                 layer, head, h.layers, h.heads));
    return h;
}

MelHyperparameters melHyperparameters(const ModelManifest& m) {
    MelHyperparameters h;
    h.melCount = m.integer("n_mels", 1, maximumMelCount);
    // The default of 480000 samples is 30 seconds at 16 kHz, and the upper limit is 600 seconds.
    h.sampleCount = m.integer("n_samples", fftLength + 1, 16000 * 600, 480000);
    // These values are compared and not stored, because the front end works with fixed constants.
    // Each constant is also its own fallback, so only a manifest that states a different value is
    // refused.
    if (m.integer("n_fft", 1, 1 << 20, fftLength) != fftLength ||
        m.integer("hop_length", 1, 1 << 20, hopLength) != hopLength ||
        m.integer("sample_rate", 1, 1 << 30, sampleRate) != sampleRate)
        throw loadError(m, "only 16 kHz audio with a 400-point FFT and a hop of 160 is supported");
    return h;
}

EncoderHyperparameters encoderHyperparameters(const ModelManifest& m) {
    // The adapter is a temporary that lives until the call returns, which is enough because the
    // result holds no reference to it.
    return encoderHyperparameters(ManifestDimensions(m));
}

DecoderHyperparameters decoderHyperparameters(const ModelManifest& m) {
    return decoderHyperparameters(ManifestDimensions(m));
}

PrefillHyperparameters prefillHyperparameters(const ModelManifest& m) {
    PrefillHyperparameters h;
    h.cacheEmbedDim = m.integer("kv_cache_embed_dim", 1, maximumWidth * maximumLayers);
    h.prefillLength = m.integer("prefill_length", 1, 4096);
    h.languages = m.integers("languages");
    // The range checks above do not cover the list, so an empty one has to be refused separately.
    if (h.languages.empty()) throw loadError(m, "hyperparameter \"languages\" lists no language");
    return h;
}

ModelDescription melDescription(const MelHyperparameters& h) {
    ModelDescription d;
    add(d.inputDescriptionsByName, feature("audio", MultiArrayDataType::Float32, {h.sampleCount}));
    // This name and type are the same as those of the encoder's input, so the one model's output
    // can be handed to the other.
    add(d.outputDescriptionsByName,
        feature("melspectrogram_features", MultiArrayDataType::Float16, {1, h.melCount, 1, h.frameCount()}));
    return d;
}

// The input has twice as many frames as the output because the encoder's second convolution has a
// stride of 2: an audio context of 1500 needs 3000 mel frames.
ModelDescription encoderDescription(const EncoderHyperparameters& h) {
    ModelDescription d;
    add(d.inputDescriptionsByName, feature("melspectrogram_features", MultiArrayDataType::Float16,
                                           {1, h.melCount, 1, 2 * h.audioContext}));
    add(d.outputDescriptionsByName,
        feature("encoder_output_embeds", MultiArrayDataType::Float16, {1, h.width, 1, h.audioContext}));
    return d;
}

// Describes a step of one token: a single id goes in, and the cache updates are one position wide
// while the caches themselves hold s positions.
ModelDescription decoderDescription(const DecoderHyperparameters& h) {
    ModelDescription d;
    const int e = h.cacheEmbedDim();
    const int s = h.cacheLength;
    auto& in = d.inputDescriptionsByName;
    add(in, feature("input_ids", MultiArrayDataType::Int32, {1}));
    add(in, feature("cache_length", MultiArrayDataType::Int32, {1}));
    add(in, feature("key_cache", MultiArrayDataType::Float16, {1, e, 1, s}));
    add(in, feature("value_cache", MultiArrayDataType::Float16, {1, e, 1, s}));
    add(in, feature("kv_cache_update_mask", MultiArrayDataType::Int32, {1, s}));
    add(in,
        feature("encoder_output_embeds", MultiArrayDataType::Float16, {1, h.audioWidth, 1, h.audioContext}));
    add(in, feature("decoder_key_padding_mask", MultiArrayDataType::Float16, {1, s}));
    auto& out = d.outputDescriptionsByName;
    add(out, feature("logits", MultiArrayDataType::Float16, {1, 1, h.vocabulary}));
    add(out, feature("key_cache_updates", MultiArrayDataType::Float16, {1, e, 1, 1}));
    add(out, feature("value_cache_updates", MultiArrayDataType::Float16, {1, e, 1, 1}));
    // The output exists only when alignment heads are listed, so code reading it must allow for
    // its absence. It has one weight per encoder frame.
    if (!h.alignmentHeads.empty())
        add(out, feature("alignment_heads_weights", MultiArrayDataType::Float16, {1, h.audioContext}));
    return d;
}

// One task and one language index select a prefill, which covers prefillLength cache positions at
// once, against the single position of a decoder update.
ModelDescription prefillDescription(const PrefillHyperparameters& h) {
    ModelDescription d;
    add(d.inputDescriptionsByName, feature("task", MultiArrayDataType::Int32, {1}));
    add(d.inputDescriptionsByName, feature("language", MultiArrayDataType::Int32, {1}));
    add(d.outputDescriptionsByName,
        feature("key_cache_prefill", MultiArrayDataType::Float16, {1, h.cacheEmbedDim, 1, h.prefillLength}));
    add(d.outputDescriptionsByName, feature("value_cache_prefill", MultiArrayDataType::Float16,
                                            {1, h.cacheEmbedDim, 1, h.prefillLength}));
    return d;
}

namespace {

using TensorList = std::vector<std::pair<std::string, std::vector<std::int64_t>>>;

// Adds seven tensors, as the key projection has no bias. Queries come from the layer's own rows,
// keys and values from the input: with width 512 and input width 768, q_proj.weight is [512, 768
// replaced by 512] in effect [512, 512], and k_proj.weight is [512, 768]. Self-attention passes
// the same width twice. The prefix must end with a dot.
void attentionTensors(TensorList& list, const std::string& prefix, std::int64_t width,
                      std::int64_t inputWidth) {
    for (const char* projection : {"q_proj", "k_proj", "v_proj", "out_proj"}) {
        const bool fromInput = std::string(projection) == "k_proj" || std::string(projection) == "v_proj";
        list.push_back({prefix + projection + ".weight", {width, fromInput ? inputWidth : width}});
        if (std::string(projection) != "k_proj") list.push_back({prefix + projection + ".bias", {width}});
    }
}

// Unlike the attention and MLP helpers, this one adds the dot itself, so the prefix must come
// without it.
void normTensors(TensorList& list, const std::string& prefix, std::int64_t width) {
    list.push_back({prefix + ".weight", {width}});
    list.push_back({prefix + ".bias", {width}});
}

// Weight shapes are [outputs, inputs]: fc1 widens a row from width to mlp, and fc2 brings it back.
void mlpTensors(TensorList& list, const std::string& prefix, std::int64_t width, std::int64_t mlp) {
    list.push_back({prefix + "fc1.weight", {mlp, width}});
    list.push_back({prefix + "fc1.bias", {mlp}});
    list.push_back({prefix + "fc2.weight", {width, mlp}});
    list.push_back({prefix + "fc2.bias", {width}});
}

} // namespace

// The names and shapes must agree with what the encoder model reads from the folder. There are 7
// tensors outside the layers and 15 in each, so 4 layers give 67.
TensorList encoderTensors(const EncoderHyperparameters& h) {
    TensorList list;
    const std::int64_t d = h.width;
    list.push_back({"model.encoder.conv1.weight", {d, h.melCount, 3}});
    list.push_back({"model.encoder.conv1.bias", {d}});
    list.push_back({"model.encoder.conv2.weight", {d, d, 3}});
    list.push_back({"model.encoder.conv2.bias", {d}});
    list.push_back({"model.encoder.embed_positions.weight", {h.audioContext, d}});
    for (int l = 0; l < h.layers; ++l) {
        const std::string p = fmt::format("model.encoder.layers.{}.", l);
        attentionTensors(list, p + "self_attn.", d, d);
        normTensors(list, p + "self_attn_layer_norm", d);
        mlpTensors(list, p, d, h.mlpWidth);
        normTensors(list, p + "final_layer_norm", d);
    }
    normTensors(list, "model.encoder.layer_norm", d);
    return list;
}

// A decoder layer has a second attention block, whose keys and values are projected from the
// encoder's width. That makes 24 tensors per layer and 4 outside them, 100 for 4 layers. No
// separate projection to the vocabulary is listed.
TensorList decoderTensors(const DecoderHyperparameters& h) {
    TensorList list;
    const std::int64_t d = h.width;
    list.push_back({"model.decoder.embed_tokens.weight", {h.vocabulary, d}});
    list.push_back({"model.decoder.embed_positions.weight", {h.textContext, d}});
    for (int l = 0; l < h.layers; ++l) {
        const std::string p = fmt::format("model.decoder.layers.{}.", l);
        attentionTensors(list, p + "self_attn.", d, d);
        normTensors(list, p + "self_attn_layer_norm", d);
        attentionTensors(list, p + "encoder_attn.", d, h.audioWidth);
        normTensors(list, p + "encoder_attn_layer_norm", d);
        mlpTensors(list, p, d, h.mlpWidth);
        normTensors(list, p + "final_layer_norm", d);
    }
    normTensors(list, "model.decoder.layer_norm", d);
    return list;
}

// Returns melCount rows of frequencyBins weights, one triangular filter per row. For 80 mels the
// first filter spans about 0 to 74.5 Hz with its peak at 37.2 Hz; bin 1, at 40 Hz, lies on the
// falling side with weight 0.926, which the scaling turns into about 0.0249.
std::vector<float> melFilterBank(int melCount) {
    // Slaney's mel scale: linear below 1 kHz (200/3 Hz per mel), logarithmic above.
    constexpr double minimumLogHz = 1000.0;
    constexpr double linearStep = 200.0 / 3.0;
    // The scales meet at 1000 / (200 / 3) = 15 mel, and both formulas give 1000 Hz there, so the
    // curve has no jump.
    constexpr double minimumLogMel = minimumLogHz / linearStep;
    // 27 mel steps above the joint multiply the frequency by 6.4, so mel 42 is 6400 Hz.
    const double logStep = std::log(6.4) / 27.0;
    auto hzToMel = [&](double hz) {
        return hz < minimumLogHz ? hz / linearStep : minimumLogMel + std::log(hz / minimumLogHz) / logStep;
    };
    auto melToHz = [&](double mel) {
        return mel < minimumLogMel ? mel * linearStep
                                   : minimumLogHz * std::exp(logStep * (mel - minimumLogMel));
    };
    const double top = hzToMel(sampleRate / 2.0);
    // Each filter needs a lower edge, a centre and an upper edge, and neighbours share them, so
    // melCount filters take melCount + 2 points evenly spaced in mel from 0 to half the sample
    // rate.
    std::vector<double> edges(std::size_t(melCount) + 2);
    for (std::size_t i = 0; i < edges.size(); ++i) edges[i] = melToHz(top * double(i) / double(melCount + 1));
    std::vector<float> bank(std::size_t(melCount) * frequencyBins, 0.0f);
    for (int m = 0; m < melCount; ++m) {
        const double lower = edges[m], centre = edges[m + 1], upper = edges[m + 2];
        // A triangle of this height over its base has an area of 1 in Hz, so the wide filters at
        // high frequencies do not outweigh the narrow ones.
        const double norm = 2.0 / (upper - lower);
        for (int k = 0; k < frequencyBins; ++k) {
            const double hz = double(k) * sampleRate / fftLength;
            const double rising = (hz - lower) / (centre - lower);
            const double falling = (upper - hz) / (upper - centre);
            // The lower of the two slopes is the triangle inside the edges and negative outside
            // them, where the clamp makes it zero.
            const double weight = std::max(0.0, std::min(rising, falling));
            bank[std::size_t(m) * frequencyBins + k] = float(weight * norm);
        }
    }
    return bank;
}

// Each row holds the sines in its first half and the cosines in its second, not interleaved. With
// width 4 the rates are 1 and 0.0001, so row 1 is sin 1, sin 0.0001, cos 1, cos 0.0001. An odd
// width leaves the last column zero.
std::vector<float> sinusoids(int length, int width) {
    std::vector<float> table(std::size_t(length) * width, 0.0f);
    const int half = width / 2;
    // Dividing by half - 1 makes the last rate exactly 1/10000; with a single rate that would
    // divide by zero, so the increment is 0 and the rate 1.
    const double increment = half > 1 ? std::log(10000.0) / (half - 1) : 0.0;
    for (int t = 0; t < length; ++t) {
        for (int i = 0; i < half; ++i) {
            const double angle = t * std::exp(-increment * i);
            table[std::size_t(t) * width + i] = float(std::sin(angle));
            table[std::size_t(t) * width + half + i] = float(std::cos(angle));
        }
    }
    return table;
}

} // namespace ML::internal
