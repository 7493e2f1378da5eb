/*
 * Checks how a decoded token list is cut into timed segments and how far the audio position then
 * moves. resultOf builds a decoding result with fixed scores, which findSeekPointAndSegments turns
 * into a new seek and an optional list of segments. The main table fixes both together; the
 * remaining tests cover progress of the seek, silence and the segment text.
 */
#include <gtest/gtest.h>

#include "DuduvizIze/Core/Text/SegmentSeeker.h"
#include "DuduvizIze/Core/Text/TextTestSupport.h"

namespace dz {
namespace {

using namespace dz::testing;

// Counted in samples: at the rate of 16000 passed below this is 30 seconds.
constexpr std::int64_t window = 480000;

DecodingResult resultOf(std::vector<std::int64_t> tokens) {
    DecodingResult result;
    // Has to run before the list is moved into the result, since tokens can't be relied on to hold
    // its values afterwards.
    for (auto token : tokens) result.tokenLogProbs.push_back({{token, -0.1f}});
    result.tokens = std::move(tokens);
    result.avgLogProb = -0.2f;
    result.temperature = 0.4f;
    result.compressionRatio = 1.5f;
    return result;
}

struct SeekCase {
    const char* name;
    std::vector<std::int64_t> tokens;
    std::int64_t expectedSeek;
    std::vector<std::pair<float, float>> expectedTimes;
    std::vector<std::vector<std::int64_t>> expectedTokens;
};

TEST(SegmentSeekerTest, SegmentsAndSeekTable) {
    const std::int64_t a = 10, b = 11, c = 12;
    // A timestamp step is 0.02 seconds, or 320 samples: T + 100 ends at 2.0 seconds, and the seek
    // becomes 100 * 320 = 32000. When text after the last pair has no closing timestamp, the seek
    // goes over the whole window instead.
    const SeekCase cases[] = {
        {"pair, then a single closing timestamp",
         {T, a, T + 50, T + 50, b, T + 100, ids::end},
         32000,
         {{0.0f, 1.0f}, {1.0f, 2.0f}},
         {{T, a, T + 50}, {T + 50, b, T + 100}}},
        {"pair, then no timestamp at the end",
         {T, a, T + 50, T + 50, b, c, ids::end},
         window,
         {{0.0f, 1.0f}, {1.0f, 1.0f}},
         {{T, a, T + 50}, {T + 50, b, c, ids::end}}},
        {"no pair", {T, a, b, T + 120}, window, {{0.0f, 2.4f}}, {{T, a, b, T + 120}}},
        {"no timestamp above the start", {T, a, b, ids::end}, window, {{0.0f, 30.0f}}, {{T, a, b, ids::end}}},
        {"short pair", {T + 10, T + 10}, 3200, {{0.2f, 0.2f}}, {{T + 10}}},
        // The last pair at the window start would keep the seek where it is, forever: the window is
        // closed as one without a final timestamp and nothing after the pair is lost.
        {"pair at the window start",
         {ids::sot, T, T, a, ids::end},
         window,
         {{0.0f, 0.0f}, {0.0f, 0.0f}},
         {{ids::sot, T}, {T, a, ids::end}}},
    };
    const auto tokenizer = makeWhisperTokenizer();
    for (const auto& c_ : cases) {
        SCOPED_TRACE(c_.name);
        // The 3 becomes the id of the first segment and later ones count up from it; the 0 is the
        // seek the window starts from.
        const auto [seek, segments] = SegmentSeeker().findSeekPointAndSegments(
            resultOf(c_.tokens), DecodingOptions(), 3, 0, window, 16000, T, ids::end, *tokenizer);
        EXPECT_EQ(seek, c_.expectedSeek);
        // Both assertions guard what follows: dereferencing an empty result or indexing past the
        // shorter list would be undefined.
        ASSERT_TRUE(segments);
        ASSERT_EQ(segments->size(), c_.expectedTimes.size());
        for (std::size_t i = 0; i < segments->size(); ++i) {
            const auto& s = (*segments)[i];
            EXPECT_EQ(s.id, 3 + static_cast<std::int64_t>(i));
            EXPECT_EQ(s.seek, 0);
            EXPECT_NEAR(s.start, c_.expectedTimes[i].first, 1e-5);
            EXPECT_NEAR(s.end, c_.expectedTimes[i].second, 1e-5);
            EXPECT_EQ(s.tokens, c_.expectedTokens[i]);
            EXPECT_EQ(s.tokenLogProbs.size(), s.tokens.size());
            EXPECT_FLOAT_EQ(s.temperature, 0.4f);
            EXPECT_FLOAT_EQ(s.avgLogprob, -0.2f);
            EXPECT_FLOAT_EQ(s.compressionRatio, 1.5f);
            EXPECT_FALSE(s.words);
        }
    }
}

TEST(SegmentSeekerTest, SeekAlwaysMovesForward) {
    const auto tokenizer = makeWhisperTokenizer();
    // {T, T} marks a position 0 samples into the window, and the empty list offers no timestamp;
    // both still have to move past 48000, or a caller looping on the seek would not finish.
    for (const auto& tokens : std::vector<std::vector<std::int64_t>>{
             {T, T}, {T, T, 10, ids::end}, {ids::sot, ids::de, ids::transcribe, T, T, 10, T, ids::end}, {}}) {
        const auto [seek, segments] = SegmentSeeker().findSeekPointAndSegments(
            resultOf(tokens), DecodingOptions(), 0, 48000, window, 16000, T, ids::end, *tokenizer);
        EXPECT_GT(seek, 48000);
    }
}

TEST(SegmentSeekerTest, SilenceUnlessTheAverageRescuesIt) {
    const auto tokenizer = makeWhisperTokenizer();
    DecodingOptions options;
    options.noSpeechThreshold = 0.6f;
    options.logProbThreshold = -1.0f;
    // 0.9 is above the silence threshold of 0.6, yet an average of -0.5 lies above -1.0 and keeps
    // the segments. At -1.5 the window is skipped whole, giving 16000 + 480000 = 496000 and no
    // segments.
    auto result = resultOf({T, 10, T + 20});
    result.noSpeechProb = 0.9f;
    result.avgLogProb = -0.5f;
    auto found = SegmentSeeker().findSeekPointAndSegments(result, options, 0, 16000, window, 16000, T,
                                                          ids::end, *tokenizer);
    EXPECT_TRUE(found.second);
    result.avgLogProb = -1.5f;
    found = SegmentSeeker().findSeekPointAndSegments(result, options, 0, 16000, window, 16000, T, ids::end,
                                                     *tokenizer);
    EXPECT_EQ(found.first, 16000 + window);
    EXPECT_FALSE(found.second);
}

TEST(SegmentSeekerTest, TextLeavesOutControlTokensWhenAsked) {
    const auto tokenizer = makeWhisperTokenizer();
    DecodingOptions options;
    const auto result = resultOf({ids::sot, T, 10, T + 20, ids::end});
    auto found = SegmentSeeker().findSeekPointAndSegments(result, options, 0, 0, window, 16000, T, ids::end,
                                                          *tokenizer);
    EXPECT_EQ(found.second->at(0).text, "<|startoftranscript|><|0.00|>w10 <|0.40|><|endoftext|>");
    // The option affects the text alone; the segment keeps its full token list, timestamps and
    // control tokens included.
    options.skipSpecialTokens = true;
    found = SegmentSeeker().findSeekPointAndSegments(result, options, 0, 0, window, 16000, T, ids::end,
                                                     *tokenizer);
    EXPECT_EQ(found.second->at(0).text, "w10 ");
    EXPECT_EQ(found.second->at(0).tokens, result.tokens);
}

} // namespace
} // namespace dz
