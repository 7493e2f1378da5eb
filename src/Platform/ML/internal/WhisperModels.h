#pragma once

#include <memory>

#include "Platform/ML/Model.h"

namespace ML::internal {

// Throws ModelError(loadFailed) unless the manifest's feature table is exactly `expected`.
void checkFeatureTable(const ModelManifest& manifest, const ModelDescription& expected);

std::shared_ptr<Model> makeWhisperMel(const ModelFolder& folder, const ModelConfiguration& configuration);
std::shared_ptr<Model> makeWhisperEncoder(const ModelFolder& folder, const ModelConfiguration& configuration);
std::shared_ptr<Model> makeWhisperDecoder(const ModelFolder& folder, const ModelConfiguration& configuration);
std::shared_ptr<Model> makeWhisperPrefill(const ModelFolder& folder, const ModelConfiguration& configuration);
std::shared_ptr<Model> makeScriptedEncoder(const ModelFolder& folder,
                                           const ModelConfiguration& configuration);
std::shared_ptr<Model> makeScriptedDecoder(const ModelFolder& folder,
                                           const ModelConfiguration& configuration);

} // namespace ML::internal

#include <vector>

namespace ML::internal {

// A linear layer y = W x + b with W [out x in] row-major (a checkpoint's layout).
struct Linear {
    std::vector<float> weight;
    std::vector<float> bias; // out values; zeros where the checkpoint has none
    int out = 0;
    int in = 0;
    // Y[rows x out] = X[rows x in] W^T + b (+ Y when accumulate)
    void apply(const float* x, float* y, int rows, int threads, bool accumulate = false) const;
    // y = W x + b (+ y when accumulate)
    void applyVector(const float* x, float* y, int threads, bool accumulate = false) const;
};

struct LayerNormWeights {
    std::vector<float> gain;
    std::vector<float> bias;
};

// Reads checkpoint tensors as fp32; every read checks name, shape and type first.
class WeightReader {
public:
    explicit WeightReader(const ModelFolder& folder);
    std::vector<float> tensor(const std::string& name, const std::vector<std::int64_t>& shape) const;
    Linear linear(const std::string& prefix, int out, int in, bool hasBias = true) const;
    // Several projections of one input stacked into one layer, e.g. query, key and value.
    Linear stacked(const std::vector<std::string>& prefixes, const std::vector<bool>& hasBias, int out,
                   int in) const;
    LayerNormWeights layerNorm(const std::string& prefix, int width) const;
    // A kernel-3 convolution [out x in x 3] as a linear layer over unfolded input [in * 3].
    Linear convolution(const std::string& prefix, int out, int in) const;

private:
    const ModelFolder& folder_;
};

} // namespace ML::internal
