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

// A kernel-3 convolution's weight [out x in x 3] as [out x 3 x in]: the taps first, so that the
// three input rows an output row reads are one stretch of a time-major input.
void tapsFirst(Linear& conv, int in) {
    const auto reorder = [&](auto& weights) {
        std::vector<std::decay_t<decltype(weights[0])>> row(std::size_t(3) * in);
        for (int o = 0; o < conv.out; ++o) {
            auto* values = weights.data() + std::size_t(o) * 3 * in;
            for (int c = 0; c < in; ++c)
                for (int k = 0; k < 3; ++k) row[std::size_t(k) * in + c] = values[std::size_t(c) * 3 + k];
            std::copy(row.begin(), row.end(), values);
        }
    };
    conv.weight.isHalf() ? reorder(conv.weight.half) : reorder(conv.weight.full);
}

// The query, key and value product works in blocks of 64 rows, each on one thread: it normalises
// its rows into a block of its thread, then runs them against 4 weight panels at a time.
constexpr int blockRows = 64, tilePanels = 4, tileWidth = tilePanels * productPanelWidth;
// The floats of a thread's block for the rows `width` wide.
std::size_t rowBlockSize(int width) {
    return std::size_t(blockRows) * (width + tileWidth);
}

// The query, key and value product of the layer-normalised rows x [t x d], in blocks of rows
// shared out among the team. Each 4 panels of a block go to its thread's block first, and from
// there, with the bias, to the queries [t x d] (scaled), the keys transposed [d x keyStride] (the
// padding columns zero) and the values, each head's [t x d / heads] in a block of its own.
// Neither the normalised rows nor an array of all three is ever made.
void queriesKeysValues(ComputeTeam& team, const Linear& qkv, const LayerNormWeights& norm, const float* x,
                       int t, int heads, float scale, int keyStride, ProductScratch& scratch, float* blocks,
                       float* q, float* keysT, float* values) {
    const int d = qkv.in, n = qkv.out, dh = d / heads;
    PackedPanels packed(qkv.weight, WeightBlock{d}, n, d, scratch);
    const int panels = productPanels(n);
    for (int c = 0; c < d; ++c)
        std::fill(keysT + std::size_t(c) * keyStride + t, keysT + std::size_t(c + 1) * keyStride, 0.0f);
    team.forEach((t + blockRows - 1) / blockRows, [&](int block, int member) {
        const int r0 = block * blockRows, rows = std::min(t, r0 + blockRows) - r0;
        float* normed = blocks + std::size_t(member) * rowBlockSize(d);
        float* own = normed + std::size_t(blockRows) * d;
        for (int r = 0; r < rows; ++r)
            layerNormRow(x + std::size_t(r0 + r) * d, normed + std::size_t(r) * d, norm.gain.data(),
                         norm.bias.data(), d);
        for (int p0 = 0; p0 < panels; p0 += tilePanels) {
            const int p1 = std::min(panels, p0 + tilePanels);
            const int first = p0 * productPanelWidth, end = std::min(n, p1 * productPanelWidth);
            packed.ready(p0, p1);
            productTile(normed, d, packed.data() + std::size_t(p0) * d * productPanelWidth, d, own, tileWidth,
                        rows, 0, p1 - p0, n - first, false);
            for (int r = 0; r < rows; ++r) {
                float* row = own + std::size_t(r) * tileWidth;
                const float* b = qkv.bias.data() + first;
                for (int j = 0; j < end - first; ++j) row[j] += b[j];
            }
            for (int r = 0; r < rows; ++r) {
                const float* row = own + std::size_t(r) * tileWidth;
                float* query = q + std::size_t(r0 + r) * d + first;
                for (int j = 0; j < std::min(end, d) - first; ++j) query[j] = row[j] * scale;
            }
            for (int j = std::max(first, d); j < std::min(end, 2 * d); ++j) {
                float* key = keysT + std::size_t(j - d) * keyStride + r0;
                const float* column = own + (j - first);
                for (int r = 0; r < rows; ++r) key[r] = column[std::size_t(r) * tileWidth];
            }
            for (int j0 = std::max(first, 2 * d); j0 < end;) {
                // The columns of one head in these panels.
                const int head = (j0 - 2 * d) / dh, j1 = std::min(end, 2 * d + (head + 1) * dh);
                float* value = values + (std::size_t(head) * t + r0) * dh + (j0 - 2 * d - head * dh);
                for (int r = 0; r < rows; ++r)
                    std::copy(own + std::size_t(r) * tileWidth + (j0 - first),
                              own + std::size_t(r) * tileWidth + (j1 - first), value + std::size_t(r) * dh);
                j0 = j1;
            }
        }
    });
}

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
        tapsFirst(conv1_, h.melCount);
        tapsFirst(conv2_, d);
    }

