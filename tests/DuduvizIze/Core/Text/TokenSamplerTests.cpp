/*
 * Runs the token samplers on hand-made logits. The greedy sampler goes through a table of scores,
 * temperatures and top-k limits, then through update and finalize, which extend a token list and
 * close it with the end token. Its random draw is passed in as a function, so a row with a fixed
 * draw has exactly one right answer. The beam search sampler is checked only for the settings it
 * refuses, its candidate count and its refusal to finalize nothing.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "DuduvizIze/Core/Text/TextTestSupport.h"
#include "DuduvizIze/Core/Text/TokenSampler.h"

namespace dz {
namespace {

using dz::testing::makeLogits;

constexpr std::int64_t vocabularySize = 1000;
constexpr std::int64_t eot = 999;
const float minusInfinity = -std::numeric_limits<float>::infinity();

struct SampleCase {
    const char* name;
    float temperature;
    std::int64_t topK;
    float draw;
    std::map<std::int64_t, float> scores; // every other id: -inf
    std::int64_t expectedToken;
    float expectedProbability; // of the full softmax at the temperature
};

TEST(GreedyTokenSamplerTest, SampleTable) {
    // Logs of probabilities that add up to 1, so at temperature 1 the softmax gives back 0.5, 0.3
    // and 0.2. In falling order the running totals are 0.5, 0.8 and 1: draw 0.45 lands on id 11,
    // 0.6 on id 12, 0.99 on id 10.
    const float l5 = std::log(0.5f), l3 = std::log(0.3f), l2 = std::log(0.2f);
    // Temperature divides the scores: at 0.5, scores 0 and log 3 become 0 and log 9, so id 2 gets
    // 9 / (1 + 9) = 0.9. At temperature 0 the expected probability is that of the unscaled scores.
    const SampleCase cases[] = {
        {"argmax",
         0,
         5,
         0.9f,
         {{3, 1.0f}, {7, 2.0f}, {9, 1.5f}},
         7,
         std::exp(2.0f) / (std::exp(1.0f) + std::exp(2.0f) + std::exp(1.5f))},
        {"tie goes to the first id", 0, 5, 0.9f, {{4, 2.0f}, {2, 2.0f}, {8, 2.0f}}, 2, 1.0f / 3},
        {"a suppressed best score is never taken", 0, 5, 0, {{1, minusInfinity}, {5, -3.0f}}, 5, 1.0f},
        {"draw 0 takes the most probable", 1, 3, 0.0f, {{10, l2}, {11, l5}, {12, l3}}, 11, 0.5f},
        {"draw below the first running total", 1, 3, 0.45f, {{10, l2}, {11, l5}, {12, l3}}, 11, 0.5f},
        {"draw past the first total", 1, 3, 0.6f, {{10, l2}, {11, l5}, {12, l3}}, 12, 0.3f},
        {"draw near 1 takes the last candidate", 1, 3, 0.99f, {{10, l2}, {11, l5}, {12, l3}}, 10, 0.2f},
        {"top-k limits the draw, probability not renormalised",
         1,
         2,
         0.99f,
         {{10, l2}, {11, l5}, {12, l3}},
         12,
         0.3f},
        {"topK below 1 acts as 1", 1, 0, 0.99f, {{10, l2}, {11, l5}, {12, l3}}, 11, 0.5f},
        {"temperature sharpens the softmax", 0.5f, 5, 0.0f, {{1, 0.0f}, {2, std::log(3.0f)}}, 2, 0.9f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DecodingOptions options;
        options.topK = c.topK;
        GreedyTokenSampler sampler(Platform::Float16(c.temperature), eot, options, [&] { return c.draw; });
        const auto logits = makeLogits(vocabularySize, c.scores, minusInfinity);
        const auto sample = sampler.sample(logits);
        EXPECT_EQ(sample.token, c.expectedToken);
        // The logits are Float16, so log(0.3) is already rounded before the softmax; the tolerance
        // leaves room for that.
        EXPECT_NEAR(sample.logprob, std::log(c.expectedProbability), 2e-3);
    }
}

TEST(GreedyTokenSamplerTest, TemperatureZeroNeverDraws) {
    int draws = 0;
    GreedyTokenSampler sampler(Platform::Float16(0.0f), eot, DecodingOptions(), [&] {
        ++draws;
        return 0.5f;
    });
    const auto logits = makeLogits(vocabularySize, {{3, 1.0f}, {4, 0.5f}});
    EXPECT_EQ(sampler.sample(logits).token, 3);
    EXPECT_EQ(sampler.sample(logits).token, 3);
    // A draw taken and then ignored would still give token 3 twice; only the counter shows it.
    EXPECT_EQ(draws, 0);
}

TEST(GreedyTokenSamplerTest, UpdateAppendsAndFinalizeCloses) {
    GreedyTokenSampler sampler(Platform::Float16(0.0f), eot, DecodingOptions());
    const std::vector<std::int64_t> tokens = {1, 2};
    const std::vector<float> logProbs = {0, -0.5f};

    SamplingResult result = sampler.update(tokens, makeLogits(vocabularySize, {{eot, 5.0f}}), logProbs);
    EXPECT_EQ(result.tokens, (std::vector<std::int64_t>{1, 2, eot}));
    EXPECT_EQ(result.logProbs.size(), 3u);
    EXPECT_TRUE(result.completed);
    result = sampler.update(tokens, makeLogits(vocabularySize, {{7, 5.0f}}), logProbs);
    EXPECT_FALSE(result.completed);

    // A list without the end token gains it with log-probability 0; one that already ends with it
    // stays as it is, and an empty list becomes the end token alone.
    EXPECT_EQ(sampler.finalize(tokens, logProbs), (SamplingResult{{1, 2, eot}, {0, -0.5f, 0}, true}));
    EXPECT_EQ(sampler.finalize({1, eot}, {0, -1}), (SamplingResult{{1, eot}, {0, -1}, true}));
    EXPECT_EQ(sampler.finalize({}, {}), (SamplingResult{{eot}, {0}, true}));
}

TEST(GreedyTokenSamplerTest, SystemRandomStaysInTheUnitInterval) {
    for (int i = 0; i < 1000; ++i) {
        const float u = GreedyTokenSampler::systemRandom();
        ASSERT_GE(u, 0.0f);
        ASSERT_LT(u, 1.0f);
    }
}

TEST(BeamSearchTokenSamplerTest, RejectsAnEmptyBeamAndSamplesNothing) {
    try {
        // 5 times 0.1 is 0.5, less than one whole candidate; with patience 1 the same beam size
        // gives 5.
        BeamSearchTokenSampler(5, eot, 0.1f);
        FAIL();
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "Invalid beam size 5 or patience 0.1");
    }
    BeamSearchTokenSampler sampler(5, eot, 1.0f);
    EXPECT_EQ(sampler.maxCandidates, 5);
    EXPECT_THROW(sampler.finalize({}, {}), std::logic_error);
}

} // namespace
} // namespace dz
