#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "Platform/ML/internal/Kernels.h"
#include "Platform/ML/internal/PageBuffer.h"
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

// The cross-attention keys and values of every layer for one encoder output, in fp16 and
// contiguous per head: [layers][keys, values][heads][W frames][head width], so a step reads each
// head's keys and values as one block.
struct CrossKeysValues {
    std::vector<unsigned char> encoderBytes; // the encoder output they were computed from
    std::uint64_t contentHash = 0;           // of encoderBytes
    std::uint64_t lastUse = 0;               // the lookup that last took it
    PageBuffer<Platform::Float16> values;
};

std::atomic<std::uint64_t> crossComputations{0};

std::uint64_t mix(std::uint64_t hash, std::uint64_t word) {
    hash = (hash ^ word) * 0xff51afd7ed558ccdull;
    return hash ^ (hash >> 29);
}

// A fingerprint of an encoder output, to recognise one that was pushed out of the cache: pieces
// hashed on the team's threads, in four independent lanes each, then joined in order. On one
// thread in one lane it took about 6 % of tiny's cross keys and values on eight.
std::uint64_t contentHash(ComputeTeam& team, const unsigned char* bytes, std::size_t size) {
    constexpr std::size_t piece = std::size_t(64) << 10;
    std::vector<std::uint64_t> pieces((size + piece - 1) / piece);
    team.forEach(int(pieces.size()), [&](int i, int) {
        const unsigned char* begin = bytes + std::size_t(i) * piece;
        const std::size_t count = std::min(piece, size - std::size_t(i) * piece);
        std::uint64_t lanes[4] = {1, 2, 3, 4}, word;
        std::size_t at = 0;
        for (; at + 32 <= count; at += 32)
            for (int lane = 0; lane < 4; ++lane) {
                std::memcpy(&word, begin + at + 8 * lane, 8);
                lanes[lane] = mix(lanes[lane], word);
            }
        for (; at < count; ++at) lanes[0] = mix(lanes[0], begin[at]);
        pieces[std::size_t(i)] = mix(mix(mix(lanes[0], lanes[1]), lanes[2]), lanes[3]);
    });
    std::uint64_t hash = size;
    for (const std::uint64_t value : pieces) hash = mix(hash, value);
    return hash;
}

// Whether two byte ranges of `size` are equal, compared in pieces shared out among the team: an
// encoder output is compared at every step, and on one thread that took a tenth of a small
// model's step on eight.
bool sameBytes(ComputeTeam& team, const unsigned char* a, const unsigned char* b, std::size_t size) {
    constexpr std::size_t piece = std::size_t(64) << 10;
    std::atomic<bool> differ{false};
    team.forEach(int((size + piece - 1) / piece), [&](int i, int) {
        if (differ.load(std::memory_order_relaxed)) return;
        const std::size_t begin = std::size_t(i) * piece, count = std::min(piece, size - begin);
        if (std::memcmp(a + begin, b + begin, count) != 0) differ.store(true, std::memory_order_relaxed);
    });
    return !differ.load();
}

// The weights a decoding step reads (the cross-attention keys' and values' own stay with the
// model, which computes them once per encoder output).
struct DecoderWeights {
    Weights tokens; // [vocabulary x width]: the token embeddings, and the logits' weights
    Weights positions;
    std::vector<DecoderBlock> blocks;
    LayerNormWeights finalNorm;
};

// One decoding step on the key/value cache contract: the caller's cache holds positions before
// `cache_length`; this step's key and value go into the attention at the position where the
// update mask is set, the padding mask is added to the scores, and the step's key and value
// columns come back as the cache updates. Cache channels: layer l in [l * width, (l + 1) * width).
//
// A step is one job of the team in stages, seven per layer and then the logits, each waiting
// only for tasks some thread has claimed. Every split is fixed by the model's shape or falls on
// whole rows, so the numbers do not depend on the thread count. The stages are in one table
// (stageAt): how many tasks each has, what a task does, what joins the tasks when the last is
// done and what memory a task reads.
class DecoderStep {
public:
    DecoderStep(const DecoderHyperparameters& h, const DecoderWeights& weights, ComputeTeam& team,
                const std::map<std::string, MultiArray>& inputs, int token, int position,
                const CrossKeysValues& cross);

    // Runs the stages; the step's outputs as the model declares them.
    DictionaryFeatureProvider run();

private:
    // The memory a task will read: fetched into its thread's cache while the thread waits for
    // the stage before, range by range until the wait is over.
    struct Reads {
        struct Range {
            const void* data;
            std::size_t bytes;
        };
        std::array<Range, 4> ranges{};
        int count = 0;

        void add(const void* data, std::size_t bytes) { ranges[std::size_t(count++)] = {data, bytes}; }
        // Rows [begin, end) of a weight with rows `width` long.
        void addRows(const Weights& weights, int width, int begin, int end) {
            const std::size_t element = weights.isHalf() ? 2 : 4;
            const auto* data = weights.isHalf() ? static_cast<const void*>(weights.half.data())
                                                : static_cast<const void*>(weights.full.data());
            add(static_cast<const char*>(data) + std::size_t(begin) * width * element,
                std::size_t(end - begin) * width * element);
        }
        const Range* begin() const { return ranges.data(); }
        const Range* end() const { return ranges.data() + count; }
    };

