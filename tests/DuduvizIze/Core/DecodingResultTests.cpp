/*
 * Checks the verdict on whether a decoded window should be tried again, and the equality of empty
 * results. DecodingFallback::make compares the measured values with the thresholds in the options
 * and returns the first rule that fires, or nothing. The rules run in a fixed order: first token,
 * silence, compression, then average log probability. An absent or NaN threshold disables its
 * rule.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "DuduvizIze/Core/DecodingResult.h"

using dz::DecodingFallback;
using dz::DecodingOptions;

TEST(DecodingFallback, VerdictTable) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        bool firstTokenTooLow;
        float noSpeech;
        float compression;
        float avgLogProb;
        std::optional<DecodingFallback> verdict;
    };
    // Comparisons are strict, so a value equal to its threshold passes. With 0.7 against 0.6 the
    // silence rule fires and its verdict carries false, even when compression 3.0 and log
    // probability -5.0 would each have given true. In the last case no comparison with NaN holds,
    // so no rule fires.
    const Case cases[] = {
        {false, 0, 2.4f, -1.0f, std::nullopt}, // exactly on both thresholds
        {false, 0, 2.5f, -1.0f, DecodingFallback{true, "compressionRatioThreshold"}},
        {false, 0, 2.4f, -1.2f, DecodingFallback{true, "logProbThreshold"}},
        {false, 0.7f, 3.0f, -1.0f, DecodingFallback{false, "silence"}},
        {false, 0.7f, 3.0f, -5.0f,
         DecodingFallback{false, "silence"}},     // silence wins over both quality rules
        {false, 0.6f, 2.4f, -1.0f, std::nullopt}, // on the no-speech threshold
        {true, 0.9f, 9.0f, -9.0f, DecodingFallback{true, "firstTokenLogProbThreshold"}},
        {false, 0, 3.0f, -2.0f,
         DecodingFallback{true, "compressionRatioThreshold"}}, // compression before log-prob
        {false, nan, nan, nan, std::nullopt},
    };
    const DecodingOptions options; // 2.4, -1.0, -1.5, 0.6
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.firstTokenTooLow << " " << c.noSpeech << " " << c.compression
                                        << " " << c.avgLogProb);
        EXPECT_EQ(
            DecodingFallback::make(options, c.firstTokenTooLow, c.noSpeech, c.compression, c.avgLogProb),
            c.verdict);
    }
}

TEST(DecodingFallback, AbsentOrNaNThresholdsSwitchRulesOff) {
    const DecodingOptions none({.compressionRatioThreshold = std::nullopt,
                                .logProbThreshold = std::nullopt,
                                .firstTokenLogProbThreshold = std::nullopt,
                                .noSpeechThreshold = std::nullopt});
    // With the default thresholds these values would break the silence, compression and log
    // probability rules at once, so an empty verdict shows that all three are off.
    EXPECT_EQ(DecodingFallback::make(none, false, 1.0f, 100.0f, -100.0f), std::nullopt);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The first-token threshold keeps its default here; that has no effect because the flag passed
    // below is false.
    const DecodingOptions nanThresholds(
        {.compressionRatioThreshold = nan, .logProbThreshold = nan, .noSpeechThreshold = nan});
    EXPECT_EQ(DecodingFallback::make(nanThresholds, false, 1.0f, 100.0f, -100.0f), std::nullopt);
    // Only the flag reads the first-token threshold.
    EXPECT_EQ(DecodingFallback::make(none, true, 0, 0, 0),
              (DecodingFallback{true, "firstTokenLogProbThreshold"}));
}

TEST(DecodingResult, EmptyResults) {
    const auto empty = dz::DecodingResult::emptyResults();
    // The initialisers are positional, so they must follow the order in which the fields are
    // declared.
    dz::DecodingResult built{"", {}, {}, {}, "", 0, 0, 0, 0, std::nullopt, std::nullopt, std::nullopt};
    EXPECT_EQ(empty, built);
    // Changing a single field must break equality, which shows that the temperature takes part in
    // the comparison.
    built.temperature = 0.2f;
    EXPECT_NE(empty, built);
}
