#include "AudioTestTools/NumberedSamples.h"
#include "AudioTestTools/ToneMeasurement.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>

using namespace ParlandioTest;

// Captures of a known ramp, cut and joined as a server or a capture could: the reading tells
// what was heard twice, what never came and what silence stood for.
TEST(NumberedSamplesTest, TellsWhatWasHeardTwiceAndWhatNeverCame) {
    constexpr double rate = 16000;
    constexpr std::size_t frames = 32000, at = 8000, cycle = 683;
    // As a 16-bit pipe delivers it.
    std::vector<float> ramp;
    for (std::int16_t sample : pcm16(numberedRamp(frames))) ramp.push_back(float(sample) / 32768);
    const MadeUpCaptures made(ramp, 4800);
    const auto silence = MadeUpCaptures::silence;
    const auto join = MadeUpCaptures::join;
    const auto range = [&](std::size_t from, std::size_t to) { return made.part(from, to); };
    struct Case {
        const char* name;
        std::vector<float> captured;
        long first, last;
        std::size_t repeated, lost, silenced, heldBack;
    };
    const std::vector<Case> cases{
        {"whole", join({silence(4800), ramp, silence(4800)}), 0, long(frames) - 1, 0, 0, 0, 0},
        {"a cycle silent, time goes on",
         join({silence(4800), range(0, at), silence(cycle), range(at + cycle, frames), silence(4800)}), 0,
         long(frames) - 1, 0, 0, cycle, 0},
        {"a cycle held back",
         join({silence(4800), range(0, at), silence(cycle), range(at, frames), silence(4800)}), 0,
         long(frames) - 1, 0, 0, 0, cycle},
        {"a word heard twice",
         join({silence(4800), range(0, at + 5000), range(at, frames), silence(4800)}), 0, long(frames) - 1,
         5000, 0, 0, 0},
        {"a word heard twice after silence",
         join({silence(4800), range(0, at + 5000), silence(cycle), range(at, frames), silence(4800)}), 0,
         long(frames) - 1, 5000, 0, 0, 0},
        {"a stretch skipped", join({silence(4800), range(0, at), range(at + 1000, frames), silence(4800)}), 0,
         long(frames) - 1, 0, 1000, 0, 0},
        {"the start missed", join({range(4000, frames), silence(4800)}), 4000, long(frames) - 1, 0, 4000, 0, 0},
        {"the end missed", join({silence(4800), range(0, frames - 3000)}), 0, long(frames) - 3001, 0, 3000, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const NumberedCapture heard = readNumbers(c.captured, frames, rate);
        SCOPED_TRACE(heard.describe());
        EXPECT_NEAR(double(heard.firstHeard), double(c.first), 2);
        EXPECT_NEAR(double(heard.lastHeard), double(c.last), 2);
        EXPECT_NEAR(double(heard.repeated), double(c.repeated), 2);
        EXPECT_NEAR(double(heard.lost), double(c.lost), 2);
        EXPECT_NEAR(double(heard.silenced), double(c.silenced), 2);
        EXPECT_NEAR(double(heard.heldBack), double(c.heldBack), 2);
    }
}

// What a server that now and then misses a graph cycle leaves passes; a capture that lost sound
// fails, whether silence stands in its place or not.
TEST(NumberedSamplesTest, ACaptureThatLostSoundFails) {
    constexpr double rate = 16000, cycleSeconds = 2048.0 / 48000;
    constexpr std::size_t frames = 32000, cycle = 683;
    std::vector<float> ramp;
    for (std::int16_t sample : pcm16(numberedRamp(frames))) ramp.push_back(float(sample) / 32768);
    const MadeUpCaptures made(ramp, 4800);
    const auto silence = MadeUpCaptures::silence;
    const auto join = MadeUpCaptures::join;
    const auto range = [&](std::size_t from, std::size_t to) { return made.part(from, to); };
    struct Case {
        const char* name;
        std::vector<float> captured;
        double cycleSeconds;
        bool passes;
    };
    const std::vector<Case> cases{
        {"whole", made.whole(), cycleSeconds, true},
        {"whole, no cycles to miss", made.whole(), 0, true},
        {"a cycle silent", made.silenced(8000, 1, cycle, 1), cycleSeconds, true},
        {"a cycle silent, and part of one at the start",
         join({silence(4800 + 300), range(300, 8000), silence(cycle), range(8000 + cycle, frames), silence(4800)}),
         cycleSeconds, true},
        {"a cycle silent where none is missed", made.silenced(8000, 1, cycle, 1), 0, false},
        {"two cycles silent", made.silenced(8000, 1, 2 * cycle, 1), cycleSeconds, false},
        {"three cycles silent in 2 s", made.silenced(3000, 10000, cycle, 3), cycleSeconds, false},
        {"half a cycle silent", made.silenced(8000, 1, cycle / 2, 1), cycleSeconds, false},
        {"42 % silent in 5 gaps", made.silenced(1000, 6000, 2688, 5), cycleSeconds, false},
        {"half silent in one stretch", made.silenced(8000, 1, frames / 2, 1), cycleSeconds, false},
        {"the start lost, silence before it", join({silence(4800 + 4000), range(4000, frames), silence(4800)}),
         cycleSeconds, false},
        {"the start lost", join({range(4000, frames), silence(4800)}), cycleSeconds, false},
        {"2000 samples dropped every 0.3 s", made.dropped(4800, 2000), cycleSeconds, false},
        {"a word heard twice", join({silence(4800), range(0, 13000), range(8000, frames), silence(4800)}),
         cycleSeconds, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const NumberedCapture heard = readNumbers(c.captured, frames, rate);
        const std::string faults = numberedFaults(heard, rate, c.cycleSeconds);
        EXPECT_EQ(faults.empty(), c.passes) << faults << heard.describe();
    }
}