    // A stage of a layer (or the logits after the last layer, as layer `layers`).
    struct Stage {
        int (DecoderStep::*tasks)(int layer) const;
        void (DecoderStep::*task)(int layer, int task, int member);
        void (DecoderStep::*finish)(int layer); // none: the next stage reads the tasks' rows as they are
        Reads (DecoderStep::*reads)(int layer, int task) const;
    };
    static constexpr int stagesPerLayer = 7;
    const Stage& stageAt(int index) const;

    // The stages, in the order they run.
    // Self-attention: the query, key and value rows of each head, a third a task; the task that
    // ends a head's rows runs its attention over the cache and this step's key and value. The
    // key and value rows are this step's cache updates.
    int headThirds(int) const { return 3 * heads_; }
    void selfAttention(int layer, int task, int member);
    void keepCacheUpdates(int layer);
    Reads queryKeyValueRows(int layer, int task) const;
    // Self-attention output, added to the residual; then the norm before cross-attention.
    void selfOutput(int layer, int task, int member);
    void normBeforeCrossAttention(int layer);
    // Cross-attention query, scaled.
    void crossQuery(int layer, int task, int member);
    // Cross-attention of (head, block of frames), two blocks to a task, each block with a softmax
    // of its own; the blocks' softmaxes are joined when the stage ends.
    int crossAttentionTasks(int) const { return (crossParts_ + 1) / 2; }
    // f(part, head, first frame, end frame) on each part of a cross-attention task.
    template <class F> void forCrossParts(int task, F&& f) const {
        for (int part = 2 * task; part < std::min(crossParts_, 2 * task + 2); ++part) {
            int begin, end;
            internal::block(frames_, frameBlocks_, part % frameBlocks_, begin, end);
            f(part, part / frameBlocks_, begin, end);
        }
    }
    void crossAttention(int layer, int task, int member);
    void joinCrossAttention(int layer);
    Reads crossKeysAndValues(int layer, int task) const;
    // Cross-attention output, added to the residual; then the norm before the MLP.
    void crossOutput(int layer, int task, int member);
    void normBeforeMlp(int layer);
    // The MLP's products: GELU on each block of the first's rows, the second's added to the
    // residual; then the norm before the next layer, or the final one.
    void mlpIn(int layer, int task, int member);
    void mlpOut(int layer, int task, int member);
    void normAfterLayer(int layer);
    // The logits: the token table's rows against the final norm's output, in fp16.
    int logitTasks(int) const { return logitBlocks_; }
    void logitRows(int layer, int task, int member);
    Reads tokenRows(int layer, int task) const;

    // The stages that are products of a layer's weights, split into blocks of rows.
    template <Linear DecoderBlock::*weights> int productTasks(int layer) const {
        return productBlocks(block(layer).*weights);
    }
    template <Linear DecoderBlock::*weights> Reads productRows(int layer, int task) const;

    // Blocks of rows of a product: one block of whole cache lines per thread, tiny's 384 x 384
    // products too. Longer runs of rows stream faster, and with four blocks per thread (and those
    // products on one thread) a step at eight threads took about 8 % longer.
    int productBlocks(const Linear& linear) const { return std::min((linear.out + 15) / 16, team_.size()); }
    // Block `task` of out = W in + b (+ out when accumulate); the block's rows [begin, end).
    std::pair<int, int> product(const Linear& linear, int task, const float* in, float* out,
                                bool accumulate) const;
    void norm(const LayerNormWeights& weights) {
        layerNormRow(residual_.data(), normed_.data(), weights.gain.data(), weights.bias.data(), width_);
    }
    const DecoderBlock& block(int layer) const { return weights_.blocks[std::size_t(layer)]; }
    // A head's cross-attention keys and values in a layer: [frames x head width] each.
    const Platform::Float16* crossKeys(int layer, int head) const {
        return crossKeysValues_ + (std::size_t(layer) * 2 * heads_ + head) * crossHeadSize_;
    }
    const Platform::Float16* crossValues(int layer, int head) const {
        return crossKeys(layer, heads_ + head);
    }

    const DecoderHyperparameters& h_;
    const DecoderWeights& weights_;
    ComputeTeam& team_;
    const int width_, heads_, headWidth_, cacheLength_, frames_;
    const float scale_; // of attention scores

    // The inputs: the caches as [channels x positions] with positions contiguous, the positions
    // that take this step's key and value, the padding mask and the cross keys and values.
    const MultiArray keyCache_, valueCache_;
    const Platform::Float16* cachedKeys_;
    const Platform::Float16* cachedValues_;
    std::vector<int> updated_;
    std::vector<float> paddingMask_;
    const Platform::Float16* crossKeysValues_;
    const std::size_t crossHeadSize_;

