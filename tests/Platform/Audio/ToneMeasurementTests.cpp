#include "AudioTestTools/ToneMeasurement.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>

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

// Only the gaps the server's own recording holds at the same place, within the converters' spread.
TEST(ToneMeasurementTest, ForgivesOnlyTheGapsTheServersRecordingHas) {
    struct Case {
        const char* name;
        std::vector<ToneGap> gaps, serverGaps;
        bool forgiven;
    };
    const std::vector<Case> cases{
        {"none", {}, {}, true},
        {"the server's two", {{1000, 683}, {9000, 683}}, {{1000, 683}, {9000, 683}}, true},
        {"the server's, 3 ms off at either edge", {{1048, 683}}, {{1000, 683}}, true},
        {"within a longer one of the server's", {{1200, 683}}, {{1000, 1366}}, true},
        {"one the server's recording has not", {{1000, 683}}, {}, false},
        {"one of two that the server's recording has not", {{1000, 683}, {9000, 683}}, {{1000, 683}}, false},
        {"longer than the server's", {{1000, 1366}}, {{1000, 683}}, false},
        {"elsewhere than the server's", {{2000, 683}}, {{1000, 683}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string unexplained = gapsNotInServerRecording(c.gaps, c.serverGaps, rate);
        EXPECT_EQ(unexplained.empty(), c.forgiven) << unexplained;
    }
    const double cycle = 2048.0 / 48000; // 682.7 samples at 16 kHz
    EXPECT_EQ(missedCycles(686, rate, cycle), 1u);
    EXPECT_EQ(missedCycles(1366, rate, cycle), 2u);
    EXPECT_EQ(describeGaps({{1000, 600}, {5000, 1366}}, rate, 1000, cycle),
              "2 gaps of silence in the tone: 37.5 ms (1 cycle) at 0 s, 85.4 ms (2 cycles) at 0.25 s");
}

// Made-up recordings of a 1.5 s tone as a capture could hand them over: a gap the server's own
// recording has too passes, every other loss of sound fails, whether silence stands in its place or
// not. A server's recording that does not hold the tone (beyond the cycles its graph missed and the
// silence the test starved its source of) judges nothing: the rig failed.
TEST(ToneMeasurementTest, ARecordingThatLostSoundIsNoRecordingOfTheTone) {
    constexpr double played = 440, seconds = 1.5;
    const auto tone = sineTone(played, rate, std::size_t(seconds * rate), 1, 0.49f);
    const MadeUpCaptures made(tone, lead);
    const auto silence = MadeUpCaptures::silence;
    const auto join = MadeUpCaptures::join;
    const auto part = [&](std::size_t from, std::size_t to) { return made.part(from, to); };
    const std::size_t n = tone.size();
    const auto aCycleMissed = made.silenced(9000, 1, 683, 1);
    const auto endMissed = join({silence(lead), part(0, n - 600), silence(lead + 600)});
    // As a source whose player ran dry gives it: the rest of the tone comes 0.3 s later.
    const auto heldBack = join({silence(lead), part(0, 6400), silence(4800), part(6400, n), silence(lead)});
    // Its writer woke 0.4 s late: 0.7 s.
    const auto heldLonger =
        join({silence(lead), part(0, 6400), silence(11200), part(6400, n), silence(lead)});
    const auto heldABitLonger =
        join({silence(lead), part(0, 6400), silence(6400), part(6400, n), silence(lead)});
    const auto aCycleHeldBack =
        join({silence(lead), part(0, 9000), silence(683), part(9000, n), silence(lead)});
    const auto aGap = made.silenced(9000, 1, 4800, 1);
    const auto startLost = join({silence(lead + 3200), part(3200, n), silence(lead)});
    const auto heardAgain = join({silence(lead), tone, part(n - 8000, n), silence(lead)});
    // PipeWire's cycles; PulseAudio misses none; the source's player held back 0.3 s at 0.4 s, 0.7 s
    // by a late writer, or 0.3 to 0.7 s by one held between its clock and its write.
    const ServerSound pipeWire{2048.0 / 48000, std::nullopt}, pulseAudio{},
        starved{2048.0 / 48000, StarvedSource{6400, 4800, 4800}},
        starvedLonger{2048.0 / 48000, StarvedSource{6400, 11200, 11200}},
        starvedBetween{2048.0 / 48000, StarvedSource{6400, 4800, 11200}};
    enum Verdict { passes, captureFails, rigFails };
    struct Case {
        const char* name;
        std::vector<float> samples, server;
        ServerSound expected;
        Verdict verdict;
    };
    const std::vector<Case> cases{
        {"whole", made.whole(), made.whole(), pulseAudio, passes},
        {"a cycle missed, in the server's recording too", aCycleMissed, aCycleMissed, pipeWire, passes},
        {"a cycle missed at the end, in the server's recording too", endMissed, endMissed, pipeWire, passes},
        {"0.3 s held back, in the server's recording too", heldBack, heldBack, starved, passes},
        {"0.7 s held back by a late writer, in the server's recording too", heldLonger, heldLonger,
         starvedLonger, passes},
        {"0.3 to 0.7 s held back, 0.3 s in the server's recording", heldBack, heldBack, starvedBetween,
         passes},
        {"0.3 to 0.7 s held back, 0.7 s in the server's recording", heldLonger, heldLonger, starvedBetween,
         passes},
        {"a cycle missed, the server's recording whole", aCycleMissed, made.whole(), pipeWire, captureFails},
        {"0.3 s held back, the server's recording whole", heldBack, made.whole(), pipeWire, captureFails},
        {"a cycle missed at the end, the server's recording whole", endMissed, made.whole(), pipeWire,
         captureFails},
        {"0.125 s of every 0.3 s silent", made.silenced(0, 4800, 2000, 5), made.whole(), pipeWire,
         captureFails},
        {"42 % silent in 5 gaps", made.silenced(1000, 4700, 2016, 5), made.whole(), pipeWire, captureFails},
        {"half silent in one stretch", made.silenced(6000, 1, n / 2, 1), made.whole(), pipeWire,
         captureFails},
        {"the start lost, silence before it", startLost, made.whole(), pipeWire, captureFails},
        {"the end lost", join({silence(lead), part(0, n - 5000), silence(lead + 5000)}), made.whole(),
         pipeWire, captureFails},
        {"2000 samples dropped every 0.3 s", made.dropped(4800, 2000), made.whole(), pipeWire, captureFails},
        {"half dropped in one stretch",
         join({silence(lead), part(0, 6000), part(6000 + n / 2, n), silence(lead)}), made.whole(), pipeWire,
         captureFails},
        {"a cycle's samples dropped", join({silence(lead), part(0, 9000), part(9683, n), silence(lead)}),
         made.whole(), pipeWire, captureFails},
        {"0.5 s heard again after the end", heardAgain, made.whole(), pipeWire, captureFails},
        // The server's recording held the sound back by a cycle: the capture may lose nothing.
        {"a cycle held back, in the server's recording too", aCycleHeldBack, aCycleHeldBack, pipeWire,
         passes},
        {"a cycle missed where the server's recording held it back", aCycleMissed, aCycleHeldBack, pipeWire,
         captureFails},
        {"a cycle held back in both, a cycle's samples dropped from the capture too",
         join({silence(lead), part(0, 9000), silence(683), part(9000, 12000), part(12683, n), silence(lead)}),
         aCycleHeldBack, pipeWire, captureFails},
        // A broken recording of the server's.
        {"a 0.3 s gap, the server's recording empty", aGap, {}, pipeWire, rigFails},
        {"a 0.3 s gap, the server's recording silent", aGap, silence(n + 2 * lead), pipeWire, rigFails},
        {"a 0.3 s gap, the server's recording cut at 0.6 s, silence after", aGap,
         join({silence(lead), part(0, 9600), silence(n - 9600 + lead)}), pipeWire, rigFails},
        {"a 0.3 s gap, the server's recording cut at 0.6 s", aGap, join({silence(lead), part(0, 9600)}),
         pipeWire, rigFails},
        {"the start lost, the server's recording's end cut 0.2 s", startLost,
         join({silence(lead), part(0, n - 3200), silence(lead + 3200)}), pipeWire, rigFails},
        {"whole, the server's recording 0.5 s heard again after the end", made.whole(), heardAgain, pipeWire,
         rigFails},
        {"a cycle missed, in the server's recording of a server without cycles", aCycleMissed, aCycleMissed,
         pulseAudio, rigFails},
        {"0.3 s held back, the server's recording where the source was not starved", heldBack, heldBack,
         pipeWire, rigFails},
        {"a cycle missed, the server's recording without its starved source's silence", aCycleMissed,
         aCycleMissed, starved, rigFails},
        {"0.3 s held back, the server's recording 0.1 s later", heldBack,
         join({silence(lead), part(0, 8000), silence(4800), part(8000, n), silence(lead)}), starved,
         rigFails},
        {"0.3 s held back, the server's recording's silence 0.4 s longer", heldLonger, heldLonger, starved,
         rigFails},
        {"0.3 s held back, the server's recording's silence 0.1 s longer", heldABitLonger, heldABitLonger,
         starved, rigFails},
        {"0.7 s held back, the server's recording's silence 0.4 s shorter", heldBack, heldBack, starvedLonger,
         rigFails},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string described;
        const std::string faults =
            toneFaults(c.samples, c.server, rate, played, seconds, 0.49f, c.expected, &described);
        EXPECT_EQ(faults.empty(), c.verdict == passes) << faults << described;
        EXPECT_EQ(blamesTheRig(faults), c.verdict == rigFails) << faults;
    }
}

TEST(ToneMeasurementTest, SixteenBitSamplesRoundAndClip) {
    EXPECT_EQ(pcm16({0.0f, 0.5f, -0.5f, 1.0f, -1.0f, 1.5f, 0.25f / 32768}),
              (std::vector<std::int16_t>{0, 16384, -16384, 32767, -32768, 32767, 0}));
}
