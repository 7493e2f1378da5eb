#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace ParlandioTest {

// A sine of `hz` sampled at `rate`, the same on every channel (interleaved).
std::vector<float> sineTone(double hz, double rate, std::size_t frames, unsigned channels = 1,
                            float amplitude = 0.5f);
// The samples as 16-bit ones, for a pipe source.
std::vector<std::int16_t> pcm16(const std::vector<float>& samples);

// "42.6 ms": `samples` at `rate`, to three digits.
std::string milliseconds(double samples, double rate);

// A run of silence inside a recorded sound.
struct ToneGap {
    std::size_t start = 0, length = 0; // in samples
};

// The runs of 2 ms or more in [begin, end) where no sample is above `level` (in magnitude).
std::vector<ToneGap> silentRuns(const std::vector<float>& samples, double rate, float level,
                                std::size_t begin, std::size_t end);

// The graph cycles of `cycleSeconds` a gap of `length` samples spans: the whole cycles, the quiet
// around a zero crossing on either side (a sample or so) aside. None where there is no cycle to
// miss (0 s).
std::size_t missedCycles(std::size_t length, double rate, double cycleSeconds);

// "2 gaps of silence in the tone: 42.6 ms at 0.94 s, ..." (times from `origin`) or "no gap in the
// tone"; with a cycle, each gap with the cycles it spans ("79.1 ms (2 cycles)").
std::string describeGaps(const std::vector<ToneGap>& gaps, double rate, std::size_t origin,
                         double cycleSeconds = 0);

// Why the gaps in a capture are not the sound server's; empty when they are. Both `gaps` and
// `serverGaps` are placed in the played sound (a gap's start: samples from the sound's start), the
// latter from the server's own recording of the same source made beside the capture. A gap the
// server's recording holds at the same place (within the converters' spread, `rate / 250` on either
// edge) is the server's: it missed the cycle for every recorder. Any other gap is the capture's.
std::string gapsNotInServerRecording(const std::vector<ToneGap>& gaps, const std::vector<ToneGap>& serverGaps,
                                     double rate);
// Whether one of `serverGaps` holds `gap` in that way.
bool inServerRecording(const ToneGap& gap, const std::vector<ToneGap>& serverGaps, double rate);

// What the sound server's own recording of a played sound may lack, and must: silence in place of
// the cycles the server missed (`cycleSeconds`, PulseTestServer::cycleSeconds; at most three in a
// row, about 130 ms on PipeWire; none where there are no cycles), and where the test starved the
// source (`starved`, placed in the sound, as long as its player was held back) the silence it made
// there, which every recorder has.
struct StarvedSource {
    std::size_t start = 0, leastHeld = 0, mostHeld = 0; // in samples
};
struct ServerSound {
    double cycleSeconds = 0;
    std::optional<StarvedSource> starved;
};
// Why the gaps of the server's recording (placed in the played sound) are not what the server
// made: a gap that neither missed cycles nor the starved source explain, or the starved source's
// silence missing at its place or not as long as its player was held back (as measured; both
// within the converters' spread and a cycle). Empty when they are what it made.
std::string serverGapFaults(const std::vector<ToneGap>& serverGaps, const ServerSound& expected, double rate);
// The faults of the server's own recording as a test reports them: the rig, not the capture, failed.
std::string rigFaults(const std::string& faults);
// Whether `faults` are the rig's (rigFaults).
bool blamesTheRig(const std::string& faults);

// What a recording of one sine says about the rate it was recorded at.
struct ToneMeasurement {
    // The first and the last sample above a fifth of the peak: the tone's span, with its gaps.
    std::size_t first = 0, last = 0;
    float peak = 0;
    // Whole cycles per second over the stretches of sound between the gaps; 0 with none.
    double hz = 0;
    // The time those whole cycles take, gaps left out.
    double measuredSeconds = 0;
    // Runs of silence of 2 ms or more between `first` and `last`: where a sound server put silence
    // in place of the sound (a graph cycle it missed on a loaded machine). Time goes on through a
    // gap, so the span keeps its length.
    std::vector<ToneGap> gaps;

    std::size_t span() const { return last - first; }
    std::string describeGaps(double rate, double cycleSeconds = 0) const {
        return ParlandioTest::describeGaps(gaps, rate, first, cycleSeconds);
    }
};

// Measures the sine in `samples` (mono at `rate`). The pitch is counted only where the sound is:
// zero crossings over a gap (the resampler's ringing, values around 0) are no cycles of the tone.
// A crossing counts where the signal goes from below minus half the peak to above half of it.
ToneMeasurement measureTone(const std::vector<float>& samples, double rate);

// What is wrong with `samples` (mono at `rate`) as a recording of `seconds` of a sine of `played`
// Hz at `amplitude`, whatever silence surrounds it; empty when nothing is. The whole tone must be
// there at its pitch and level: gaps of silence, and a tone cut short at either end or by samples
// dropped inside it (a gap at its end), are forgiven only where `serverRecording`, the server's own
// recording of the same source (mono at `rate`), has them too (gapsNotInServerRecording), and the
// tone's length only by as much. The server's recording is judged first, by the same rules with
// only what `server` explains forgiven: one that does not hold the tone fails as the rig's fault.
// `described` gets what was measured, for the test's output.
std::string toneFaults(const std::vector<float>& samples, const std::vector<float>& serverRecording,
                       double rate, double played, double seconds, float amplitude, const ServerSound& server,
                       std::string* described = nullptr);

// Captures of a known sound made up as a server or a capture could hand them over, for the tests
// of the rules above: the sound with `lead` samples of silence before and after it.
class MadeUpCaptures {
public:
    MadeUpCaptures(std::vector<float> sound, std::size_t lead) : sound_(std::move(sound)), lead_(lead) {}
    static std::vector<float> silence(std::size_t length) { return std::vector<float>(length, 0.0f); }
    static std::vector<float> join(std::initializer_list<std::vector<float>> parts);
    // The sound's samples [from, to).
    std::vector<float> part(std::size_t from, std::size_t to) const;
    std::vector<float> whole() const { return join({silence(lead_), sound_, silence(lead_)}); }
    // Silence in place of `length` samples every `every` samples from `from` on, `count` times.
    std::vector<float> silenced(std::size_t from, std::size_t every, std::size_t length,
                                std::size_t count) const;
    // `length` samples dropped every `every` samples, nothing in their place.
    std::vector<float> dropped(std::size_t every, std::size_t length) const;

private:
    std::vector<float> sound_;
    std::size_t lead_;
};

} // namespace ParlandioTest
