/*
 * Checks how a capture of a numbered ramp is read back and judged against the sound server's own
 * recording of the same source. The fixture holds one ramp and joins slices of it with silence, so
 * the faults in a capture are known beforehand to the sample. The first test hands such captures
 * to readNumbers and checks the counts it returns. The second reads a capture and a server's
 * recording in the same way, passes both readings to numberedFaults along with what that server
 * may miss, and asks blamesTheRig whether the fault lies with the rig or with the capture.
 */
#include "AudioTestTools/NumberedSamples.h"
#include "AudioTestTools/ToneMeasurement.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>

using namespace ParlandioTest;

namespace {

// Two seconds of the ramp as a 16-bit pipe delivers it, and captures made up of it with 0.3 s of
// silence around.
class NumberedSamplesTest : public ::testing::Test {
protected:
    // The ramp goes through 16-bit samples and back to floats, so the tests work on values already
    // rounded to steps of 1/32768, not on the exact ones.
    static std::vector<float> pipedRamp() {
        std::vector<float> ramp;
        for (std::int16_t sample : pcm16(numberedRamp(frames))) ramp.push_back(float(sample) / 32768);
        return ramp;
    }
    // Takes the samples from `from` up to but not including `to`: range(0, 8000) followed by
    // range(8000, frames) is the whole ramp, with nothing doubled or missing at the joint.
    std::vector<float> range(std::size_t from, std::size_t to) const { return made.part(from, to); }

    static constexpr double rate = 16000;
    // A cycle of 2048 frames at 48 kHz is 682.67 samples at 16 kHz, rounded up to 683.
    static constexpr std::size_t frames = 32000, cycle = 683;
    // Must stay declared before `made`: members are initialised in the order of their declaration,
    // and `made` is built from this vector.
    const std::vector<float> ramp = pipedRamp();
    const MadeUpCaptures made{ramp, 4800};
    static constexpr auto silence = MadeUpCaptures::silence;
    static constexpr auto join = MadeUpCaptures::join;
};

} // namespace

