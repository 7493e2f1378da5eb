/*
 * Checks the text decoder against scripted models that pick the winning token by position and
 * record the inputs of each step. Most tests prepare the inputs, force the prompt with
 * prefillDecoderInputs and run the decoding loop, in that order, because the loop starts from the
 * prompt and cache length stored in the inputs. They then look at three places: the returned
 * result, the cache and masks the loop changed in the inputs, and the recorded model calls. With
 * the usual four-token prompt, steps 0 to 2 only feed the prompt and step 3 gives the first kept
 * token, which is why the scripts begin at position 3.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "DuduvizIze/Core/Text/SegmentSeeker.h"
#include "DuduvizIze/Core/Text/TextDecoder.h"
#include "DuduvizIze/Core/Text/TextTestSupport.h"
#include "DuduvizIze/Core/WhisperError.h"
#include "ZuvudiDedi/Logging.h"

namespace dz {
namespace {

using namespace dz::testing;

// The baseline for the loop tests. It gives the four-token prompt start, German, transcribe, no
// timestamps, with nothing prefilled, so decoding begins at position 0 and the first sampled token
// lands at index 4.
DecodingOptions plainOptions() {
    DecodingOptions options;
    options.language = "de";
    options.usePrefillCache = false;
    options.withoutTimestamps = true;
    return options;
}

// Preparing allocates the arrays and stores the start token alone; prefilling then extends the
// prompt according to the options. Both need the decoder to have its model by now.
std::shared_ptr<DecodingInputs> preparedInputs(TextDecoder& decoder, const DecodingOptions& options) {
    auto inputs = decoder.prepareDecoderInputs({ids::sot});
    decoder.prefillDecoderInputs(*inputs, options);
    return inputs;
}

// The sampler is new for each call and takes its temperature from the options. The inputs are
// changed in place, so a second call on the same ones needs a reset in between.
DecodingResult decode(TextDecoder& decoder, DecodingInputs& inputs, const DecodingOptions& options,
                      const DecodingCallback& callback = {}) {
    GreedyTokenSampler sampler(Platform::Float16(options.temperature), ids::end, options);
    return decoder.decodeText(makeEncoderOutput(), inputs, sampler, options, callback);
}

// Passes only if both the kind and the exact message match. An exception of another type is not
// caught here and is left to the test framework to report.
template <class F> void expectWhisperError(F&& f, WhisperErrorKind kind, const std::string& message) {
    try {
        f();
        FAIL() << "no error, expected: " << message;
    } catch (const WhisperError& error) {
        EXPECT_EQ(error.kind(), kind);
        EXPECT_EQ(error.message(), message);
    }
}

// The log-probability of a winner scored `score` over V - 1 tokens scored 0, as the sampler
// computes it from half-precision scores.
float winnerLogProb(float score) {
    // Rounding comes first because half precision moves the score: 7.9 becomes 7.8984375. In the
    // sum below, each token scored 0 adds exp(0) = 1, hence the vocabulary size minus one.
    const float s = static_cast<float>(Platform::Float16(score));
    return s - std::log(std::exp(s) + static_cast<float>(ids::vocabulary - 1));
}

TEST(TextDecoderModelTest, DimensionsComeFromTheModelAndAreAbsentWithout) {
    TextDecoder decoder;
    // Without a model the sizes are empty optionals, preparing inputs throws because the arrays
    // cannot be sized, and a prediction returns an output with both parts empty instead of
    // throwing.
    EXPECT_FALSE(decoder.logitsSize());
    EXPECT_FALSE(decoder.kvCacheEmbedDim());
    EXPECT_FALSE(decoder.supportsWordTimestamps());
    expectWhisperError([&] { decoder.prepareDecoderInputs({ids::sot}); },
                       WhisperErrorKind::prepareDecoderInputsFailed, "Unable to determine kvCacheEmbedDim");
    const auto output = decoder.predictLogits({});
    EXPECT_FALSE(output.logits);
    EXPECT_FALSE(output.cache);

    // With the alignment output switched off the decoder must deny word timestamps, yet the
    // prepared inputs below still hold an alignment array of cache length by window size, 224 by
    // 8.
    decoder.model = ScriptedDecoderModel::make(tokensAt({}, 100), {.alignment = false});
    EXPECT_EQ(decoder.logitsSize(), ids::vocabulary);
    EXPECT_EQ(decoder.kvCacheEmbedDim(), 4);
    EXPECT_EQ(decoder.kvCacheMaxSequenceLength(), 224);
    EXPECT_EQ(decoder.windowSize(), 8);
    EXPECT_EQ(decoder.embedSize(), 4);
    EXPECT_FALSE(decoder.supportsWordTimestamps());

    const auto inputs = decoder.prepareDecoderInputs({ids::sot});
    EXPECT_EQ(inputs->initialPrompt, std::vector<std::int64_t>{ids::sot});
    EXPECT_EQ(inputs->cacheLength.value(0), 0);
    EXPECT_EQ(inputs->alignmentWeights.shape(), (std::vector<int>{224, 8}));
    // The masks start out for position 0. The update mask is 1 at the position to be written; the
    // padding mask is 0 where a position is visible and -10000 where it is hidden.
    const auto update = values(inputs->kvCacheUpdateMask);
    const auto padding = values(inputs->decoderKeyPaddingMask);
    EXPECT_EQ(update[0], 1);
    EXPECT_EQ(update[1], 0);
    EXPECT_EQ(padding[0], 0);
    EXPECT_EQ(padding[1], -10000);
}

// The step on seven separate arrays: nothing without a model, else what the bundled form gives.
TEST(TextDecoderModelTest, StepOnSeparateArraysMatchesTheBundledStep) {
    TextDecoder decoder;
    decoder.model = ScriptedDecoderModel::make(tokensAt({{0, 100}}, 200));
    const auto inputs = decoder.prepareDecoderInputs({ids::sot});
    const auto encoder = makeEncoderOutput();
    // The same arrays go into both forms of the call, so any difference in the outputs must come
    // from how they are packed and unpacked.
    const TextDecoderMLMultiArrayInputType bundle{inputs->inputIds,         inputs->cacheLength,
                                                  inputs->keyCache,         inputs->valueCache,
                                                  inputs->kvCacheUpdateMask, encoder,
                                                  inputs->decoderKeyPaddingMask};
    const auto separate = decoder.predictLogits(bundle.inputIds, bundle.cacheLength, bundle.keyCache,
                                                bundle.valueCache, bundle.kvCacheUpdateMask,
                                                bundle.encoderOutputEmbeds, bundle.decoderKeyPaddingMask);
    const auto bundled = decoder.predictLogits(bundle);
    ASSERT_TRUE(separate);
    ASSERT_TRUE(separate->first && bundled.logits);
    EXPECT_EQ(values(*separate->first), values(*bundled.logits));
    ASSERT_TRUE(separate->second && separate->second->keyCache && separate->second->valueCache);
    EXPECT_EQ(values(*separate->second->keyCache), values(*bundled.cache->keyCache));
    EXPECT_EQ(separate->second->alignmentWeights.has_value(), bundled.cache->alignmentWeights.has_value());

    // Here the whole return value is empty without a model, unlike the bundled form, which returns
    // an output whose fields are empty.
    decoder.model.reset();
    EXPECT_FALSE(decoder.predictLogits(bundle.inputIds, bundle.cacheLength, bundle.keyCache, bundle.valueCache,
                                       bundle.kvCacheUpdateMask, bundle.encoderOutputEmbeds,
                                       bundle.decoderKeyPaddingMask));
}

// One row of the prompt table. Empty options mean that prefilling is called without any, which
// must leave the start token alone.
struct PromptCase {
    const char* name;
    bool multilingual;
    std::optional<DecodingOptions::Parameters> options;
    std::vector<std::int64_t> expected;
};

TEST(TextDecoderPromptTest, ForcedPromptTable) {
    // Every tenth token is a timestamp. The last 111 of the 150 are those from index 39 on; the 11
    // timestamps at 40, 50 and so on to 140 drop out, which leaves 100 text tokens. The cut comes
    // before the filter: filtering first would leave 135 text tokens and keep 111 of them.
    std::vector<std::int64_t> previous;
    for (int i = 0; i < 150; ++i) previous.push_back(i % 10 == 0 ? ids::T + i : 1000 + i);
    std::vector<std::int64_t> expectedPrevious = {ids::startOfPrevious};
    for (int i = 39; i < 150; ++i) {
        if (i % 10 != 0) expectedPrevious.push_back(1000 + i);
    }
    // The previous text goes in front of the usual prompt, introduced by its own marker, so the
    // start token is no longer at index 0.
    expectedPrevious.insert(expectedPrevious.end(), {ids::sot, ids::de, ids::transcribe, ids::T});

    // The rows also fix the fallbacks: a missing or unknown language gives English, an
    // English-only model gets neither a language nor a task token, and the end token inside the
    // prefix is dropped while its neighbours 7 and 8 stay.
    const PromptCase cases[] = {
        {"no options", true, std::nullopt, {ids::sot}},
        {"german with timestamps",
         true,
         DecodingOptions::Parameters{.language = "de"},
         {ids::sot, ids::de, ids::transcribe, ids::T}},
        {"default language, translate, no timestamps",
         true,
         DecodingOptions::Parameters{.task = DecodingTask::translate, .withoutTimestamps = true},
         {ids::sot, ids::en, ids::translate, ids::noTimestamps}},
        {"unknown language",
         true,
         DecodingOptions::Parameters{.language = "xx"},
         {ids::sot, ids::en, ids::transcribe, ids::T}},
        {"english-only", false, DecodingOptions::Parameters{.language = "de"}, {ids::sot, ids::T}},
        {"english-only without timestamps",
         false,
         DecodingOptions::Parameters{.withoutTimestamps = true},
         {ids::sot, ids::noTimestamps}},
        {"previous text: last 111, text tokens only", true,
         DecodingOptions::Parameters{.language = "de", .promptTokens = previous}, expectedPrevious},
        {"prefix tokens",
         true,
         DecodingOptions::Parameters{.language = "de",
                                     .withoutTimestamps = true,
                                     .prefixTokens = std::vector<std::int64_t>{7, ids::end, 8}},
         {ids::sot, ids::de, ids::transcribe, ids::noTimestamps, 7, 8}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new decoder per row, because the row changes isModelMultilingual. It has no prefill
        // model, so the cache length has to stay 0 whatever the options ask for.
        auto decoder = makeDecoder(ScriptedDecoderModel::make(tokensAt({}, 100)));
        decoder->isModelMultilingual = c.multilingual;
        auto inputs = decoder->prepareDecoderInputs({ids::sot});
        std::optional<DecodingOptions> options;
        if (c.options) options = DecodingOptions(*c.options);
        decoder->prefillDecoderInputs(*inputs, options);
        EXPECT_EQ(inputs->initialPrompt, c.expected);
        EXPECT_EQ(inputs->cacheLength.value(0), 0);
    }
}

TEST(TextDecoderPromptTest, RequiresTokenizer) {
    auto decoder = makeDecoder(ScriptedDecoderModel::make(tokensAt({}, 100)));
    auto inputs = decoder->prepareDecoderInputs({ids::sot});
    // Taken away after preparing, so that prefilling alone is tested. Preparing does without a
    // tokenizer, as the model test above shows with a bare TextDecoder.
    decoder->tokenizer.reset();
    expectWhisperError([&] { decoder->prefillDecoderInputs(*inputs, DecodingOptions()); },
                       WhisperErrorKind::tokenizerUnavailable, "Tokenizer is unavailable");
}

TEST(TextDecoderPrefillTest, FillsTheCacheForTheTaskAndLanguage) {
    auto decoder = makeDecoder(ScriptedDecoderModel::make(tokensAt({}, 100)));
    // Embedding size 4 and three stored positions. The keys it gives are 100 plus the position and
    // the values are their negatives, so swapped arrays or shifted positions would show in the
    // checks below.
    auto prefillModel = std::make_shared<ScriptedPrefillModel>(4, 3);
    decoder->prefillData = std::make_shared<TextDecoderContextPrefill>();
    decoder->prefillData->model = prefillModel;

    auto inputs = decoder->prepareDecoderInputs({ids::sot});
    decoder->prefillDecoderInputs(*inputs, DecodingOptions(DecodingOptions::Parameters{.language = "de"}));
    // The three prefilled positions cover the prompt except for its last token, which the first
    // decoding step still has to feed.
    EXPECT_EQ(inputs->cacheLength.value(0), 3);
    const auto update = values(inputs->kvCacheUpdateMask);
    const auto padding = values(inputs->decoderKeyPaddingMask);
    // The masks must move along with the cache length. Position 3 is the next to be written,
    // positions 0 to 3 are visible, and position 4 is still hidden.
    for (int p = 0; p <= 4; ++p) {
        EXPECT_EQ(update[p], p == 3 ? 1 : 0) << p;
        EXPECT_EQ(padding[p], p <= 3 ? 0 : -10000) << p;
    }
    // The position after the slice must stay 0, which shows that nothing beyond the three
    // prefilled columns was written.
    for (int e = 0; e < 4; ++e) {
        for (int p = 0; p < 4; ++p) {
            EXPECT_EQ(inputs->keyCache.value({0, e, 0, p}), p < 3 ? 100 + p : 0);
            EXPECT_EQ(inputs->valueCache.value({0, e, 0, p}), p < 3 ? -(100 + p) : 0);
        }
    }

    auto translating = decoder->prepareDecoderInputs({ids::sot});
    decoder->prefillDecoderInputs(*translating, DecodingOptions(DecodingOptions::Parameters{
                                                    .task = DecodingTask::translate, .language = "de"}));
    // With previous text the prompt no longer matches what the prefill model stores.
    auto withPrevious = decoder->prepareDecoderInputs({ids::sot});
    decoder->prefillDecoderInputs(*withPrevious, DecodingOptions(DecodingOptions::Parameters{
                                                     .promptTokens = std::vector<std::int64_t>{5}}));
    EXPECT_EQ(withPrevious->cacheLength.value(0), 0);
    // Each request is a pair of task and language: 0 for transcribe, 1 for translate. Only two are
    // recorded, so the prompt with previous text never reached the prefill model.
    EXPECT_EQ(prefillModel->requests(),
              (std::vector<std::pair<std::int32_t, std::int32_t>>{{0, ids::de}, {1, ids::de}}));
}

TEST(TextDecoderPrefillTest, NoPrefillModelGivesNoCache) {
    auto decoder = makeDecoder(ScriptedDecoderModel::make(tokensAt({}, 100)));
    // One array serves as both task and language, since there is no prefill model here to look at
    // its value. Having no prefill data and having prefill data without a model must give the same
    // empty result.
    const auto task = ML::MultiArray({1}, ML::MultiArrayDataType::Int32);
    EXPECT_FALSE(decoder->prefillKVCache(task, task));
    decoder->prefillData = std::make_shared<TextDecoderContextPrefill>();
    EXPECT_FALSE(decoder->prefillKVCache(task, task));
    // Asked for but unavailable: decoding starts at position 0 with the prompt stored.
    auto inputs = decoder->prepareDecoderInputs({ids::sot});
    decoder->prefillDecoderInputs(*inputs, DecodingOptions());
    EXPECT_EQ(inputs->cacheLength.value(0), 0);
    EXPECT_EQ(inputs->initialPrompt.size(), 4u);
}

TEST(TextDecoderPrefillTest, RejectsPrefillThatDoesNotFitOrIsIncomplete) {
    ScriptedDecoderModel::Shape shape;
    // Three prefilled positions would fill a cache of three completely, and position 3, where the
    // first step would write, lies outside it. The prefill has to throw instead of leaving such
    // inputs.
    shape.cacheLength = 3;
    auto decoder = makeDecoder(ScriptedDecoderModel::make(tokensAt({}, 100), shape));
    decoder->prefillData = std::make_shared<TextDecoderContextPrefill>();
    decoder->prefillData->model = std::make_shared<ScriptedPrefillModel>(4, 3);
    auto inputs = decoder->prepareDecoderInputs({ids::sot});
    EXPECT_THROW(decoder->prefillDecoderInputs(*inputs, DecodingOptions()), WhisperError);

    // A prefill model that gives keys without values fills nothing.
    decoder = makeDecoder(ScriptedDecoderModel::make(tokensAt({}, 100)));
    decoder->prefillData = std::make_shared<TextDecoderContextPrefill>();
    decoder->prefillData->model = std::make_shared<ScriptedPrefillModel>(4, 3, false);
    inputs = decoder->prepareDecoderInputs({ids::sot});
    expectWhisperError([&] { decoder->prefillDecoderInputs(*inputs, DecodingOptions()); },
                       WhisperErrorKind::prefillFailed,
                       "Prefill model gave no key_cache_prefill or value_cache_prefill");
    // The error has to come before anything is copied: although the model did give keys, neither
    // the cache length nor the key cache has changed.
    EXPECT_EQ(inputs->cacheLength.value(0), 0);
    EXPECT_EQ(inputs->keyCache.value({0, 0, 0, 0}), 0);
}

TEST(TextDecoderCacheCopyTest, CopiesSlicesAndRejectsWhatDoesNotFit) {
    using Type = ML::MultiArrayDataType;
    // Two embedding rows of five positions each. A slice three positions wide goes to the start of
    // each row, so in the flat list every run of three filled entries is followed by two zeros.
    ML::MultiArray key({1, 2, 1, 5}, Type::Float16);
    ML::MultiArray value({1, 2, 1, 5}, Type::Float16);
    ML::MultiArray keySlice({1, 2, 1, 3}, Type::Float16);
    ML::MultiArray valueSlice({1, 2, 1, 3}, Type::Float16);
    keySlice.fill(7);
    valueSlice.fill(-7);
    TextDecoding::updateKVCache(key, keySlice, value, valueSlice, 0);
    EXPECT_EQ(values(key), (std::vector<float>{7, 7, 7, 0, 0, 7, 7, 7, 0, 0}));
    EXPECT_EQ(values(value), (std::vector<float>{-7, -7, -7, 0, 0, -7, -7, -7, 0, 0}));

    // Starting at 3, a slice of three would reach position 5, one past the end, and -1 lies before
    // the start. Both must throw without a partial copy, so position 3 of the first row is still
    // 0.
    EXPECT_THROW(TextDecoding::updateKVCache(key, keySlice, value, valueSlice, 3), WhisperError);
    EXPECT_THROW(TextDecoding::updateKVCache(key, keySlice, value, valueSlice, -1), WhisperError);
    EXPECT_EQ(values(key)[3], 0);

    ML::MultiArray weights({7, 3}, Type::Float16);
    ML::MultiArray row({1, 3}, Type::Float16);
    row.fill(2);
    // The row for token index 5 goes to row 6, one further down, because it belongs to the token
    // that the step predicts. In the flat list of 7 by 3 that is entries 18 to 20, while row 5,
    // entries 15 to 17, stays 0.
    TextDecoding::updateAlignmentWeights(weights, row, 5);
    const auto w = values(weights);
    EXPECT_EQ(std::vector<float>(w.begin() + 15, w.begin() + 18), (std::vector<float>{0, 0, 0}));
    EXPECT_EQ(std::vector<float>(w.begin() + 18, w.end()), (std::vector<float>{2, 2, 2}));
    // Index 6 would need row 7 of an array that ends at row 6. The other rejected call has a row
    // of two columns for an array of three.
    EXPECT_THROW(TextDecoding::updateAlignmentWeights(weights, row, 6), WhisperError);
    EXPECT_THROW(TextDecoding::updateAlignmentWeights(weights, ML::MultiArray({1, 2}, Type::Float16), 0),
                 WhisperError);
}

TEST(TextDecoderLoopTest, DecodesUntilTheEndTokenAndKeepsOnlySampledTokens) {
    // The prompt-feeding steps predict 555, which must not be kept.
    auto model = ScriptedDecoderModel::make(tokensAt({{3, 100}, {4, 101}, {5, ids::end}}, 555));
    auto decoder = makeDecoder(model);
    const auto options = plainOptions();
    auto inputs = preparedInputs(*decoder, options);
    const DecodingResult result = decode(*decoder, *inputs, options);

    // The prompt stands at indices 0 to 3, and steps 3 and 4 add 100 and 101. Step 5 predicts the
    // end token, which closes the sequence with a log-probability of exactly 0.
    EXPECT_EQ(result.tokens, (std::vector<std::int64_t>{ids::sot, ids::de, ids::transcribe, ids::noTimestamps,
                                                        100, 101, ids::end}));
    ASSERT_EQ(result.tokenLogProbs.size(), 7u);
    EXPECT_EQ(result.tokenLogProbs[6].at(ids::end), 0.0f);
    EXPECT_NEAR(result.tokenLogProbs[4].at(100), 0.0f, 1e-4);
    EXPECT_EQ(result.text,
              "<|startoftranscript|><|de|><|transcribe|><|notimestamps|>w100 w101 <|endoftext|>");
    EXPECT_EQ(result.language, "de");
    EXPECT_EQ(result.languageProbs, (std::map<std::string, float>{{"de", 0.0f}}));
    EXPECT_EQ(result.temperature, 0.0f);
    EXPECT_FALSE(result.fallback);
    ASSERT_TRUE(result.timings);
    // Steps 0 to 5 make six loops. The last one stops before it writes to the cache, hence one
    // update fewer.
    EXPECT_EQ(result.timings->totalDecodingLoops, 6);
    EXPECT_EQ(result.timings->totalKVUpdateRuns, 5);
    EXPECT_LT(result.timings->firstTokenTime, TranscriptionTimings::unmeasured);

    // Each step feeds the token at its own position: first the four prompt tokens, then what was
    // sampled. The end token is never fed.
    std::vector<std::int64_t> fed;
    for (const auto& call : model->calls()) fed.push_back(call.inputToken);
    EXPECT_EQ(fed,
              (std::vector<std::int64_t>{ids::sot, ids::de, ids::transcribe, ids::noTimestamps, 100, 101}));
}

TEST(TextDecoderLoopTest, AnEndTokenSampledWhileThePromptIsFedEndsNothing) {
    // The default answer is the end token here, so steps 0 to 2 all predict it while the prompt is
    // being fed. Decoding must still go on to step 4, whose end token does count, which makes five
    // calls.
    auto model = ScriptedDecoderModel::make(tokensAt({{3, 100}, {4, ids::end}}, ids::end));
    auto decoder = makeDecoder(model);
    const auto options = plainOptions();
    auto inputs = preparedInputs(*decoder, options);
    const DecodingResult result = decode(*decoder, *inputs, options);
    EXPECT_EQ(result.tokens, (std::vector<std::int64_t>{ids::sot, ids::de, ids::transcribe, ids::noTimestamps,
                                                        100, ids::end}));
    EXPECT_EQ(model->calls().size(), 5u);
}

TEST(TextDecoderLoopTest, CacheAndMasksFollowEveryStep) {
    auto model = ScriptedDecoderModel::make(tokensAt({{3, 100}, {4, 101}, {5, ids::end}}, 555));
    auto decoder = makeDecoder(model);
    const auto options = plainOptions();
    auto inputs = preparedInputs(*decoder, options);
    const DecodingResult result = decode(*decoder, *inputs, options);

    const auto calls = model->calls();
    ASSERT_EQ(calls.size(), 6u);
    // At step p the positions up to p are visible and p alone is marked for writing. The key cache
    // holds only earlier steps: the scripted model writes s + 1 for position s, so at step 2 the
    // column reads 1, 2, 0 and so on.
    for (std::size_t p = 0; p < calls.size(); ++p) {
        SCOPED_TRACE(p);
        EXPECT_EQ(calls[p].position, static_cast<std::int64_t>(p));
        for (std::size_t s = 0; s < 10; ++s) {
            EXPECT_EQ(calls[p].paddingMask[s], s <= p ? 0.0f : -10000.0f) << s;
            EXPECT_EQ(calls[p].updateMask[s], s == p ? 1 : 0) << s;
            EXPECT_EQ(calls[p].keyCacheColumn0[s], s < p ? static_cast<float>(s + 1) : 0.0f) << s;
        }
    }
    // The stopping step updates nothing: five columns, alignment rows 1 to 5.
    EXPECT_EQ(inputs->cacheLength.value(0), 5);
    // Step 4 is the last to write, with key 5 and value -5 at column 4. Column 5, which belongs to
    // the stopping step, must remain 0.
    EXPECT_EQ(inputs->keyCache.value({0, 3, 0, 4}), 5);
    EXPECT_EQ(inputs->valueCache.value({0, 3, 0, 4}), -5);
    EXPECT_EQ(inputs->keyCache.value({0, 3, 0, 5}), 0);
    // Alignment rows lie one below the step that wrote them. Row 0 is therefore never written, row
    // 5 comes from step 4, and row 6 would have come from the stopping step.
    EXPECT_EQ(inputs->alignmentWeights.value({0, 0}), 0);
    EXPECT_EQ(inputs->alignmentWeights.value({5, 7}), 5);
    EXPECT_EQ(inputs->alignmentWeights.value({6, 0}), 0);
    ASSERT_TRUE(result.cache && result.cache->alignmentWeights);
    // The result refers to the arrays of the inputs and does not hold copies, so later writes into
    // those arrays show up in this result too.
    EXPECT_TRUE(result.cache->keyCache->sharesStorage(inputs->keyCache));
}

TEST(TextDecoderLoopTest, StopsAtTheTokenLimitAndTheStepLimit) {
    auto model = ScriptedDecoderModel::make(tokensAt({}, 100));
    auto decoder = makeDecoder(model);
    auto options = plainOptions();
    auto inputs = preparedInputs(*decoder, options);
    DecodingResult result = decode(*decoder, *inputs, options);
    // Steps 3 to 221 bring the four prompt tokens to 223. Step 222 still runs but adds nothing to
    // the result, and the end token is the 224th.
    EXPECT_EQ(result.tokens.size(), 224u); // 223 tokens and the end token
    EXPECT_EQ(result.tokens.back(), ids::end);
    EXPECT_EQ(model->calls().size(), 223u);
    // A loop of one token compresses extremely well.
    ASSERT_TRUE(result.fallback);
    EXPECT_EQ(result.fallback->fallbackReason, "compressionRatioThreshold");

    options.sampleLength = 10;
    // Puts the inputs back to position 0 and passes on the new step limit. Without it the second
    // decoding would go on where the first one stopped.
    inputs->reset(0, options.sampleLength);
    result = decode(*decoder, *inputs, options);
    EXPECT_EQ(result.tokens.size(), 4u + 7u + 1u); // steps 3 to 9 keep a token
}

TEST(TextDecoderLoopTest, StepLimitNeverPassesTheCache) {
    ScriptedDecoderModel::Shape shape;
    // The cache is shorter than the step limit of the options, so the cache decides. Eleven steps
    // run, one fewer than the cache has positions; steps 3 to 10 keep eight tokens, and the end
    // token follows.
    shape.cacheLength = 12;
    auto model = ScriptedDecoderModel::make(tokensAt({}, 100), shape);
    auto decoder = makeDecoder(model);
    const auto options = plainOptions();
    auto inputs = preparedInputs(*decoder, options);
    const DecodingResult result = decode(*decoder, *inputs, options);
    EXPECT_EQ(model->calls().size(), 11u);
    EXPECT_EQ(result.tokens.size(), 4u + 8u + 1u);
}

TEST(TextDecoderLoopTest, FirstTokenThresholdJudgesTheFirstKeptToken) {
    // Flat scores give a log-probability near -10.9.
    const auto flatAt = [](std::set<std::int64_t> flatPositions) {
        // The script leaves all scores equal at the given positions, so any token there is equally
        // improbable. Elsewhere one token wins clearly: 100 before position 5, the end token from
        // there on.
        return [flatPositions](std::int64_t position, std::int64_t, std::span<float> logits) {
            if (flatPositions.count(position)) return;
            logits[position >= 5 ? ids::end : 100] = 30.0f;
        };
    };
    auto options = plainOptions();
    // Switched off so that a fallback seen below can only be about probabilities, not about
    // repeated text.
    options.compressionRatioThreshold = std::nullopt;

    // Uncertain while the prompt is fed: ignored.
    auto decoder = makeDecoder(ScriptedDecoderModel::make(flatAt({0, 1, 2})));
    auto inputs = preparedInputs(*decoder, options);
    DecodingResult result = decode(*decoder, *inputs, options);
    EXPECT_FALSE(result.fallback);
    // Positions 3 and 4 each keep a 100 and position 5 ends the window, so the flat scores at
    // positions 0 to 2 left no trace.
    EXPECT_EQ(result.tokens.size(), 4u + 2u + 1u);

    // Uncertain about the first kept token: the window ends at once, the token is dropped.
    auto model = ScriptedDecoderModel::make(flatAt({3}));
    decoder = makeDecoder(model);
    inputs = preparedInputs(*decoder, options);
    result = decode(*decoder, *inputs, options);
    ASSERT_TRUE(result.fallback);
    EXPECT_EQ(result.fallback->fallbackReason, "firstTokenLogProbThreshold");
    EXPECT_TRUE(result.fallback->needsFallback);
    EXPECT_EQ(result.tokens,
              (std::vector<std::int64_t>{ids::sot, ids::de, ids::transcribe, ids::noTimestamps, ids::end}));
    // The fourth step is both the first to sample and the last to run. As its token is not kept,
    // there is no first token to time.
    EXPECT_EQ(model->calls().size(), 4u);
    EXPECT_EQ(result.timings->firstTokenTime, TranscriptionTimings::unmeasured);
}

TEST(TextDecoderLoopTest, FallbackVerdicts) {
    // The one uncertain token averages with the end token to about -1.5, which is low enough for
    // the default limit on the average in the first row.
    const float logProb = winnerLogProb(7.9f); // about -3
    const auto uncertainThenEnd = [](std::int64_t position, std::int64_t, std::span<float> logits) {
        if (position == 3) {
            logits[100] = 7.9f;
        } else {
            logits[position > 3 ? ids::end : 100] = 30.0f;
        }
    };
    struct Case {
        const char* name;
        DecodingOptions::Parameters options;
        std::optional<DecodingFallback> expected;
    };
    // The first-token threshold is off in all rows, as the uncertain token could otherwise end the
    // window before the averages are judged. A no-speech threshold of -1 lies below any
    // probability, so silence applies, and it has to win over the low average and ask for no
    // fallback.
    const Case cases[] = {
        {"average log-probability too low",
         {.firstTokenLogProbThreshold = std::nullopt},
         DecodingFallback{true, "logProbThreshold"}},
        {"silence wins over the others",
         {.firstTokenLogProbThreshold = std::nullopt, .noSpeechThreshold = -1.0f},
         DecodingFallback{false, "silence"}},
        {"no thresholds",
         {.compressionRatioThreshold = std::nullopt,
          .logProbThreshold = std::nullopt,
          .firstTokenLogProbThreshold = std::nullopt},
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows are const, so the settings shared by all of them are added to a copy.
        DecodingOptions::Parameters parameters = c.options;
        parameters.language = "de";
        parameters.usePrefillCache = false;
        parameters.withoutTimestamps = true;
        const DecodingOptions options(parameters);
        auto decoder = makeDecoder(ScriptedDecoderModel::make(uncertainThenEnd));
        auto inputs = preparedInputs(*decoder, options);
        const DecodingResult result = decode(*decoder, *inputs, options);
        // Four prompt tokens, the uncertain 100 from step 3 and the end token from step 4.
        EXPECT_EQ(result.tokens.size(), 6u);
        // The sampled token and the closing end token; the prompt's forced zeros do not count.
        EXPECT_NEAR(result.avgLogProb, logProb / 2, 1e-3);
        EXPECT_EQ(result.fallback, c.expected);
    }
}

// What a progress callback saw. Deliveries may outlive the decoding call, so the callbacks hold
// this through a shared pointer and the test reads it under the lock.
struct Deliveries {
    // Guards seen, which the callback's thread fills while the test reads it.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<TranscriptionProgress> seen;

    void add(const TranscriptionProgress& progress) {
        {
            std::lock_guard lock(mutex);
            seen.push_back(progress);
        }
        // Notified after the lock is released, so that a woken waiter does not run straight into a
        // mutex that is still held.
        changed.notify_all();
    }
    // Waits until `count` deliveries have arrived; the limit is only a guard against a hang.
    bool waitFor(std::size_t count) {
        std::unique_lock lock(mutex);
        // The condition is checked before waiting as well, so deliveries that arrived earlier
        // count. It returns false only if there are still too few at the time limit.
        return changed.wait_for(lock, std::chrono::seconds(60), [&] { return seen.size() >= count; });
    }
    // Returns a copy, so the caller can go through it without the lock while further deliveries
    // come in.
    std::vector<TranscriptionProgress> snapshot() {
        std::lock_guard lock(mutex);
        return seen;
    }
};

TEST(TextDecoderLoopTest, CallbackStopsTheWindowOnlyAfterThePrompt) {
    const auto slowModel = [](std::int64_t endAt) {
        auto model = ScriptedDecoderModel::make(tokensAt({{endAt, ids::end}}, 100));
        // The callback answers on another thread. The pause in each step gives it time to answer
        // while the window is still running.
        model->onPredict = [] { std::this_thread::sleep_for(std::chrono::milliseconds(3)); };
        return model;
    };
    const auto options = plainOptions();

    // False while the prompt is fed changes nothing.
    auto decoder = makeDecoder(slowModel(12));
    auto inputs = preparedInputs(*decoder, options);
    auto first = std::make_shared<Deliveries>();
    DecodingResult result = decode(*decoder, *inputs, options, [first](const TranscriptionProgress& progress) {
        first->add(progress);
        // False while progress holds four tokens or fewer, which is while the prompt is fed. The
        // window must run on to the end token at step 12 all the same, with nine tokens kept from
        // steps 3 to 11.
        return std::optional<bool>(progress.tokens.size() > 4);
    });
    EXPECT_EQ(result.tokens.size(), 4u + 9u + 1u);
    // Steps 0 to 11 are delivered and step 12, which ends the window, is not. The count taken
    // afterwards also shows that no extra delivery has come in.
    EXPECT_TRUE(first->waitFor(12)); // every step that went on
    EXPECT_EQ(first->snapshot().size(), 12u);

    // False afterwards stops the window at a later step, keeping that step's token.
    decoder = makeDecoder(slowModel(200));
    // The end token is far away at step 200, so a result of fewer than 40 tokens shows that the
    // callback stopped the window. The exact step depends on timing, hence a range instead of one
    // number.
    inputs = preparedInputs(*decoder, options);
    auto later = std::make_shared<Deliveries>();
    result = decode(*decoder, *inputs, options, [later](const TranscriptionProgress& progress) {
        later->add(progress);
        return std::optional<bool>(progress.tokens.size() < 6);
    });
    EXPECT_GE(result.tokens.size(), 6u + 1u);
    EXPECT_LT(result.tokens.size(), 40u);
    EXPECT_EQ(result.tokens.back(), ids::end);
    EXPECT_FALSE(result.fallback && result.fallback->fallbackReason == "firstTokenLogProbThreshold");
    // The answer comes on another thread, so the window stops at the step it answered or at a later
    // one; either way every step that ran is delivered (the prompt's first token and the end token
    // have no step of their own).
    const std::size_t steps = result.tokens.size() - 2;
    ASSERT_TRUE(later->waitFor(steps));
    EXPECT_EQ(later->snapshot().size(), steps);
    for (const auto& progress : later->snapshot()) {
        EXPECT_EQ(progress.windowId, 0);
        EXPECT_FALSE(progress.temperature);
    }
}

// A callback that blocks holds up neither a step nor the end of the window: the window is decoded
// to its end while the first delivery still waits, and the others follow once it returns.
TEST(TextDecoderLoopTest, BlockingCallbackDoesNotHoldUpTheWindow) {
    auto decoder = makeDecoder(ScriptedDecoderModel::make(tokensAt({{12, ids::end}}, 100)));
    const auto options = plainOptions();
    auto inputs = preparedInputs(*decoder, options);
    auto deliveries = std::make_shared<Deliveries>();
    std::promise<void> release;
    // The callback captures this by copy, which a plain std::future does not allow.
    const std::shared_future<void> released = release.get_future().share();
    // Runs on a thread of its own, so the test can still release the callback if the window turns
    // out to wait for it.
    auto decoding = std::async(std::launch::async, [&] {
        return decode(*decoder, *inputs, options, [deliveries, released](const TranscriptionProgress& progress) {
            released.wait();
            deliveries->add(progress);
            return std::optional<bool>(false);
        });
    });
    const bool finished = decoding.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    // Released whether or not the window finished in time, and before get(). If decoding did wait
    // for its callback, get() would otherwise block for good and the test would hang instead of
    // failing.
    release.set_value();
    EXPECT_TRUE(finished) << "the window waited for its callback";
    const DecodingResult result = decoding.get();
    // Not stopped either: the answers came after the window had ended.
    EXPECT_EQ(result.tokens.size(), 4u + 9u + 1u);
    // All twelve deliveries were held back until the release and may still be arriving, which is
    // why the callback shares ownership of the deliveries.
    EXPECT_TRUE(deliveries->waitFor(12));
}

TEST(TextDecoderLoopTest, TimestampsBecomeSegments) {
    // Timestamps count in steps of 0.02 seconds, so T + 50 is 1 second and T + 100 is 2 seconds.
    // The pair of equal timestamps in the middle closes one segment and opens the next.
    auto model = ScriptedDecoderModel::make(tokensAt(
        {{3, 100}, {4, ids::T + 50}, {5, ids::T + 50}, {6, 101}, {7, ids::T + 100}, {8, ids::end}}, 555));
    auto decoder = makeDecoder(model);
    auto options = plainOptions();
    options.withoutTimestamps = false;
    auto inputs = preparedInputs(*decoder, options);
    const DecodingResult result = decode(*decoder, *inputs, options);
    ASSERT_EQ(result.tokens,
              (std::vector<std::int64_t>{ids::sot, ids::de, ids::transcribe, ids::T, 100, ids::T + 50,
                                         ids::T + 50, 101, ids::T + 100, ids::end}));

    // Keeps the timestamp tokens out of the segment texts. They still appear in the segment's
    // token list, as the last check shows.
    options.skipSpecialTokens = true;
    // The new segments are numbered from 2, and the window starts at sample 16000, which is 1
    // second into the audio. That second is added to all segment times, so 0 to 1 becomes 1 to 2.
    const auto [seek, segments] = SegmentSeeker().findSeekPointAndSegments(
        result, options, 2, 16000, 480000, 16000, ids::T, ids::end, *decoder->tokenizer);
    // The last timestamp, 2 seconds into the window, is 32000 samples at 16000 Hz. The next window
    // starts there, counted from this window's own start.
    EXPECT_EQ(seek, 16000 + 32000);
    ASSERT_TRUE(segments);
    ASSERT_EQ(segments->size(), 2u);
    EXPECT_EQ((*segments)[0].id, 2);
    EXPECT_FLOAT_EQ((*segments)[0].start, 1.0f);
    EXPECT_FLOAT_EQ((*segments)[0].end, 2.0f);
    EXPECT_EQ((*segments)[0].text, "w100 ");
    EXPECT_FLOAT_EQ((*segments)[1].start, 2.0f);
    EXPECT_FLOAT_EQ((*segments)[1].end, 3.0f);
    EXPECT_EQ((*segments)[1].text, "w101 ");
    EXPECT_EQ((*segments)[1].tokens, (std::vector<std::int64_t>{ids::T + 50, 101, ids::T + 100}));
}

TEST(TextDecoderLoopTest, PredictedTimestampReplacesTheLastPromptTimestamp) {
    // Step 2 predicts the token for index 3, where the prompt holds the timestamp T. A predicted
    // timestamp takes that place, although other predictions during the prompt, such as 555, are
    // ignored.
    auto model = ScriptedDecoderModel::make(tokensAt({{2, ids::T + 5}, {3, 100}, {4, ids::end}}, 555));
    auto decoder = makeDecoder(model);
    auto options = plainOptions();
    options.withoutTimestamps = false;
    auto inputs = preparedInputs(*decoder, options);
    const DecodingResult result = decode(*decoder, *inputs, options);
    // The replacement must reach the model as well as the result: step 3 is fed T + 5, not the T
    // that was forced.
    EXPECT_EQ(model->calls()[3].inputToken, ids::T + 5);
    EXPECT_EQ(result.tokens[3], ids::T + 5);
}

TEST(TextDecoderLoopTest, PrefilledCacheStartsAfterThePrompt) {
    // The blank leads at the first sampled position; the blank filter must catch it there.
    auto model = ScriptedDecoderModel::make([](std::int64_t position, std::int64_t, std::span<float> logits) {
        // Token 220 is the blank and outscores 100, so the first sampled token is 100 only if the
        // blank filter acts at that step. From position 4 on the end token beats both.
        logits[220] = 30.0f;
        logits[100] = 20.0f;
        if (position >= 4) logits[ids::end] = 40.0f;
    });
    auto decoder = makeDecoder(model);
    decoder->prefillData = std::make_shared<TextDecoderContextPrefill>();
    decoder->prefillData->model = std::make_shared<ScriptedPrefillModel>(4, 3);
    auto options = plainOptions();
    options.usePrefillCache = true;
    options.suppressBlank = true; // must act at the first sampled position although 3 positions are prefilled
    auto inputs = preparedInputs(*decoder, options);
    const DecodingResult result = decode(*decoder, *inputs, options);
    const auto calls = model->calls();
    // Only positions 3 and 4 are run. The first call is fed the last prompt token and already sees
    // the prefilled key 102 in column 2, so the prefilled cache really takes the place of steps 0
    // to 2.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].position, 3);
    EXPECT_EQ(calls[0].inputToken, ids::noTimestamps);
    EXPECT_EQ(calls[0].keyCacheColumn0[2], 102);
    EXPECT_EQ(result.tokens, (std::vector<std::int64_t>{ids::sot, ids::de, ids::transcribe, ids::noTimestamps,
                                                        100, ids::end}));
}

TEST(TextDecoderLoopTest, NoStepWhenTheStepLimitIsThePrefilledPosition) {
    auto model = ScriptedDecoderModel::make(tokensAt({}, 100));
    auto decoder = makeDecoder(model);
    decoder->prefillData = std::make_shared<TextDecoderContextPrefill>();
    decoder->prefillData->model = std::make_shared<ScriptedPrefillModel>(4, 3);
    auto options = plainOptions();
    options.usePrefillCache = true;
    // The prefill has already put the position at 3, so a limit of 3 leaves no step to run. The
    // result must still be well formed: the whole prompt, closed by the end token.
    options.sampleLength = 3;
    auto inputs = preparedInputs(*decoder, options);
    const DecodingResult result = decode(*decoder, *inputs, options);
    EXPECT_TRUE(model->calls().empty());
    EXPECT_EQ(result.tokens,
              (std::vector<std::int64_t>{ids::sot, ids::de, ids::transcribe, ids::noTimestamps, ids::end}));
    // A plain 0 is expected here, although no step has scored any token.
    EXPECT_EQ(result.avgLogProb, 0.0f);
    EXPECT_EQ(result.timings->totalDecodingLoops, 0);
    EXPECT_EQ(result.timings->firstTokenTime, TranscriptionTimings::unmeasured);
}

TEST(TextDecoderLoopTest, LanguageAndTemperatureOfTheResult) {
    auto decoder = makeDecoder(ScriptedDecoderModel::make(tokensAt({{3, 100}, {4, ids::end}}, 555)));
    auto options = plainOptions();
    auto inputs = preparedInputs(*decoder, options); // the prompt holds the German token
    // Cleared after the prompt was built, so the language of the result can only come from the
    // German token in that prompt.
    options.language = std::nullopt;
    options.temperature = 0.7f;
    // The sampler and the options have different temperatures on purpose, and the result must
    // report the one the sampler really used.
    GreedyTokenSampler sampler(Platform::Float16(0.2f), ids::end, options, [] { return 0.0f; });
    DecodingResult result = decoder->decodeText(makeEncoderOutput(), *inputs, sampler, options);
    EXPECT_EQ(result.language, "de");
    EXPECT_EQ(result.languageProbs, (std::map<std::string, float>{{"de", 0.0f}}));
    EXPECT_FLOAT_EQ(result.temperature, 0.2f); // the sampler's, rounded from half precision

    // An English-only prompt names no language: English.
    decoder->isModelMultilingual = false;
    inputs = preparedInputs(*decoder, options);
    result = decode(*decoder, *inputs, options);
    EXPECT_EQ(result.language, "en");
    EXPECT_EQ(result.languageProbs, (std::map<std::string, float>{{"en", 0.0f}}));
    EXPECT_FLOAT_EQ(result.temperature, 0.7f);
}

TEST(TextDecoderLoopTest, FilterListTable) {
    // Turns a filter list into readable names, so that type, order and settings can be compared in
    // one go. A filter of none of the three known types counts as one set on the decoder itself.
    const auto describe = [](const std::vector<std::shared_ptr<LogitsFiltering>>& filters) {
        std::vector<std::string> names;
        for (const auto& filter : filters) {
            if (const auto blank = std::dynamic_pointer_cast<SuppressBlankFilter>(filter)) {
                names.push_back("blank@" + std::to_string(blank->sampleBegin()));
            } else if (const auto list = std::dynamic_pointer_cast<SuppressTokensFilter>(filter)) {
                std::string name = "tokens";
                for (auto id : list->suppressTokens()) name += " " + std::to_string(id);
                names.push_back(name);
            } else if (std::dynamic_pointer_cast<TimestampRulesFilter>(filter)) {
                names.push_back("timestamps");
            } else {
                names.push_back("configured");
            }
        }
        return names;
    };
    struct Case {
        const char* name;
        DecodingOptions::Parameters options;
        std::vector<std::string> expected;
    };
    // The order is part of the expectation: the decoder's own filters, then blank, then the token
    // list, then timestamps. Control ids are taken out of the list, so 5, end, T + 3, 9 leaves 5
    // and 9. Left empty that way, the list still gives a filter.
    const Case cases[] = {
        {"defaults", {}, {"configured", "timestamps"}},
        {"without timestamps", {.withoutTimestamps = true}, {"configured"}},
        {"blank at the first sampled position, control ids left out of the list",
         {.withoutTimestamps = true,
          .suppressBlank = true,
          .supressTokens = std::vector<std::int64_t>{5, ids::end, ids::T + 3, 9}},
         {"configured", "blank@4", "tokens 5 9"}},
        {"a list of control ids only still gives a filter",
         {.supressTokens = std::vector<std::int64_t>{ids::noTimestamps}},
         {"configured", "tokens", "timestamps"}},
    };
    auto decoder = makeDecoder(ScriptedDecoderModel::make(tokensAt({}, 100)));
    // A language filter with no languages, here just to have a filter set on the decoder that the
    // table can recognise.
    decoder->logitsFilters = {std::make_shared<LanguageLogitsFilter>(std::set<std::int64_t>{}, 0, 0)};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Three prefilled positions of a four-token prompt.
        EXPECT_EQ(
            describe(decoder->createLogitsFilters(DecodingOptions(c.options), 3, 4, *decoder->tokenizer)),
            c.expected);
    }

    // The first timestamp may lie at most maxInitialTimestamp after the window start.
    const auto filters = decoder->createLogitsFilters(DecodingOptions({.maxInitialTimestamp = 1.0f}), 0, 4,
                                                      *decoder->tokenizer);
    const auto logits = makeLogits(ids::vocabulary, {{100, 10.0f}});
    // The timestamp filter comes last in the list, as the table shows. It is given the prompt
    // alone, which is the state at the first sampled token, and changes the scores in place.
    filters.back()->filterLogits(logits, {ids::sot, ids::de, ids::transcribe, ids::T});
    EXPECT_FALSE(std::isinf(static_cast<float>(logits.value({0, 0, static_cast<int>(ids::T + 50)}))));
    EXPECT_TRUE(std::isinf(static_cast<float>(logits.value({0, 0, static_cast<int>(ids::T + 51)}))));
}

TEST(TextDecoderLoopTest, SuppressBlankActsAtTheFirstSampledPosition) {
    auto model = ScriptedDecoderModel::make([](std::int64_t position, std::int64_t, std::span<float> logits) {
        // The same contest between the blank and token 100 as in the prefilled case, but here the
        // prompt is fed from position 0. The blank filter has to find the same index, 4, on both
        // ways.
        logits[220] = 30.0f;
        logits[100] = 20.0f;
        logits[ids::end] = position >= 4 ? 40.0f : 0.0f;
    });
    auto decoder = makeDecoder(model);
    auto options = plainOptions();
    options.suppressBlank = true;
    // Combines an ordinary id with a timestamp id, so the token list is active together with the
    // blank filter. Neither id is the expected winner.
    options.supressTokens = {101, ids::T + 3};
    auto inputs = preparedInputs(*decoder, options);
    const DecodingResult result = decode(*decoder, *inputs, options);
    EXPECT_EQ(result.tokens[4], 100);
}

TEST(TextDecoderLoopTest, Errors) {
    const auto options = plainOptions();
    {
        auto decoder = makeDecoder(ScriptedDecoderModel::make(tokensAt({}, 100)));
        auto inputs = preparedInputs(*decoder, options);
        // Removed only after the inputs are ready, so that the error comes from decodeText and not
        // from the prompt.
        decoder->tokenizer.reset();
        expectWhisperError([&] { decode(*decoder, *inputs, options); },
                           WhisperErrorKind::tokenizerUnavailable, "Tokenizer is unavailable");
    }
    {
        auto decoder = makeDecoder(ScriptedDecoderModel::make(tokensAt({}, 100)));
        auto inputs = preparedInputs(*decoder, options);
        // A prediction without a model returns an empty output and does not throw, so it is the
        // loop that has to turn the absent scores into this error.
        decoder->model.reset();
        expectWhisperError([&] { decode(*decoder, *inputs, options); },
                           WhisperErrorKind::decodingLogitsFailed, "Unable to decode logits");
    }
    {
        // This model gives scores but no cache updates. The loop cannot go on from such a step,
        // because the next one would lack its keys and values.
        auto decoder = makeDecoder(ScriptedDecoderModel::make(tokensAt({}, 100), {.cacheUpdates = false}));
        auto inputs = preparedInputs(*decoder, options);
        expectWhisperError([&] { decode(*decoder, *inputs, options); }, WhisperErrorKind::decodingFailed,
                           "Invalid model output");
    }
    {
        // Inputs of another kind than the decoder's own.
        struct OtherInputs : DecodingInputsType {
            OtherInputs()
                : DecodingInputsType({ids::sot}, ML::MultiArray({1}, ML::MultiArrayDataType::Int32),
                                     ML::MultiArray({1}, ML::MultiArrayDataType::Int32)) {}
            void reset(std::int64_t, std::int64_t) override {}
        } other;
        auto decoder = makeDecoder(ScriptedDecoderModel::make(tokensAt({}, 100)));
        GreedyTokenSampler sampler(Platform::Float16(0.0f), ids::end, options);
        expectWhisperError([&] { decoder->decodeText(makeEncoderOutput(), other, sampler, options); },
                           WhisperErrorKind::prepareDecoderInputsFailed,
                           "DecodingInputsType must be DecodingInputs");
        expectWhisperError([&] { decoder->prefillDecoderInputs(other, options); },
                           WhisperErrorKind::prepareDecoderInputsFailed,
                           "Unable to cast decoderInputs to DecodingInputs");
    }
    {
        // A sampler that never closes the sequence with the end token.
        struct OpenEnded : GreedyTokenSampler {
            using GreedyTokenSampler::GreedyTokenSampler;
            // Hands the tokens back unchanged. The loop does not keep the end token sampled at
            // step 4 and relies on finalize to close the sequence, so the result has none and must
            // be refused.
            SamplingResult finalize(const std::vector<std::int64_t>& tokens,
                                    const std::vector<float>& logProbs) override {
                return {tokens, logProbs, true};
            }
        } sampler(Platform::Float16(0.0f), ids::end, options);
        auto decoder = makeDecoder(ScriptedDecoderModel::make(tokensAt({{3, 100}, {4, ids::end}}, 555)));
        auto inputs = preparedInputs(*decoder, options);
        expectWhisperError([&] { decoder->decodeText(makeEncoderOutput(), *inputs, sampler, options); },
                           WhisperErrorKind::decodingFailed,
                           "Decoded tokens hold no end token after the start of transcript");
    }
}

// Collects the shared logger's lines at debug level while it lives.
class DebugLog {
public:
    // The old level is saved before it is changed. The callback goes in before the level is
    // raised, so no debug line is lost in between. It captures this, so the object has to stay in
    // place while it lives.
    DebugLog() : level_(ZuvudiDedi::Logging::shared().logLevel()) {
        ZuvudiDedi::Logging::shared().setLoggingCallback([this](const std::string& line) {
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
        });
        ZuvudiDedi::Logging::shared().setLogLevel(ZuvudiDedi::Logging::LogLevel::debug);
    }
    // The logger is shared by the whole process. The callback must be taken out before the members
    // go, as it writes to lines_, and the old level is put back for the tests that follow.
    ~DebugLog() {
        ZuvudiDedi::Logging::shared().setLogLevel(level_);
        ZuvudiDedi::Logging::shared().setLoggingCallback({});
    }
    // Empties the store as it returns the lines, so each call gives just those logged since the
    // one before.
    std::vector<std::string> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(lines_, {});
    }

private:
    ZuvudiDedi::Logging::LogLevel level_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

TEST(TextDecoderDebugTest, DumpsTheFirstPositionsAndLogsTheSteps) {
    DebugLog log;
    auto decoder = makeDecoder(ScriptedDecoderModel::make(tokensAt({{3, 100}, {4, ids::end}}, 555)));
    const auto options = plainOptions();
    auto inputs = preparedInputs(*decoder, options);
    // Counts the table rows of a cache dump: lines with exactly five bars, leaving out the
    // heading, which contains the word Position.
    const auto rows = [](const std::vector<std::string>& lines) {
        return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
            return std::count(line.begin(), line.end(), '|') == 5 &&
                   line.find("Position") == std::string::npos;
        });
    };
    // Throws away what preparing the inputs has logged, so that the counts below cover the dumps
    // alone.
    log.take();
    // With 0 as the last argument the dump has four rows. With 300 it is cut to the cache length,
    // 224, and does not read past the arrays.
    decoder->debugCaches(*inputs, 0, 0);
    EXPECT_EQ(rows(log.take()), 4);
    decoder->debugCaches(*inputs, 0, 300);
    EXPECT_EQ(rows(log.take()), 224);

    decode(*decoder, *inputs, options);
    const auto lines = log.take();
    const auto has = [&](const std::string& text) {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.find(text) != std::string::npos; });
    };
    EXPECT_TRUE(has("Forcing prompt tokenIndex: 0, token: 50258, text: <|startoftranscript|>"));
    // Step 3 predicts the token for index 4, so the logged index is one ahead of the step.
    EXPECT_TRUE(has("Predicted next tokenIndex: 4, token: 100, text: w100 "));
    EXPECT_TRUE(has("Completed window: <|startoftranscript|>"));
    // Four dumps of four rows. The run has five steps, so not each of them adds a dump.
    EXPECT_EQ(rows(lines), 4 * 4);
}

TEST(TextDecoderLanguageTest, DetectsAmongLanguageTokensOnItsOwnMasks) {
    auto model = ScriptedDecoderModel::make([](std::int64_t, std::int64_t, std::span<float> logits) {
        logits[100] = 50.0f; // not a language: filtered out
        logits[ids::de] = 30.0f;
        logits[ids::en] = 10.0f;
    });
    auto decoder = makeDecoder(model);
    decoder->prefillData = std::make_shared<TextDecoderContextPrefill>();
    decoder->prefillData->model = std::make_shared<ScriptedPrefillModel>(4, 3);
    // The default options ask for the prefill cache, so the inputs now stand at position 3 with
    // positions 0 to 3 visible. Detection has to work from position 0 in spite of that.
    auto inputs = preparedInputs(*decoder, DecodingOptions());
    // Kept for comparison, as detection must use a mask of its own and leave this one unchanged.
    const auto paddingBefore = values(inputs->decoderKeyPaddingMask);

    GreedyTokenSampler sampler(Platform::Float16(0.0f), ids::end, DecodingOptions());
    const DecodingResult result = decoder->detectLanguage(makeEncoderOutput(), *inputs, sampler,
                                                          DecodingOptions(), Platform::Float16(0.0f));
    EXPECT_EQ(result.language, "de");
    // Only the winning language is reported. Its score of 30 against 10 for English puts its
    // probability close to 1 and the logarithm close to 0.
    ASSERT_EQ(result.languageProbs.size(), 1u);
    EXPECT_NEAR(result.languageProbs.at("de"), 0.0f, 1e-4);
    EXPECT_TRUE(result.tokens.empty());
    ASSERT_TRUE(result.timings);
    EXPECT_EQ(result.timings->firstTokenTime, TranscriptionTimings::unmeasured);

    // One step on the start token is enough to pick a language, so the first recorded call is the
    // one to look at.
    const auto call = model->calls().at(0);
    EXPECT_EQ(call.position, 0);
    EXPECT_EQ(call.inputToken, ids::sot);
    EXPECT_EQ(call.paddingMask[0], 0);
    EXPECT_EQ(call.paddingMask[1], -10000); // the prefilled positions stay out of sight
    EXPECT_EQ(call.updateMask[0], 1);
    EXPECT_EQ(values(inputs->decoderKeyPaddingMask), paddingBefore);
    // Unlike the padding mask, the cache length does change: it was 3 after the prefill and is 0
    // after detection.
    EXPECT_EQ(inputs->cacheLength.value(0), 0);

    // The encoder output holds one window, so the batch form returns one result, which must agree
    // with the single form.
    const auto batch = decoder->detectLanguageBatch(makeEncoderOutput(), *inputs, sampler, DecodingOptions(),
                                                    Platform::Float16(0.0f));
    ASSERT_EQ(batch.size(), 1u);
    EXPECT_EQ(batch[0].language, "de");

    // Detection needs the size of the scores before its step, so without a model it fails with
    // another kind of error than decodeText does.
    decoder->model.reset();
    expectWhisperError(
        [&] {
            decoder->detectLanguage(makeEncoderOutput(), *inputs, sampler, DecodingOptions(),
                                    Platform::Float16(0.0f));
        },
        WhisperErrorKind::modelsUnavailable, "Failed to read logits size from model");
}

} // namespace
} // namespace dz
