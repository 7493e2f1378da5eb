/*
 * Checks the filters that set the scores of forbidden tokens to minus infinity. Each test builds a
 * score array, passes it to a filter with the tokens so far, and then inspects single ids in that
 * same array, since the filters edit it in place. For the timestamp, blank and language filters
 * the number of tokens already present decides whether they act, so the lengths of the token lists
 * matter as much as their contents.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "DuduvizIze/Core/Text/LogitsFilter.h"
#include "DuduvizIze/Core/Text/TextTestSupport.h"
#include "DuduvizIze/Core/WhisperError.h"

namespace dz {
namespace {

using namespace dz::testing;

const SpecialTokens special{};
constexpr std::int64_t V = ids::vocabulary;

bool suppressed(const ML::MultiArray& logits, std::int64_t id) {
    // isinf is true for both signs, so the sign test is needed to accept minus infinity alone.
    return std::isinf(static_cast<float>(logits.value({0, 0, static_cast<int>(id)}))) &&
           logits.value({0, 0, static_cast<int>(id)}) < 0;
}

// Text dominates: the probability rule does not fire on these.
ML::MultiArray textLogits() {
    return makeLogits(V, {{100, 10.0f}, {ids::end, 10.0f}});
}

struct TimestampCase {
    const char* name;
    bool multilingual;
    std::int64_t sampleBegin;
    std::vector<std::int64_t> tokens;
    std::optional<std::int64_t> maxInitialTimestampIndex;
    std::vector<std::int64_t> expectSuppressed;
    std::vector<std::int64_t> expectAllowed;
};

TEST(TimestampRulesFilterTest, RuleTable) {
    const std::vector<std::int64_t> prompt = {ids::sot, ids::de, ids::transcribe, T};
    // Appends sampled tokens to the four prompt tokens, so a sampleBegin of 4 points at the first
    // of them.
    const auto with = [&](std::vector<std::int64_t> sampled) {
        std::vector<std::int64_t> tokens = prompt;
        tokens.insert(tokens.end(), sampled.begin(), sampled.end());
        return tokens;
    };
    // After T + 50, 100, T + 80 the last timestamp may repeat, so T + 80 stays allowed and T + 79
    // doesn't. After T + 10, T + 20, 100 the next must be larger, so T + 20 is out and T + 21
    // allowed. With three tokens and a sampleBegin of 4 nothing changes yet.
    const TimestampCase cases[] = {
        {"english-only at the first sampled position",
         false,
         2,
         {ids::sot, T},
         std::nullopt,
         {ids::noTimestamps},
         {T, T + 1500, 100, ids::end}},
        {"no task token in the first places: untouched",
         true,
         3,
         {ids::sot, ids::de, ids::noTimestamps},
         std::nullopt,
         {},
         {ids::noTimestamps, T}},
        {"task token at place 1: the stored begin still holds",
         true,
         3,
         {ids::sot, ids::transcribe, T},
         std::nullopt,
         {ids::noTimestamps},
         {T, 100}},
        {"still feeding the prompt",
         true,
         4,
         {ids::sot, ids::de, ids::transcribe},
         std::nullopt,
         {},
         {ids::noTimestamps}},
        {"open timestamp: text forbidden, earlier timestamps too",
         true,
         4,
         with({T + 50, 100, T + 80}),
         std::nullopt,
         {100, 0, T, T + 79, ids::noTimestamps},
         {ids::end, T + 80, T + 81}},
        {"complete pair: no timestamp next",
         true,
         4,
         with({T + 50, 100, T + 80, T + 80}),
         std::nullopt,
         {T, T + 80, T + 1500},
         {100, ids::end}},
        {"one sampled timestamp counts as a pair",
         true,
         4,
         with({T + 10}),
         std::nullopt,
         {T + 10, T + 11},
         {100, ids::end}},
        {"timestamps never decrease after text",
         true,
         4,
         with({T + 10, T + 20, 100}),
         std::nullopt,
         {T, T + 20},
         {T + 21, 100}},
        {"previous text before the start of transcript",
         true,
         7,
         {ids::startOfPrevious, 100, 101, ids::sot, ids::de, ids::transcribe, T},
         std::nullopt,
         {ids::noTimestamps},
         {T, 100}},
        {"first timestamp limited", true, 4, prompt, 5, {T + 6, T + 1500}, {T, T + 5, 100}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TimestampRulesFilter filter(special, c.sampleBegin, c.maxInitialTimestampIndex, c.multilingual);
        const auto logits = textLogits();
        const auto out = filter.filterLogits(logits, c.tokens);
        // Shared storage is what lets the checks below read logits rather than out.
        EXPECT_TRUE(out.sharesStorage(logits));
        for (auto id : c.expectSuppressed) EXPECT_TRUE(suppressed(logits, id)) << id;
        for (auto id : c.expectAllowed) EXPECT_FALSE(suppressed(logits, id)) << id;
    }
}

TEST(TimestampRulesFilterTest, ProbabilityRuleLeavesOnlyTimestampsWhenTheyWin) {
    TimestampRulesFilter filter(special, 2, std::nullopt, false);
    // Many middling timestamps outweigh the best text token.
    std::map<std::int64_t, float> scores = {{100, 4.0f}};
    // No single timestamp beats the text score, but their sum does: 100 times exp(2) is about 739,
    // against about 55 for exp(4).
    for (std::int64_t k = 0; k < 100; ++k) scores[T + k] = 2.0f;
    auto logits = makeLogits(V, scores, -20.0f);
    filter.filterLogits(logits, {ids::sot, T});
    EXPECT_TRUE(suppressed(logits, 100));
    EXPECT_TRUE(suppressed(logits, ids::end));
    EXPECT_FALSE(suppressed(logits, T + 3));

    EXPECT_FALSE(TimestampRulesFilter::sumOfProbabilityOverTimestampsIsAboveAnyOtherToken(textLogits(), T));
    // NaN in all places but T must give false, so the rule doesn't fire on scores that can't be
    // compared.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_FALSE(TimestampRulesFilter::sumOfProbabilityOverTimestampsIsAboveAnyOtherToken(
        makeLogits(V, {{T, 10.0f}}, nan), T));
}

TEST(SuppressFiltersTest, BlankAndListedTokens) {
    SuppressBlankFilter blank(special, 4);
    // One array serves all three calls: the lists of 3 and 5 tokens must leave it untouched, and a
    // length of exactly 4, the filter's begin, suppresses both ids.
    auto logits = textLogits();
    blank.filterLogits(logits, {1, 2, 3});
    EXPECT_FALSE(suppressed(logits, 220));
    blank.filterLogits(logits, {1, 2, 3, 4, 5});
    EXPECT_FALSE(suppressed(logits, ids::end));
    blank.filterLogits(logits, {1, 2, 3, 4});
    EXPECT_TRUE(suppressed(logits, 220));
    EXPECT_TRUE(suppressed(logits, ids::end));
    EXPECT_FALSE(suppressed(logits, 100));

    // V + 10 and -1 lie outside the vocabulary and have to be skipped, as writing there would fall
    // outside the array.
    SuppressTokensFilter list({5, 100, V + 10, -1});
    logits = textLogits();
    list.filterLogits(logits, {});
    EXPECT_TRUE(suppressed(logits, 5));
    EXPECT_TRUE(suppressed(logits, 100));
    EXPECT_FALSE(suppressed(logits, 6));

    // This array has two dimensions where the filter expects three, which is reported by
    // exception.
    EXPECT_THROW(list.filterLogits(ML::MultiArray({1, V}, ML::MultiArrayDataType::Float16), {}),
                 WhisperError);
}

TEST(LanguageLogitsFilterTest, KeepsOnlyLanguageTokens) {
    // The last argument is the token count at which the filter acts: an empty list changes
    // nothing, a list of one token does.
    LanguageLogitsFilter filter({ids::en, ids::de}, V, 1);
    auto logits = textLogits();
    filter.filterLogits(logits, {});
    EXPECT_FALSE(suppressed(logits, 100));
    filter.filterLogits(logits, {ids::sot});
    EXPECT_TRUE(suppressed(logits, 100));
    EXPECT_TRUE(suppressed(logits, ids::sot));
    EXPECT_FALSE(suppressed(logits, ids::en));
    EXPECT_FALSE(suppressed(logits, ids::de));
    EXPECT_EQ(LanguageLogitsFilter::getNonLanguageTokenIndexes(4, {1, 3}), (std::vector<std::int64_t>{0, 2}));
    EXPECT_THROW(LanguageLogitsFilter({}, -1, 0), std::invalid_argument);
}

} // namespace
} // namespace dz