// Captures of a known ramp, cut and joined as a server or a capture could: the reading tells
// what was heard twice, what never came and what silence stood for.
TEST_F(NumberedSamplesTest, TellsWhatWasHeardTwiceAndWhatNeverCame) {
    constexpr std::size_t at = 8000;
    struct Case {
        const char* name;
        std::vector<float> captured;
        long first, last;
        // In order: samples heard again, samples that never came and have no silence in their
        // place, samples that silence stands for, and silence after which the ramp goes on where
        // it had stopped. A missing start or end counts as lost.
        std::size_t repeated, lost, silenced, heldBack;
    };
    // What follows a silence decides how it counts. After range(0, 8000) and 683 silent samples,
    // going on at 8683 makes 683 silenced, while going on at 8000 makes 683 held back. Going back
    // from 13000 to 8000 makes 5000 repeated, and a silence before such a repeat is counted
    // nowhere.
    const std::vector<Case> cases{
        {"whole", join({silence(4800), ramp, silence(4800)}), 0, long(frames) - 1, 0, 0, 0, 0},
        {"a cycle silent, time goes on",
         join({silence(4800), range(0, at), silence(cycle), range(at + cycle, frames), silence(4800)}), 0,
         long(frames) - 1, 0, 0, cycle, 0},
        {"a cycle held back",
         join({silence(4800), range(0, at), silence(cycle), range(at, frames), silence(4800)}), 0,
         long(frames) - 1, 0, 0, 0, cycle},
        {"a word heard twice", join({silence(4800), range(0, at + 5000), range(at, frames), silence(4800)}),
         0, long(frames) - 1, 5000, 0, 0, 0},
        {"a word heard twice after silence",
         join({silence(4800), range(0, at + 5000), silence(cycle), range(at, frames), silence(4800)}), 0,
         long(frames) - 1, 5000, 0, 0, 0},
        {"a stretch skipped", join({silence(4800), range(0, at), range(at + 1000, frames), silence(4800)}), 0,
         long(frames) - 1, 0, 1000, 0, 0},
        {"the start missed", join({range(4000, frames), silence(4800)}), 4000, long(frames) - 1, 0, 4000, 0,
         0},
        {"the end missed", join({silence(4800), range(0, frames - 3000)}), 0, long(frames) - 3001, 0, 3000, 0,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const NumberedCapture heard = readNumbers(c.captured, frames, rate);
        SCOPED_TRACE(heard.describe());
        // Two samples of slack for where a stretch begins or ends. The smallest count in the table
        // other than zero is 683, so a missed fault cannot hide in the tolerance.
        EXPECT_NEAR(double(heard.firstHeard), double(c.first), 2);
        EXPECT_NEAR(double(heard.lastHeard), double(c.last), 2);
        EXPECT_NEAR(double(heard.repeated), double(c.repeated), 2);
        EXPECT_NEAR(double(heard.lost), double(c.lost), 2);
        EXPECT_NEAR(double(heard.silenced), double(c.silenced), 2);
        EXPECT_NEAR(double(heard.heldBack), double(c.heldBack), 2);
    }
}

// Silence the server's own recording of the source has at the same place passes; a capture that
// lost sound fails, whether silence stands in its place or not, and so does silence the server's
// recording has not or has elsewhere. A server's recording that does not hold the ramp (beyond the
// cycles its graph missed and the silence the test starved its source of) judges nothing: the rig
// failed.
TEST_F(NumberedSamplesTest, ACaptureThatLostSoundFails) {
    // The arguments are the start of the first gap, the spacing, the length and the number of
    // gaps. Silence replaces samples here, so the ramp after the gap keeps its place in time.
    const auto aCycleSilent = made.silenced(8000, 1, cycle, 1);
    // Silence is inserted here instead of replacing samples: the ramp resumes at 8000, nothing is
    // lost and everything after it comes 683 samples later.
    const auto aCycleHeldBack =
        join({silence(4800), range(0, 8000), silence(cycle), range(8000, frames), silence(4800)});
    const auto aWordHeardTwice = join({silence(4800), range(0, 13000), range(8000, frames), silence(4800)});
    // As PipeWire resumes a player that ran dry for 0.3 s: a few samples played again.
    const auto resumedWithARepeat =
        join({silence(4800), range(0, 8000), silence(4800), range(8000 - 58, frames), silence(4800)});
    // The same silence without the 58 samples (3.6 ms) played again. As the server's recording it
    // shows that a matching silence alone does not excuse a repeat in the capture.
    const auto resumedWithoutARepeat =
        join({silence(4800), range(0, 8000), silence(4800), range(8000, frames), silence(4800)});
    const auto aGap = made.silenced(9000, 1, 4800, 1);
    // Silence makes up for the 3200 missing samples (0.2 s), so the rest of the ramp is heard at
    // its usual time.
    const auto startLost = join({silence(4800 + 3200), range(3200, frames), silence(4800)});
    const auto heardAgain = join({silence(4800), ramp, range(frames - 8000, frames), silence(4800)});
    const double cycleSeconds = 2048.0 / 48000;
    // What the server's own recording may miss: cycles for `pipeWire`, nothing for `pulseAudio`,
    // and for `starved` also a silence at sample 8000, given by its place, shortest and longest
    // length. That silence is required as well: a recording without it is a rig failure.
    const ServerSound pipeWire{cycleSeconds, std::nullopt}, pulseAudio{},
        starved{cycleSeconds, StarvedSource{8000, 4800, 4800}};
    // A broken server's recording outweighs the capture's own faults: a capture with a 0.3 s gap
    // is still rigFails when the server's recording is empty.
    enum Verdict { passes, captureFails, rigFails };
    struct Case {
        const char* name;
        std::vector<float> captured, server;
        ServerSound expected;
        Verdict verdict;
    };
    // Silence is excused by place, not by length alone. The capture's gap from 8000 to 8683 lies
    // within a server's gap from 7900 to 9266 and passes; against an equally long server's gap
    // from 9600 to 10283 it fails.
    const std::vector<Case> cases{
        {"whole", made.whole(), made.whole(), pulseAudio, passes},
        {"a cycle silent, in the server's recording too", aCycleSilent, aCycleSilent, pipeWire, passes},
        {"a cycle held back, in the server's recording too", aCycleHeldBack, aCycleHeldBack, pipeWire,
         passes},
        {"a cycle silent within a longer silence of the server's", aCycleSilent,
         made.silenced(7900, 1, 2 * cycle, 1), pipeWire, passes},
        {"a cycle silent, and part of one at the start, both in the server's recording too",
         join({silence(4800 + 300), range(300, 8000), silence(cycle), range(8000 + cycle, frames),
               silence(4800)}),
         join({silence(4800 + 300), range(300, 8000), silence(cycle), range(8000 + cycle, frames),
               silence(4800)}),
         pipeWire, passes},
        {"a cycle silent, the server's recording whole", aCycleSilent, made.whole(), pipeWire, captureFails},
        {"a cycle held back, the server's recording whole", aCycleHeldBack, made.whole(), pipeWire,
         captureFails},
        {"a cycle silent, the server's 0.1 s later", aCycleSilent, made.silenced(9600, 1, cycle, 1), pipeWire,
         captureFails},
        {"two cycles silent where the server's recording has one", made.silenced(8000, 1, 2 * cycle, 1),
         aCycleSilent, pipeWire, captureFails},
        {"three cycles silent in 2 s", made.silenced(3000, 10000, cycle, 3), made.whole(), pipeWire,
         captureFails},
        {"0.125 s of every 0.3 s silent", made.silenced(0, 4800, 2000, 7), made.whole(), pipeWire,
         captureFails},
        {"42 % silent in 5 gaps", made.silenced(1000, 6000, 2688, 5), made.whole(), pipeWire, captureFails},
        {"half silent in one stretch", made.silenced(8000, 1, frames / 2, 1), made.whole(), pipeWire,
         captureFails},
        {"the start lost, silence before it",
         join({silence(4800 + 4000), range(4000, frames), silence(4800)}), made.whole(), pipeWire,
         captureFails},
        {"the start lost", join({range(4000, frames), silence(4800)}), made.whole(), pipeWire, captureFails},
        {"2000 samples dropped every 0.3 s", made.dropped(4800, 2000), made.whole(), pipeWire, captureFails},
        {"a word heard twice", aWordHeardTwice, made.whole(), pipeWire, captureFails},
        {"a word heard twice, the server's recording a few samples twice there", aWordHeardTwice,
         resumedWithARepeat, starved, captureFails},
        {"a few samples again after 0.3 s of silence, in the server's recording too", resumedWithARepeat,
         resumedWithARepeat, starved, passes},
        {"a few samples again after 0.3 s of silence, the server's recording whole", resumedWithARepeat,
         made.whole(), pipeWire, captureFails},
        {"a few samples again after 0.3 s of silence, the server's silence without them", resumedWithARepeat,
         resumedWithoutARepeat, starved, captureFails},
        {"0.5 s heard again after the end", heardAgain, made.whole(), pipeWire, captureFails},
        // A broken recording of the server's.
        {"2000 samples dropped every 0.3 s, the server's recording too", made.dropped(4800, 2000),
         made.dropped(4800, 2000), pipeWire, rigFails},
        {"a word heard twice, in the server's recording too", aWordHeardTwice, aWordHeardTwice, pipeWire,
         rigFails},
        {"a few samples again after 0.3 s of silence, the server's 0.1 s later", resumedWithARepeat,
         join({silence(4800), range(0, 9600), silence(4800), range(9600 - 58, frames), silence(4800)}),
         starved, rigFails},
        {"a 0.3 s gap, the server's recording empty", aGap, {}, pipeWire, rigFails},
        {"a 0.3 s gap, the server's recording silent", aGap, silence(frames + 9600), pipeWire, rigFails},
        {"a 0.3 s gap, the server's recording cut at 0.6 s, silence after", aGap,
         join({silence(4800), range(0, 9600), silence(frames - 9600 + 4800)}), pipeWire, rigFails},
        {"a 0.3 s gap, the server's recording cut at 0.6 s", aGap, join({silence(4800), range(0, 9600)}),
         pipeWire, rigFails},
        {"the start lost, the server's recording's end cut 0.2 s", startLost,
         join({silence(4800), range(0, frames - 3200), silence(4800 + 3200)}), pipeWire, rigFails},
        {"whole, the server's recording 0.5 s heard again after the end", made.whole(), heardAgain, pipeWire,
         rigFails},
        {"a cycle silent, in the server's recording of a server without cycles", aCycleSilent, aCycleSilent,
         pulseAudio, rigFails},
        {"a cycle silent, the server's recording without its starved source's silence", aCycleSilent,
         aCycleSilent, starved, rigFails},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const NumberedCapture heard = readNumbers(c.captured, frames, rate);
        const std::string faults =
            numberedFaults(heard, readNumbers(c.server, frames, rate), rate, c.expected);
        // Two checks tell three verdicts apart: no text is a pass, text that blames the rig is
        // rigFails, and captureFails needs text that does not blame it.
        EXPECT_EQ(faults.empty(), c.verdict == passes) << faults << heard.describe();
        EXPECT_EQ(blamesTheRig(faults), c.verdict == rigFails) << faults;
    }
}
