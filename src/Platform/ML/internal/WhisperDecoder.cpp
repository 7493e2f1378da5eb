#include <algorithm>
#include <cmath>
#include <cstring>
#include <list>
#include <mutex>

#include <fmt/format.h>

#include "Platform/ML/internal/Kernels.h"
#include "Platform/ML/internal/Whisper.h"
#include "Platform/ML/internal/WhisperModels.h"

namespace ML::internal {

namespace {

struct DecoderBlock {
    Linear selfQkv; // query, key (no bias), value stacked: [3d x d]
    Linear selfOut;
    LayerNormWeights selfNorm;
    Linear crossQuery;
    Linear crossOut;
    LayerNormWeights crossNorm;
    Linear fc1, fc2;
    LayerNormWeights mlpNorm;
};

// The cross-attention keys and values of every layer for one encoder output:
// [W x layers * 2d], layer l's keys in columns [2ld, 2ld + d), its values in [2ld + d, 2ld + 2d).
struct CrossKeysValues {
    std::vector<unsigned char> encoderBytes; // the encoder output they were computed from
    std::vector<float> values;
};

ModelError predictionError(std::string message) {
    return ModelError(ModelErrorKind::predictionFailed, std::move(message));
}

// One decoding step on the key/value cache contract: the caller's cache holds positions before
// `cache_length`; this step's key and value go into the attention at the position where the
// update mask is set, the padding mask is added to the scores, and the step's key and value
// columns come back as the cache updates. Cache channels: layer l in [l*d, (l+1)*d).
class WhisperDecoderModel final : public Model {
public:
    WhisperDecoderModel(const ModelFolder& folder, const ModelConfiguration& configuration,
                        DecoderHyperparameters h)
        : Model(folder.manifest.description(), configuration), h_(std::move(h)) {
        const WeightReader reader(folder);
        const int d = h_.width;
        tokens_ = reader.tensor("model.decoder.embed_tokens.weight", {h_.vocabulary, d});
        positions_ = reader.tensor("model.decoder.embed_positions.weight", {h_.textContext, d});
        std::vector<Linear> crossKeyValue;
        for (int l = 0; l < h_.layers; ++l) {
            const std::string p = fmt::format("model.decoder.layers.{}.", l);
            DecoderBlock block;
            block.selfQkv =
                reader.stacked({p + "self_attn.q_proj", p + "self_attn.k_proj", p + "self_attn.v_proj"},
                               {true, false, true}, d, d);
            block.selfOut = reader.linear(p + "self_attn.out_proj", d, d);
            block.selfNorm = reader.layerNorm(p + "self_attn_layer_norm", d);
            block.crossQuery = reader.linear(p + "encoder_attn.q_proj", d, d);
            crossKeyValue.push_back(reader.stacked({p + "encoder_attn.k_proj", p + "encoder_attn.v_proj"},
                                                   {false, true}, d, h_.audioWidth));
            block.crossOut = reader.linear(p + "encoder_attn.out_proj", d, d);
            block.crossNorm = reader.layerNorm(p + "encoder_attn_layer_norm", d);
            block.fc1 = reader.linear(p + "fc1", h_.mlpWidth, d);
            block.fc2 = reader.linear(p + "fc2", d, h_.mlpWidth);
            block.mlpNorm = reader.layerNorm(p + "final_layer_norm", d);
            blocks_.push_back(std::move(block));
        }
        // All layers' cross keys and values in one product per encoder output.
        crossKeyValue_.out = 2 * d * h_.layers;
        crossKeyValue_.in = h_.audioWidth;
        for (Linear& layer : crossKeyValue) {
            crossKeyValue_.weight.insert(crossKeyValue_.weight.end(), layer.weight.begin(),
                                         layer.weight.end());
            crossKeyValue_.bias.insert(crossKeyValue_.bias.end(), layer.bias.begin(), layer.bias.end());
            std::vector<float>().swap(layer.weight);
        }
        finalNorm_ = reader.layerNorm("model.decoder.layer_norm", d);
        for (auto [layer, head] : h_.alignmentHeads) alignment_.push_back({layer, head});
    }

protected:
    DictionaryFeatureProvider predict(const Inputs& inputs) const override {
        const int threads = threadCount();
        useSingleThreadedBlas();
        const int d = h_.width, heads = h_.heads, dh = d / heads, s = h_.cacheLength, w = h_.audioContext;
        const float scale = 1.0f / std::sqrt(float(dh));

        const int token = inputs.at("input_ids").data<std::int32_t>()[0];
        const int position = inputs.at("cache_length").data<std::int32_t>()[0];
        if (token < 0 || token >= h_.vocabulary)
            throw predictionError(
                fmt::format("input_ids {} is outside the vocabulary of {}", token, h_.vocabulary));
        if (position < 0 || position >= h_.textContext)
            throw predictionError(
                fmt::format("cache_length {} is outside the text context of {}", position, h_.textContext));
        const std::shared_ptr<const CrossKeysValues> cross =
            crossKeysValues(inputs.at("encoder_output_embeds"));

        const MultiArray& keyCache = inputs.at("key_cache");
        const MultiArray& valueCache = inputs.at("value_cache");
        const std::vector<float> updateMask = toFloat32(inputs.at("kv_cache_update_mask"));
        const std::vector<float> paddingMask = toFloat32(inputs.at("decoder_key_padding_mask"));

        std::vector<float> x(static_cast<std::size_t>(d));
        for (int i = 0; i < d; ++i)
            x[std::size_t(i)] =
                tokens_[std::size_t(token) * d + i] + positions_[std::size_t(position) * d + i];

        std::vector<float> normed(static_cast<std::size_t>(d)), qkv(std::size_t(3) * d),
            attended(static_cast<std::size_t>(d));
        std::vector<float> keys(std::size_t(d) * s), values(std::size_t(d) * s);
        std::vector<float> scores(std::size_t(heads) * std::max(s, w)),
            hidden(static_cast<std::size_t>(h_.mlpWidth));
        std::vector<float> keyUpdates(std::size_t(d) * h_.layers), valueUpdates(std::size_t(d) * h_.layers);
        std::vector<float> alignment(alignment_.empty() ? 0 : std::size_t(w), 0.0f);
        const int crossStride = 2 * d * h_.layers;

        for (int l = 0; l < h_.layers; ++l) {
            const DecoderBlock& block = blocks_[std::size_t(l)];
            // Self-attention over the cache with this step's key and value in place.
            layerNorm(x.data(), normed.data(), block.selfNorm.gain.data(), block.selfNorm.bias.data(), 1, d,
                      1);
            block.selfQkv.applyVector(normed.data(), qkv.data(), threads);
            const float* q = qkv.data();
            const float* k = qkv.data() + d;
            const float* v = qkv.data() + 2 * d;
            std::copy_n(k, d, keyUpdates.data() + std::size_t(l) * d);
            std::copy_n(v, d, valueUpdates.data() + std::size_t(l) * d);
            readCacheSlice(keyCache, l * d, keys.data());
            readCacheSlice(valueCache, l * d, values.data());
            for (int position2 = 0; position2 < s; ++position2) {
                if (updateMask[std::size_t(position2)] == 0.0f) continue;
                for (int j = 0; j < d; ++j) {
                    keys[std::size_t(j) * s + position2] = k[j];
                    values[std::size_t(j) * s + position2] = v[j];
                }
            }
            for (int head = 0; head < heads; ++head) {
                float* row = scores.data() + std::size_t(head) * s;
                std::copy_n(paddingMask.data(), s, row);
                for (int j = head * dh; j < (head + 1) * dh; ++j) {
                    const float qj = q[j] * scale;
                    const float* keyRow = keys.data() + std::size_t(j) * s;
#pragma omp simd
                    for (int p = 0; p < s; ++p) row[p] += qj * keyRow[p];
                }
            }
            softmaxRows(scores.data(), heads, s, 1);
            for (int j = 0; j < d; ++j) {
                const float* row = scores.data() + std::size_t(j / dh) * s;
                const float* valueRow = values.data() + std::size_t(j) * s;
                float sum = 0;
#pragma omp simd reduction(+ : sum)
                for (int p = 0; p < s; ++p) sum += row[p] * valueRow[p];
                attended[std::size_t(j)] = sum;
            }
            block.selfOut.applyVector(attended.data(), x.data(), threads, true);

            // Cross-attention over the encoder frames.
            layerNorm(x.data(), normed.data(), block.crossNorm.gain.data(), block.crossNorm.bias.data(), 1, d,
                      1);
            block.crossQuery.applyVector(normed.data(), qkv.data(), threads);
            for (int j = 0; j < d; ++j) qkv[std::size_t(j)] *= scale;
            const float* crossKeys = cross->values.data() + std::size_t(l) * 2 * d;
            const float* crossValues = crossKeys + d;
#pragma omp parallel for num_threads(std::min(threads, heads)) if (double(w) * d > 1 << 17)
            for (int head = 0; head < heads; ++head) {
                float* row = scores.data() + std::size_t(head) * w;
                gemvRows(crossKeys + head * dh, crossStride, w, dh, qkv.data() + head * dh, row);
                softmaxRows(row, 1, w, 1);
                gemvColumns(crossValues + head * dh, crossStride, w, dh, row, attended.data() + head * dh);
            }
            for (const auto& [layer, head] : alignment_)
                if (layer == l)
                    for (int f = 0; f < w; ++f)
                        alignment[std::size_t(f)] += scores[std::size_t(head) * w + f];
            block.crossOut.applyVector(attended.data(), x.data(), threads, true);

            layerNorm(x.data(), normed.data(), block.mlpNorm.gain.data(), block.mlpNorm.bias.data(), 1, d, 1);
            block.fc1.applyVector(normed.data(), hidden.data(), threads);
            gelu(hidden.data(), hidden.size(), 1);
            block.fc2.applyVector(hidden.data(), x.data(), threads, true);
        }
        layerNorm(x.data(), normed.data(), finalNorm_.gain.data(), finalNorm_.bias.data(), 1, d, 1);
        std::vector<float> logits(static_cast<std::size_t>(h_.vocabulary));
        matvec(tokens_.data(), normed.data(), logits.data(), h_.vocabulary, d, threads);

        const int e = h_.cacheEmbedDim();
        DictionaryFeatureProvider output({
            {"logits", toFloat16(logits.data(), {1, 1, h_.vocabulary})},
            {"key_cache_updates", toFloat16(keyUpdates.data(), {1, e, 1, 1})},
            {"value_cache_updates", toFloat16(valueUpdates.data(), {1, e, 1, 1})},
        });
        if (!alignment_.empty()) {
            for (float& value : alignment) value /= float(alignment_.size());
            output.set("alignment_heads_weights", toFloat16(alignment.data(), {1, w}));
        }
        return output;
    }

private:
    // y[rows] = A x, A [rows x columns] with row stride `stride`.
    static void gemvRows(const float* a, int stride, int rows, int columns, const float* x, float* y) {
        for (int r = 0; r < rows; ++r) {
            const float* row = a + std::size_t(r) * stride;
            float sum = 0;
#pragma omp simd reduction(+ : sum)
            for (int c = 0; c < columns; ++c) sum += row[c] * x[c];
            y[r] = sum;
        }
    }
    // y[columns] = A^T x, A [rows x columns] with row stride `stride`.
    static void gemvColumns(const float* a, int stride, int rows, int columns, const float* x, float* y) {
        std::fill_n(y, columns, 0.0f);
        for (int r = 0; r < rows; ++r) {
            const float* row = a + std::size_t(r) * stride;
            const float weight = x[r];
#pragma omp simd
            for (int c = 0; c < columns; ++c) y[c] += weight * row[c];
        }
    }