    // The rows the stages pass on: the residual, its norm, the self-attention's query, key and
    // value (the cross-attention's query in the first third), the heads' attention outputs and
    // the MLP's hidden row.
    std::vector<float> residual_, normed_, qkv_, attended_, mlpHidden_;
    // Self-attention: scores per thread; thirds of each layer's heads done with their rows.
    std::vector<std::vector<float>> selfScores_;
    std::unique_ptr<std::atomic<int>[]> rowsDone_;
    // Cross-attention tasks: (head, block of frames), the blocks fixed by the model's shape. Per
    // head its scores over all frames; per block its output, softmax maximum and sum (its share
    // of the row's sum once joined).
    const int frameBlocks_, crossParts_;
    std::vector<float> crossScores_, crossPartials_, blockMaximum_, blockSum_;

    // The outputs.
    std::vector<float> keyUpdates_, valueUpdates_, alignment_, logits_;
    MultiArray logitHalves_;
    Platform::Float16* const halves_;
    const int logitBlocks_;
};

// A cache as [channels x positions] with positions contiguous, copied only when the caller's is
// laid out otherwise.
MultiArray packedCache(const MultiArray& cache) {
    return cache.strides()[3] == 1 && cache.strides()[1] == cache.shape()[3] ? cache : cache.copy();
}

DecoderStep::DecoderStep(const DecoderHyperparameters& h, const DecoderWeights& weights, ComputeTeam& team,
                         const std::map<std::string, MultiArray>& inputs, int token, int position,
                         const CrossKeysValues& cross)
    : h_(h), weights_(weights), team_(team), width_(h.width), heads_(h.heads), headWidth_(h.width / h.heads),
      cacheLength_(h.cacheLength), frames_(h.audioContext), scale_(1.0f / std::sqrt(float(headWidth_))),
      keyCache_(packedCache(inputs.at("key_cache"))), valueCache_(packedCache(inputs.at("value_cache"))),
      cachedKeys_(keyCache_.data<Platform::Float16>()), cachedValues_(valueCache_.data<Platform::Float16>()),
      crossKeysValues_(cross.values.data()), crossHeadSize_(std::size_t(frames_) * headWidth_),
      residual_(std::size_t(width_)), normed_(std::size_t(width_)), qkv_(std::size_t(3) * width_),
      attended_(std::size_t(width_)), mlpHidden_(std::size_t(h.mlpWidth)),
      selfScores_(std::size_t(team.size()), std::vector<float>(std::size_t(cacheLength_))),
      rowsDone_(new std::atomic<int>[std::size_t(h.layers) * heads_] {}),
      frameBlocks_(std::clamp((32 + heads_ - 1) / heads_, 1, std::max(1, frames_ / 64))),
      crossParts_(heads_ * frameBlocks_), crossScores_(std::size_t(heads_) * frames_),
      crossPartials_(std::size_t(crossParts_) * headWidth_), blockMaximum_(std::size_t(crossParts_)),
      blockSum_(std::size_t(crossParts_)), keyUpdates_(std::size_t(width_) * h.layers),
      valueUpdates_(std::size_t(width_) * h.layers),
      alignment_(h.alignmentHeads.empty() ? 0 : std::size_t(frames_), 0.0f),
      logits_(std::size_t(h.vocabulary)), logitHalves_({1, 1, h.vocabulary}, MultiArrayDataType::Float16),
      halves_(logitHalves_.data<Platform::Float16>()), logitBlocks_(rowBlocks(h.vocabulary, width_, team)) {
    const std::vector<float> updateMask = toFloat32(inputs.at("kv_cache_update_mask"));
    paddingMask_ = toFloat32(inputs.at("decoder_key_padding_mask"));
    for (int p = 0; p < cacheLength_; ++p)
        if (updateMask[std::size_t(p)] != 0.0f) updated_.push_back(p);
    std::vector<float> embedding(static_cast<std::size_t>(width_));
    weights_.tokens.toFloat(std::size_t(token) * width_, std::size_t(width_), residual_.data());
    weights_.positions.toFloat(std::size_t(position) * width_, std::size_t(width_), embedding.data());
    for (int i = 0; i < width_; ++i) residual_[std::size_t(i)] += embedding[std::size_t(i)];
}