protected:
    // One team of threads for the whole prediction: every product is shared out in tiles among
    // them, so the steps between the joins are large.
    DictionaryFeatureProvider predict(const Inputs& inputs) const override {
        ComputeTeam team(threadCount());
        const int d = h_.width, t = h_.audioContext, melFrames = 2 * t, mels = h_.melCount;
        const int heads = h_.heads, dh = d / heads, mlp = h_.mlpWidth;
        const float scale = 1.0f / std::sqrt(float(dh));
        // Query rows per attention task: enough tasks to balance the threads, each large enough
        // to keep the products efficient and small enough to keep each thread's scores small (in
        // the second-level cache with the attention kernel).
        const bool ownAttention = hasAttentionKernel() && hasProductKernel();
        const int rowsPerBlock = std::min(t, ownAttention ? 64 : 128);
        const int keyStride = ownAttention ? attentionKeyStride(t) : t;
        const int rowBlocks = (t + rowsPerBlock - 1) / rowsPerBlock;

        // Every array of the prediction in one mapping (rounded to whole huge pages once): the
        // rows x and a work region, from which each phase also lends its products the memory for
        // their widened weights. The work region first holds the convolutions' arrays: the first
        // convolution's rows (after a zero row), the mel input time-major between two zero rows,
        // and as it came. Then the layers': with the attention kernel the queries (which the
        // attention's output replaces), every head's keys transposed, every head's values in a
        // block of their own, then the widened query, key and value weights with the threads'
        // blocks of rows, over which the threads' attention scores go afterwards. Without it the
        // queries, keys and values side by side, then the normalised rows and the widened
        // weights, or the scores. The normalised rows the MLP reads go to the start and a chunk
        // of its hidden rows after them.
        const std::size_t rowsSize = std::size_t(t) * d, threads = std::size_t(team.size());
        const auto widened = [&](const Weights& w, int n, int k) { return productScratchCount(w, n, k); };
        std::size_t qkvWeights = 0;
        for (const EncoderBlock& block : blocks_)
            qkvWeights = std::max(qkvWeights, widened(block.qkv.weight, 3 * d, d));
        const std::size_t x1Size = std::size_t(melFrames + 1) * d,
                          melTSize = std::size_t(melFrames + 2) * mels,
                          melSize = std::size_t(mels) * melFrames;
        const std::size_t convSize =
            x1Size + melTSize + melSize +
            std::max(widened(conv1_.weight, d, 3 * mels), widened(conv2_.weight, d, 3 * d));
        const std::size_t scoresSize = std::size_t(rowsPerBlock) * keyStride * threads;
        const std::size_t keysSize = std::size_t(d) * keyStride;
        const std::size_t attentionSize =
            ownAttention
                ? 2 * rowsSize + keysSize + std::max(qkvWeights + threads * rowBlockSize(d), scoresSize)
                : 3 * rowsSize + std::max(rowsSize + qkvWeights, scoresSize);
        // The MLP's hidden columns go in as few chunks as fit beside the rows it reads in the
        // memory the other phases need anyway, each chunk through both products, so only a chunk
        // of the hidden rows is ever held. Chunks of whole depth slices of the product kernel, so
        // the second product's sums run on exactly as in one piece.
        const auto mlpWeightsFor = [&](int chunk) {
            std::size_t count = 0;
            for (const EncoderBlock& block : blocks_)
                count = std::max(
                    {count, widened(block.fc1.weight, chunk, d), widened(block.fc2.weight, d, chunk)});
            return count;
        };
        const std::size_t budget = std::max(convSize, attentionSize);
        int chunk = mlp;
        for (int chunks = 2; chunk > 128 && rowsSize + std::size_t(t) * chunk + mlpWeightsFor(chunk) > budget;
             ++chunks)
            chunk = std::max(128, ((mlp + chunks - 1) / chunks + 127) / 128 * 128);
        chunk = std::min(chunk, mlp);
        const std::size_t mlpWeights = mlpWeightsFor(chunk);
        const std::size_t mlpSize = rowsSize + std::size_t(t) * chunk + mlpWeights;
        PageBuffer<float> arrays(rowsSize + std::max({convSize, attentionSize, mlpSize}));
        // Its pages faulted in up front: first touched by the team's threads as they come, which
        // wait for each other at every fresh huge page, they took the convolutions and the first
        // layer's products several times as long.
        arrays.faultIn(team);
        float* x = arrays.data();
        float* work = x + rowsSize;
        // Memory lent to the products of a phase.
        const auto lend = [](float* at, std::size_t count) {
            ProductScratch scratch;
            scratch.lent = at;
            scratch.lentCount = count;
            return scratch;
        };
        float *x1 = work, *melT = x1 + x1Size, *mel = melT + melTSize; // mel: [mels x melFrames]
        ProductScratch scratch = lend(mel + melSize, convSize - x1Size - melTSize - melSize);
        // Per team thread, position rows.
        std::vector<std::vector<float>> position(threads);

        // A kernel-3 convolution: output row f = bias + sum over the taps k of W_k input row
        // (f * step + k), the input `in` wide with a zero row before it. The weights are stored
        // tap-major, so an output row's taps are one stretch of consecutive input rows.
        const auto convolve = [&](const Linear& conv, const float* input, int in, int step, float* output,
                                  int rows, const auto& finish) {
            const int lda = step * in;
            const auto done = [&](int row, int first, int count, int member) {
                float* values = output + std::size_t(row) * d + first;
                const float* b = conv.bias.data() + first;
                for (int i = 0; i < count; ++i) values[i] += b[i];
                finish(row, values, first, count, member);
            };
            if (hasProductKernel()) { // its kernels read rows that overlap as they are
                teamMatmulTransposed(team, input, lda, conv.weight, output, d, rows, d, 3 * in, false,
                                     scratch, done);
                return;
            }
            // sgemm wants rows at least as far apart as they are long: one product per tap.
            for (int tap = 0; tap < 3; ++tap)
                teamMatmulTransposed(team, input + std::size_t(tap) * in, lda, conv.weight,
                                     WeightBlock{3 * in, 0, tap * in}, output, d, rows, d, in, tap > 0,
                                     scratch, [&](int row, int first, int count, int member) {
                                         if (tap == 2) done(row, first, count, member);
                                     });
        };

        // Convolution 1 (padding 1) over the mel frames, time-major.
        std::fill_n(melT, mels, 0.0f);
        std::fill_n(melT + std::size_t(melFrames + 1) * mels, mels, 0.0f);
        std::fill_n(x1, d, 0.0f);
        // The mel input [mels x melFrames] turned time-major, in pieces of 64 frames of a channel;
        // fp16 straight from the input where it lies contiguous.
        const MultiArray& melInput = inputs.at("melspectrogram_features");
        const bool halves = melInput.dataType() == MultiArrayDataType::Float16 && melInput.isContiguous();
        if (!halves) toFloat32(melInput, mel);
        team.forBlocks(melFrames, [&](int begin, int end, int) {
            float piece[64];
            for (int f0 = begin; f0 < end; f0 += 64) {
                const int count = std::min(64, end - f0);
                for (int c = 0; c < mels; ++c) {
                    const std::size_t at = std::size_t(c) * melFrames + f0;
                    const float* values = mel + at;
                    if (halves) {
                        halfToFloat(melInput.data<Platform::Float16>() + at, piece, std::size_t(count));
                        values = piece;
                    }
                    for (int f = 0; f < count; ++f) melT[std::size_t(f0 + f + 1) * mels + c] = values[f];
                }
            }
        });
        convolve(conv1_, melT, mels, 1, x1 + d, melFrames,
                 [](int, float* values, int, int count, int) { geluSpan(values, count); });
        // Convolution 2 (stride 2, padding 1), then the positions.
        convolve(conv2_, x1, d, 2, x, t, [&](int row, float* values, int first, int count, int member) {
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
        float* q = work;
        float *keysT = q + rowsSize, *values = keysT + keysSize, *rest = values + rowsSize;
        float* scores = ownAttention ? rest : work + 3 * rowsSize;
        // The output's storage is fresh memory to fault in (pages of its own at every real model's
        // size), work for one thread: the calling thread makes it in the last layer's attention
        // while the others compute.
        MultiArray output;
        bool outputMade = false;
        const auto makeOutput = [&](const EncoderBlock& block, int member) {
            if (member != 0 || outputMade || &block != &blocks_.back()) return;
            output = MultiArray({1, d, 1, t}, MultiArrayDataType::Float16);
            outputMade = true;
        };
        for (const EncoderBlock& block : blocks_) {
            if (ownAttention) {
                scratch = lend(rest, qkvWeights);
                queriesKeysValues(team, block.qkv, block.attentionNorm, x, t, heads, scale, keyStride,
                                  scratch, rest + qkvWeights, q, keysT, values);
                // Attention by (head, block of query rows): each task is independent.
                team.forEach(heads * rowBlocks, [&](int task, int member) {
                    makeOutput(block, member);
                    const int head = task / rowBlocks, begin = task % rowBlocks * rowsPerBlock;
                    const int rows = std::min(t, begin + rowsPerBlock) - begin;
                    float* own = q + std::size_t(begin) * d + head * dh;
                    attentionRows(own, d, keysT + std::size_t(head) * dh * keyStride,
                                  values + std::size_t(head) * t * dh, dh, t, dh, rows,
                                  scores + std::size_t(rowsPerBlock) * keyStride * std::size_t(member), own,
                                  d);
                });
                scratch = lend(rest, qkvWeights);
                block.out.teamApply(team, q, x, t, true, scratch);
            } else {
                float *qkv = work, *normed = work + 3 * rowsSize;
                normRows(block.attentionNorm, x, normed);
                scratch = lend(normed + rowsSize, qkvWeights);
                block.qkv.teamApply(team, normed, qkv, t, false, scratch,
                                    [&](int, float* v, int first, int count, int) {
                                        for (int i = 0; i < count && first + i < d; ++i) v[i] *= scale;
                                    });
                team.forEach(heads * rowBlocks, [&](int task, int member) {
                    makeOutput(block, member);
                    const int head = task / rowBlocks, rowBlock = task % rowBlocks;
                    const int begin = rowBlock * rowsPerBlock,
                              rows = std::min(t, begin + rowsPerBlock) - begin;
                    if (rows <= 0) return;
                    float* own = scores + std::size_t(rowsPerBlock) * t * std::size_t(member);
                    const float* qs = qkv + std::size_t(begin) * 3 * d + head * dh;
                    const float* k = qkv + d + head * dh;
                    const float* v = qkv + 2 * d + head * dh;
                    matmulTransposed(qs, k, own, rows, t, dh, nullptr, false, 3 * d, 3 * d, t);
                    for (int r = 0; r < rows; ++r) softmaxRow(own + std::size_t(r) * t, t);
                    matmul(own, v, qkv + std::size_t(begin) * 3 * d + head * dh, rows, dh, t, nullptr, t,
                           3 * d, 3 * d);
                });
                scratch = lend(normed, rowsSize + qkvWeights);
                block.out.teamApplyStrided(team, qkv, 3 * d, x, t, true, scratch,
                                           [](int, float*, int, int, int) {});
            }
            float *mlpRows = work, *hidden = work + rowsSize;
            normRows(block.mlpNorm, x, mlpRows);
            scratch = lend(hidden + std::size_t(t) * chunk, mlpWeights);
            for (int c0 = 0; c0 < mlp; c0 += chunk) {
                const int width = std::min(chunk, mlp - c0);
                teamMatmulTransposed(team, mlpRows, d, block.fc1.weight, WeightBlock{d, c0, 0}, hidden, width,
                                     t, width, d, false, scratch, [&](int row, int first, int count, int) {
                                         float* v = hidden + std::size_t(row) * width + first;
                                         const float* b = block.fc1.bias.data() + c0 + first;
                                         for (int i = 0; i < count; ++i) v[i] += b[i];
                                         geluSpan(v, count);
                                     });
                const bool last = c0 + width == mlp;
                teamMatmulTransposed(team, hidden, width, block.fc2.weight, WeightBlock{mlp, 0, c0}, x, d, t,
                                     d, width, true, scratch, [&](int row, int first, int count, int) {
                                         if (!last) return;
                                         float* v = x + std::size_t(row) * d + first;
                                         const float* b = block.fc2.bias.data() + first;
                                         for (int i = 0; i < count; ++i) v[i] += b[i];
                                     });
            }
        }
        normRows(finalNorm_, x, x);
        // Only x is left to read: the rest goes back.
        arrays.discardFrom(rowsSize);
        if (!outputMade) output = MultiArray({1, d, 1, t}, MultiArrayDataType::Float16);
        auto* out = output.data<Platform::Float16>();
        // [1, d, 1, t]: channel-major, in squares of 16 channels by 64 frames turned in a block of
        // the thread and converted a channel's 64 frames at a time.
        const int channelSquares = (d + 15) / 16, frameSquares = (t + 63) / 64;
        team.forEach(channelSquares * frameSquares, [&](int square, int) {
            const int c0 = square / frameSquares * 16, f0 = square % frameSquares * 64;
            const int channels = std::min(16, d - c0), frames = std::min(64, t - f0);
            float turned[16][64];
            for (int f = 0; f < frames; ++f)
                for (int c = 0; c < channels; ++c) turned[c][f] = x[std::size_t(f0 + f) * d + c0 + c];
            for (int c = 0; c < channels; ++c)
                floatToHalf(turned[c], out + std::size_t(c0 + c) * t + f0, std::size_t(frames));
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
