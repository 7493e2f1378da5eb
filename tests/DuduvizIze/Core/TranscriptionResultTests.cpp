/*
 * Checks transcription results as values, as JSON and as objects shared between threads. Segments
 * are built by one helper, then compared, hashed, written to JSON and read back; damaged documents
 * must fail with an error that names the key. The result class and the plain struct carry the same
 * data but treat a missing seek time differently, so both forms are read and written. The last
 * tests cover the log lines, concurrent field access, and figures that are NaN or infinite.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "DuduvizIze/Core/Coding.h"
#include "DuduvizIze/Core/TranscriptionResult.h"
#include "DuduvizIze/LogCapture.h"
#include "ZuvudiDedi/Logging.h"

using dz::DecodingError;
using dz::DecodingErrorKind;
using dz::TranscriptionResult;
using dz::TranscriptionResultStruct;
using dz::TranscriptionSegment;
using dz::WordTiming;
using dz::testing::LogCapture;

namespace {

// Gives every field but the optional words a value, so that one dropped on the way through JSON
// shows up in a comparison. The initializer goes by position and must follow the order in which
// the segment declares its fields. The second token has two candidates, ids 1 and 7, which lets a
// test change one that is not the best. Id 0 gives seek 0, and the bad-document rows search for
// that text.
TranscriptionSegment filledSegment(std::int64_t id, float start, float end, std::string text,
                                   std::optional<std::vector<WordTiming>> words = std::nullopt) {
    return TranscriptionSegment{id,
                                16000 * id,
                                start,
                                end,
                                std::move(text),
                                {50364, 1, 2},
                                {{{50364, -0.25f}}, {{1, -0.5f}, {7, -3.0f}}, {{2, -0.125f}}},
                                0.2f,
                                -0.3f,
                                1.7f,
                                0.01f,
                                std::move(words)};
}

} // namespace

TEST(TranscriptionSegment, EqualityHashingAndDuration) {
    const auto a = filledSegment(1, 2.0f, 1.5f, " Hi");
    // The end lies before the start here: 1.5 - 2.0 = -0.5. The duration is not clamped to 0.
    EXPECT_FLOAT_EQ(a.duration(), -0.5f);
    auto b = a;
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<TranscriptionSegment>{}(a), std::hash<TranscriptionSegment>{}(b));
    // Only the score of a less likely candidate changes, so equality has to look into the maps and
    // not just at the tokens.
    b.tokenLogProbs[1][7] = -3.5f;
    EXPECT_NE(a, b);
    auto withEmptyWords = a;
    // An empty word list and no word list are different states, and the JSON form keeps them apart
    // too.
    withEmptyWords.words = std::vector<WordTiming>{};
    EXPECT_NE(a, withEmptyWords);
    auto nan = a;
    nan.avgLogprob = std::numeric_limits<float>::quiet_NaN();
    // NaN is unequal to itself, so a segment holding one does not even equal itself.
    EXPECT_NE(nan, nan);
    auto negativeZero = a;
    // -0.0 equals 0.0, so the two segments are equal and must hash alike; a hash over the raw bits
    // would break that and lose entries in unordered containers.
    negativeZero.start = -0.0f;
    auto zero = a;
    zero.start = 0.0f;
    EXPECT_EQ(std::hash<TranscriptionSegment>{}(negativeZero), std::hash<TranscriptionSegment>{}(zero));
    std::unordered_set<TranscriptionSegment> set{a, b, a};
    EXPECT_EQ(set.size(), 2u);
}

TEST(TranscriptionSegment, JsonFormAndRoundTrip) {
    const WordTiming word{" Hi", {1, 2}, 0.1f, 0.52f, 0.9f};
    const auto withWords = filledSegment(3, 0.5f, 2.4f, " Hello", std::vector<WordTiming>{word});
    const auto without = filledSegment(4, 0.5f, 2.4f, " Hello");
    auto emptyWords = without;
    emptyWords.words = std::vector<WordTiming>{};
    // The three states of the optional list: filled, absent and empty. Absent leaves the key out,
    // while empty writes [].
    for (const auto& s : {withWords, without, emptyWords}) {
        EXPECT_EQ(TranscriptionSegment::fromJson(s.toJson()), s);
    }
    const auto doc = dz::coding::parseDocument(without.toJson());
    EXPECT_FALSE(doc.HasMember("words"));
    EXPECT_EQ(Json::stringify(dz::coding::parseDocument(emptyWords.toJson())["words"]), "[]");
    // Token ids are decimal string keys; float32 values keep their short form.
    EXPECT_EQ(Json::stringify(doc["tokenLogProbs"][0]), R"({"50364":-0.25})");
    // 0.2f widened to double would print as 0.20000000298...; the writer has to format it as a
    // float.
    EXPECT_NE(without.toJson().find("\"temperature\":0.2,"), std::string::npos);
    EXPECT_EQ(WordTiming::fromJson(word.toJson()), word);
}

TEST(TranscriptionSegment, BadDocumentsNameTheKey) {
    const std::string good = filledSegment(0, 0, 1, "x").toJson();
    struct Case {
        std::string json;
        DecodingErrorKind kind;
        std::string path;
    };
    // Makes a bad document by changing one spot of a good one, so the error can have only one
    // cause. If the writer's format changes and the fragment is no longer found, the check names
    // it before replace throws.
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = good;
        const auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return text.replace(at, from.size(), to);
    };
    // Paths join keys with dots and put array positions in brackets. A null for a required value
    // counts as a missing value, not a wrong type. 1.5 is a number but no token id, and 1e40
    // exceeds the largest float, about 3.4e38; both count as corrupted data instead of being
    // rounded or turned into infinity.
    const Case cases[] = {
        {replaced("\"seek\":0,", ""), DecodingErrorKind::keyNotFound, "seek"},
        {replaced("\"text\":\"x\"", "\"text\":null"), DecodingErrorKind::valueNotFound, "text"},
        {replaced("{\"50364\":-0.25}", "{\"abc\":-0.25}"), DecodingErrorKind::dataCorrupted,
         "tokenLogProbs[0].abc"},
        {replaced("{\"50364\":-0.25}", "{\"50364\":\"x\"}"), DecodingErrorKind::typeMismatch,
         "tokenLogProbs[0].50364"},
        {replaced("\"tokens\":[50364,1,2]", "\"tokens\":[50364,1.5,2]"), DecodingErrorKind::dataCorrupted,
         "tokens[1]"},
        {replaced("\"noSpeechProb\":0.01", "\"noSpeechProb\":1e40"), DecodingErrorKind::dataCorrupted,
         "noSpeechProb"},
        {replaced("\"noSpeechProb\":0.01", "\"noSpeechProb\":0.01,\"words\":[{\"word\":\"a\"}]"),
         DecodingErrorKind::keyNotFound, "words[0].tokens"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        try {
            TranscriptionSegment::fromJson(c.json);
            // ADD_FAILURE, unlike FAIL, does not return from the test, so the remaining rows still
            // run.
            ADD_FAILURE() << "decoded";
        } catch (const DecodingError& error) {
            EXPECT_EQ(error.kind(), c.kind);
            EXPECT_EQ(error.codingPath(), c.path);
            EXPECT_NE(std::string(error.what()).find(c.path), std::string::npos) << error.what();
        }
    }
}

TEST(TranscriptionResult, SeekTimeIsNullInTheResultAndOmittedInTheStruct) {
    const auto result = TranscriptionResult::make("Hello", {filledSegment(0, 0, 2.4f, " Hello")}, "de",
                                                  dz::TranscriptionTimings{.fullPipeline = 1.5});
    const std::string json = result->toJson();
    const auto doc = dz::coding::parseDocument(json);
    ASSERT_TRUE(doc.HasMember("seekTime"));
    EXPECT_TRUE(doc["seekTime"].IsNull());
    const auto back = TranscriptionResult::fromJson(json);
    EXPECT_EQ(back->text.get(), "Hello");
    EXPECT_EQ(back->segments.get(), result->segments.get());
    EXPECT_EQ(back->language.get(), "de");
    EXPECT_EQ(back->timings.get(), result->timings.get());
    EXPECT_EQ(back->seekTime.get(), std::nullopt);

    // 30.5, like 12.25 below, is exact in binary, so the round trip can be compared with plain
    // equality.
    result->seekTime = 30.5f;
    EXPECT_EQ(TranscriptionResult::fromJson(result->toJson(true))->seekTime.get(), 30.5f);

    const TranscriptionResultStruct plain{"Hello", {filledSegment(0, 0, 1, "a")}, "en", {}, std::nullopt};
    EXPECT_FALSE(dz::coding::parseDocument(plain.toJson()).HasMember("seekTime"));
    EXPECT_EQ(TranscriptionResultStruct::fromJson(plain.toJson()), plain);
    auto chunked = plain;
    chunked.seekTime = 12.25f;
    EXPECT_EQ(TranscriptionResultStruct::fromJson(chunked.toJson()), chunked);

    // Without the key, the struct decodes and the result does not.
    Json::Document withoutKey = dz::coding::parseDocument(json);
    // This leaves the form the struct writes when it has no seek time. The struct reads the
    // missing key as no value; the result insists on the key, even if it holds null.
    withoutKey.RemoveMember("seekTime");
    const std::string missing = Json::stringify(withoutKey);
    EXPECT_EQ(TranscriptionResultStruct::fromJson(missing).seekTime, std::nullopt);
    try {
        TranscriptionResult::fromJson(missing);
        ADD_FAILURE();
    } catch (const DecodingError& error) {
        EXPECT_EQ(error.kind(), DecodingErrorKind::keyNotFound);
        EXPECT_EQ(error.codingPath(), "seekTime");
    }
    Json::Document brokenTimings = dz::coding::parseDocument(json);
    // Errors inside a nested object carry the path from the outermost document.
    brokenTimings["timings"].RemoveMember("fullPipeline");
    try {
        TranscriptionResult::fromJson(Json::stringify(brokenTimings));
        ADD_FAILURE();
    } catch (const DecodingError& error) {
        EXPECT_EQ(error.codingPath(), "timings.fullPipeline");
    }
}

TEST(TranscriptionResult, AllWordsAndSegmentLog) {
    const WordTiming w1{" a", {1}, 0, 1, 0.5f};
    const WordTiming w2{" b", {2}, 1, 2, 0.6f};
    auto first = filledSegment(7, 0, 2.4f, " Hello", std::vector<WordTiming>{w1});
    const auto result = TranscriptionResult::make("x",
                                                  {first, filledSegment(8, 2.4f, 3.0f, " there"),
                                                   filledSegment(9, 3, 4, "!", std::vector<WordTiming>{w2})},
                                                  "en", {});
    // Words come out in segment order, and the middle segment, which has none, is skipped.
    EXPECT_EQ(result->allWords(), (std::vector<WordTiming>{w1, w2}));
    EXPECT_TRUE(TranscriptionResult::make("", {filledSegment(0, 0, 1, "a")}, "en", {})->allWords().empty());

    LogCapture capture(ZuvudiDedi::Logging::LogLevel::debug);
    result->logSegments();
    // The number in a line is the position in the list, not the segment's id: ids 7, 8 and 9 print
    // as 0, 1 and 2. The text keeps its own leading blank, hence the two blanks before Hello.
    EXPECT_EQ(capture.lines, (std::vector<std::string>{"[Segment 0] [0.00 --> 2.40]  Hello",
                                                       "[Segment 1] [2.40 --> 3.00]  there",
                                                       "[Segment 2] [3.00 --> 4.00] !"}));
    capture.lines.clear();
    result->logTimings();
    ASSERT_EQ(capture.lines.size(), 1u);
    // Three segments with three tokens each make 9.
    EXPECT_NE(capture.lines[0].find("Total Tokens:                  9"), std::string::npos);
}

TEST(TranscriptionResult, FieldsStayWholeUnderConcurrentWrites) {
    const auto result = TranscriptionResult::make("", {}, "en", {});
    const std::string a(1000, 'a');
    const std::string b(1000, 'b');
    std::thread writer([&] {
        // The two texts have equal length but no letter in common, so a read that caught a
        // half-done write would match neither.
        for (int i = 0; i < 2000; ++i) result->text = (i % 2 ? a : b);
    });
    std::thread appender([&] {
        // The change is made inside modify, so the list is not copied out and written back as two
        // separate steps.
        for (int i = 0; i < 1000; ++i) result->segments.modify([](auto& list) { list.push_back({}); });
    });
    for (int i = 0; i < 2000; ++i) {
        const std::string seen = result->text.get();
        // Empty is allowed because the first read may come before the first write. EXPECT matters
        // here: an ASSERT would return before the joins, and destroying a thread that is still
        // joinable ends the program.
        EXPECT_TRUE(seen.empty() || seen == a || seen == b);
    }
    writer.join();
    appender.join();
    // Read only after both joins, when every append has happened.
    EXPECT_EQ(result->segments.get().size(), 1000u);
}

TEST(TranscriptionState, Descriptions) {
    EXPECT_EQ(dz::description(dz::TranscriptionState::convertingAudio), "Converting Audio");
    EXPECT_EQ(dz::description(dz::TranscriptionState::finished), "Finished");
}

TEST(TranscriptionSegment, NonFiniteFiguresSurviveARoundTrip) {
    // An empty decode can leave NaN or infinite figures; they are written as the NaN and Infinity
    // literals our reader accepts, so a saved transcript reads back instead of failing.
    auto s = filledSegment(0, 0, 1, "");
    s.avgLogprob = std::numeric_limits<float>::quiet_NaN();
    s.compressionRatio = std::numeric_limits<float>::infinity();
    s.noSpeechProb = -std::numeric_limits<float>::infinity();
    // The fields are compared one by one because the NaN makes the whole segment unequal to any
    // copy. The sign of the infinity has to survive as well.
    const auto back = TranscriptionSegment::fromJson(s.toJson());
    EXPECT_TRUE(std::isnan(back.avgLogprob));
    EXPECT_EQ(back.compressionRatio, std::numeric_limits<float>::infinity());
    EXPECT_EQ(back.noSpeechProb, -std::numeric_limits<float>::infinity());
}
