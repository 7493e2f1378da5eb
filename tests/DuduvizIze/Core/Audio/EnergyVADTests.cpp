/*
 * Checks a voice detector that cuts a signal into frames, flags those whose RMS level exceeds a
 * threshold, and turns runs of flags into sample ranges, clip times or the longest silence. Most
 * signals are built from frames of constant level, so the expected flags can be read straight off
 * the levels. Overlap lets a frame look further ahead, but leaves the frame starts and the
 * reported ranges alone.
 */
#include <optional>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "DuduvizIze/Core/Audio/EnergyVAD.h"

namespace {

using dz::ActiveChunk;
using dz::EnergyVAD;

// Samples whose 1600-sample frames have the given constant levels.
std::vector<float> framesAt(const std::vector<float>& levels, int frameLength = 1600) {
    // The RMS of a constant frame is the level's absolute value, so -0.03 counts as louder than
    // 0.02. frameLength has to match the detector's for levels and flags to line up.
    std::vector<float> samples;
    for (float level : levels) samples.insert(samples.end(), frameLength, level);
    return samples;
}

TEST(EnergyVAD, FlagTable) {
    const EnergyVAD vad = EnergyVAD::pipelineDefault();
    struct Case {
        const char* name;
        std::vector<float> samples;
        std::vector<bool> flags;
    };
    // 16001 samples make ten full frames and one of a single sample, which still gets its own
    // flag.
    std::vector<float> oneMore = framesAt(std::vector<float>(10, 0.5f));
    oneMore.push_back(0.5f);
    std::vector<float> loudTail(16001, 0.0f);
    loudTail.back() = 1.0f; // a last frame of one sample, rms 1
    const Case cases[] = {
        {"empty", {}, {}},
        {"ten frames", framesAt(std::vector<float>(10, 0.0f)), std::vector<bool>(10, false)},
        {"one sample more", oneMore, std::vector<bool>(11, true)},
        {"short last frame", loudTail,
         [] {
             std::vector<bool> f(11, false);
             f.back() = true;
             return f;
         }()},
        {"at the threshold is silent", framesAt({0.02f, 0.0201f, -0.03f}), {false, true, true}},
        {"alternating", framesAt({0.0f, 0.1f, 0.1f, 0.0f, 0.1f}), {false, true, true, false, true}},
    };
    for (const Case& c : cases) EXPECT_EQ(vad.voiceActivity(c.samples), c.flags) << c.name;
}

TEST(EnergyVAD, OverlapWidensFramesButNotTheStep) {
    // Frame 0 reaches into frame 1's loud samples only through the overlap.
    std::vector<float> samples(3200, 0.0f);
    for (int i = 1600; i < 2000; ++i) samples[i] = 0.5f;
    EXPECT_EQ(EnergyVAD(16000, 1600, 0, 0.02f).voiceActivity(samples), (std::vector<bool>{false, true}));
    // Frame 0 now covers samples 0 ..< 2000, 400 of them at 0.5: its RMS is sqrt(400 * 0.25 /
    // 2000), about 0.22, well above 0.02.
    EXPECT_EQ(EnergyVAD(16000, 1600, 400, 0.02f).voiceActivity(samples), (std::vector<bool>{true, true}));
    // Frame 1 alone sees samples 1600 ..< 3200; loud samples beyond 2000 would not reach frame 0.
    std::vector<float> late(3200, 0.0f);
    for (int i = 2000; i < 2400; ++i) late[i] = 0.5f;
    EXPECT_EQ(EnergyVAD(16000, 1600, 400, 0.02f).voiceActivity(late), (std::vector<bool>{false, true}));
}

TEST(EnergyVAD, ActiveChunksAreSampleRanges) {
    const EnergyVAD vad = EnergyVAD::pipelineDefault();
    const auto samples = framesAt({0.0f, 0.1f, 0.1f, 0.0f, 0.1f});
    // Ends are exclusive: frames 1 and 2 merge into 1600 ..< 4800, and frame 4 gives 6400 ..<
    // 8000.
    EXPECT_EQ(vad.calculateActiveChunks(samples), (std::vector<ActiveChunk>{{1600, 4800}, {6400, 8000}}));
    // A short active last frame ends at the signal's end; overlap does not widen a range.
    auto partial = framesAt({0.1f, 0.0f});
    // Adds a third frame of 300 samples. Through the overlap, frame 1 sees them too, with an RMS
    // of sqrt(300 * 0.01 / 1900), about 0.04; the threshold of 0.05 below keeps it silent.
    partial.resize(3500, 0.1f);
    EXPECT_EQ(EnergyVAD(16000, 1600, 400, 0.05f).calculateActiveChunks(partial),
              (std::vector<ActiveChunk>{{0, 1600}, {3200, 3500}}));
    EXPECT_TRUE(vad.calculateActiveChunks({}).empty());
    // Flat start and end pairs in seconds: 1600 / 16000 = 0.1, 4800 / 16000 = 0.3, and so on.
    EXPECT_EQ(vad.voiceActivityClipTimestamps(samples), (std::vector<float>{0.1f, 0.3f, 0.4f, 0.5f}));
}

TEST(EnergyVAD, LongestSilence) {
    const EnergyVAD vad = EnergyVAD::pipelineDefault();
    struct Case {
        std::vector<bool> flags;
        // Holds frame indices here, not samples, with an exclusive end; empty when no frame is
        // silent.
        std::optional<ActiveChunk> silence;
    };
    const Case cases[] = {
        {{}, std::nullopt},
        {{true, true}, std::nullopt},
        {{true, false, false, true, false, false}, ActiveChunk{1, 3}}, // the earliest of equals
        {{false, false, false}, ActiveChunk{0, 3}},
        {{false, true, false, false, false, true, false, false}, ActiveChunk{2, 5}},
        {{true, false}, ActiveChunk{1, 2}},
    };
    for (const Case& c : cases) EXPECT_EQ(vad.findLongestSilence(c.flags), c.silence);
}

TEST(EnergyVAD, GeometryAndConversions) {
    const EnergyVAD vad = EnergyVAD::fromSeconds(16000, 0.1f, 0.025f, 0.02f);
    EXPECT_EQ(vad.frameLengthSamples, 1600);
    EXPECT_EQ(vad.frameOverlapSamples, 400);
    EXPECT_EQ(vad.voiceActivityIndexToSeconds(10), 1.0f);
    // Frame 3 starts at 3 * 1600 = 4800; the overlap of 400 does not enter into it.
    EXPECT_EQ(vad.voiceActivityIndexToAudioSampleIndex(3), 4800);
    // Frame length and sample rate must be above zero, while an overlap of zero is valid and only
    // a negative one is rejected.
    EXPECT_THROW(EnergyVAD(16000, 0, 0, 0.02f), std::invalid_argument);
    EXPECT_THROW(EnergyVAD(16000, 1600, -1, 0.02f), std::invalid_argument);
    EXPECT_THROW(EnergyVAD(0, 1600, 0, 0.02f), std::invalid_argument);
    // Frames that start past the samples count as silent rather than reading out of bounds.
    EXPECT_EQ(dz::calculateVoiceActivityInChunks(std::vector<float>(100, 1.0f), 3, 1600, 0, 0.02f),
              (std::vector<bool>{true, false, false}));
}

} // namespace
