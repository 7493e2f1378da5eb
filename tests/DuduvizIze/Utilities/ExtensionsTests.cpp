/*
 * Checks small audio, text and result helpers against tables of inputs and expected outputs. The
 * buffer cases copy from a source whose samples reveal their channel and frame, and watch the log
 * through a LogCapture made just before the call. The other helpers are plain calls whose return
 * values are compared directly.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "DuduvizIze/LogCapture.h"
#include "DuduvizIze/Utilities/Extensions.h"
#include "ZuvudiDedi/Logging.h"

using dz::testing::LogCapture;

namespace {

// Frame i of channel c holds offset + 1000 * c + i, so frame 5 of channel 1 holds 1005. Samples
// stay distinct across channels as long as there are at most 1000 frames.
Audio::PcmBuffer ramp(std::uint32_t channels, std::uint32_t frames, float offset = 0) {
    Audio::PcmBuffer buffer(16000, channels, frames);
    buffer.setFrameLength(frames);
    for (std::uint32_t c = 0; c < channels; ++c) {
        for (std::uint32_t i = 0; i < frames; ++i) buffer.channelData(c)[i] = offset + 1000.0f * c + i;
    }
    return buffer;
}

} // namespace

TEST(Extensions, AppendContents) {
    struct Case {
        const char* name;
        std::int64_t start;
        std::uint32_t count;
        std::uint32_t destinationHolds; // of a capacity of 1000
        bool ok;
        // Read only when ok is set; a refused append must leave the length at destinationHolds.
        std::uint32_t finalLength;
        const char* logLine;
    };
    // In "reduced to fit" 950 of 1000 frames are taken, so 50 of the 100 requested are copied. A
    // full destination takes none, and that still counts as success, with the same warning.
    const Case cases[] = {
        {"whole source", 0, 100, 0, true, 100, nullptr},
        {"past the source", 90, 20, 0, false, 0, "Insufficient audio in buffer"},
        {"negative start", -1, 10, 0, false, 0, "Insufficient audio in buffer"},
        {"reduced to fit", 0, 100, 950, true, 1000,
         "Insufficient space in buffer, reducing frame count to fit"},
        {"full destination", 0, 100, 1000, true, 1000,
         "Insufficient space in buffer, reducing frame count to fit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto source = ramp(2, 100);
        Audio::PcmBuffer destination(16000, 2, 1000);
        destination.setFrameLength(c.destinationHolds);
        LogCapture capture;
        EXPECT_EQ(dz::appendContents(destination, source, c.start, c.count), c.ok);
        EXPECT_EQ(destination.frameLength(), c.ok ? c.finalLength : c.destinationHolds);
        if (c.logLine) {
            // Compares the whole list, so a second line would fail the case as well.
            EXPECT_EQ(capture.lines, std::vector<std::string>{c.logLine});
        } else {
            EXPECT_TRUE(capture.lines.empty());
        }
        if (c.ok && c.finalLength > c.destinationHolds) {
            // Both channels carry the appended frames, not only the first.
            EXPECT_EQ(destination.channelData(0)[c.destinationHolds], source.channelData(0)[c.start]);
            // In the reduced case this compares frame 999 with source frame 0 + 50 - 1 = 49.
            EXPECT_EQ(destination.channelData(1)[c.finalLength - 1],
                      source.channelData(1)[c.start + (c.finalLength - c.destinationHolds) - 1]);
        }
    }
    // Buffers that differ in channel count or sample rate are refused, although there is room for
    // the frames.
    Audio::PcmBuffer mono(16000, 1, 10);
    EXPECT_FALSE(dz::appendContents(mono, ramp(2, 5), 0, 5));
    Audio::PcmBuffer otherRate(44100, 2, 10);
    EXPECT_FALSE(dz::appendContents(otherRate, ramp(2, 5), 0, 5));
}

TEST(Extensions, TextUtilities) {
    // The marker characters go from both ends only, which is why "a<|b" stays whole and "<|>" ends
    // up empty.
    const std::pair<const char*, const char*> trimmed[] = {{"<|en|>", "en"},
                                                           {"<|startoftranscript|>", "startoftranscript"},
                                                           {"a<|b", "a<|b"},
                                                           {"<|>", ""},
                                                           {"", ""}};
    for (const auto& [in, out] : trimmed) EXPECT_EQ(dz::trimmingSpecialTokenCharacters(in), out) << in;

    // A hyphen turns into a space while an apostrophe vanishes, so "it's well-known" gives three
    // words. Runs of spaces shrink to one, and lower-casing reaches beyond ASCII.
    const std::pair<const char*, const char*> normal[] = {
        {"Hello, World - it's well-known!", "hello world its well known"},
        {"  Grüße,   ÄRGER…  ", "grüße ärger"},
        {"«Bonjour» – à tous", "bonjour à tous"},
        {"\n\t-x-\n", "x"},
    };
    for (const auto& [in, out] : normal) EXPECT_EQ(dz::normalized(in), out) << in;
}

TEST(Extensions, ContainsComparesStartsOnly) {
    std::vector<dz::TranscriptionSegment> list(1);
    list[0].start = 1.5f;
    list[0].text = "a";
    dz::TranscriptionSegment probe;
    probe.start = 1.5f;
    probe.text = "b";
    EXPECT_TRUE(dz::contains(list, probe));
    probe.start = 1.6f;
    EXPECT_FALSE(dz::contains(list, probe));
}

TEST(Extensions, ToOptionalArraysKeepsOrderAndLength) {
    const auto result = dz::TranscriptionResult::make("x", {}, "en", {});
    const std::vector<dz::Outcome<dz::TranscriptionResults>> outcomes = {
        dz::TranscriptionResults{result, result},
        std::make_exception_ptr(std::runtime_error("failed")),
        dz::TranscriptionResults{},
    };
    // A failed outcome becomes an empty optional in its own place, while a success without results
    // becomes an optional that holds an empty list. Callers can thus tell the two apart.
    const auto arrays = dz::toOptionalArrays(outcomes);
    ASSERT_EQ(arrays.size(), 3u);
    EXPECT_EQ(arrays[0]->size(), 2u);
    EXPECT_FALSE(arrays[1]);
    EXPECT_TRUE(arrays[2] && arrays[2]->empty());
}
