#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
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

ModelError predictionError(std::string message) {
    return ModelError(ModelErrorKind::predictionFailed, std::move(message));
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
        tokens_ = reader.weights("model.decoder.embed_tokens.weight", {h_.vocabulary, d});
        positions_ = reader.weights("model.decoder.embed_positions.weight", {h_.textContext, d});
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
            blocks_.push_back(std::move(block));
        }
        finalNorm_ = reader.layerNorm("model.decoder.layer_norm", d);
        for (auto [layer, head] : h_.alignmentHeads) alignment_.push_back({layer, head});
    }

protected:
    // A step is one job of the team in stages, seven per layer, each waiting only for tasks some
    // thread has claimed: the query, key and value rows of each head with that head's
    // self-attention (run by whichever thread finishes the head's last rows), the self-attention
    // output, the cross-attention query, the cross-attention of (head, block of frames) with the
    // blocks' softmaxes joined afterwards, its output, and the two MLP products (GELU on each
    // block of rows); then the logits. Every split is fixed by the model's shape or falls on whole
    // rows, so the numbers do not depend on the thread count.
    DictionaryFeatureProvider predict(const Inputs& inputs) const override {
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
        ComputeTeam team(threadCount());
        const std::shared_ptr<const CrossKeysValues> cross =
            crossKeysValues(team, inputs.at("encoder_output_embeds"));

        // The caches as [E x S] with positions contiguous.
        const auto packed = [](const MultiArray& cache) {
            return cache.strides()[3] == 1 && cache.strides()[1] == cache.shape()[3] ? cache : cache.copy();
        };
        const MultiArray keyCache = packed(inputs.at("key_cache"));
        const MultiArray valueCache = packed(inputs.at("value_cache"));
        const auto* keyData = keyCache.data<Platform::Float16>();
        const auto* valueData = valueCache.data<Platform::Float16>();
        const std::vector<float> updateMask = toFloat32(inputs.at("kv_cache_update_mask"));
        const std::vector<float> paddingMask = toFloat32(inputs.at("decoder_key_padding_mask"));
        std::vector<int> updated; // positions that take this step's key and value
        for (int p = 0; p < s; ++p)
            if (updateMask[std::size_t(p)] != 0.0f) updated.push_back(p);

        std::vector<float> x(static_cast<std::size_t>(d)), embedding(static_cast<std::size_t>(d));
        tokens_.toFloat(std::size_t(token) * d, std::size_t(d), x.data());
        positions_.toFloat(std::size_t(position) * d, std::size_t(d), embedding.data());
        for (int i = 0; i < d; ++i) x[std::size_t(i)] += embedding[std::size_t(i)];

        std::vector<float> normed(static_cast<std::size_t>(d)), qkv(std::size_t(3) * d),
            attended(static_cast<std::size_t>(d)), hidden(static_cast<std::size_t>(h_.mlpWidth));
        std::vector<std::vector<float>> selfScores(std::size_t(team.size()),
                                                   std::vector<float>(std::size_t(s)));
        std::vector<float> keyUpdates(std::size_t(d) * h_.layers), valueUpdates(std::size_t(d) * h_.layers);
        std::vector<float> alignment(alignment_.empty() ? 0 : std::size_t(w), 0.0f);
        // Thirds of each layer's heads done with their query, key and value rows.
        const std::unique_ptr<std::atomic<int>[]> rowsDone(
            new std::atomic<int>[std::size_t(h_.layers) * heads] {});
        // Cross-attention tasks: (head, block of frames), the blocks fixed by the model's shape.
        const int frameBlocks = std::clamp((32 + heads - 1) / heads, 1, std::max(1, w / 64));
        std::vector<float> scores(std::size_t(heads) * w), partial(std::size_t(heads) * frameBlocks * dh),
            blockMaximum(std::size_t(heads) * frameBlocks), blockSum(std::size_t(heads) * frameBlocks);
        const std::size_t headBlock = std::size_t(w) * dh;

        // Blocks of rows of y = W x + b (+ y when accumulate), then(first, end) on each. One block
        // of whole cache lines per thread, tiny's 384 x 384 products too: longer runs of rows
        // stream faster, and with four blocks per thread (and those products on one thread) a step
        // at eight threads took about 8 % longer.
        const auto rowBlocksOf = [&](const Linear& layer) {
            return std::min((layer.out + 15) / 16, team.size());
        };
        const auto apply = [&](const Linear& layer, int i, const float* in, float* y, bool accumulate,
                               auto&& then) {
            int begin, end;
            rowBlock(layer.out, rowBlocksOf(layer), i, begin, end);
            matvecRows(layer.weight, layer.in, begin, end, in, y, accumulate);
            for (int r = begin; r < end; ++r) y[r] += layer.bias[std::size_t(r)];
            then(begin, end);
        };
        const auto nothing = [](int, int) {};
        const Platform::Float16* crossKeyValues = cross->values.data();
        // A head's cross-attention keys and values in layer l.
        const auto crossKeys = [&](int l, int head) {
            return crossKeyValues + (std::size_t(l) * 2 * heads + head) * headBlock;
        };
        const auto crossValues = [&](int l, int head) { return crossKeys(l, heads + head); };
        // Two blocks of frames to a task: fewer, longer tasks made tiny's and base's steps at eight
        // threads 2-4 % faster.
        const int crossBlocks = heads * frameBlocks;
        std::vector<float> logits(static_cast<std::size_t>(h_.vocabulary));
        MultiArray logitHalves({1, 1, h_.vocabulary}, MultiArrayDataType::Float16);
        auto* halves = logitHalves.data<Platform::Float16>();
        const int logitBlocks = rowBlocks(h_.vocabulary, d, team);

        // The stages of a layer, each waiting for the one before; then the logits.
        enum Stage {
            selfAttention,
            selfOutput,
            crossQuery,
            crossAttention,
            crossOutput,
            mlpIn,
            mlpOut,
            stages
        };
        std::vector<int> tasks;
        for (const DecoderBlock& block : blocks_)
            tasks.insert(tasks.end(), {3 * heads, rowBlocksOf(block.selfOut), rowBlocksOf(block.crossQuery),
                                       (crossBlocks + 1) / 2, rowBlocksOf(block.crossOut),
                                       rowBlocksOf(block.fc1), rowBlocksOf(block.fc2)});
        tasks.push_back(logitBlocks);

        const auto run = [&](int stage, int task, int member) {
            const int l = stage / stages;
            if (l == h_.layers) {
                int begin, end;
                rowBlock(h_.vocabulary, logitBlocks, task, begin, end);
                matvecRows(tokens_, d, begin, end, normed.data(), logits.data(), false);
                floatToHalf(logits.data() + begin, halves + begin, std::size_t(end - begin));
                return;
            }
            const DecoderBlock& block = blocks_[std::size_t(l)];
            switch (Stage(stage % stages)) {
            case selfAttention: {
                // The query, key and value rows of a head, a third a task; the task that ends the
                // head's rows runs its attention over the cache with this step's key and value.
                const int head = task / 3, first = (task % 3) * d + head * dh;
                matvecRows(block.selfQkv.weight, d, first, first + dh, normed.data(), qkv.data(), false);
                for (int r = first; r < first + dh; ++r)
                    qkv[std::size_t(r)] += block.selfQkv.bias[std::size_t(r)];
                if (rowsDone[std::size_t(l * heads + head)].fetch_add(1, std::memory_order_acq_rel) != 2)
                    return;
                const std::size_t channel = std::size_t(l) * d + std::size_t(head) * dh;
                const float* q = qkv.data() + head * dh;
                const float* k = qkv.data() + d + head * dh;
                const float* v = qkv.data() + 2 * d + head * dh;
                float* row = selfScores[std::size_t(member)].data();
                halfMatvecTransposed(keyData + channel * s, std::size_t(s), dh, s, q, row);
                float own = 0;
                for (int j = 0; j < dh; ++j) own += q[j] * k[j];
                for (int p : updated) row[p] = own;
                for (int p = 0; p < s; ++p) row[p] = row[p] * scale + paddingMask[std::size_t(p)];
                softmaxRow(row, s);
                float ownWeight = 0;
                for (int p : updated) {
                    ownWeight += row[p];
                    row[p] = 0.0f;
                }
                float* out = attended.data() + head * dh;
                halfMatvec(valueData + channel * s, std::size_t(s), dh, s, row, out);
                for (int j = 0; j < dh; ++j) out[j] += ownWeight * v[j];
                return;
            }
            case selfOutput:
                return apply(block.selfOut, task, attended.data(), x.data(), true, nothing);
            case crossQuery:
                return apply(block.crossQuery, task, normed.data(), qkv.data(), false,
                             [&](int begin, int end) {
                                 for (int j = begin; j < end; ++j) qkv[std::size_t(j)] *= scale;
                             });
            case crossAttention:
                // (head, block of frames), with the blocks' softmaxes joined when the stage ends.
                for (int part = 2 * task; part < std::min(crossBlocks, 2 * task + 2); ++part) {
                    const int head = part / frameBlocks;
                    int begin, end;
                    internal::block(w, frameBlocks, part % frameBlocks, begin, end);
                    float* row = scores.data() + std::size_t(head) * w + begin;
                    halfMatvec(crossKeys(l, head) + std::size_t(begin) * dh, std::size_t(dh), end - begin, dh,
                               qkv.data() + head * dh, row);
                    softmaxRow(row, end - begin, blockMaximum[std::size_t(part)],
                               blockSum[std::size_t(part)]);
                    halfMatvecTransposed(crossValues(l, head) + std::size_t(begin) * dh, std::size_t(dh),
                                         end - begin, dh, row, partial.data() + std::size_t(part) * dh);
                }
                return;
            case crossOutput:
                return apply(block.crossOut, task, attended.data(), x.data(), true, nothing);
            case mlpIn:
                return apply(block.fc1, task, normed.data(), hidden.data(), false,
                             [&](int begin, int end) { geluSpan(hidden.data() + begin, end - begin); });
            case mlpOut:
                return apply(block.fc2, task, hidden.data(), x.data(), true, nothing);
            case stages:
                break;
            }
        };
        // What joins the tasks of a stage, on the thread that ran its last.
        const auto finish = [&](int stage) {
            const int l = stage / stages;
            if (l == h_.layers) return;
            const DecoderBlock& block = blocks_[std::size_t(l)];
            const auto norm = [&](const LayerNormWeights& weights) {
                layerNormRow(x.data(), normed.data(), weights.gain.data(), weights.bias.data(), d);
            };
            switch (Stage(stage % stages)) {
            case selfAttention:
                std::copy_n(qkv.data() + d, d, keyUpdates.data() + std::size_t(l) * d);
                std::copy_n(qkv.data() + 2 * d, d, valueUpdates.data() + std::size_t(l) * d);
                return;
            case selfOutput:
                return norm(block.crossNorm);
            case crossAttention:
                // Each block's softmax weighs by its share of the whole row's sum.
                for (int head = 0; head < heads; ++head) {
                    const std::size_t first = std::size_t(head) * frameBlocks;
                    float maximum = -INFINITY, total = 0;
                    for (int b = 0; b < frameBlocks; ++b)
                        maximum = std::max(maximum, blockMaximum[first + b]);
                    for (int b = 0; b < frameBlocks; ++b) {
                        blockSum[first + b] *= std::exp(blockMaximum[first + b] - maximum);
                        total += blockSum[first + b];
                    }
                    float* out = attended.data() + head * dh;
                    std::fill_n(out, dh, 0.0f);
                    for (int b = 0; b < frameBlocks; ++b) {
                        const float share = blockSum[first + b] / total;
                        blockSum[first + b] = share;
                        const float* piece = partial.data() + (first + b) * dh;
                        for (int j = 0; j < dh; ++j) out[j] += share * piece[j];
                    }
                }
                for (const auto& [layer, head] : alignment_)
                    if (layer == l)
                        for (int b = 0; b < frameBlocks; ++b) {
                            int begin, end;
                            internal::block(w, frameBlocks, b, begin, end);
                            const float share = blockSum[std::size_t(head) * frameBlocks + b];
                            for (int f = begin; f < end; ++f)
                                alignment[std::size_t(f)] += share * scores[std::size_t(head) * w + f];
                        }
                return;
            case crossOutput:
                return norm(block.mlpNorm);
            case mlpOut:
                return norm(l + 1 < h_.layers ? blocks_[std::size_t(l) + 1].selfNorm : finalNorm_);
            case crossQuery:
            case mlpIn:
            case stages:
                return;
            }
        };
        // The memory a task will read, fetched while its thread waits for the stage before.
        const auto prepare = [&](int stage, int task, auto&& fetch) {
            const auto rows = [&](const Weights& weights, int width, int begin, int end) {
                const std::size_t element = weights.isHalf() ? 2 : 4;
                const auto* data = weights.isHalf() ? static_cast<const void*>(weights.half.data())
                                                    : static_cast<const void*>(weights.full.data());
                return fetch(static_cast<const char*>(data) + std::size_t(begin) * width * element,
                             std::size_t(end - begin) * width * element);
            };
            const auto product = [&](const Linear& layer) {
                int begin, end;
                rowBlock(layer.out, rowBlocksOf(layer), task, begin, end);
                rows(layer.weight, layer.in, begin, end);
            };
            const int l = stage / stages;
            if (l == h_.layers) {
                int begin, end;
                rowBlock(h_.vocabulary, logitBlocks, task, begin, end);
                rows(tokens_, d, begin, end);
                return;
            }
            const DecoderBlock& block = blocks_[std::size_t(l)];
            switch (Stage(stage % stages)) {
            case selfAttention: {
                const int first = (task % 3) * d + task / 3 * dh;
                rows(block.selfQkv.weight, d, first, first + dh);
                return;
            }
            case selfOutput:
                return product(block.selfOut);
            case crossQuery:
                return product(block.crossQuery);
            case crossAttention:
                for (int part = 2 * task; part < std::min(crossBlocks, 2 * task + 2); ++part) {
                    const int head = part / frameBlocks;
                    int begin, end;
                    internal::block(w, frameBlocks, part % frameBlocks, begin, end);
                    const std::size_t offset = std::size_t(begin) * dh,
                                      bytes = std::size_t(end - begin) * dh * 2;
                    if (!fetch(crossKeys(l, head) + offset, bytes) ||
                        !fetch(crossValues(l, head) + offset, bytes))
                        return;
                }
                return;
            case crossOutput:
                return product(block.crossOut);
            case mlpIn:
                return product(block.fc1);
            case mlpOut:
                return product(block.fc2);
            case stages:
                return;
            }
        };
        layerNormRow(x.data(), normed.data(), blocks_[0].selfNorm.gain.data(),
                     blocks_[0].selfNorm.bias.data(), d);
        team.forStages(tasks, run, finish, prepare);
        const int e = h_.cacheEmbedDim();
        DictionaryFeatureProvider output({
            {"logits", logitHalves},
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
    Weights tokens_;
    Weights positions_;
    std::vector<DecoderBlock> blocks_;
    std::vector<Linear> crossKeyValue_; // per layer: keys then values [2d x audio width]
    LayerNormWeights finalNorm_;
    std::vector<std::pair<int, int>> alignment_;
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
