#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "Platform/ML/internal/Kernels.h"
#include "Platform/ML/internal/PageBuffer.h"
#include "Platform/ML/internal/Whisper.h"
#include "Platform/ML/internal/WhisperModels.h"

namespace ML::internal {

namespace {

struct EncoderBlock {
    Linear qkv; // query, key (no bias), value stacked: [3d x d]
    Linear out;
    LayerNormWeights attentionNorm;
    Linear fc1, fc2;
    LayerNormWeights mlpNorm;
};

// Two convolutions with GELU (the second of stride 2), positions, pre-norm transformer blocks,
// a final layer norm. Activations are time-major [frames x width] in fp32.
class WhisperEncoderModel final : public Model {
public:
    WhisperEncoderModel(const ModelFolder& folder, const ModelConfiguration& configuration,
                        EncoderHyperparameters h)
        : Model(folder.manifest.description(), configuration), h_(h) {
        const WeightReader reader(folder);
        const int d = h.width;
        conv1_ = reader.convolution("model.encoder.conv1", d, h.melCount);
        conv2_ = reader.convolution("model.encoder.conv2", d, d);
        positions_ = reader.weights("model.encoder.embed_positions.weight", {h.audioContext, d});
        for (int l = 0; l < h.layers; ++l) {
            const std::string p = fmt::format("model.encoder.layers.{}.", l);
            EncoderBlock block;
            block.qkv =
                reader.stacked({p + "self_attn.q_proj", p + "self_attn.k_proj", p + "self_attn.v_proj"},
                               {true, false, true}, d, d);
            block.out = reader.linear(p + "self_attn.out_proj", d, d);
            block.attentionNorm = reader.layerNorm(p + "self_attn_layer_norm", d);
            block.fc1 = reader.linear(p + "fc1", h.mlpWidth, d);
            block.fc2 = reader.linear(p + "fc2", d, h.mlpWidth);
            block.mlpNorm = reader.layerNorm(p + "final_layer_norm", d);
            blocks_.push_back(std::move(block));
        }
        finalNorm_ = reader.layerNorm("model.encoder.layer_norm", d);
    }

protected:
    // One team of threads for the whole prediction: every product is shared out in tiles among
    // them, so the steps between the joins are large.
    DictionaryFeatureProvider predict(const Inputs& inputs) const override {
        ComputeTeam team(threadCount());
        const int d = h_.width, t = h_.audioContext, melFrames = 2 * t, mels = h_.melCount;
        const int heads = h_.heads, dh = d / heads;
        const float scale = 1.0f / std::sqrt(float(dh));
        // Query rows per attention task: enough tasks to balance the threads, each large enough
        // to keep the products efficient and small enough to keep each thread's scores small (in
        // the second-level cache with the attention kernel).
        const bool ownAttention = hasAttentionKernel();
        const int rowsPerBlock = std::min(t, ownAttention ? 64 : 128);
        const int keyStride = ownAttention ? attentionKeyStride(t) : t;
        const int rowBlocks = (t + rowsPerBlock - 1) / rowsPerBlock;

        // Every array of the prediction in one mapping (rounded to whole huge pages once): the
        // rows x, the widened weights, and a work region. The work region first holds the
        // convolutions' arrays (unfolded input, first convolution's rows, the mel input), then
        // the layers'. Those are the queries, keys and values, followed by what is never needed
        // at the same time: the normalised rows the query, key and value product reads; then
        // every head's keys transposed for the attention kernel, every head's values in a block
        // of their own and each thread's attention scores. The attention's output takes the place
        // of its queries, the normalised rows the MLP reads go there too, and the MLP's hidden
        // rows follow them, over the keys and values.
        const std::size_t rowsSize = std::size_t(t) * d;
        std::size_t scratchCount = 0;
        for (const Linear* linear : {&conv1_, &conv2_})
            scratchCount =
                std::max(scratchCount, productScratchCount(linear->weight, linear->out, linear->in));
        for (const EncoderBlock& block : blocks_)
            for (const Linear* linear : {&block.qkv, &block.out, &block.fc1, &block.fc2})
                scratchCount =
                    std::max(scratchCount, productScratchCount(linear->weight, linear->out, linear->in));
        const std::size_t columnsSize = std::max(std::size_t(melFrames) * mels, rowsSize) * 3,
                          x1Size = std::size_t(melFrames) * d, melSize = std::size_t(mels) * melFrames;
        const std::size_t scoreBlock = std::size_t(rowsPerBlock) * keyStride;
        const std::size_t qkvSize = 3 * rowsSize, keysSize = ownAttention ? std::size_t(d) * keyStride : 0,
                          valuesSize = ownAttention ? rowsSize : 0,
                          attentionSize = std::max(rowsSize, keysSize + valuesSize +
                                                                 scoreBlock * std::size_t(team.size()));
        const std::size_t layerSize =
            std::max(qkvSize + attentionSize, rowsSize + std::size_t(t) * h_.mlpWidth);
        PageBuffer<float> arrays(rowsSize + scratchCount +
                                 std::max(layerSize, columnsSize + x1Size + melSize));
        float* x = arrays.data();
        ProductScratch scratch;
        scratch.lent = x + rowsSize;
        scratch.lentCount = scratchCount;
        float* work = scratch.lent + scratchCount;
        float *columns = work, *x1 = columns + columnsSize, *mel = x1 + x1Size; // [mels x melFrames]
        float *qkv = work, *region = qkv + qkvSize, *hidden = qkv + rowsSize;
        float *keysT = region, *valuesByHead = keysT + keysSize, *scores = valuesByHead + valuesSize;
        toFloat32(inputs.at("melspectrogram_features"), mel);
        const auto gelus = [](int, float* values, int, int count, int) { geluSpan(values, count); };
        // Per team thread, position rows.
        std::vector<std::vector<float>> position(std::size_t(team.size()));

        // Convolution 1 (kernel 3, padding 1) as a product with the unfolded input.
        team.forBlocks(melFrames, [&](int begin, int end, int) {
            for (int f = begin; f < end; ++f)
                for (int c = 0; c < mels; ++c)
                    for (int k = 0; k < 3; ++k) {
                        const int source = f + k - 1;
                        columns[(std::size_t(f) * mels + c) * 3 + k] =
                            source >= 0 && source < melFrames ? mel[std::size_t(c) * melFrames + source]
                                                              : 0.0f;
                    }
        });
        conv1_.teamApply(team, columns, x1, melFrames, false, scratch, gelus);

        // Convolution 2 (kernel 3, stride 2, padding 1).
        team.forBlocks(t, [&](int begin, int end, int) {
            for (int f = begin; f < end; ++f)
                for (int k = 0; k < 3; ++k) {
                    const int source = 2 * f + k - 1;
                    float* column = columns + std::size_t(f) * d * 3 + k;
                    if (source < 0 || source >= melFrames) {
                        for (int c = 0; c < d; ++c) column[std::size_t(c) * 3] = 0.0f;
                        continue;
                    }
                    const float* in = x1 + std::size_t(source) * d;
                    for (int c = 0; c < d; ++c) column[std::size_t(c) * 3] = in[c];
                }
        });
        conv2_.teamApply(team, columns, x, t, false, scratch,
                         [&](int row, float* values, int first, int count, int member) {
                             geluSpan(values, count);
                             std::vector<float>& own = position[std::size_t(member)];
                             own.resize(std::size_t(count));
                             positions_.toFloat(std::size_t(row) * d + first, std::size_t(count), own.data());
                             for (int i = 0; i < count; ++i) values[i] += own[std::size_t(i)];
                         });

        const auto normRows = [&](const LayerNormWeights& norm, const float* in, float* into) {
            team.forBlocks(t, [&](int begin, int end, int) {
                for (int f = begin; f < end; ++f)
                    layerNormRow(in + std::size_t(f) * d, into + std::size_t(f) * d, norm.gain.data(),
                                 norm.bias.data(), d);
            });
        };
        for (const EncoderBlock& block : blocks_) {
            normRows(block.attentionNorm, x, region);
            block.qkv.teamApply(team, region, qkv, t, false, scratch,
                                [&](int, float* values, int first, int count, int) {
                                    for (int i = 0; i < count && first + i < d; ++i) values[i] *= scale;
                                });
            // Attention by (head, block of query rows): each task is independent.
            if (ownAttention) {
                team.forEach(heads, [&](int head, int) {
                    packKeysTransposed(qkv + d + head * dh, 3 * d, t, dh,
                                       keysT + std::size_t(head) * dh * keyStride);
                    float* values = valuesByHead + std::size_t(head) * t * dh;
                    for (int f = 0; f < t; ++f)
                        std::copy_n(qkv + std::size_t(f) * 3 * d + 2 * d + head * dh, dh,
                                    values + std::size_t(f) * dh);
                });
                team.forEach(heads * rowBlocks, [&](int task, int member) {
                    const int head = task / rowBlocks, begin = task % rowBlocks * rowsPerBlock;
                    const int rows = std::min(t, begin + rowsPerBlock) - begin;
                    attentionRows(qkv + std::size_t(begin) * 3 * d + head * dh, 3 * d,
                                  keysT + std::size_t(head) * dh * keyStride,
                                  valuesByHead + std::size_t(head) * t * dh, dh, t, dh, rows,
                                  scores + scoreBlock * std::size_t(member),
                                  qkv + std::size_t(begin) * 3 * d + head * dh, 3 * d);
                });
            } else {
                team.forEach(heads * rowBlocks, [&](int task, int member) {
                    const int head = task / rowBlocks, rowBlock = task % rowBlocks;
                    const int begin = rowBlock * rowsPerBlock,
                              rows = std::min(t, begin + rowsPerBlock) - begin;
                    if (rows <= 0) return;
                    float* own = scores + scoreBlock * std::size_t(member);
                    const float* q = qkv + std::size_t(begin) * 3 * d + head * dh;
                    const float* k = qkv + d + head * dh;
                    const float* v = qkv + 2 * d + head * dh;
                    matmulTransposed(q, k, own, rows, t, dh, nullptr, false, 3 * d, 3 * d, t);
                    for (int r = 0; r < rows; ++r) softmaxRow(own + std::size_t(r) * t, t);
                    matmul(own, v, qkv + std::size_t(begin) * 3 * d + head * dh, rows, dh, t, nullptr, t,
                           3 * d, 3 * d);
                });
            }
            block.out.teamApplyStrided(team, qkv, 3 * d, x, t, true, scratch,
                                       [](int, float*, int, int, int) {});
            normRows(block.mlpNorm, x, qkv);
            block.fc1.teamApply(team, qkv, hidden, t, false, scratch, gelus);
            block.fc2.teamApply(team, hidden, x, t, true, scratch);
        }
        normRows(finalNorm_, x, x);
        // Only x is left to read: the rest goes back before the output is made.
        arrays.discardFrom(rowsSize);
        MultiArray output({1, d, 1, t}, MultiArrayDataType::Float16);
        auto* out = output.data<Platform::Float16>();
        // [1, d, 1, t]: channel-major.
        team.forBlocks(d, [&](int begin, int end, int) {
            for (int c = begin; c < end; ++c)
                for (int f = 0; f < t; ++f)
                    out[std::size_t(c) * t + f] = Platform::Float16(x[std::size_t(f) * d + c]);
        });
        return DictionaryFeatureProvider({{"encoder_output_embeds", output}});
    }

private:
    EncoderHyperparameters h_;
    Linear conv1_, conv2_;
    Weights positions_;
    std::vector<EncoderBlock> blocks_;
    LayerNormWeights finalNorm_;
};

} // namespace

std::shared_ptr<Model> makeWhisperEncoder(const ModelFolder& folder,
                                          const ModelConfiguration& configuration) {
    const EncoderHyperparameters h = encoderHyperparameters(folder.manifest);
    checkFeatureTable(folder.manifest, encoderDescription(h));
    return std::make_shared<WhisperEncoderModel>(folder, configuration, h);
}

} // namespace ML::internal