// Stage `index` of the step: stage index % 7 of layer index / 7, in the order below; after the
// last layer's, the logits.
const DecoderStep::Stage& DecoderStep::stageAt(int index) const {
    static constexpr Stage layerStages[stagesPerLayer] = {
        {.tasks = &DecoderStep::headThirds,
         .task = &DecoderStep::selfAttention,
         .finish = &DecoderStep::keepCacheUpdates,
         .reads = &DecoderStep::queryKeyValueRows},
        {.tasks = &DecoderStep::productTasks<&DecoderBlock::selfOut>,
         .task = &DecoderStep::selfOutput,
         .finish = &DecoderStep::normBeforeCrossAttention,
         .reads = &DecoderStep::productRows<&DecoderBlock::selfOut>},
        {.tasks = &DecoderStep::productTasks<&DecoderBlock::crossQuery>,
         .task = &DecoderStep::crossQuery,
         .finish = nullptr,
         .reads = &DecoderStep::productRows<&DecoderBlock::crossQuery>},
        {.tasks = &DecoderStep::crossAttentionTasks,
         .task = &DecoderStep::crossAttention,
         .finish = &DecoderStep::joinCrossAttention,
         .reads = &DecoderStep::crossKeysAndValues},
        {.tasks = &DecoderStep::productTasks<&DecoderBlock::crossOut>,
         .task = &DecoderStep::crossOutput,
         .finish = &DecoderStep::normBeforeMlp,
         .reads = &DecoderStep::productRows<&DecoderBlock::crossOut>},
        {.tasks = &DecoderStep::productTasks<&DecoderBlock::fc1>,
         .task = &DecoderStep::mlpIn,
         .finish = nullptr,
         .reads = &DecoderStep::productRows<&DecoderBlock::fc1>},
        {.tasks = &DecoderStep::productTasks<&DecoderBlock::fc2>,
         .task = &DecoderStep::mlpOut,
         .finish = &DecoderStep::normAfterLayer,
         .reads = &DecoderStep::productRows<&DecoderBlock::fc2>},
    };
    static constexpr Stage logits = {.tasks = &DecoderStep::logitTasks,
                                     .task = &DecoderStep::logitRows,
                                     .finish = nullptr,
                                     .reads = &DecoderStep::tokenRows};
    return index / stagesPerLayer == h_.layers ? logits : layerStages[index % stagesPerLayer];
}

DictionaryFeatureProvider DecoderStep::run() {
    const int stages = h_.layers * stagesPerLayer + 1;
    std::vector<int> tasks;
    for (int index = 0; index < stages; ++index)
        tasks.push_back((this->*stageAt(index).tasks)(index / stagesPerLayer));
    norm(block(0).selfNorm);
    team_.forStages(
        tasks,
        [&](int index, int task, int member) {
            (this->*stageAt(index).task)(index / stagesPerLayer, task, member);
        },
        [&](int index) {
            if (const auto finish = stageAt(index).finish) (this->*finish)(index / stagesPerLayer);
        },
        [&](int index, int task, auto&& fetch) {
            for (const Reads::Range& range : (this->*stageAt(index).reads)(index / stagesPerLayer, task))
                if (!fetch(range.data, range.bytes)) return;
        });

    const int channels = h_.cacheEmbedDim();
    DictionaryFeatureProvider output({
        {"logits", logitHalves_},
        {"key_cache_updates", toFloat16(keyUpdates_.data(), {1, channels, 1, 1})},
        {"value_cache_updates", toFloat16(valueUpdates_.data(), {1, channels, 1, 1})},
    });
    if (!h_.alignmentHeads.empty()) {
        for (float& value : alignment_) value /= float(h_.alignmentHeads.size());
        output.set("alignment_heads_weights", toFloat16(alignment_.data(), {1, frames_}));
    }
    return output;
}

std::pair<int, int> DecoderStep::product(const Linear& linear, int task, const float* in, float* out,
                                         bool accumulate) const {
    int begin, end;
    rowBlock(linear.out, productBlocks(linear), task, begin, end);
    matvecRows(linear.weight, linear.in, begin, end, in, out, accumulate);
    for (int r = begin; r < end; ++r) out[r] += linear.bias[std::size_t(r)];
    return {begin, end};
}

template <Linear DecoderBlock::*weights>
DecoderStep::Reads DecoderStep::productRows(int layer, int task) const {
    const Linear& linear = block(layer).*weights;
    int begin, end;
    rowBlock(linear.out, productBlocks(linear), task, begin, end);
    Reads reads;
    reads.addRows(linear.weight, linear.in, begin, end);
    return reads;
}

void DecoderStep::selfAttention(int layer, int task, int member) {
    const Linear& qkv = block(layer).selfQkv;
    const int head = task / 3, first = (task % 3) * width_ + head * headWidth_;
    matvecRows(qkv.weight, width_, first, first + headWidth_, normed_.data(), qkv_.data(), false);
    for (int r = first; r < first + headWidth_; ++r) qkv_[std::size_t(r)] += qkv.bias[std::size_t(r)];
    if (rowsDone_[std::size_t(layer * heads_ + head)].fetch_add(1, std::memory_order_acq_rel) != 2) return;

    const std::size_t channel = std::size_t(layer) * width_ + std::size_t(head) * headWidth_;
    const float* query = qkv_.data() + head * headWidth_;
    const float* key = qkv_.data() + width_ + head * headWidth_;
    const float* value = qkv_.data() + 2 * width_ + head * headWidth_;
    float* row = selfScores_[std::size_t(member)].data();
    halfMatvecTransposed(cachedKeys_ + channel * cacheLength_, std::size_t(cacheLength_), headWidth_,
                         cacheLength_, query, row);
    float own = 0;
    for (int j = 0; j < headWidth_; ++j) own += query[j] * key[j];
    for (int p : updated_) row[p] = own;
    for (int p = 0; p < cacheLength_; ++p) row[p] = row[p] * scale_ + paddingMask_[std::size_t(p)];
    softmaxRow(row, cacheLength_);
    // This step's key and value are not in the cache yet: their weight goes to them directly.
    float ownWeight = 0;
    for (int p : updated_) {
        ownWeight += row[p];
        row[p] = 0.0f;
    }
    float* out = attended_.data() + head * headWidth_;
    halfMatvec(cachedValues_ + channel * cacheLength_, std::size_t(cacheLength_), headWidth_, cacheLength_,
               row, out);
    for (int j = 0; j < headWidth_; ++j) out[j] += ownWeight * value[j];
}

