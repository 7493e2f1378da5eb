/*
 * Checks that decoding token by token with key and value caches gives the logits of a reference
 * that recomputes the whole sequence, and that results do not depend on earlier encoder outputs or
 * the number of threads. DecoderState carries the caches and masks and writes each step's updates
 * back into them, so after resetMasks() the positions have to be stepped in order from 0. The
 * fixture writes one model folder for its suite, and its tests load their own models from it, so
 * they start without another test's cached cross-attention data.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <thread>

#include "ModelTools/TestModelGenerator.h"
#include "Platform/ML/Model.h"
#include "Platform/ML/internal/WhisperModels.h"
#include "ReferenceDecoder.h"
#include "TestModels.h"

namespace {

using ML::MultiArray;
using ML::MultiArrayDataType;

// A small decoder: every dimension differs so a mixed-up axis shows.
ModelTools::TestModelOptions smallOptions() {
    ModelTools::TestModelOptions o;
    o.seed = 7;
    o.sampleCount = 16000; // 50 encoder frames
    o.audioWidth = 48;
    o.textWidth = 64;
    o.textHeads = 4;
    o.textLayers = 3;
    o.vocabulary = 300;
    o.textContext = 40;
    o.cacheLength = 24;
    o.alignmentHeads = {{1, 2}, {2, 0}};
    return o;
}

// The decoder inputs of the pipeline, advanced step by step as the decoding loop does.
struct DecoderState {
    // e is the text width times the number of layers, 64 * 3 = 192 for the small options, because
    // the layers are stacked along one cache axis. s is the number of cached positions.
    int e, s;
    MultiArray ids{{1}, MultiArrayDataType::Int32};
    MultiArray length{{1}, MultiArrayDataType::Int32};
    MultiArray keyCache, valueCache, updateMask, paddingMask, encoder;

    DecoderState(int e, int s, MultiArray encoderOutput)
        : e(e), s(s), keyCache({1, e, 1, s}, MultiArrayDataType::Float16),
          valueCache({1, e, 1, s}, MultiArrayDataType::Float16),
          updateMask({1, s}, MultiArrayDataType::Int32), paddingMask({1, s}, MultiArrayDataType::Float16),
          encoder(std::move(encoderOutput)) {
        resetMasks();
    }
    // Rewinds to position 0; the cache columns stay, masked.
    void resetMasks() {
        // Position 0 has to be open in both masks before the first step, since step() opens just
        // the position after its own. A bias of -10000 leaves a masked column practically no
        // weight in the softmax, which is why stale columns need no clearing.
        updateMask.fill(0);
        updateMask.setValue({0, 0}, 1);
        paddingMask.fill(-10000);
        paddingMask.setValue({0, 0}, 0);
    }
    ML::DictionaryFeatureProvider step(const ML::Model& model, int token, int position) {
        ids.setValue(0, token);
        length.setValue(0, position);
        // If the prediction throws, the caches and masks are still as they were; the token and
        // position set above are overwritten by the next call.
        auto out =
            model.prediction(ML::DictionaryFeatureProvider({{"input_ids", ids},
                                                            {"cache_length", length},
                                                            {"key_cache", keyCache},
                                                            {"value_cache", valueCache},
                                                            {"kv_cache_update_mask", updateMask},
                                                            {"encoder_output_embeds", encoder},
                                                            {"decoder_key_padding_mask", paddingMask}}));
        // Each update holds a single column, the keys or values of this token, which goes into the
        // cache at this position for later steps to attend to.
        const MultiArray k = *out.multiArray("key_cache_updates");
        const MultiArray v = *out.multiArray("value_cache_updates");
        for (int c = 0; c < e; ++c) {
            keyCache.setValue({0, c, 0, position}, k.value({0, c, 0, 0}));
            valueCache.setValue({0, c, 0, position}, v.value({0, c, 0, 0}));
        }
        // Both masks move on to position + 1, which must lie below s: with 24 columns the last
        // position that can be stepped is 22.
        paddingMask.setValue({0, position + 1}, 0);
        updateMask.setValue({0, position}, 0);
        updateMask.setValue({0, position + 1}, 1);
        return out;
    }
};

// The same seed gives the same content again, which the tests use to rebuild an earlier encoder
// output in a new array.
MultiArray randomEncoderOutput(int width, int frames, unsigned seed) {
    MultiArray array({1, width, 1, frames}, MultiArrayDataType::Float16);
    std::mt19937 engine(seed);
    std::normal_distribution<float> normal;
    for (std::size_t i = 0; i < array.count(); ++i) array.setValue(i, normal(engine));
    return array;
}

using MLTest::values;

class WhisperDecoderTest : public ::testing::Test {
protected:
    // Runs once before the suite's first test, so the model is generated a single time. The folder
    // is static for that reason and lives until TearDownTestSuite() deletes it.
    static void SetUpTestSuite() {
        folder = new MLTest::TemporaryFolder("decoder");
        ModelTools::writeDecoderModel(folder->path() / "TextDecoder.mlmodelc", smallOptions());
    }
    static void TearDownTestSuite() { delete folder; }
    static MLTest::TemporaryFolder* folder;

    std::shared_ptr<ML::Model> load(int threads = 2) {
        return ML::Model::load(folder->path() / "TextDecoder.mlmodelc", {ML::ComputeUnits::cpuOnly, threads});
    }
    // Has to be built from the same options the model was written with, or the reference would
    // read the weights with the wrong shapes.
    MLTest::ReferenceDims dims() const {
        const auto o = smallOptions();
        return {o.vocabulary, o.textWidth, o.textHeads, o.textLayers, o.audioContext(), o.audioWidth};
    }
    // Runs `tokens` from position 0 and checks every step's logits against the cache-free
    // recomputation.
    void expectIncrementalMatchesFull(const ML::Model& model, DecoderState& state,
                                      const std::vector<int>& tokens) {
        // The reference takes the whole token list at once and returns one row of logits per
        // position. It reads the state's current encoder output, so a new window's output must be
        // set before this call.
        const auto reference = MLTest::referenceDecode(folder->path() / "TextDecoder.mlmodelc", dims(),
                                                       tokens, values(state.encoder));
        for (std::size_t t = 0; t < tokens.size(); ++t) {
            const auto out = state.step(model, tokens[t], int(t));
            const MultiArray logits = *out.multiArray("logits");
            ASSERT_EQ(logits.shape(), (std::vector<int>{1, 1, smallOptions().vocabulary}));
            double worst = 0;
            for (int i = 0; i < smallOptions().vocabulary; ++i) {
                const double expected = reference[t][std::size_t(i)];
                // The error is measured in units of its allowance, part absolute and part
                // relative: for an expected logit of 4 the allowance is 0.02 + 0.005 * 4 = 0.04. A
                // worst value of 1 is therefore just acceptable.
                worst = std::max(worst, std::fabs(logits.value({0, 0, i}) - expected) /
                                            (0.02 + 0.005 * std::fabs(expected)));
            }
            EXPECT_LE(worst, 1.0) << "position " << t;
        }
    }
};

MLTest::TemporaryFolder* WhisperDecoderTest::folder = nullptr;

TEST_F(WhisperDecoderTest, IncrementalDecodingEqualsFullRecomputationAlsoAfterAMaskReset) {
    auto model = load();
    const auto o = smallOptions();
    DecoderState state(o.textWidth * o.textLayers, o.cacheLength,
                       randomEncoderOutput(o.audioWidth, o.audioContext(), 1));
    // The tokens include both ends of the vocabulary, 0 and 299, and a token repeated in
    // succession, which differs only by position.
    expectIncrementalMatchesFull(*model, state, {5, 17, 299, 3, 3, 42, 0, 128, 77, 9, 250, 31});
    // The next window: masks rewound, stale columns left in the cache, a new encoder output.
    state.resetMasks();
    state.encoder = randomEncoderOutput(o.audioWidth, o.audioContext(), 2);
    // Six tokens follow twelve, so columns 6 to 11 hold the first window's keys and values to the
    // end and would disturb the logits if the padding mask let them through.
    expectIncrementalMatchesFull(*model, state, {8, 8, 150, 260, 1, 64});
}

TEST_F(WhisperDecoderTest, EncoderOutputRewrittenInPlaceIsNotAnsweredFromTheCrossCache) {
    auto model = load();
    const auto o = smallOptions();
    DecoderState state(o.textWidth * o.textLayers, o.cacheLength,
                       randomEncoderOutput(o.audioWidth, o.audioContext(), 3));
    const auto first = values(*state.step(*model, 11, 0).multiArray("logits"));
    // Same array object, new content: a window's encoder output reusing its buffer.
    const MultiArray other = randomEncoderOutput(o.audioWidth, o.audioContext(), 4);
    for (std::size_t i = 0; i < other.count(); ++i) state.encoder.setValue(i, other.value(i));
    state.resetMasks();
    const auto second = values(*state.step(*model, 11, 0).multiArray("logits"));
    const auto reference =
        MLTest::referenceDecode(folder->path() / "TextDecoder.mlmodelc", dims(), {11}, values(state.encoder));
    // Shows that the two contents really lead to different logits; otherwise an answer from the
    // old content could pass the comparison below.
    EXPECT_NE(first, second);
    // A stride of 37 samples nine logits, from 0 to 296.
    for (int i = 0; i < o.vocabulary; i += 37)
        EXPECT_NEAR(second[std::size_t(i)], reference[0][std::size_t(i)], 0.05);
}

// Encoder outputs taking turns push each other out of the cross cache, whose memory then serves
// the next one: each step still gives the bytes of a model that never saw another output.
TEST_F(WhisperDecoderTest, OutputsPushedOutOfTheCrossCacheLeaveNoTraceInTheNext) {
    const auto o = smallOptions();
    // Each call builds its encoder output and decoder state afresh, so the model is the only thing
    // carried from one turn to the next. The alignment weights are appended to the logits so that
    // both are compared.
    const auto firstStep = [&](const ML::Model& model, unsigned seed) {
        DecoderState state(o.textWidth * o.textLayers, o.cacheLength,
                           randomEncoderOutput(o.audioWidth, o.audioContext(), seed));
        const auto out = state.step(model, 11, 0);
        auto all = values(*out.multiArray("logits"));
        const auto weights = values(*out.multiArray("alignment_heads_weights"));
        all.insert(all.end(), weights.begin(), weights.end());
        return all;
    };
    for (const auto level : MLTest::instructionSets()) {
        // Declared before the model, so the model is loaded, run and destroyed while the level is
        // held.
        const MLTest::InstructionSetLevel held(level);
        SCOPED_TRACE(ML::internal::instructionSetName(level));
        auto model = load();
        // Outputs 20 and 21 return after others have had their turn, which covers coming back as
        // well as arriving new. The expected values come from a newly loaded model at the same
        // level and thread count, so they must be exactly equal.
        for (unsigned seed : {20u, 21u, 22u, 20u, 23u, 21u}) {
            const auto turn = firstStep(*model, seed);
            EXPECT_EQ(turn, firstStep(*load(), seed)) << "encoder output " << seed;
        }
    }
}

// Windows decoded at the same time on one model take turns step by step. Each window's cross
// keys and values are computed once, give or take one recomputation while the cache makes room
// for them all, however many windows take turns; once the batch is over, its entries go again.
TEST_F(WhisperDecoderTest, WindowsTakingTurnsKeepTheirCrossKeysAndValues) {
    const auto o = smallOptions();
    auto model = load();
    // Replays position 0 each time, so the windows differ in nothing but their encoder output and
    // a window's result must repeat exactly.
    const auto firstStep = [&](DecoderState& state) {
        state.resetMasks();
        return values(*state.step(*model, 11, 0).multiArray("logits"));
    };
    for (const unsigned windows : {3u, 5u, 16u}) {
        SCOPED_TRACE(windows);
        std::vector<DecoderState> batch;
        // The seeds of the three batch sizes do not overlap (300 to 302, 500 to 504, 1600 to
        // 1615), so no batch finds its outputs already cached by an earlier one.
        for (unsigned i = 0; i < windows; ++i)
            batch.emplace_back(o.textWidth * o.textLayers, o.cacheLength,
                               randomEncoderOutput(o.audioWidth, o.audioContext(), 100 * windows + i));
        std::vector<std::vector<float>> first;
        // The counter is not tied to one model, so only differences between two readings mean
        // anything.
        const auto before = ML::internal::crossKeysValuesComputed();
        for (auto& state : batch) first.push_back(firstStep(state));
        for (int round = 0; round < 3; ++round)
            for (unsigned i = 0; i < windows; ++i) EXPECT_EQ(firstStep(batch[i]), first[i]) << i;
        // The first pass and three rounds make 64 steps for 16 windows, yet at most 32
        // computations are allowed: one per window and one repeat.
        EXPECT_LE(ML::internal::crossKeysValuesComputed() - before, 2 * windows);
        const auto learnt = ML::internal::crossKeysValuesComputed();
        // By now the cache must have room for the whole batch, so four more rounds may not compute
        // anything.
        for (int round = 0; round < 4; ++round)
            for (auto& state : batch) firstStep(state);
        EXPECT_EQ(ML::internal::crossKeysValuesComputed(), learnt);
    }
    // One window alone for long: the batch's entries go but the last used, so the one used before
    // it is computed anew.
    DecoderState alone(o.textWidth * o.textLayers, o.cacheLength,
                       randomEncoderOutput(o.audioWidth, o.audioContext(), 99));
    // Rebuilds the window before the last of the largest batch: 100 * 16 + 14 = 1614, while 1615
    // was the last one used.
    DecoderState old(o.textWidth * o.textLayers, o.cacheLength,
                     randomEncoderOutput(o.audioWidth, o.audioContext(), 1614));
    for (int step = 0; step < 300; ++step) firstStep(alone);
    // Read after the long run, so the computation for the lone window itself is not counted.
    const auto before = ML::internal::crossKeysValuesComputed();
    firstStep(old);
    EXPECT_EQ(ML::internal::crossKeysValuesComputed(), before + 1);
}

TEST_F(WhisperDecoderTest, AlignmentWeightsAreTheMeanOfCrossAttentionDistributions) {
    auto model = load();
    const auto o = smallOptions();
    const auto& outputs = model->description().outputDescriptionsByName;
    // Stops the test here if the output is missing, since at() below would throw.
    ASSERT_TRUE(outputs.count("alignment_heads_weights"));
    EXPECT_EQ(outputs.at("alignment_heads_weights").multiArrayConstraint->shape,
              (std::vector<int>{1, o.audioContext()}));
    DecoderState state(o.textWidth * o.textLayers, o.cacheLength,
                       randomEncoderOutput(o.audioWidth, o.audioContext(), 5));
    const MultiArray weights = *state.step(*model, 1, 0).multiArray("alignment_heads_weights");
    double sum = 0;
    // A mean of softmax distributions is itself a distribution: no negative weights and a sum of
    // 1. Adding the two heads without dividing would give 2. The tolerance leaves room for
    // rounding.
    for (int f = 0; f < o.audioContext(); ++f) {
        EXPECT_GE(weights.value({0, f}), 0.0);
        sum += weights.value({0, f});
    }
    EXPECT_NEAR(sum, 1.0, 0.02);

    // Without alignment heads the output is absent from the description and the result.
    MLTest::TemporaryFolder plain("decoder-plain");
    // An emptied head list is the only change from the suite's model, so the missing output can
    // have no other cause.
    auto options = smallOptions();
    options.alignmentHeads.clear();
    ModelTools::writeDecoderModel(plain.path(), options);
    auto plainModel = ML::Model::load(plain.path());
    EXPECT_FALSE(plainModel->description().output("alignment_heads_weights"));
    DecoderState plainState(o.textWidth * o.textLayers, o.cacheLength, state.encoder);
    EXPECT_FALSE(plainState.step(*plainModel, 1, 0).featureValue("alignment_heads_weights"));
}

TEST_F(WhisperDecoderTest, OneModelServesSeveralThreadsAtOnce) {
    auto model = load(2);
    const auto o = smallOptions();
    const std::vector<int> tokens{4, 9, 16, 25, 36, 49};
    // Each run has its own caches, masks and encoder output, so the model is all that the threads
    // share.
    auto run = [&](unsigned seed) {
        DecoderState state(o.textWidth * o.textLayers, o.cacheLength,
                           randomEncoderOutput(o.audioWidth, o.audioContext(), seed));
        std::vector<float> all;
        for (std::size_t t = 0; t < tokens.size(); ++t) {
            const auto logits = values(*state.step(*model, tokens[t], int(t)).multiArray("logits"));
            all.insert(all.end(), logits.begin(), logits.end());
        }
        return all;
    };
    std::vector<std::vector<float>> serial;
    for (unsigned seed = 10; seed < 14; ++seed) serial.push_back(run(seed));
    // Sized before the threads start, so each writes its own element and the vector never
    // reallocates under them.
    std::vector<std::vector<float>> parallel(4);
    {
        // The threads are joined when this vector goes out of scope, so the comparison after the
        // block sees finished results. The index is captured by value because the loop variable
        // changes while they run.
        std::vector<std::jthread> threads;
        for (unsigned i = 0; i < 4; ++i) threads.emplace_back([&, i] { parallel[i] = run(10 + i); });
    }
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(parallel[i], serial[i]) << i;
}

// A window long enough that cross-attention is shared out in several blocks of frames whose
// softmaxes are joined afterwards, and layers wide enough that their products are split among
// the threads: the steps match the cache-free reference, the alignment weights stay one
// distribution, and the bytes are the same on one thread and on three, at every instruction-set
// level the machine offers.
TEST(WhisperDecoderBlocks, SeveralFrameBlocksMatchTheReferenceOnAnyThreadCount) {
    MLTest::TemporaryFolder folder("decoder-blocks");
    auto o = smallOptions();
    o.sampleCount = 64000; // 200 encoder frames
    o.textWidth = 128;
    o.vocabulary = 2100;
    ModelTools::writeDecoderModel(folder.path() / "TextDecoder.mlmodelc", o);
    const std::vector<int> tokens{5, 17, 1999, 3, 42};
    // The encoder output and the reference are made once, outside the loops, so every level and
    // thread count is held against the same numbers.
    const MultiArray encoder = randomEncoderOutput(o.audioWidth, o.audioContext(), 6);
    const auto reference = MLTest::referenceDecode(
        folder.path() / "TextDecoder.mlmodelc",
        {o.vocabulary, o.textWidth, o.textHeads, o.textLayers, o.audioContext(), o.audioWidth}, tokens,
        values(encoder));
    for (const auto level : MLTest::instructionSets()) {
        const MLTest::InstructionSetLevel held(level);
        SCOPED_TRACE(ML::internal::instructionSetName(level));
        std::vector<std::vector<float>> byThreads;
        for (int threads : {1, 3}) {
            SCOPED_TRACE(testing::Message() << threads << " threads");
            const auto model =
                ML::Model::load(folder.path() / "TextDecoder.mlmodelc", {ML::ComputeUnits::cpuOnly, threads});
            // New caches for each thread count; the encoder output can be used again because
            // step() does not write to it.
            DecoderState state(o.textWidth * o.textLayers, o.cacheLength, encoder);
            std::vector<float> all;
            for (std::size_t t = 0; t < tokens.size(); ++t) {
                const auto out = state.step(*model, tokens[t], int(t));
                const auto logits = values(*out.multiArray("logits"));
                double worst = 0;
                for (int i = 0; i < o.vocabulary; ++i) {
                    const double expected = reference[t][std::size_t(i)];
                    worst = std::max(worst, std::fabs(logits[std::size_t(i)] - expected) /
                                                (0.02 + 0.005 * std::fabs(expected)));
                }
                EXPECT_LE(worst, 1.0) << "position " << t;
                const auto weights = values(*out.multiArray("alignment_heads_weights"));
                double sum = 0;
                for (float weight : weights) sum += weight;
                EXPECT_NEAR(sum, 1.0, 0.02) << "position " << t;
                // Collects the logits and weights of all steps, so the comparison of thread counts
                // covers the whole run and not just the last step.
                all.insert(all.end(), logits.begin(), logits.end());
                all.insert(all.end(), weights.begin(), weights.end());
            }
            byThreads.push_back(std::move(all));
        }
        // Exact equality is required between thread counts at one level only. Different levels may
        // round differently and are each held to the reference's tolerance instead.
        EXPECT_EQ(byThreads[0], byThreads[1]);
    }
}

TEST_F(WhisperDecoderTest, OutOfRangeTokenOrPositionIsAPredictionError) {
    auto model = load();
    const auto o = smallOptions();
    DecoderState state(o.textWidth * o.textLayers, o.cacheLength,
                       randomEncoderOutput(o.audioWidth, o.audioContext(), 6));
    // One value is out of range at a time while the other is a valid 0. The upper cases are the
    // first past the end: token 300 of a vocabulary of 300 and position 40 of a context of 40.
    for (auto [token, position] :
         {std::pair{o.vocabulary, 0}, std::pair{-1, 0}, std::pair{0, o.textContext}, std::pair{0, -1}}) {
        try {
            // A step that returns normally reaches the failure below, and an exception of an
            // unrelated type is not caught here, so it fails the test too. As the prediction
            // throws before step() touches the masks, one state serves all four cases.
            state.step(*model, token, position);
            ADD_FAILURE() << token << " at " << position;
        } catch (const ML::ModelError& error) {
            EXPECT_EQ(error.kind(), ML::ModelErrorKind::predictionFailed);
        }
    }
}

} // namespace
