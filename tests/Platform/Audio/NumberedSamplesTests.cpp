#include "AudioTestTools/NumberedSamples.h"
#include "AudioTestTools/ToneMeasurement.h"

#include <gtest/gtest.h>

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
    const auto range = [&](std::size_t from, std::size_t to) {
        return std::vector<float>(ramp.begin() + long(from), ramp.begin() + long(to));
    };
    const auto silence = [](std::size_t length) { return std::vector<float>(length, 0.0f); };
    const auto join = [](std::initializer_list<std::vector<float>> parts) {
        std::vector<float> joined;
        for (const auto& part : parts) joined.insert(joined.end(), part.begin(), part.end());
        return joined;
    };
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