void DecoderStep::keepCacheUpdates(int layer) {
    std::copy_n(qkv_.data() + width_, width_, keyUpdates_.data() + std::size_t(layer) * width_);
    std::copy_n(qkv_.data() + 2 * width_, width_, valueUpdates_.data() + std::size_t(layer) * width_);
}

DecoderStep::Reads DecoderStep::queryKeyValueRows(int layer, int task) const {
    const int first = (task % 3) * width_ + task / 3 * headWidth_;
    Reads reads;
    reads.addRows(block(layer).selfQkv.weight, width_, first, first + headWidth_);
    return reads;
}

void DecoderStep::selfOutput(int layer, int task, int) {
    product(block(layer).selfOut, task, attended_.data(), residual_.data(), true);
}

void DecoderStep::normBeforeCrossAttention(int layer) {
    norm(block(layer).crossNorm);
}

void DecoderStep::crossQuery(int layer, int task, int) {
    const auto [begin, end] = product(block(layer).crossQuery, task, normed_.data(), qkv_.data(), false);
    for (int j = begin; j < end; ++j) qkv_[std::size_t(j)] *= scale_;
}

void DecoderStep::crossAttention(int layer, int task, int) {
    forCrossParts(task, [&](int part, int head, int begin, int end) {
        float* row = crossScores_.data() + std::size_t(head) * frames_ + begin;
        halfMatvec(crossKeys(layer, head) + std::size_t(begin) * headWidth_, std::size_t(headWidth_),
                   end - begin, headWidth_, qkv_.data() + head * headWidth_, row);
        softmaxRow(row, end - begin, blockMaximum_[std::size_t(part)], blockSum_[std::size_t(part)]);
        halfMatvecTransposed(crossValues(layer, head) + std::size_t(begin) * headWidth_,
                             std::size_t(headWidth_), end - begin, headWidth_, row,
                             crossPartials_.data() + std::size_t(part) * headWidth_);
    });
}

void DecoderStep::joinCrossAttention(int layer) {
    // Each block's softmax weighs by its share of the whole row's sum.
    for (int head = 0; head < heads_; ++head) {
        const std::size_t first = std::size_t(head) * frameBlocks_;
        float maximum = -INFINITY, total = 0;
        for (int b = 0; b < frameBlocks_; ++b) maximum = std::max(maximum, blockMaximum_[first + b]);
        for (int b = 0; b < frameBlocks_; ++b) {
            blockSum_[first + b] *= std::exp(blockMaximum_[first + b] - maximum);
            total += blockSum_[first + b];
        }
        float* out = attended_.data() + head * headWidth_;
        std::fill_n(out, headWidth_, 0.0f);
        for (int b = 0; b < frameBlocks_; ++b) {
            const float share = blockSum_[first + b] / total;
            blockSum_[first + b] = share;
            const float* piece = crossPartials_.data() + (first + b) * headWidth_;
            for (int j = 0; j < headWidth_; ++j) out[j] += share * piece[j];
        }
    }
    for (const auto& [alignmentLayer, head] : h_.alignmentHeads)
        if (alignmentLayer == layer)
            for (int b = 0; b < frameBlocks_; ++b) {
                int begin, end;
                internal::block(frames_, frameBlocks_, b, begin, end);
                const float share = blockSum_[std::size_t(head) * frameBlocks_ + b];
                for (int f = begin; f < end; ++f)
                    alignment_[std::size_t(f)] += share * crossScores_[std::size_t(head) * frames_ + f];
            }
}

DecoderStep::Reads DecoderStep::crossKeysAndValues(int layer, int task) const {
    Reads reads;
    forCrossParts(task, [&](int, int head, int begin, int end) {
        const std::size_t offset = std::size_t(begin) * headWidth_,
                          bytes = std::size_t(end - begin) * headWidth_ * 2;
        reads.add(crossKeys(layer, head) + offset, bytes);
        reads.add(crossValues(layer, head) + offset, bytes);
    });
    return reads;
}

void DecoderStep::crossOutput(int layer, int task, int) {
    product(block(layer).crossOut, task, attended_.data(), residual_.data(), true);
}

void DecoderStep::normBeforeMlp(int layer) {
    norm(block(layer).mlpNorm);
}

void DecoderStep::mlpIn(int layer, int task, int) {
    const auto [begin, end] = product(block(layer).fc1, task, normed_.data(), mlpHidden_.data(), false);
    geluSpan(mlpHidden_.data() + begin, end - begin);
}

void DecoderStep::mlpOut(int layer, int task, int) {
    product(block(layer).fc2, task, mlpHidden_.data(), residual_.data(), true);
}

void DecoderStep::normAfterLayer(int layer) {
    norm(layer + 1 < h_.layers ? block(layer + 1).selfNorm : weights_.finalNorm);
}

