#include "AudioTestTools/ToneMeasurement.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace ParlandioTest;

namespace {

constexpr double rate = 16000;
constexpr std::size_t lead = 3000; // silence before and after the tone, as a live source gives

// A recording at 16 kHz of `seconds` of a tone as `recordedRate` and `channels` give it when they
// are taken for 16 kHz mono, with silence around it.
std::vector<float> recording(double hz, double seconds, double recordedRate = rate, unsigned channels = 1) {
    std::vector<float> samples(lead, 0.0f);
    const auto tone = sineTone(hz, recordedRate, std::size_t(seconds * recordedRate), channels, 0.49f);
    samples.insert(samples.end(), tone.begin(), tone.end());
    samples.resize(samples.size() + lead, 0.0f);
    return samples;
}

// What a sound server that missed a graph cycle leaves in place of the sound: the resampler's
// ringing after the cut and rounding noise that crosses zero at every sample.
void putGap(std::vector<float>& samples, std::size_t at, std::size_t length) {
    for (std::size_t k = 0; k < length; ++k)
        samples[lead + at + k] = float((k % 2 ? -1 : 1) * (0.035 * std::exp(-double(k) / 8) + 1e-4));
}

} // namespace

TEST(ToneMeasurementTest, MeasuresThePitchWhereTheToneIsHeardAndReportsTheGaps) {
    struct Case {
        const char* name;
        double played, recordedRate;
        unsigned channels;
        std::vector<std::size_t> gaps; // tone samples where 42.6 ms of it went silent
        double hz, seconds;            // as a 16 kHz mono recording shows it
    };
    const double seventeen = 1000.0 * 16 / 17;
    const std::vector<Case> cases{
        {"whole", 440, rate, 1, {}, 440, 1.5},
        {"three cycles missed", 1000, rate, 1, {9000, 13371, 18000}, 1000, 1.5},
        {"a gap at the end", 440, rate, 1, {23000}, 440, 1.5},
        // Real faults, with and without gaps: a gap hides none of them.
        {"recorded at 17 kHz", 1000, 17000, 1, {}, seventeen, 1.5 * 17 / 16},
        {"recorded at 17 kHz, gaps", 1000, 17000, 1, {5000, 20000}, seventeen, 1.5 * 17 / 16},
        {"stereo taken for mono", 440, rate, 2, {}, 220, 3},
        {"stereo taken for mono, gaps", 440, rate, 2, {7000, 30001}, 220, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto samples = recording(c.played, 1.5, c.recordedRate, c.channels);
        for (std::size_t at : c.gaps) putGap(samples, at, 682);
        const ToneMeasurement heard = measureTone(samples, rate);

        EXPECT_NEAR(heard.hz, c.hz, c.hz * 0.001);
        EXPECT_NEAR(heard.span() / rate, c.seconds, 0.002); // time goes on through a gap
        // Whole cycles only: up to a period less at each end of every stretch.
        EXPECT_NEAR(heard.measuredSeconds, c.seconds - double(c.gaps.size()) * 0.0426,
                    0.01 * double(c.gaps.size() + 1));
        EXPECT_NEAR(heard.peak, 0.49f, 0.005f);
        ASSERT_EQ(heard.gaps.size(), c.gaps.size()) << heard.describeGaps(rate);
        for (std::size_t g = 0; g < c.gaps.size(); ++g) {
            // A gap begins at most a sample before the silence, where the tone crosses zero.
            EXPECT_NEAR(double(heard.gaps[g].start), double(lead + c.gaps[g]), 1.0);
            EXPECT_NEAR(double(heard.gaps[g].length), 682, 2.0);
        }
    }
}

TEST(ToneMeasurementTest, TellsTheGapsItSaw) {
    auto samples = recording(1000, 1.5);
    EXPECT_EQ(measureTone(samples, rate).describeGaps(rate), "no gap in the tone");
    putGap(samples, 8000, 682);
    putGap(samples, 16000, 682);
    EXPECT_EQ(measureTone(samples, rate).describeGaps(rate),
              "2 gaps of silence in the tone: 42.6 ms at 0.5 s, 42.6 ms at 1 s");
    EXPECT_EQ(measureTone(std::vector<float>(100, 0.0f), rate).hz, 0.0);
}

// Each gap is as many missed graph cycles as it spans whole (a sample or so more where the run
// takes in the quiet around a zero crossing) and says so; a server that misses no cycle explains
// none.
TEST(ToneMeasurementTest, CountsTheCyclesMissedForEachGap) {
    const double cycle = 2048.0 / 48000; // 682.7 samples at 16 kHz
    struct Case {
        const char* name;
        std::vector<std::size_t> lengths;
        double cycleSeconds;
        std::vector<std::size_t> cycles; // none: unexplained
        const char* described;
    };
    const std::vector<Case> cases{
        {"none", {}, cycle, {}, "no gap in the tone"},
        {"none, no cycles to miss", {}, 0, {}, "no gap in the tone"},
        {"part of a cycle and one with the quiet around its edges",
         {600, 686},
         cycle,
         {1, 1},
         "2 gaps of silence in the tone: 37.5 ms (1 missed cycle) at 0 s, 42.9 ms (1 missed cycle) at 0.25 s"},
        {"two cycles in a row, a sample too long for one",
         {1366, 689},
         cycle,
         {2, 2},
         "2 gaps of silence in the tone: 85.4 ms (2 missed cycles) at 0 s, 43.1 ms (2 missed cycles) at 0.25 s"},
        {"a gap from a server that misses no cycle", {100}, 0, {}, "1 gap of silence in the tone: 6.25 ms at 0 s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ToneGap> gaps;
        for (std::size_t length : c.lengths) gaps.push_back({gaps.size() * 4000 + 1000, length});
        const std::string unexplained = unexplainedGaps(gaps, rate, c.cycleSeconds);
        EXPECT_EQ(unexplained.empty(), gaps.empty() || c.cycleSeconds > 0) << unexplained;
        for (std::size_t g = 0; g < c.cycles.size(); ++g)
            EXPECT_EQ(missedCycles(gaps[g].length, rate, c.cycleSeconds), c.cycles[g]) << g;
        EXPECT_EQ(describeGaps(gaps, rate, 1000, c.cycleSeconds), c.described);
    }
}

TEST(ToneMeasurementTest, SixteenBitSamplesRoundAndClip) {
    EXPECT_EQ(pcm16({0.0f, 0.5f, -0.5f, 1.0f, -1.0f, 1.5f, 0.25f / 32768}),
              (std::vector<std::int16_t>{0, 16384, -16384, 32767, -32768, 32767, 0}));
}
