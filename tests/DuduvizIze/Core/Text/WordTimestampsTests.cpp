#include <gtest/gtest.h>

#include <cmath>

#include "DuduvizIze/Core/Text/SegmentSeeker.h"
#include "DuduvizIze/Core/Text/TextConstants.h"
#include "DuduvizIze/Core/Text/TextTestSupport.h"
#include "DuduvizIze/Core/WhisperError.h"

namespace dz {
namespace {

using namespace dz::testing;

ML::MultiArray matrix(const std::vector<std::vector<float>>& rows) {
    const int columns = rows.empty() ? 0 : static_cast<int>(rows[0].size());
    ML::MultiArray array({static_cast<int>(rows.size()), columns}, ML::MultiArrayDataType::Float16);
    for (int i = 0; i < static_cast<int>(rows.size()); ++i)
        for (int j = 0; j < columns; ++j) array.setValue({i, j}, rows[std::size_t(i)][std::size_t(j)]);
    return array;
}

WordTiming word(std::string text, float start, float end, std::vector<std::int64_t> tokens = {1}) {
    return WordTiming{std::move(text), std::move(tokens), start, end, 0.9f};
}

std::vector<std::string> texts(const std::vector<WordTiming>& words) {
    std::vector<std::string> out;
    for (const auto& w : words) out.push_back(w.word);
    return out;
}

// A tokenizer whose text ids 1.. decode as the given words.
std::shared_ptr<WhisperTokenizerWrapper> wordsTokenizer(const std::vector<std::string>& words) {
    auto fake = std::make_shared<FakeTokenizer>();
    for (std::size_t i = 0; i < words.size(); ++i) fake->setText(static_cast<int>(i + 1), words[i]);
    return std::make_shared<WhisperTokenizerWrapper>(fake);
}

struct WarpingCase {
    const char* name;
    std::vector<std::vector<float>> weights;
    std::vector<int> text;
    std::vector<int> time;
};

TEST(WordTimestampsTest, WarpingFollowsTheHeaviestPath) {
    const WarpingCase cases[] = {
        {"diagonal", {{1, -1, -1}, {-1, 1, -1}, {-1, -1, 1}}, {0, 1, 2}, {0, 1, 2}},
        {"first token holds three frames", {{1, 1, 1, -1}, {-1, -1, -1, 1}}, {0, 0, 0, 1}, {0, 1, 2, 3}},
        {"second token holds three frames", {{1, -1, -1, -1}, {-1, 1, 1, 1}}, {0, 1, 1, 1}, {0, 1, 2, 3}},
        // More tokens than frames: the path moves down within a frame.
        {"two tokens in one frame", {{1, -1}, {1, -1}, {-1, 1}}, {0, 1, 2}, {0, 0, 1}},
        {"one token", {{0.5f, 0.5f, 0.5f}}, {0, 0, 0}, {0, 1, 2}},
        // Equal costs go left: through cells of no weight the path climbs a step early.
        {"ties", {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {0, 1, 1, 2, 2}, {0, 0, 1, 1, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const WarpingPath path = SegmentSeeker().dynamicTimeWarping(matrix(c.weights));
        EXPECT_EQ(path.textIndices, c.text);
        EXPECT_EQ(path.timeIndices, c.time);
    }
}

TEST(WordTimestampsTest, WarpingCellsPreferDiagonalThenUpAndTiesGoLeft) {
    EXPECT_EQ(SegmentSeeker::minCostAndTrace(0, 1, 1, 0.5), std::make_pair(-0.5, 0));
    EXPECT_EQ(SegmentSeeker::minCostAndTrace(1, 0, 1, 0.5), std::make_pair(-0.5, 1));
    EXPECT_EQ(SegmentSeeker::minCostAndTrace(1, 1, 0, 0.5), std::make_pair(-0.5, 2));
    EXPECT_EQ(SegmentSeeker::minCostAndTrace(0, 0, 1, 0), std::make_pair(1.0, 2));
    EXPECT_EQ(SegmentSeeker::minCostAndTrace(1, 1, 1, 0), std::make_pair(1.0, 2));

    // The backtrace of a hand-made trace: left, diagonal, up from (2, 2).
    const std::vector<std::vector<int>> trace = {{-1, 2, 2}, {1, 0, 1}, {1, 0, 2}};
    const WarpingPath path = SegmentSeeker().backtrace(trace);
    EXPECT_EQ(path.textIndices, (std::vector<int>{0, 1, 1}));
    EXPECT_EQ(path.timeIndices, (std::vector<int>{-1, 0, 1}));
}

TEST(WordTimestampsTest, BadShapesAreRefusedAndEmptyMatricesHaveNoPath) {
    const SegmentSeeker seeker;
    try {
        seeker.dynamicTimeWarping(ML::MultiArray({2, 2, 2}, ML::MultiArrayDataType::Float16));
        FAIL() << "three dimensions accepted";
    } catch (const WhisperError& error) {
        EXPECT_EQ(error.kind(), WhisperError::Kind::segmentingFailed);
        EXPECT_EQ(std::string(error.what()), "Invalid alignment matrix shape");
    }
    EXPECT_TRUE(seeker.dynamicTimeWarping(ML::MultiArray({0, 5}, ML::MultiArrayDataType::Float16))
                    .textIndices.empty());

    const auto tokenizer = wordsTokenizer({" a"});
    try {
        seeker.addWordTimestamps({}, ML::MultiArray(), *tokenizer, 0, 480000, "", "", 0, {}, {});
        FAIL() << "an array without dimensions accepted";
    } catch (const WhisperError& error) {
        EXPECT_EQ(error.kind(), WhisperError::Kind::segmentingFailed);
        EXPECT_EQ(std::string(error.what()), "Invalid shape in alignmentWeights");
    }
    // More tokens than rows would shift every word after the gap: refused.
    TranscriptionSegment segment;
    segment.tokens = {T, 1, T + 10};
    segment.tokenLogProbs.assign(3, {});
    EXPECT_THROW(seeker.addWordTimestamps({segment}, matrix({{1, 0}, {0, 1}}), *tokenizer, 0, 480000, "", "",
                                          0, {}, {}),
                 WhisperError);
}

TEST(WordTimestampsTest, DurationConstraintsAndLongWordsAtSentenceEnds) {
    const SegmentSeeker seeker;
    auto constraints = seeker.calculateWordDurationConstraints(
        {word("a", 0, 0.1f), word("b", 1, 1.3f), word("c", 2, 2), word("d", 3, 3.5f)});
    EXPECT_NEAR(constraints.median, 0.3f, 1e-6);
    EXPECT_NEAR(constraints.max, 0.6f, 1e-6);
    constraints = seeker.calculateWordDurationConstraints({word("a", 0, 1), word("b", 1, 2)});
    EXPECT_FLOAT_EQ(constraints.median, 0.7f);
    EXPECT_FLOAT_EQ(constraints.max, 1.4f);
    constraints = seeker.calculateWordDurationConstraints({});
    EXPECT_EQ(constraints.median, 0);

    const auto cut = seeker.truncateLongWordsAtSentenceBoundaries(
        {word(".", 0, 5), word(" Hi", 5, 6), word(".", 6, 8), word(" So", 8, 11), word(" on", 11, 14)}, 1.4f);
    EXPECT_EQ(cut[0].end, 5);            // the first word is never cut
    EXPECT_FLOAT_EQ(cut[2].end, 7.4f);   // a long mark ends after maxDuration
    EXPECT_FLOAT_EQ(cut[3].start, 9.6f); // a long word after a mark starts maxDuration before its end
    EXPECT_EQ(cut[4].start, 11);         // not at a sentence boundary
}

TEST(WordTimestampsTest, PunctuationJoinsItsWord) {
    const SegmentSeeker seeker;
    const std::string prepend(Constants::defaultPrependPunctuations);
    const std::string append(Constants::defaultAppendPunctuations);

    auto merged = seeker.mergePunctuations(
        {word(" Hello", 0, 1, {1}), word(" (", 1, 2, {2}), word("world", 2, 3, {3}), word(")", 3, 4, {4})},
        prepend, append);
    ASSERT_EQ(texts(merged), (std::vector<std::string>{" Hello", " (world)"}));
    EXPECT_EQ(merged[1].tokens, (std::vector<std::int64_t>{2, 3, 4}));
    EXPECT_EQ(merged[1].start, 2); // the times of " (world"
    EXPECT_EQ(merged[1].end, 3);

    // A comma after a word ending with a blank stays alone and is dropped.
    merged = seeker.mergePunctuations({word(" Hi ", 0, 1), word(",", 1, 2), word(" there", 2, 3)}, prepend,
                                      append);
    EXPECT_EQ(texts(merged), (std::vector<std::string>{" Hi ", " there"}));

    // Runs of marks join as a whole and keep the word they follow.
    merged =
        seeker.mergePunctuations({word(" Hello", 0, 1), word(",", 1, 2), word(".", 2, 3)}, prepend, append);
    ASSERT_EQ(texts(merged), (std::vector<std::string>{" Hello,."}));
    EXPECT_EQ(merged[0].end, 1);
    merged = seeker.mergePunctuations(
        {word(" a", 0, 1), word(" \"", 1, 2), word(" (", 2, 3), word("b", 3, 4)}, prepend, append);
    EXPECT_EQ(texts(merged), (std::vector<std::string>{" a", " \" (b"}));
}

TEST(WordTimestampsTest, WordsGoToTheirSegmentsRoundedAndShortWordsMoveBack) {
    const SegmentSeeker seeker;
    const auto tokenizer = wordsTokenizer({" one", " two", " three"});
    TranscriptionSegment first;
    first.start = 1.0f;
    first.end = 2.0f;
    first.tokens = {T, 1, T + 50};
    TranscriptionSegment second;
    second.start = 2.0f;
    second.end = 3.0f;
    second.tokens = {T + 50, 2, 3, T + 100};

    // A timestamp alone is no word; a word that starts with a timestamp keeps its text ids.
    const std::vector<WordTiming> alignment = {
        word("<|0.00|>", 0, 0, {T}),
        word(" one", 0.004f, 0.996f, {1}),
        word("<|1.00|><|1.00|> two", 1.5f, 1.52f, {T + 50, T + 50, 2}),
        word(" three", 1.6f, 2.0f, {3}),
        word("<|2.00|>", 2, 2, {T + 100}),
    };
    const auto segments =
        seeker.updateSegmentsWithWordTimings({first, second}, alignment, 16000, 1.0f, 0.3f, 0.6f, *tokenizer);
    ASSERT_EQ(segments.size(), 2u);
    ASSERT_TRUE(segments[0].words && segments[1].words);
    ASSERT_EQ(segments[0].words->size(), 1u);
    const WordTiming& one = segments[0].words->at(0);
    EXPECT_EQ(one.word, " one");
    EXPECT_FLOAT_EQ(one.start, 1.0f); // offset 1 s, rounded to 2 decimals
    EXPECT_FLOAT_EQ(one.end, 2.0f);
    EXPECT_FLOAT_EQ(one.probability, 0.9f);
    EXPECT_FLOAT_EQ(segments[0].start, 1.0f);
    EXPECT_FLOAT_EQ(segments[0].end, 2.0f);

    ASSERT_EQ(segments[1].words->size(), 2u);
    const WordTiming& two = segments[1].words->at(0);
    EXPECT_EQ(two.word, " two");
    EXPECT_EQ(two.tokens, (std::vector<std::int64_t>{2}));
    // 2.50-2.52 is shorter than a quarter of the median: it moves back by min(0.5, 0.15).
    EXPECT_FLOAT_EQ(two.start, 2.35f);
    EXPECT_FLOAT_EQ(two.end, 2.52f);
    EXPECT_FLOAT_EQ(segments[1].start, 2.35f);
    EXPECT_FLOAT_EQ(segments[1].end, 3.0f);
}

TEST(WordTimestampsTest, AddWordTimestampsTimesWordsFromTheWeights) {
    // Tokens: <|0.00|> one two <|0.50|> in one segment; the weights put " one" on frames 1-9 and
    // " two" on frames 10-24 (-1 elsewhere, so no two paths weigh the same).
    const auto tokenizer = wordsTokenizer({" one", " two"});
    TranscriptionSegment segment;
    segment.start = 0;
    segment.end = 0.5f;
    segment.tokens = {T, 1, 2, T + 25};
    segment.tokenLogProbs = {{{T, 0.0f}}, {{1, std::log(0.5f)}}, {{2, std::log(0.8f)}}, {{T + 25, 0.0f}}};
    std::vector<std::vector<float>> rows(5, std::vector<float>(26, -1));
    rows[0][0] = 1;
    for (int f = 1; f < 10; ++f) rows[1][std::size_t(f)] = 1;
    for (int f = 10; f < 25; ++f) rows[2][std::size_t(f)] = 1;
    rows[3][25] = 1;
    rows[4][0] = 1; // a row beyond the segments' tokens is not used

    const auto segments = SegmentSeeker().addWordTimestamps(
        {segment}, matrix(rows), *tokenizer, 0, 480000, std::string(Constants::defaultPrependPunctuations),
        std::string(Constants::defaultAppendPunctuations), 0, {}, {});
    ASSERT_TRUE(segments);
    ASSERT_EQ(segments->size(), 1u);
    ASSERT_TRUE(segments->at(0).words);
    const auto& words = *segments->at(0).words;
    ASSERT_EQ(texts(words), (std::vector<std::string>{" one", " two"}));
    EXPECT_FLOAT_EQ(words[0].start, 0.02f);
    EXPECT_FLOAT_EQ(words[0].end, 0.2f);
    EXPECT_FLOAT_EQ(words[0].probability, 0.5f);
    EXPECT_FLOAT_EQ(words[1].start, 0.2f);
    EXPECT_FLOAT_EQ(words[1].end, 0.5f);
    EXPECT_FLOAT_EQ(words[1].probability, 0.8f);
    EXPECT_FLOAT_EQ(segments->at(0).start, 0.02f);
    EXPECT_FLOAT_EQ(segments->at(0).end, 0.5f);

    // One word only: nothing to align, the segment keeps its times and gets an empty list.
    TranscriptionSegment lone = segment;
    lone.tokens = {1};
    lone.tokenLogProbs = {{{1, 0.0f}}};
    const auto alone =
        SegmentSeeker().addWordTimestamps({lone}, matrix(rows), *tokenizer, 0, 480000, "", "", 0, {}, {});
    ASSERT_TRUE(alone && alone->at(0).words);
    EXPECT_TRUE(alone->at(0).words->empty());
    EXPECT_EQ(alone->at(0).end, 0.5f);
}

} // namespace
} // namespace dz