void DecoderStep::logitRows(int, int task, int) {
    int begin, end;
    rowBlock(h_.vocabulary, logitBlocks_, task, begin, end);
    matvecRows(weights_.tokens, width_, begin, end, normed_.data(), logits_.data(), false);
    floatToHalf(logits_.data() + begin, halves_ + begin, std::size_t(end - begin));
}

DecoderStep::Reads DecoderStep::tokenRows(int, int task) const {
    int begin, end;
    rowBlock(h_.vocabulary, logitBlocks_, task, begin, end);
    Reads reads;
    reads.addRows(weights_.tokens, width_, begin, end);
    return reads;
}

// The text decoder, a step at a time; it keeps the cross-attention keys and values of the most
// recent encoder outputs.
class WhisperDecoderModel final : public Model {
public:
    WhisperDecoderModel(const ModelFolder& folder, const ModelConfiguration& configuration,
                        DecoderHyperparameters h)
        : Model(folder.manifest.description(), configuration), h_(std::move(h)) {
        const WeightReader reader(folder);
        const int d = h_.width;
        weights_.tokens = reader.weights("model.decoder.embed_tokens.weight", {h_.vocabulary, d});
        weights_.positions = reader.weights("model.decoder.embed_positions.weight", {h_.textContext, d});
        for (int l = 0; l < h_.layers; ++l) {
            const std::string p = fmt::format("model.decoder.layers.{}.", l);
            DecoderBlock block;
            block.selfQkv =
                reader.stacked({p + "self_attn.q_proj", p + "self_attn.k_proj", p + "self_attn.v_proj"},
                               {true, false, true}, d, d);
            block.selfOut = reader.linear(p + "self_attn.out_proj", d, d);
            block.selfNorm = reader.layerNorm(p + "self_attn_layer_norm", d);
            block.crossQuery = reader.linear(p + "encoder_attn.q_proj", d, d);
            crossKeyValue_.push_back(reader.stacked({p + "encoder_attn.k_proj", p + "encoder_attn.v_proj"},
                                                    {false, true}, d, h_.audioWidth));
            block.crossOut = reader.linear(p + "encoder_attn.out_proj", d, d);
            block.crossNorm = reader.layerNorm(p + "encoder_attn_layer_norm", d);
            block.fc1 = reader.linear(p + "fc1", h_.mlpWidth, d);
            block.fc2 = reader.linear(p + "fc2", d, h_.mlpWidth);
            block.mlpNorm = reader.layerNorm(p + "final_layer_norm", d);
            weights_.blocks.push_back(std::move(block));
        }
        weights_.finalNorm = reader.layerNorm("model.decoder.layer_norm", d);
    }

protected:
    DictionaryFeatureProvider predict(const Inputs& inputs) const override {
        const int token = inputs.at("input_ids").data<std::int32_t>()[0];
        const int position = inputs.at("cache_length").data<std::int32_t>()[0];
        if (token < 0 || token >= h_.vocabulary)
            throw predictionError(
                fmt::format("input_ids {} is outside the vocabulary of {}", token, h_.vocabulary));
        if (position < 0 || position >= h_.textContext)
            throw predictionError(
                fmt::format("cache_length {} is outside the text context of {}", position, h_.textContext));
        ComputeTeam team(threadCount());
        const std::shared_ptr<const CrossKeysValues> cross =
            crossKeysValues(team, inputs.at("encoder_output_embeds"));
        return DecoderStep(h_, weights_, team, inputs, token, position, *cross).run();
    }

private:
    // The cross keys and values for an encoder output: computed once per distinct output and
    // kept for the few most recent ones. Entries are matched by content, so an array the
    // caller rewrites in place is never answered from a stale entry.
    //
    // One window at a time needs two entries. Windows decoded at the same time on this model (a
    // batch) take turns step by step, and with fewer entries than windows every step would
    // compute its window's keys and values anew. So an output that comes back after it was
    // pushed out makes room for one more entry, up to maximumCrossEntries; entries beyond two
    // that no window has used for a while go again.
    std::shared_ptr<const CrossKeysValues> crossKeysValues(ComputeTeam& team,
                                                           const MultiArray& encoderOutput) const {
        const MultiArray packed = encoderOutput.isContiguous() ? encoderOutput : encoderOutput.copy();
        const auto* bytes = static_cast<const unsigned char*>(packed.dataPointer());
        const std::size_t size = packed.count() * elementSize(packed.dataType());
        // The entries are compared outside the lock: windows decoded at the same time look up
        // at every step, and each would otherwise wait, its threads idle, while another compares.
        // An entry held here is not reused for a new one, so its bytes stay as they are.
        std::vector<std::shared_ptr<CrossKeysValues>> kept;
        std::uint64_t lookup = 0;
        {
            std::lock_guard lock(crossMutex_);
            lookup = ++crossLookups_;
            while (crossEntries_.size() > minimumCrossEntries &&
                   lookup - crossEntries_.back()->lastUse > idleLookups * crossLimit_) {
                crossEntries_.pop_back();
                crossLimit_ = std::max(minimumCrossEntries, crossEntries_.size());
            }
            kept.assign(crossEntries_.begin(), crossEntries_.end());
        }
        for (auto& candidate : kept) {
            // Another window's output differs at its start: no need to share out the comparison.
            const std::size_t start = std::min<std::size_t>(size, 256);
            if (candidate->encoderBytes.size() != size ||
                std::memcmp(candidate->encoderBytes.data(), bytes, start) != 0 ||
                !sameBytes(team, candidate->encoderBytes.data() + start, bytes + start, size - start))
                continue;
            std::lock_guard lock(crossMutex_);
            candidate->lastUse = std::max(candidate->lastUse, lookup);
            const auto at = std::find(crossEntries_.begin(), crossEntries_.end(), candidate);
            if (at != crossEntries_.end()) crossEntries_.splice(crossEntries_.begin(), crossEntries_, at);
            return candidate;
        }
        kept.clear(); // an entry pushed out below serves the new one only when nothing else holds it
        const std::uint64_t hash = contentHash(team, bytes, size);
        std::shared_ptr<CrossKeysValues> entry;
        {
            std::lock_guard lock(crossMutex_);
            const auto again = std::find(pushedOut_.begin(), pushedOut_.end(), std::pair(size, hash));
            if (again != pushedOut_.end()) {
                pushedOut_.erase(again);
                crossLimit_ = std::min(crossLimit_ + 1, maximumCrossEntries);
            }
            // The entry that the new one will push out goes now, not after: it would otherwise
            // be held beside all the others while the new one is computed. Its memory serves the
            // new entry when no step holds it any more (only the list does, and steps take
            // entries under this lock): every value is written anew, and fresh pages would cost
            // a fault each.
            while (crossEntries_.size() >= crossLimit_) {
                pushedOut_.emplace_front(crossEntries_.back()->encoderBytes.size(),
                                         crossEntries_.back()->contentHash);
                if (pushedOut_.size() > 2 * maximumCrossEntries) pushedOut_.pop_back();
                if (crossEntries_.back().use_count() == 1) entry = std::move(crossEntries_.back());
                crossEntries_.pop_back();
            }
        }
        if (!entry) entry = std::make_shared<CrossKeysValues>();
        crossComputations.fetch_add(1, std::memory_order_relaxed);
        entry->encoderBytes.assign(bytes, bytes + size);
        entry->contentHash = hash;
        const int w = h_.audioContext, da = h_.audioWidth, d = h_.width, heads = h_.heads, dh = d / heads;
        const auto* channelMajor = packed.data<Platform::Float16>(); // [da x W], fp16 as declared
        const std::size_t headBlock = std::size_t(w) * dh,
                          valueCount = std::size_t(h_.layers) * 2 * heads * headBlock;
        if (entry->values.size() != valueCount) entry->values.assign(valueCount);
        // Frames [f0, f0 + count) widened and turned frame-major into `into`, in small squares
        // that stay in the first-level cache.
        constexpr int square = 16;
        const auto turnFrames = [&](int f0, int count, float* into) {
            float piece[square * square];
            for (int s0 = 0; s0 < count; s0 += square)
                for (int c0 = 0; c0 < da; c0 += square) {
                    const int fs = std::min(square, count - s0), cs = std::min(square, da - c0);
                    for (int c = 0; c < cs; ++c)
                        halfToFloat(channelMajor + std::size_t(c0 + c) * w + f0 + s0, piece + c * square,
                                    std::size_t(fs));
                    for (int f = 0; f < fs; ++f)
                        for (int c = 0; c < cs; ++c)
                            into[std::size_t(s0 + f) * da + c0 + c] = piece[c * square + f];
                }
        };
        // Frame f's columns [first, first + count) of a layer's product (bias added) go to their
        // heads' blocks in runs.
        const auto store = [&](Platform::Float16* layer, std::size_t f, const float* values, int first,
                               int count) {
            for (int c = first; c < first + count;) {
                const int head = c / dh, i = c % dh, run = std::min(dh - i, first + count - c);
                floatToHalf(values + (c - first), layer + std::size_t(head) * headBlock + f * dh + i,
                            std::size_t(run));
                c += run;
            }
        };
        if (hasProductKernel() && dh % halfTileRows == 0) {
            // One round of tasks for all layers, each a block of a layer's output channels over
            // the whole window: its weight rows widened into memory of its thread, then frame
            // panel by frame panel against every 8 of them, the panel read in place from the
            // encoder output. No task waits for another.
            constexpr int blockRows = 16;
            const int n = 2 * d, channelBlocks = (n + blockRows - 1) / blockRows;
            // Per thread: its rows and a tile; then, shared, the window's last frames padded to a
            // whole panel.
            const std::size_t rowsSize = std::size_t(blockRows) * da,
                              ownSize = rowsSize + halfTileRows * halfTileColumns;
            // The model's working memory when no other computation holds it: fresh pages cost a
            // fault each, several microseconds on virtual machines.
            std::unique_lock held(workMutex_, std::try_to_lock);
            PageBuffer<float> own;
            PageBuffer<float>& memory = held ? work_ : own;
            const std::size_t tailAt = std::size_t(team.size()) * ownSize,
                              needed = tailAt + std::size_t(da) * halfTileColumns / 2;
            if (memory.size() < needed) memory.assign(needed);
            const int last = w / halfTileColumns * halfTileColumns; // the first frame of a partial panel
            auto* tail = reinterpret_cast<Platform::Float16*>(memory.data() + tailAt);
            if (last < w)
                for (int p = 0; p < da; ++p) {
                    Platform::Float16* row = tail + std::size_t(p) * halfTileColumns;
                    std::copy_n(channelMajor + std::size_t(p) * w + last, w - last, row);
                    std::fill(row + (w - last), row + halfTileColumns, Platform::Float16(0.0f));
                }
            team.forEach(h_.layers * channelBlocks, [&](int task, int member) {
                const int l = task / channelBlocks, c0 = task % channelBlocks * blockRows,
                          count = std::min(blockRows, n - c0);
                const Linear& linear = crossKeyValue_[std::size_t(l)];
                float* rows = memory.data() + std::size_t(member) * ownSize;
                float* tile = rows + rowsSize;
                for (int r = 0; r < count; ++r)
                    linear.weight.toFloat(std::size_t(c0 + r) * da, std::size_t(da),
                                          rows + std::size_t(r) * da);
                Platform::Float16* layer = entry->values.data() + std::size_t(l) * 2 * heads * headBlock;
                for (int f0 = 0; f0 < w; f0 += halfTileColumns) {
                    const bool whole = f0 < last;
                    const Platform::Float16* x = whole ? channelMajor + f0 : tail;
                    for (int r0 = 0; r0 < count; r0 += halfTileRows) {
                        // Whole groups of 8 rows, in one head: the head width is a multiple of 8.
                        halfProductTile(rows + std::size_t(r0) * da, da, x,
                                        whole ? std::size_t(w) : halfTileColumns, tile);
                        const int c = c0 + r0;
                        storeTileTurned(tile, linear.bias.data() + c, std::min(halfTileColumns, w - f0),
                                        layer + std::size_t(c / dh) * headBlock + std::size_t(f0) * dh +
                                            c % dh,
                                        std::size_t(dh));
                    }
                }
            });
        } else {
            PageBuffer<float> frames(std::size_t(w) * da);
            team.forBlocks((w + square - 1) / square, [&](int begin, int end, int) {
                turnFrames(begin * square, std::min(w, end * square) - begin * square,
                           frames.data() + std::size_t(begin) * square * da);
            });
            // A block of frames at a time: fp32 products of the whole window would add a large
            // part of the fp16 result to the peak memory.
            const int frameBlock = std::min(w, 512);
            PageBuffer<float> product(std::size_t(frameBlock) * 2 * d);
            ProductScratch scratch;
            for (int l = 0; l < h_.layers; ++l) {
                Platform::Float16* layer = entry->values.data() + std::size_t(l) * 2 * heads * headBlock;
                for (int f0 = 0; f0 < w; f0 += frameBlock)
                    crossKeyValue_[std::size_t(l)].teamApply(
                        team, frames.data() + std::size_t(f0) * da, product.data(),
                        std::min(frameBlock, w - f0), false, scratch,
                        [&](int row, float* values, int first, int count, int) {
                            store(layer, std::size_t(f0 + row), values, first, count);
                        });
            }
        }
        std::lock_guard lock(crossMutex_);
        entry->lastUse = crossLookups_;
        crossEntries_.push_front(entry);
        while (crossEntries_.size() > crossLimit_) crossEntries_.pop_back();
        return entry;
    }

