/*
 * Holds what the model factories build on: an exact check of a manifest's feature table, a reader
 * that turns named checkpoint tensors into layer structures, and the registration of the factories
 * under their kind strings. The mismatches found here are raised as ModelError(loadFailed) with
 * the manifest's origin or the folder's path in the text. Weight matrices stay in half precision
 * where the file stores Float16, while biases and norms are read as fp32.
 */
#include "Platform/ML/internal/WhisperModels.h"

#include <fmt/format.h>

#include "Platform/ML/ScriptedModels.h"
#include "Platform/ML/internal/Kernels.h"
#include "Platform/ML/internal/Whisper.h"

namespace ML {

void registerBuiltinKindsHook() {
    internal::registerWhisperKinds();
}

namespace internal {

namespace {

// {1, 80, 1} becomes "[1, 80, 1]"; an empty shape becomes "[]".
std::string shapeText(const std::vector<int>& shape) {
    std::string text = "[";
    for (std::size_t k = 0; k < shape.size(); ++k) text += (k ? ", " : "") + std::to_string(shape[k]);
    return text + "]";
}

// Needs a feature whose multiArrayConstraint is set, since both the type and the shape are taken
// from it.
std::string describe(const FeatureDescription& f) {
    return fmt::format("{} {}{}{}", f.name, dataTypeName(f.multiArrayConstraint->dataType),
                       shapeText(f.multiArrayConstraint->shape), f.isOptional ? " (optional)" : "");
}

void compareTables(const ModelManifest& manifest, const char* what,
                   const std::map<std::string, FeatureDescription>& got,
                   const std::map<std::string, FeatureDescription>& expected) {
    // This pass catches absent and differing features, the one below surplus ones; only together
    // do they prove the tables equal. The first mismatch in name order ends the check.
    for (const auto& [name, feature] : expected) {
        auto found = got.find(name);
        if (found == got.end())
            throw ModelError(ModelErrorKind::loadFailed,
                             fmt::format("{}: {} lack \"{}\" ({} needs {})", manifest.origin(), what, name,
                                         manifest.kind(), describe(feature)));
        if (!(found->second == feature))
            throw ModelError(ModelErrorKind::loadFailed,
                             fmt::format("{}: {} declare {}, but {} with these hyperparameters has {}",
                                         manifest.origin(), what, describe(found->second), manifest.kind(),
                                         describe(feature)));
    }
    for (const auto& [name, feature] : got)
        if (!expected.count(name))
            throw ModelError(ModelErrorKind::loadFailed,
                             fmt::format("{}: {} list \"{}\", which {} does not have", manifest.origin(),
                                         what, name, manifest.kind()));
}

} // namespace

// Inputs are compared first, so a manifest wrong on both sides reports its inputs.
void checkFeatureTable(const ModelManifest& manifest, const ModelDescription& expected) {
    compareTables(manifest, "inputs", manifest.description().inputDescriptionsByName,
                  expected.inputDescriptionsByName);
    compareTables(manifest, "outputs", manifest.description().outputDescriptionsByName,
                  expected.outputDescriptionsByName);
}

void Linear::applyVector(ComputeTeam& team, const float* x, float* y, bool accumulate) const {
    matvec(team, weight, x, y, out, in, accumulate);
    // The bias goes on after the product, once, whether matvec overwrote y or added to it.
    for (int i = 0; i < out; ++i) y[i] += bias[std::size_t(i)];
}

// Keeps a reference, so the folder must outlive the reader. The other methods dereference
// folder_.weights without a test because construction fails when it is null.
WeightReader::WeightReader(const ModelFolder& folder) : folder_(folder) {
    if (!folder.weights)
        throw ModelError(ModelErrorKind::loadFailed,
                         fmt::format("{}: weights.safetensors is missing", folder.path.string()),
                         folder.path / "weights.safetensors");
}

std::vector<float> WeightReader::tensor(const std::string& name,
                                        const std::vector<std::int64_t>& shape) const {
    return folder_.weights->readFloat32(name, shape);
}

// Fills exactly one of half and full, which tells later code the precision. Only a Float16 tensor
// of the exact shape takes the half path.
Weights WeightReader::weights(const std::string& name, const std::vector<std::int64_t>& shape) const {
    Weights result;
    const TensorInfo* info = folder_.weights->find(name);
    if (info && info->shape == shape && info->dataType == TensorDataType::Float16) {
        result.half.resize(info->count());
        folder_.weights->readFloat16(name, shape, result.half.data());
    } else {
        result.full = tensor(name, shape); // throws the precise error where the tensor does not fit
    }
    return result;
}

Linear WeightReader::linear(const std::string& prefix, int out, int in, bool hasBias) const {
    return stacked({prefix}, {hasBias}, out, in);
}

// Row blocks follow the order of prefixes: with three prefixes, out = 4 and in = 4, the layer has
// 12 outputs, and the second prefix's weights start at offset 16, its bias at 4. hasBias needs an
// entry for each prefix.
Linear WeightReader::stacked(const std::vector<std::string>& prefixes, const std::vector<bool>& hasBias,
                             int out, int in) const {
    Linear layer;
    layer.out = out * int(prefixes.size());
    layer.in = in;
    bool half = true;
    for (const std::string& prefix : prefixes) {
        // Checked before anything is allocated for it.
        const TensorInfo* info = folder_.weights->find(prefix + ".weight");
        if (!info || info->shape != std::vector<std::int64_t>{out, in})
            folder_.weights->readFloat32(prefix + ".weight", {out, in}); // throws the precise error
        // One buffer has one precision, so a single tensor that is not Float16 makes the whole
        // stack fp32. Reading info relies on the call above having thrown when it is null.
        half = half && info->dataType == TensorDataType::Float16;
    }
    const std::size_t size = std::size_t(layer.out) * in;
    half ? layer.weight.half.resize(size) : layer.weight.full.resize(size);
    // Zeros stand in for absent biases, so applying the layer needs no special case.
    layer.bias.assign(std::size_t(layer.out), 0.0f);
    for (std::size_t p = 0; p < prefixes.size(); ++p) {
        const std::size_t offset = p * std::size_t(out) * in;
        if (half)
            folder_.weights->readFloat16(prefixes[p] + ".weight", {out, in},
                                         layer.weight.half.data() + offset);
        else
            folder_.weights->readFloat32(prefixes[p] + ".weight", {out, in},
                                         layer.weight.full.data() + offset);
        if (hasBias[p])
            folder_.weights->readFloat32(prefixes[p] + ".bias", {out},
                                         layer.bias.data() + p * std::size_t(out));
    }
    return layer;
}

// The three taps of a channel lie side by side in a weight row: channel 2, tap 1 is column 2 * 3 +
// 1 = 7. The unfolded input must use the same order.
Linear WeightReader::convolution(const std::string& prefix, int out, int in) const {
    Linear layer;
    layer.out = out;
    layer.in = in * 3;
    layer.weight = weights(prefix + ".weight", {out, in, 3});
    layer.bias = tensor(prefix + ".bias", {out});
    return layer;
}

LayerNormWeights WeightReader::layerNorm(const std::string& prefix, int width) const {
    return {tensor(prefix + ".weight", {width}), tensor(prefix + ".bias", {width})};
}

void addKind(const std::string& kind, Model::Factory factory);

void registerWhisperKinds() {
    addKind("whisper.mel", makeWhisperMel);
    addKind("whisper.encoder", makeWhisperEncoder);
    addKind("whisper.decoder", makeWhisperDecoder);
    addKind("whisper.prefill", makeWhisperPrefill);
}

} // namespace internal

// Separate from registerWhisperKinds, so the hook above does not add these kinds.
void registerScriptedTestKinds() {
    Model::registerKind("test.scripted_encoder", internal::makeScriptedEncoder);
    Model::registerKind("test.scripted_decoder", internal::makeScriptedDecoder);
}

} // namespace ML
