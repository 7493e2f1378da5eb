/*
 * Computes decoder logits straight from the weights file with plain loops, as a yardstick for the
 * real decoder. referenceDecode embeds the tokens, takes the rows through each layer's
 * self-attention, cross-attention and feed-forward step, and projects them onto the vocabulary.
 * Each step normalizes its input and adds its result back to the row. Tensors come through Weights
 * by name, and linear, norm and attend do the arithmetic on doubles. Sizes are not checked, so
 * dims, tokens and encoder must fit the file.
 */
#include "ReferenceDecoder.h"

#include <cmath>
#include <map>
#include <string>

#include "Platform/ML/SafeTensors.h"

namespace MLTest {

namespace {

using Matrix = std::vector<std::vector<double>>; // rows

// Loads tensors on first use and keeps them as doubles. References from get stay valid while
// others are loaded, since inserting into a std::map does not move its entries. The file is held
// by reference and must outlive this object.
struct Weights {
    const ML::SafeTensors& file;
    mutable std::map<std::string, std::vector<double>> cache;
    const std::vector<double>& get(const std::string& name) const {
        auto found = cache.find(name);
        if (found != cache.end()) return found->second;
        const auto* info = file.find(name);
        // The entry is made before the tensor is known to exist. A missing name thus yields a
        // cached empty vector, which linear takes as "no bias".
        std::vector<double>& slot = cache[name];
        if (!info) return slot;
        std::vector<float> values = file.readFloat32(name, info->shape);
        slot.assign(values.begin(), values.end());
        return slot;
    }
};

// y = W x (+ b); W [out x in]
std::vector<double> linear(const std::vector<double>& w, const std::vector<double>& b,
                           const std::vector<double>& x) {
    // The output size follows from the weights: six weights and an input of three give two
    // outputs. The input must not be empty, as its size is the divisor.
    const std::size_t in = x.size(), out = w.size() / in;
    std::vector<double> y(out, 0.0);
    for (std::size_t o = 0; o < out; ++o) {
        double sum = b.empty() ? 0.0 : b[o];
        for (std::size_t i = 0; i < in; ++i) sum += w[o * in + i] * x[i];
        y[o] = sum;
    }
    return y;
}

// Layer normalization with the variance divided by n, then a gain g and an offset b per element.
// For x = {1, 3} the mean is 2 and the variance 1, so the values become about -1 and 1 before g
// and b. The 1e-5 keeps a constant row from dividing by zero.
std::vector<double> norm(const std::vector<double>& x, const std::vector<double>& g,
                         const std::vector<double>& b) {
    double mean = 0, var = 0;
    for (double v : x) mean += v;
    mean /= double(x.size());
    for (double v : x) var += (v - mean) * (v - mean);
    var /= double(x.size());
    std::vector<double> y(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) y[i] = (x[i] - mean) / std::sqrt(var + 1e-5) * g[i] + b[i];
    return y;
}

// softmax(q k^T / sqrt(dh)) v for one query over rows of keys and values, per head.
std::vector<double> attend(const std::vector<double>& q, const Matrix& keys, const Matrix& values,
                           int heads) {
    // Each head works on its own slice of dh elements: width 32 with two heads gives 0..15 and
    // 16..31. The width must be a multiple of heads, or the last elements would stay zero.
    const std::size_t d = q.size(), dh = d / std::size_t(heads);
    std::vector<double> out(d, 0.0);
    for (int h = 0; h < heads; ++h) {
        std::vector<double> scores(keys.size());
        double maximum = -1e300;
        for (std::size_t r = 0; r < keys.size(); ++r) {
            double s = 0;
            for (std::size_t j = h * dh; j < (h + 1) * dh; ++j) s += q[j] * keys[r][j];
            scores[r] = s / std::sqrt(double(dh));
            maximum = std::max(maximum, scores[r]);
        }
        double total = 0;
        // Subtracting the maximum leaves the ratios unchanged and makes the largest term exp(0) =
        // 1, so nothing overflows and total is at least 1. The scores are replaced in place while
        // they are summed.
        for (double& s : scores) total += (s = std::exp(s - maximum));
        for (std::size_t r = 0; r < keys.size(); ++r)
            for (std::size_t j = h * dh; j < (h + 1) * dh; ++j) out[j] += scores[r] / total * values[r][j];
    }
    return out;
}

} // namespace

std::vector<std::vector<double>> referenceDecode(const std::filesystem::path& decoderFolder,
                                                 const ReferenceDims& dims, const std::vector<int>& tokens,
                                                 const std::vector<float>& encoder) {
    const ML::SafeTensors file = ML::SafeTensors::open(decoderFolder / "weights.safetensors");
    const Weights w{file};
    const int d = dims.width;
    // This table is used twice: its rows embed the tokens here, and the whole of it is the output
    // projection at the end.
    const std::vector<double>& embed = w.get("model.decoder.embed_tokens.weight");
    const std::vector<double>& positions = w.get("model.decoder.embed_positions.weight");
    Matrix frames(std::size_t(dims.audioContext), std::vector<double>(std::size_t(dims.audioWidth)));
    // Turns the channel-major input into one row per frame. With an audioContext of 10, channel 2
    // of frame 3 is read from element 23.
    for (int c = 0; c < dims.audioWidth; ++c)
        for (int f = 0; f < dims.audioContext; ++f)
            frames[f][c] = encoder[std::size_t(c) * dims.audioContext + f];

    Matrix x(tokens.size(), std::vector<double>(std::size_t(d)));
    for (std::size_t t = 0; t < tokens.size(); ++t)
        for (int i = 0; i < d; ++i) x[t][i] = embed[std::size_t(tokens[t]) * d + i] + positions[t * d + i];

    for (int l = 0; l < dims.layers; ++l) {
        const std::string p = "model.decoder.layers." + std::to_string(l) + ".";
        auto g = [&](const std::string& name) -> const std::vector<double>& { return w.get(p + name); };
        // Self-attention, causal: position t sees 0..t.
        Matrix q(x.size()), k(x.size()), v(x.size());
        // Queries, keys and values are computed for the whole sequence from x as the layer
        // received it; the loop after this one adds the attention result to x.
        for (std::size_t t = 0; t < x.size(); ++t) {
            const auto h = norm(x[t], g("self_attn_layer_norm.weight"), g("self_attn_layer_norm.bias"));
            q[t] = linear(g("self_attn.q_proj.weight"), g("self_attn.q_proj.bias"), h);
            // Keys get an empty bias, unlike queries and values; the cross-attention keys below do
            // the same.
            k[t] = linear(g("self_attn.k_proj.weight"), {}, h);
            v[t] = linear(g("self_attn.v_proj.weight"), g("self_attn.v_proj.bias"), h);
        }
        for (std::size_t t = 0; t < x.size(); ++t) {
            // Causality comes from cutting the rows, not from a mask: position 0 gets one row and
            // position 2 gets three, so softmax has at least one term.
            const Matrix keys(k.begin(), k.begin() + std::ptrdiff_t(t) + 1);
            const Matrix values(v.begin(), v.begin() + std::ptrdiff_t(t) + 1);
            const auto o = linear(g("self_attn.out_proj.weight"), g("self_attn.out_proj.bias"),
                                  attend(q[t], keys, values, dims.heads));
            for (int i = 0; i < d; ++i) x[t][i] += o[i];
        }
        // These depend on the encoder frames and this layer's weights, not on the tokens, so one
        // set serves all positions.
        Matrix crossKeys, crossValues;
        for (const auto& frame : frames) {
            crossKeys.push_back(linear(g("encoder_attn.k_proj.weight"), {}, frame));
            crossValues.push_back(
                linear(g("encoder_attn.v_proj.weight"), g("encoder_attn.v_proj.bias"), frame));
        }
        // No position reads another's row from here on, so cross-attention and feed-forward can
        // run in one pass. The second norm must come after the cross-attention result is added,
        // since it works on the updated row.
        for (std::size_t t = 0; t < x.size(); ++t) {
            const auto h = norm(x[t], g("encoder_attn_layer_norm.weight"), g("encoder_attn_layer_norm.bias"));
            const auto qc = linear(g("encoder_attn.q_proj.weight"), g("encoder_attn.q_proj.bias"), h);
            const auto o = linear(g("encoder_attn.out_proj.weight"), g("encoder_attn.out_proj.bias"),
                                  attend(qc, crossKeys, crossValues, dims.heads));
            for (int i = 0; i < d; ++i) x[t][i] += o[i];
            const auto h2 = norm(x[t], g("final_layer_norm.weight"), g("final_layer_norm.bias"));
            auto m = linear(g("fc1.weight"), g("fc1.bias"), h2);
            // The exact GELU through erf, not the tanh approximation: 0 stays 0 and 1 becomes
            // about 0.841.
            for (double& a : m) a = 0.5 * a * (1 + std::erf(a / std::sqrt(2.0)));
            const auto o2 = linear(g("fc2.weight"), g("fc2.bias"), m);
            for (int i = 0; i < d; ++i) x[t][i] += o2[i];
        }
    }
    Matrix logits;
    for (const auto& row : x) {
        const auto h =
            norm(row, w.get("model.decoder.layer_norm.weight"), w.get("model.decoder.layer_norm.bias"));
        // One row of the embedding table per token id, so the dot products give one logit per id.
        logits.push_back(linear(embed, {}, h));
    }
    return logits;
}

} // namespace MLTest