    // Up to the batch size the pipeline runs by default.
    static constexpr std::size_t minimumCrossEntries = 2, maximumCrossEntries = 16;
    // An entry beyond the first two goes after this many lookups per allowed entry without it.
    static constexpr std::uint64_t idleLookups = 16;

    DecoderHyperparameters h_;
    DecoderWeights weights_;
    std::vector<Linear> crossKeyValue_; // per layer: keys then values [2d x audio width]
    mutable std::mutex crossMutex_;
    mutable std::list<std::shared_ptr<CrossKeysValues>> crossEntries_;
    mutable std::size_t crossLimit_ = minimumCrossEntries;
    mutable std::uint64_t crossLookups_ = 0;
    mutable std::deque<std::pair<std::size_t, std::uint64_t>> pushedOut_; // size and hash, newest first
    // Working memory of the cross keys and values, kept from one encoder output to the next
    // (with eight threads 0.2 MiB at tiny, 0.8 MiB at large-v3-turbo).
    mutable std::mutex workMutex_;
    mutable PageBuffer<float> work_;
};

} // namespace

std::uint64_t crossKeysValuesComputed() {
    return crossComputations.load();
}

std::shared_ptr<Model> makeWhisperDecoder(const ModelFolder& folder,
                                          const ModelConfiguration& configuration) {
    DecoderHyperparameters h = decoderHyperparameters(folder.manifest);
    checkFeatureTable(folder.manifest, decoderDescription(h));
    return std::make_shared<WhisperDecoderModel>(folder, configuration, std::move(h));
}

} // namespace ML::internal