    // Channels [first, first + d) of a [1, E, 1, S] cache as fp32 [d x S].
    void readCacheSlice(const MultiArray& cache, int first, float* out) const {
        const int d = h_.width, s = h_.cacheLength;
        const auto* data = cache.data<Platform::Float16>();
        const std::size_t channelStride = std::size_t(cache.strides()[1]);
        const std::size_t positionStride = std::size_t(cache.strides()[3]);
        for (int j = 0; j < d; ++j) {
            const Platform::Float16* row = data + std::size_t(first + j) * channelStride;
            float* target = out + std::size_t(j) * s;
            if (positionStride == 1) {
                halfToFloat(row, target, std::size_t(s));
            } else {
                for (int p = 0; p < s; ++p) target[p] = float(row[std::size_t(p) * positionStride]);
            }
        }
    }

    // The cross keys and values for an encoder output: computed once per distinct output and
    // kept for the few most recent ones. Entries are matched by content, so an array the
    // caller rewrites in place is never answered from a stale entry.
    std::shared_ptr<const CrossKeysValues> crossKeysValues(const MultiArray& encoderOutput) const {
        const MultiArray packed = encoderOutput.isContiguous() ? encoderOutput : encoderOutput.copy();
        const auto* bytes = static_cast<const unsigned char*>(packed.dataPointer());
        const std::size_t size = packed.count() * elementSize(packed.dataType());
        {
            std::lock_guard lock(crossMutex_);
            for (auto entry = crossEntries_.begin(); entry != crossEntries_.end(); ++entry) {
                if ((*entry)->encoderBytes.size() == size &&
                    std::memcmp((*entry)->encoderBytes.data(), bytes, size) == 0) {
                    crossEntries_.splice(crossEntries_.begin(), crossEntries_, entry);
                    return crossEntries_.front();
                }
            }
        }
        auto entry = std::make_shared<CrossKeysValues>();
        entry->encoderBytes.assign(bytes, bytes + size);
        const int w = h_.audioContext, da = h_.audioWidth;
        const std::vector<float> channelMajor = toFloat32(packed); // [da x W]
        std::vector<float> frames(std::size_t(w) * da);
        for (int c = 0; c < da; ++c)
            for (int f = 0; f < w; ++f)
                frames[std::size_t(f) * da + c] = channelMajor[std::size_t(c) * w + f];
        entry->values.resize(std::size_t(w) * crossKeyValue_.out);
        crossKeyValue_.apply(frames.data(), entry->values.data(), w, threadCount());
        std::lock_guard lock(crossMutex_);
        crossEntries_.push_front(entry);
        while (crossEntries_.size() > maximumCrossEntries) crossEntries_.pop_back();
        return entry;
    }

    static constexpr std::size_t maximumCrossEntries = 2;

    DecoderHyperparameters h_;
    std::vector<float> tokens_;
    std::vector<float> positions_;
    std::vector<DecoderBlock> blocks_;
    Linear crossKeyValue_;
    LayerNormWeights finalNorm_;
    std::vector<std::pair<int, int>> alignment_;
    mutable std::mutex crossMutex_;
    mutable std::list<std::shared_ptr<const CrossKeysValues>> crossEntries_;
};

} // namespace

std::shared_ptr<Model> makeWhisperDecoder(const ModelFolder& folder,
                                          const ModelConfiguration& configuration) {
    DecoderHyperparameters h = decoderHyperparameters(folder.manifest);
    checkFeatureTable(folder.manifest, decoderDescription(h));
    return std::make_shared<WhisperDecoderModel>(folder, configuration, std::move(h));
}

} // namespace ML::internal
