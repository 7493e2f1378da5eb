#pragma once

#include <cstdint>
#include <memory>

#include "Platform/ML/Model.h"

namespace ML::internal {

// Throws ModelError(loadFailed) unless the manifest's feature table is exactly `expected`.
void checkFeatureTable(const ModelManifest& manifest, const ModelDescription& expected);

std::shared_ptr<Model> makeWhisperMel(const ModelFolder& folder, const ModelConfiguration& configuration);
std::shared_ptr<Model> makeWhisperEncoder(const ModelFolder& folder, const ModelConfiguration& configuration);
std::shared_ptr<Model> makeWhisperDecoder(const ModelFolder& folder, const ModelConfiguration& configuration);
// How often the decoders of this process have computed the cross-attention keys and values of
// an encoder output.
std::uint64_t crossKeysValuesComputed();
std::shared_ptr<Model> makeWhisperPrefill(const ModelFolder& folder, const ModelConfiguration& configuration);
std::shared_ptr<Model> makeScriptedEncoder(const ModelFolder& folder,
                                           const ModelConfiguration& configuration);
std::shared_ptr<Model> makeScriptedDecoder(const ModelFolder& folder,
                                           const ModelConfiguration& configuration);

} // namespace ML::internal

#include <utility>
#include <vector>

#include "Platform/ML/internal/Kernels.h"

namespace ML::internal {

// A linear layer y = W x + b with W [out x in] row-major (a checkpoint's layout), W in its file's
// precision.
struct Linear {
    Weights weight;
    std::vector<float> bias; // out values; zeros where the checkpoint has none
    int out = 0;
    int in = 0;
    // Y[rows x out] = X[rows x in] W^T + b (+ Y when accumulate), shared out among the team;
    // finish(row, its values, first column, count, member) then runs on each finished piece of a
    // row. scratch: the working memory of the prediction's products.
    template <class Finish>
    void teamApply(ComputeTeam& team, const float* x, float* y, int rows, bool accumulate,
                   ProductScratch& scratch, Finish&& finish) const {
        teamApplyStrided(team, x, in, y, rows, accumulate, scratch, std::forward<Finish>(finish));
    }
    // The same with X's rows `lda` apart.
    template <class Finish>
    void teamApplyStrided(ComputeTeam& team, const float* x, int lda, float* y, int rows, bool accumulate,
                          ProductScratch& scratch, Finish&& finish) const {
        teamMatmulTransposed(team, x, lda, weight, y, out, rows, out, in, accumulate, scratch,
                             [&](int row, int first, int count, int member) {
                                 float* values = y + std::size_t(row) * out + first;
                                 const float* b = bias.data() + first;
#pragma omp simd
                                 for (int i = 0; i < count; ++i) values[i] += b[i];
                                 finish(row, values, first, count, member);
                             });
    }
    void teamApply(ComputeTeam& team, const float* x, float* y, int rows, bool accumulate,
                   ProductScratch& scratch) const {
        teamApply(team, x, y, rows, accumulate, scratch, [](int, float*, int, int, int) {});
    }
    // y = W x + b (+ y when accumulate)
    void applyVector(ComputeTeam& team, const float* x, float* y, bool accumulate = false) const;
};

struct LayerNormWeights {
    std::vector<float> gain;
    std::vector<float> bias;
};

// Reads checkpoint tensors; every read checks name, shape and type first.
class WeightReader {
public:
    explicit WeightReader(const ModelFolder& folder);
    // As fp32, for the small tensors (norms, biases).
    std::vector<float> tensor(const std::string& name, const std::vector<std::int64_t>& shape) const;
    // In the file's precision.
    Weights weights(const std::string& name, const std::vector<std::int64_t>& shape) const;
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
