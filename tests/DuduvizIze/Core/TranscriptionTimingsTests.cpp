/*
 * Checks how a timings record turns its raw seconds and counts into rates, a text report and JSON.
 * The tests build records with designated initializers, so each field not named keeps its default,
 * and those defaults matter to the expected output. Report tests go through a small line splitter
 * and compare lines by position, so adding or moving a report line shifts the indexes used here.
 * The JSON test writes a record, reads it back and then takes the keys away one at a time.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DuduvizIze/Core/TranscriptionTimings.h"

using dz::TranscriptionTimings;

namespace {

// Splits at each newline and keeps empty pieces: "a\n" gives "a" and "", and an empty text gives
// one empty string. A trailing newline in a report would therefore show up as an extra line.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::size_t start = 0;
    while (true) {
        const auto end = text.find('\n', start);
        // On the last piece end is npos, so the length is larger than what remains and substr
        // stops at the end of the text. A start equal to the text's size is still valid and gives
        // "".
        result.push_back(text.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return result;
}

} // namespace

TEST(TranscriptionTimings, DefaultsAndSafeRates) {
    const TranscriptionTimings t;
    // The largest finite double marks a time not yet measured. Both times share it, so their
    // difference is 0 in an untouched record.
    EXPECT_EQ(t.pipelineStart, 1.7976931348623157e308);
    EXPECT_EQ(t.firstTokenTime, 1.7976931348623157e308);
    EXPECT_EQ(t.inputAudioSeconds, 0.001);
    // Zero divisors give 0, not NaN or infinity.
    EXPECT_EQ(t.tokensPerSecond(), 0);
    // The default audio length of 0.001 makes this 0 / 0.001, an ordinary zero; the zero divisor
    // for this rate is tried by the last check of the test.
    EXPECT_EQ(t.realTimeFactor(), 0);
    EXPECT_EQ(t.speedFactor(), 0);
    // 60 loops / 3 s = 20 tokens per second, 3 s / 30 s = 0.1, and 30 s / 3 s = 10.
    const TranscriptionTimings measured{.inputAudioSeconds = 30, .totalDecodingLoops = 60, .fullPipeline = 3};
    EXPECT_DOUBLE_EQ(measured.tokensPerSecond(), 20);
    EXPECT_DOUBLE_EQ(measured.realTimeFactor(), 0.1);
    EXPECT_DOUBLE_EQ(measured.speedFactor(), 10);
    // The outer parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ((TranscriptionTimings{.inputAudioSeconds = 0, .fullPipeline = 2}).realTimeFactor(), 0);
}

TEST(TranscriptionTimings, ReportOfAnEmptyRecordHasNoInfinityOrNaN) {
    const std::string report = dz::timingsReport(TranscriptionTimings{}, 0);
    EXPECT_EQ(report.find("nan"), std::string::npos) << report;
    // The leading space is needed because the label "Non-inference" contains "inf".
    EXPECT_EQ(report.find(" inf"), std::string::npos) << report;
    // The exact text, column widths included. Three rows show 1 run even in an empty record; the
    // rows with 0 runs must still print 0.00 ms/run.
    const std::vector<std::string> expected = {
        "---- Transcription Timings ----",
        "Audio Load:              0.00 ms /      1 runs (    0.00 ms/run)  0.00%",
        "Audio Processing:        0.00 ms /      0 runs (    0.00 ms/run)  0.00%",
        "Mels:                    0.00 ms /      0 runs (    0.00 ms/run)  0.00%",
        "Encoding:                0.00 ms /      0 runs (    0.00 ms/run)  0.00%",
        "Matrices Init:           0.00 ms /      1 runs (    0.00 ms/run)  0.00%",
        "Prefill:                 0.00 ms /      1 runs (    0.00 ms/run)  0.00%",
        "Decoding:                0.00 ms /      0 runs (    0.00 ms/run)  0.00%",
        "Non-inference:           0.00 ms /      0 runs (    0.00 ms/run)  0.00%",
        "- Logit Filtering:       0.00 ms /      0 runs (    0.00 ms/run)  0.00%",
        "- Sampling:              0.00 ms /      0 runs (    0.00 ms/run)  0.00%",
        "- Kv Caching:            0.00 ms /      0 runs (    0.00 ms/run)  0.00%",
        "- Word Timestamps:       0.00 ms /      0 runs (    0.00 ms/run)  0.00%",
        "- Windowing:             0.00 ms /      0 runs (    0.00 ms/run)  0.00%",
        "Fallbacks:               0.00 ms /      0 runs (    0.00 ms/run)  0.00%",
        "Decoding Full Loop:      0.00 ms /      0 runs (    0.00 ms/run)  0.00%",
        "-------------------------------",
        "Model Load Time:               0.00 seconds",
        "- Prewarm:                     0.00 seconds",
        "- Encoder:                     0.00 seconds",
        "- Decoder:                     0.00 seconds",
        "- Tokenizer:                   0.00 seconds",
        "Inference Duration (Global):   0.00 seconds",
        "- Decoding Loop (Avg/window):  0.00 seconds",
        "- Audio Windows:               0.00",
        "Time to first token:           0.00 seconds",
        "Total Tokens:                  0",
        "Tokens per Second:             0.00 tok/s",
        "Real Time Factor:              0.000",
        "Speed Factor:                  0.000",
        "Fallbacks:                     0.0",
    };
    EXPECT_EQ(lines(report), expected);
    EXPECT_NE(report.back(), '\n');
}

TEST(TranscriptionTimings, ReportOfAMeasuredRun) {
    // Times are in seconds and the rows print milliseconds. The decoding loop (12) is longer than
    // the pipeline (3), so the report has to choose between them for its shares.
    const TranscriptionTimings t{.pipelineStart = 1000.0,
                                 .firstTokenTime = 1000.25,
                                 .inputAudioSeconds = 30,
                                 .modelLoading = 1.234,
                                 .audioProcessing = 0.003,
                                 .decodingLoop = 12,
                                 .decodingPredictions = 6,
                                 .decodingWindowing = 0.5,
                                 .decodingWordTimestamps = 0.2,
                                 .totalAudioProcessingRuns = 2,
                                 .totalDecodingLoops = 120,
                                 .totalDecodingFallbacks = 2,
                                 .totalDecodingWindows = 3,
                                 .fullPipeline = 3};
    const auto report = lines(dz::timingsReport(t, 42));
    // Fatal on purpose: the checks below index up to 30 and would read past the end of a shorter
    // report.
    ASSERT_EQ(report.size(), 31u);
    // Shares are of max(decodingLoop, fullPipeline) = 12 s.
    EXPECT_EQ(report[7], "Decoding:             6000.00 ms /    120 runs (   50.00 ms/run) 50.00%");
    // 0.003 s is 3 ms, over 2 runs 1.5 ms each; 3 of 12000 ms is 0.025 %, printed as 0.03.
    EXPECT_EQ(report[2], "Audio Processing:        3.00 ms /      2 runs (    1.50 ms/run)  0.03%");
    // Word timestamps are taken out of windowing: 0.5 - 0.2 = 0.3 s, over 3 windows 100 ms each,
    // and 0.3 / 12 = 2.5 %.
    EXPECT_EQ(report[13], "- Windowing:           300.00 ms /      3 runs (  100.00 ms/run)  2.50%");
    EXPECT_EQ(report[15], "Decoding Full Loop:  12000.00 ms /    120 runs (  100.00 ms/run) 100.00%");
    EXPECT_EQ(report[17], "Model Load Time:               1.23 seconds");
    // 12 s / 2 = 6. The divisor is the 2 shown as audio windows in the next line, not the 3
    // decoding windows, which would give 4.
    EXPECT_EQ(report[23], "- Decoding Loop (Avg/window):  6.00 seconds");
    EXPECT_EQ(report[24], "- Audio Windows:               2.00");
    EXPECT_EQ(report[25], "Time to first token:           0.25 seconds");
    EXPECT_EQ(report[26], "Total Tokens:                  42");
    // Counts the 120 decoding loops over the 3 s pipeline, not the 42 tokens passed in, which
    // would give 14.
    EXPECT_EQ(report[27], "Tokens per Second:             40.00 tok/s");
    EXPECT_EQ(report[28], "Real Time Factor:              0.100");
    EXPECT_EQ(report[29], "Speed Factor:                  10.000");
    EXPECT_EQ(report[30], "Fallbacks:                     2.0");
}

TEST(TranscriptionTimings, UnmeasuredFirstTokenShowsZeroNotAHugeNumber) {
    // Only the start is set, so the first token time is still the largest double and a plain
    // subtraction would print a number of some 300 digits.
    const TranscriptionTimings t{.pipelineStart = 5.0};
    EXPECT_EQ(lines(dz::timingsReport(t, 0))[25], "Time to first token:           0.00 seconds");
}

TEST(TranscriptionTimings, JsonRoundTripNeedsAll34Keys) {
    // One third and 0.1 have no exact binary form, so they come back equal only if the JSON
    // carries enough digits.
    TranscriptionTimings t{.pipelineStart = 7.25,
                           .inputAudioSeconds = 0.1,
                           .decodingWordTimestamps = 1.0 / 3,
                           .fullPipeline = 2};
    const std::string json = t.toJson();
    EXPECT_NE(json.find("\"decodingWordTimestamps\":0.3333333333333333"), std::string::npos);
    // The unmeasured marker has to survive as a number, since JSON has no infinity to stand in for
    // it.
    EXPECT_NE(json.find("\"firstTokenTime\":1.7976931348623157e+308"), std::string::npos);
    EXPECT_EQ(TranscriptionTimings::fromJson(json), t);
    // The form written with the flag set must read back to the same record too.
    EXPECT_EQ(TranscriptionTimings::fromJson(TranscriptionTimings{}.toJson(true)), TranscriptionTimings{});

    Json::Document doc = dz::coding::parseDocument(json);
    ASSERT_EQ(doc.MemberCount(), 34u);
    for (const auto& field : dz::timingFields) {
        Json::Document copy;
        // A deep copy into the copy's own allocator, so removing a key leaves doc whole for the
        // next round.
        copy.CopyFrom(doc, copy.GetAllocator());
        // The key is built from pointer and length, so the name need not end in a null character.
        copy.RemoveMember(
            Json::Value(field.name.data(), static_cast<rapidjson::SizeType>(field.name.size())));
        try {
            // Must throw: a missing key is an error and is not filled with the field's default.
            // The error's path names the key that was removed.
            TranscriptionTimings::fromJson(copy);
            ADD_FAILURE() << field.name;
        } catch (const dz::DecodingError& error) {
            EXPECT_EQ(error.codingPath(), field.name);
        }
    }
}
