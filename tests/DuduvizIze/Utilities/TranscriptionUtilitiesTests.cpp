/*
 * Checks the helpers that shift segment times, format segments as lines, compare word lists and
 * merge several results into one. Small builders make words, segments and results with predictable
 * values, and the tests compare the outcome with figures worked out from them. The free functions
 * in dz and the static members of TranscriptionUtilities are both called.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "DuduvizIze/Utilities/TranscriptionUtilities.h"

namespace {

using dz::TranscriptionSegment;
using dz::TranscriptionUtilities;
using dz::WordTiming;

// An end of 0 stands for "not given" and becomes start + 0.5, so word(" hello", 5) ends at 5.5.
WordTiming word(std::string text, float start, float end = 0) {
    return WordTiming{std::move(text), {1}, start, end == 0 ? start + 0.5f : end, 0.5f};
}

std::vector<std::string> texts(const std::vector<WordTiming>& words) {
    std::vector<std::string> out;
    for (const auto& w : words) out.push_back(w.word);
    return out;
}

// Tokens and log probabilities are filled in so that comparing whole segments also notices a
// change in fields a test does not name.
TranscriptionSegment segment(std::int64_t id, float start, float end, std::string text) {
    TranscriptionSegment s;
    s.id = id;
    s.start = start;
    s.end = end;
    s.text = std::move(text);
    s.tokens = {1, 2};
    s.tokenLogProbs = {{{1, -0.5f}}, {{2, -0.25f}}};
    return s;
}

TEST(TranscriptionUtilitiesTest, ShiftingMovesSeekTimesAndWordsOnly) {
    TranscriptionSegment original = segment(4, 1.0f, 2.0f, " Hi there");
    original.seek = 100;
    original.temperature = 0.2f;
    original.words = std::vector<WordTiming>{word(" Hi", 1.0f, 1.4f), word(" there", 1.4f, 2.0f)};

    const TranscriptionSegment moved = dz::updateSegmentTimings(original, 1.5f);
    // The seek position counts samples while the times are in seconds: 1.5 s adds 1.5 * 16000 =
    // 24000.
    EXPECT_EQ(moved.seek, 100 + 24000);
    EXPECT_FLOAT_EQ(moved.start, 2.5f);
    EXPECT_FLOAT_EQ(moved.end, 3.5f);
    ASSERT_TRUE(moved.words);
    EXPECT_FLOAT_EQ(moved.words->at(1).start, 2.9f);
    EXPECT_FLOAT_EQ(moved.words->at(1).end, 3.5f);
    // Putting back the four fields that may change makes the equality below cover the others,
    // including fields added to the segment's comparison later.
    TranscriptionSegment back = moved;
    back.seek = original.seek;
    back.start = original.start;
    back.end = original.end;
    back.words = original.words;
    EXPECT_EQ(back, original); // nothing else changed

    // The sample shift truncates toward zero; a time that is no number moves nothing.
    EXPECT_EQ(TranscriptionUtilities::updateSegmentTimings(original, 0.00009f).seek, 101);
    // The shift is -0.00009 * 16000 = -1.44 samples. Truncation gives -1 and so 99, where rounding
    // down would give 98.
    EXPECT_EQ(TranscriptionUtilities::updateSegmentTimings(original, -0.00009f).seek, 99);
    EXPECT_EQ(TranscriptionUtilities::updateSegmentTimings(original, std::nanf("")), original);
}

TEST(TranscriptionUtilitiesTest, SegmentLinesWithAndWithoutTimes) {
    const std::vector<TranscriptionSegment> segments = {segment(0, 1.5f, 3.25f, " word"),
                                                        segment(1, 3.25f, 10.0f, "next")};
    // Times get two decimals, and the text is appended unchanged after one space, so a text with
    // its own leading space shows two.
    EXPECT_EQ(dz::formatSegments(segments, true),
              (std::vector<std::string>{"[1.50 --> 3.25]  word", "[3.25 --> 10.00] next"}));
    EXPECT_EQ(dz::formatSegments(segments, false), (std::vector<std::string>{" word", "next"}));
    EXPECT_TRUE(dz::formatSegments({}, true).empty());
}

TEST(TranscriptionUtilitiesTest, PrefixComparesNormalizedWordsAndKeepsTheSecondList) {
    const std::vector<WordTiming> first = {word(" Hello,", 0), word(" well-known", 1), word(" world", 2)};
    const std::vector<WordTiming> second = {word(" hello", 5), word(" Well known!", 6), word(" there", 7),
                                            word(" again", 8)};
    // Case, punctuation and the hyphen do not count in the comparison, so the first two pairs
    // match. The third pair, " world" and " there", ends the prefix, and the suffix is what
    // follows in the second list.
    const auto prefix = dz::findLongestCommonPrefix(first, second);
    ASSERT_EQ(texts(prefix), (std::vector<std::string>{" hello", " Well known!"}));
    EXPECT_EQ(prefix[0].start, 5); // the second list's timings
    EXPECT_EQ(texts(dz::findLongestDifferentSuffix(first, second)),
              (std::vector<std::string>{" there", " again"}));

    // Nothing in common: all of the second list; a shorter first list bounds the comparison.
    EXPECT_TRUE(dz::findLongestCommonPrefix({word(" no", 0)}, second).empty());
    EXPECT_EQ(dz::findLongestDifferentSuffix({word(" no", 0)}, second).size(), 4u);
    // The leading space is ignored too: "HELLO" matches " hello", and one matched word leaves
    // three.
    EXPECT_EQ(texts(dz::findLongestDifferentSuffix({word("HELLO", 0)}, second)),
              (std::vector<std::string>{" Well known!", " there", " again"}));
    EXPECT_TRUE(dz::findLongestDifferentSuffix(second, {}).empty());
}

// The durations are derived from full, so each expected figure can be worked out: full = 4 gives a
// model loading time of 0.4 and a decoding loop of 2.
std::shared_ptr<dz::TranscriptionResult> result(std::string text, std::vector<TranscriptionSegment> segments,
                                                std::string language, double start, double full) {
    dz::TranscriptionTimings t;
    t.pipelineStart = start;
    t.firstTokenTime = start + 0.5;
    t.fullPipeline = full;
    t.inputAudioSeconds = 10;
    t.modelLoading = full / 10;
    t.encoderSpecializationTime = 3;
    t.decodingLoop = full / 2;
    t.totalDecodingWindows = 2;
    return dz::TranscriptionResult::make(std::move(text), std::move(segments), std::move(language), t, 7.0f);
}

TEST(TranscriptionUtilitiesTest, MergingKeepsOrderAndCombinesTimings) {
    const auto a =
        result("first part", {segment(7, 0, 1, " first"), segment(8, 1, 2, " part")}, "de", 100, 4);
    const auto c = result("third", {segment(3, 5, 6, " third")}, "fr", 102, 6);
    const auto merged = dz::mergeTranscriptionResults({a, nullptr, c});

    // Joining "first part", "" and "third" with single spaces leaves two spaces where the null
    // result stood.
    EXPECT_EQ(merged->text.get(), "first part  third"); // the missing result is an empty text
    const auto segments = merged->segments.get();
    ASSERT_EQ(segments.size(), 3u);
    EXPECT_EQ(segments[0].text, " first");
    EXPECT_EQ(segments[2].text, " third");
    // Ids are the result's position among the present ones plus the segment's own.
    EXPECT_EQ(segments[0].id, 0);
    // The segment's own part is its index within its result, not its old id: 7, 8 and 3 are
    // dropped for 0 + 0, 0 + 1 and 1 + 0. Merged ids can therefore repeat, as the last two do, and
    // must not serve as unique keys.
    EXPECT_EQ(segments[1].id, 1);
    EXPECT_EQ(segments[2].id, 1);
    EXPECT_EQ(segments[2].start, 5); // times are copied, not shifted
    EXPECT_EQ(merged->language.get(), "de");
    EXPECT_FALSE(merged->seekTime.get());

    const auto t = merged->timings.get();
    EXPECT_EQ(t.pipelineStart, 100);
    // The earlier of 100.5 and 102.5 is kept.
    EXPECT_EQ(t.firstTokenTime, 100.5);
    EXPECT_EQ(t.inputAudioSeconds, 20);
    EXPECT_DOUBLE_EQ(t.modelLoading, 0.6); // the longest
    // Both inputs carry 3 here, yet the merged value is 0: this field is neither summed nor taken
    // as a maximum.
    EXPECT_EQ(t.encoderSpecializationTime, 0);
    // Decoding time is summed, 2 + 3, even though the two runs overlap.
    EXPECT_EQ(t.decodingLoop, 5);
    EXPECT_EQ(t.totalDecodingWindows, 4);
    // Overlapping runs (100-104 and 102-108): the wall-clock span of 8 s, not the sum of 10 s.
    EXPECT_EQ(t.fullPipeline, 8);

    // Runs one after another with a pause between them count their own time.
    const auto later = result("later", {}, "fr", 200, 6);
    // The runs cover 100 to 104 and 200 to 206, so the result is 4 + 6 = 10 and not the span of
    // 106.
    EXPECT_EQ(dz::mergeTranscriptionResults({a, later})->timings.get().fullPipeline, 10);

    // Confirmed words make the text.
    const auto confirmed = TranscriptionUtilities::mergeTranscriptionResults(
        {a, c}, std::vector<WordTiming>{word(" So", 0), word(" it", 1)});
    // The words are joined without a separator because they bring their own leading spaces. They
    // replace the text only; the segments still come from the results.
    EXPECT_EQ(confirmed->text.get(), " So it");
    EXPECT_EQ(confirmed->segments.get().size(), 3u);
}

TEST(TranscriptionUtilitiesTest, MergingNothingGivesAnEmptyEnglishResult) {
    const auto merged = dz::mergeTranscriptionResults({nullptr, nullptr});
    // Two missing results count as two empty texts, so the separator between them remains. The
    // empty list at the end of this test has nothing to join and gives "".
    EXPECT_EQ(merged->text.get(), " ");
    EXPECT_TRUE(merged->segments.get().empty());
    EXPECT_EQ(merged->language.get(), "en");
    const auto t = merged->timings.get();
    // With no run present there is no earliest start to pick, and the times must come out as 0.
    EXPECT_EQ(t.pipelineStart, 0);
    EXPECT_EQ(t.firstTokenTime, 0);
    EXPECT_EQ(t.inputAudioSeconds, 0);
    EXPECT_EQ(t.fullPipeline, 0);
    EXPECT_EQ(dz::mergeTranscriptionResults({})->text.get(), "");
}

} // namespace
