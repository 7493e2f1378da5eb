// Live capture from pipe sources of a private PulseAudio server, through the real client.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iostream>
#include <mutex>
#include <numbers>
#include <random>
#include <sstream>
#include <thread>

#include "AudioFixtures.h"
#include "AudioTestTools/CaptureSilencer.h"
#include "AudioTestTools/NumberedSamples.h"
#include "AudioTestTools/PulseTestServer.h"
#include "AudioTestTools/ToneMeasurement.h"
#include "DuduvizIze/Core/Audio/AudioProcessor.h"
#include "Platform/Audio/AudioCapturePulse.h"

namespace {

using dz::AudioProcessor;
using dz::testing::AudioFixtureDir;
using dz::testing::runCommand;
using ParlandioTest::PulseTestServer;
using namespace std::chrono_literals;

template <class T> std::vector<T> readRaw(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<T> values(bytes.size() / sizeof(T));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(T));
    return values;
}

std::vector<std::int16_t> pcmTone(double amplitude, int rate, double seconds) {
    std::vector<std::int16_t> samples(std::size_t(rate * seconds));
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] =
            std::int16_t(32767 * amplitude * std::sin(2 * std::numbers::pi * 440 * double(i) / rate));
    return samples;
}

std::size_t onset(const std::vector<float>& samples) {
    float peak = 0;
    for (float s : samples) peak = std::max(peak, std::abs(s));
    for (std::size_t i = 0; i < samples.size(); ++i)
        if (std::abs(samples[i]) > 0.05f * peak) return i;
    return 0;
}

// The signal delayed by `fraction` of a sample (band-limited interpolation, Blackman-windowed sinc).
std::vector<float> delayed(const std::vector<float>& signal, double fraction) {
    constexpr int half = 24;
    std::vector<double> taps;
    for (int k = -half; k <= half + 1; ++k) {
        const double t = k - fraction, x = std::numbers::pi * t / (half + 1);
        const double window = 0.42 + 0.5 * std::cos(x) + 0.08 * std::cos(2 * x);
        taps.push_back((t == 0 ? 1 : std::sin(std::numbers::pi * t) / (std::numbers::pi * t)) * window);
    }
    std::vector<float> result(signal.size());
    for (long n = 0; n < long(signal.size()); ++n) {
        double sum = 0;
        for (int k = -half; k <= half + 1; ++k)
            if (const long m = n - k; m >= 0 && m < long(signal.size()))
                sum += signal[std::size_t(m)] * taps[std::size_t(k + half)];
        result[std::size_t(n)] = float(sum);
    }
    return result;
}

// The reference delayed by 0, 1/20, ..., 19/20 of a sample. A microphone's first sample falls
// anywhere, so the best match may lie between two samples: a third of a sample (48 kHz to 16 kHz)
// already costs the sounds near 8 kHz most of their correlation.
std::vector<std::vector<float>> subsampleDelays(const std::vector<float>& reference) {
    std::vector<std::vector<float>> delays{reference};
    for (int step = 1; step < 20; ++step) delays.push_back(delayed(reference, step / 20.0));
    return delays;
}

// Where reference[begin, end) is found in the capture: captured[i + lag] holds delays[step][i].
struct Match {
    double correlation = -1;
    long lag = 0;
    int step = 0;
};

// The stretches of the capture and of the reference that a match pairs.
void pair(const std::vector<float>& captured, const std::vector<float>& reference, std::size_t begin,
          std::size_t end, long lag, std::vector<float>& heard, std::vector<float>& expected) {
    heard.reserve(heard.size() + (end - begin));
    expected.reserve(expected.size() + (end - begin));
    for (std::size_t i = begin; i < end; ++i) {
        const long at = long(i) + lag;
        heard.push_back(at >= 0 && std::size_t(at) < captured.size() ? captured[std::size_t(at)] : 0.0f);
        expected.push_back(reference[i]);
    }
}

// The best match of reference[begin, end) at a lag of `lowest` to `highest`, to a twentieth of a
// sample.
Match bestMatch(const std::vector<float>& captured, const std::vector<std::vector<float>>& delays,
                std::size_t begin, std::size_t end, long lowest, long highest) {
    // The correlation of the pairs, as dz::testing::correlation would give it, without copying them.
    const auto at = [&](long lag, int step) {
        const std::vector<float>& reference = delays[std::size_t(step)];
        const auto heard = [&](std::size_t i) {
            const long position = long(i) + lag;
            return position >= 0 && std::size_t(position) < captured.size()
                       ? double(captured[std::size_t(position)])
                       : 0.0;
        };
        double sumHeard = 0, sumExpected = 0;
        for (std::size_t i = begin; i < end; ++i) sumHeard += heard(i), sumExpected += reference[i];
        const double n = double(end - begin), meanHeard = sumHeard / n, meanExpected = sumExpected / n;
        double both = 0, heardSquares = 0, expectedSquares = 0;
        for (std::size_t i = begin; i < end; ++i) {
            const double h = heard(i) - meanHeard, e = reference[i] - meanExpected;
            both += h * e, heardSquares += h * h, expectedSquares += e * e;
        }
        return Match{both / std::sqrt(heardSquares * expectedSquares), lag, step};
    };
    Match best;
    for (long lag = lowest; lag <= highest; ++lag)
        if (const Match m = at(lag, 0); m.correlation > best.correlation) best = m;
    const long whole = best.lag;
    for (int step = 1; step < 20; ++step)
        for (long lag = whole - 1; lag <= whole; ++lag)
            if (const Match m = at(lag, step); m.correlation > best.correlation) best = m;
    return best;
}

// How the capture compares with the reference where it holds the sound: the correlation of the
// two, and the gaps of silence in the capture where the reference has sound. A sound server that
// misses graph cycles (PipeWire on a loaded machine) puts silence in place of their sound, and
// the sound after it keeps its time or, where the cycles were held back, comes as many cycles late:
// between its gaps each stretch of the capture is matched on its own, at most the cycles missed
// from where the one before it was, and the few samples around a gap, where the converters ring, count for
// nothing. Without gaps it is the correlation of the whole reference with the capture.
struct Comparison {
    double correlation = -1;
    std::vector<ParlandioTest::ToneGap> gaps;   // in the capture
    std::vector<ParlandioTest::ToneGap> placed; // the same, placed in the reference
    std::size_t origin = 0;                     // where the speech begins in the capture
    std::size_t compared = 0;                   // the reference's samples the correlation was taken over
    std::size_t after = 0; // samples of sound after the speech's end, where the last stretch puts it
};

// The samples of sound (above 1e-3) in the capture from `from` on, but for the converters' ringing.
std::size_t soundFrom(const std::vector<float>& captured, long from, double rate) {
    const auto begin = std::size_t(std::clamp(from + long(rate / 100), 0L, long(captured.size())));
    return std::size_t(std::count_if(captured.begin() + long(begin), captured.end(),
                                     [](float s) { return std::fabs(s) > 1e-3f; }));
}

Comparison compare(const std::vector<float>& captured, const std::vector<float>& reference, double rate,
                   double cycleSeconds) {
    const auto delays = subsampleDelays(reference);
    const long guess = long(onset(captured)) - long(onset(reference));
    Comparison result;
    const Match whole = bestMatch(captured, delays, 0, reference.size(), guess - 300, guess + 300);
    result.correlation = whole.correlation;
    result.compared = reference.size();
    result.origin = std::size_t(std::max(0L, whole.lag + long(onset(reference))));
    // Silence in the capture (the converters leave no sample above 1e-5 in a missed cycle) where
    // the reference has sound; the speech's own pauses are silent in both.
    const auto silent =
        ParlandioTest::silentRuns(captured, rate, 1e-5f, std::size_t(std::max(0L, whole.lag)),
                                  std::size_t(std::max(0L, whole.lag + long(reference.size()))));
    for (const auto& run : silent) {
        std::size_t sounding = 0;
        for (std::size_t i = run.start; i < run.start + run.length; ++i)
            if (const long r = long(i) - whole.lag; r >= 0 && std::size_t(r) < reference.size())
                sounding += std::fabs(reference[std::size_t(r)]) > 1e-3f;
        if (double(sounding) > rate / 500) result.gaps.push_back(run);
    }
    result.after = soundFrom(captured, whole.lag + long(reference.size()), rate);
    if (result.gaps.empty()) return result;

    const long margin = long(rate / 500), cycle = long(std::ceil(cycleSeconds * rate));
    std::vector<float> heard, expected;
    // The speech's start places the stretch before the first gap, as it placed the whole: sound
    // held back by a gap would put the whole speech's best match after it.
    long lag = whole.lag;
    if (const long first = long(result.gaps.front().start) - guess - margin; first > long(rate / 100))
        lag = bestMatch(captured, delays, 0, std::min(std::size_t(first), reference.size()), guess - 300,
                        guess + 300)
                  .lag;
    // How far the stretch after a gap may lie from the one before: the cycles missed there.
    long reach = cycle;
    const auto match = [&](std::size_t begin, std::size_t end) {
        if (end <= begin + std::size_t(rate / 100)) return;
        const Match stretch = bestMatch(captured, delays, begin, end, lag - reach, lag + reach);
        pair(captured, delays[std::size_t(stretch.step)], begin, end, stretch.lag, heard, expected);
        lag = stretch.lag;
        reach = 0;
    };
    std::size_t begin = 0;
    for (std::size_t g = 0; g <= result.gaps.size(); ++g) {
        if (g == result.gaps.size()) {
            match(begin, reference.size());
            break;
        }
        // The stretch of the reference up to the gap, as the stretch before placed it; the cycle
        // just before the silence holds its own sound or, where the feeder's cycle was missed
        // rather than the source's, the sound of the cycle after it, come early.
        const ParlandioTest::ToneGap& gap = result.gaps[g];
        result.placed.push_back({std::size_t(std::max(0L, long(gap.start) - lag)), gap.length});
        const auto at = [&](long position) {
            return std::size_t(std::clamp(position, long(begin), long(reference.size())));
        };
        const long gapStart = long(gap.start) - lag;
        const std::size_t end = at(gapStart - margin);
        match(begin, at(gapStart - cycle - margin));
        const std::size_t ownBegin = at(gapStart - cycle + margin), earlyBegin = at(gapStart + margin),
                          earlyEnd = at(gapStart + cycle - margin);
        if (end > ownBegin + std::size_t(rate / 100)) {
            const Match own = bestMatch(captured, delays, ownBegin, end, lag - 2, lag + 2);
            const Match early =
                earlyEnd > earlyBegin + std::size_t(rate / 100)
                    ? bestMatch(captured, delays, earlyBegin, earlyEnd, lag - cycle - 2, lag - cycle + 2)
                    : Match{};
            if (own.correlation >= early.correlation)
                pair(captured, delays[std::size_t(own.step)], ownBegin, end, own.lag, heard, expected);
            else
                pair(captured, delays[std::size_t(early.step)], earlyBegin, earlyEnd, early.lag, heard,
                     expected);
        }
        begin = std::max(at(long(gap.start + gap.length) - lag + margin), end);
        // Time went on through the gap, or the sound was held back by it: by as much as the gap
        // and the converters' ringing at its edges, which the silence does not show (up to 10 ms);
        // and by the gaps before it, where no stretch between them was long enough to match.
        reach += std::max(cycle * long(ParlandioTest::missedCycles(gap.length, rate, cycleSeconds)),
                          long(gap.length) + long(rate / 100));
    }
    result.correlation = dz::testing::correlation(heard, expected);
    result.compared = expected.size();
    result.after = soundFrom(captured, lag + long(reference.size()), rate);
    return result;
}

// What is wrong with a capture of `referenceSize` samples of speech as compare() saw it, beside
// the server's own recording of the same source compared the same way; empty when nothing is. A gap
// is forgiven only where the server's recording has it too (gapsNotInServerRecording). The
// correlation is taken over the whole speech but for what the gaps took (each gap, the few samples
// around it where the converters ring, and a stretch too short to match): never over only the part
// that was heard. After the speech's end comes nothing but the silence played after it. The
// server's recording is judged first, by the same rules with only what `expected` explains
// forgiven: one that does not hold the speech fails as the rig's fault.
std::string speechFaults(const Comparison& heard, const Comparison& server, std::size_t referenceSize,
                         double rate, const ParlandioTest::ServerSound& expected) {
    const auto faults = [&](const Comparison& c, const std::string& unforgiven) {
        std::ostringstream text;
        text << unforgiven;
        double forgiven = 0;
        for (const auto& gap : c.gaps)
            forgiven +=
                std::max(double(gap.length), expected.cycleSeconds * rate) + 4 * rate / 500 + rate / 100;
        if (double(c.compared) < double(referenceSize) - forgiven)
            text << "compared over " << c.compared << " of " << referenceSize << " samples; ";
        if (!(c.correlation > 0.99)) text << "correlation " << c.correlation << "; ";
        if (double(c.after) > rate / 500) text << c.after << " samples of sound after the speech's end; ";
        return text.str();
    };
    const std::string rig = ParlandioTest::rigFaults(
        faults(server, ParlandioTest::serverGapFaults(server.placed, expected, rate)));
    return rig.empty()
               ? faults(heard, ParlandioTest::gapsNotInServerRecording(heard.placed, server.placed, rate))
               : rig;
}

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 3000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Whether the samples hold `length` samples from where sound began in them: all of a sound that
// long (with what follows it), once the server has handed it over.
bool holdsSound(const std::vector<float>& samples, std::size_t length) {
    const auto first =
        std::find_if(samples.begin(), samples.end(), [](float s) { return std::fabs(s) > 1e-3f; });
    return first != samples.end() && std::size_t(samples.end() - first) >= length;
}

struct Server {
    explicit Server(const AudioFixtureDir& dir, const std::string& extraScript = {})
        : pulse(16000, 1, extraScript, (dir / "pulse").string()) {
        pulse.useFromThisProcess();
    }
    // No client records (a starvable source's own stream from its output's monitor is no client's):
    // "index<TAB>source<TAB>client<TAB>...", "-" where there is none.
    bool noRecordingStream() const {
        const auto outputs = pulse.pactl({"list", "short", "source-outputs"});
        if (!outputs) return false;
        std::istringstream lines(*outputs);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream fields(line);
            std::string index, source, client;
            if (fields >> index >> source >> client && client != "-") return false;
        }
        return true;
    }
    PulseTestServer pulse;
};

// Pipe sources in the formats of common microphones, besides the default one.
std::string pipeSources(const std::string& run) {
    return "load-module module-pipe-source source_name=mic44 file=" + run +
           "/mic44.fifo format=s16le rate=44100 channels=2\n"
           "load-module module-pipe-source source_name=mic48 file=" +
           run +
           "/mic48.fifo format=s16le rate=48000 channels=1\n"
           "load-module module-null-sink sink_name=speaker\n";
}

TEST(AudioCaptureIntegrationTest, TheDeviceListHoldsEveryInputButNoMonitor) {
    AudioFixtureDir dir;
    Server server(dir, pipeSources((dir / "pulse" / "run").string()));
    ASSERT_TRUE(server.pulse.ready());
    auto indices = server.pulse.sourceIndices();
    ASSERT_TRUE(indices.count("testmic") && indices.count("mic44") && indices.count("mic48") &&
                indices.count("speaker.monitor"));
    Platform::Audio::PulseAudioCaptureSource lister;
    std::vector<std::uint32_t> listed;
    for (const auto& device : AudioProcessor::getAudioDevices(lister)) listed.push_back(device.id);
    std::sort(listed.begin(), listed.end());
    std::vector<std::uint32_t> expected{indices["testmic"], indices["mic44"], indices["mic48"]};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed, expected);
}

// A monitor plays back what the speakers play: it is recorded only when chosen by its id, never as
// the default that the server falls back to once the last microphone is gone. A capture stays on
// its source when the server's default changes.
TEST(AudioCaptureIntegrationTest, AMonitorIsRecordedOnlyWhenChosenAndACaptureStaysOnItsSource) {
    AudioFixtureDir dir;
    Server server(dir, "load-module module-null-sink sink_name=speaker\n"
                       "set-default-source testmic\n");
    ASSERT_TRUE(server.pulse.ready());
    const auto monitor = server.pulse.sourceIndices().at("speaker.monitor");

    // The default changes during a capture: the capture keeps recording the microphone.
    Platform::Audio::PulseAudioCaptureSource source;
    std::atomic<std::size_t> frames{0};
    Platform::Audio::AudioCaptureSource::Callbacks callbacks;
    callbacks.tap = [&](const float*, std::uint32_t count) { frames += count; };
    source.start(std::nullopt, 1600, callbacks);
    ASSERT_TRUE(server.pulse.pactl({"set-default-source", "speaker.monitor"}));
    ASSERT_TRUE(server.pulse.play(pcmTone(0.5, 16000, 0.5)));
    EXPECT_TRUE(waitFor([&] { return frames >= 6400; }));
    // "index<TAB>source<TAB>client...": the one recording stream is on the microphone.
    const auto outputs = server.pulse.pactl({"list", "short", "source-outputs"}).value_or("");
    const auto column = outputs.find('\t');
    ASSERT_NE(column, std::string::npos) << outputs;
    EXPECT_EQ(std::stoul(outputs.substr(column + 1)), server.pulse.sourceIndices().at("testmic")) << outputs;
    source.stop();

    // Only the monitor is left: no microphone, unless the monitor is asked for.
    ASSERT_TRUE(server.pulse.removePipeSource("testmic"));
    EXPECT_EQ(source.access(), Platform::Audio::CaptureAccess::noInput);
    try {
        source.start(std::nullopt, 1600, callbacks);
        ADD_FAILURE() << "the monitor was recorded as the default input";
    } catch (const Platform::Audio::AudioCaptureError& error) {
        EXPECT_EQ(error.kind(), Platform::Audio::CaptureErrorKind::noInput);
    }
    EXPECT_TRUE(server.noRecordingStream());
    std::optional<std::uint32_t> recorded;
    callbacks.input = [&](const Platform::Audio::CaptureDevice& input, const std::optional<std::string>&) {
        recorded = input.id;
    };
    EXPECT_NO_THROW(source.start(monitor, 1600, callbacks));
    EXPECT_EQ(recorded, monitor);
    source.stop();
}

// A capture of a tone, stopped once the server had taken all of it.
struct StoppedCapture {
    std::vector<float> samples;
    // The first delivery's size, and the time from it to the stop (before the stop was asked).
    std::size_t firstDelivery = 0;
    double firstToStop = 0;
};

// What a stop lost of `capture` of a tone of `seconds`; empty when nothing. The tone is measured
// from its first loud sample to its last, whatever surrounds it or lies inside it (a graph cycle
// the server missed): a final buffer held back cuts it short. A source that runs in real time
// (`realTime`: PipeWire's pipe source gives silence when nothing is played) has recorded, by the
// stop, its first delivery and the time since: a buffer held back there is seen even where it held
// only the silence after the tone, however late the stop came. Up to 0.12 s may still be on its
// way from the source.
std::string lostAtTheStop(const StoppedCapture& capture, double seconds, bool realTime) {
    constexpr double rate = 16000, onItsWay = 0.12;
    std::ostringstream fault;
    const auto tone = ParlandioTest::measureTone(capture.samples, rate);
    const double heard = double(tone.peak > 0 ? tone.span() + 1 : 0) / rate;
    if (heard < seconds - onItsWay)
        fault << "the capture holds " << int(heard * 1000) << " ms of the " << int(seconds * 1000)
              << " ms tone; ";
    const double recorded = double(capture.firstDelivery) / rate + capture.firstToStop;
    const double handed = double(capture.samples.size()) / rate;
    if (realTime && handed < recorded - onItsWay)
        fault << "the capture holds " << int(handed * 1000) << " ms of the " << int(recorded * 1000)
              << " ms the source ran until the stop";
    return fault.str();
}

// The judgement above on made-up captures: the tone whole, with the silence of a microphone after
// it for long or short, or a missed cycle inside it, is handed over; one whose last 256 ms buffer
// was held back is not, wherever that buffer falls, also where it held only silence.
TEST(AudioCaptureIntegrationTest, AStopsLossIsToldWhateverTheCaptureRan) {
    const auto tone = ParlandioTest::sineTone(440, 16000, 8800); // 0.55 s
    const ParlandioTest::MadeUpCaptures made(tone, 1600);
    const auto silence = ParlandioTest::MadeUpCaptures::silence;
    const auto join = ParlandioTest::MadeUpCaptures::join;
    // Deliveries of 4096 samples, the first one `firstToStop` before the stop.
    const auto stopped = [](std::vector<float> samples, double firstToStop) {
        return StoppedCapture{std::move(samples), 4096, firstToStop};
    };
    const auto whole = made.whole(); // 0.75 s
    EXPECT_EQ(lostAtTheStop(stopped(whole, 0.75 - 0.256), 0.55, true), "");
    EXPECT_EQ(lostAtTheStop(stopped(whole, 0.75 - 0.256 + 0.1), 0.55, true), "");
    const auto late = join({whole, silence(32000)}); // stopped 2 s after the tone
    EXPECT_EQ(lostAtTheStop(stopped(late, 2.75 - 0.256), 0.55, true), "");
    EXPECT_EQ(lostAtTheStop(stopped(made.silenced(4000, 100000, 683, 1), 0.75 - 0.256), 0.55, true), "");
    // A pipe that gives only what is written: nothing runs after the tone.
    EXPECT_EQ(lostAtTheStop(stopped(whole, 3), 0.55, false), "");
    EXPECT_NE(lostAtTheStop({}, 0.55, false), "");
    // The last buffer held back: the tone's end, or the silence after it.
    for (const std::size_t heldBack : {2000u, 2500u, 4096u}) {
        const auto cut = join({silence(1600), made.part(0, 8800 - heldBack)});
        EXPECT_NE(lostAtTheStop(stopped(cut, 0.75 - 0.256), 0.55, false), "") << heldBack;
        EXPECT_NE(lostAtTheStop(stopped(cut, 0.75 - 0.256), 0.55, true), "") << heldBack;
        const std::vector<float> silenceCut(late.begin(), late.end() - std::ptrdiff_t(heldBack));
        EXPECT_NE(lostAtTheStop(stopped(silenceCut, 2.75 - 0.256), 0.55, true), "") << heldBack;
    }
}

// A stop hands over what was recorded up to it, also with the application's long buffers (256 ms
// at 16 kHz): what the server still held when the capture stopped was lost, on PipeWire up to a
// whole buffer, the end of the last word. Stops 100 ms apart: however the buffers fall, one of
// them comes where a buffer held back would be more than what may still be on its way.
TEST(AudioCaptureIntegrationTest, AStopHandsOverWhatWasRecordedUpToIt) {
    AudioFixtureDir dir;
    Server server(dir);
    ASSERT_TRUE(server.pulse.ready());
    Platform::Audio::PulseAudioCaptureSource source;
    std::mutex mutex;
    StoppedCapture capture;
    std::chrono::steady_clock::time_point firstAt;
    Platform::Audio::AudioCaptureSource::Callbacks callbacks;
    callbacks.tap = [&](const float* samples, std::uint32_t count) {
        std::lock_guard lock(mutex);
        if (capture.samples.empty()) {
            firstAt = std::chrono::steady_clock::now();
            capture.firstDelivery = count;
        }
        capture.samples.insert(capture.samples.end(), samples, samples + count);
    };
    const bool realTime = server.pulse.kind() == PulseTestServer::Kind::pipeWire;
    for (const double length : {0.45, 0.55, 0.65}) {
        {
            std::lock_guard lock(mutex);
            capture = {};
        }
        source.start(std::nullopt, 4096, callbacks);
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(server.pulse.play(pcmTone(0.5, 16000, length)));
        // Written is not yet taken: on a loaded machine the server may read the pipe late.
        ASSERT_EQ(server.pulse.waitDrained(), 0);
        const auto stopping = std::chrono::steady_clock::now();
        source.stop();
        std::lock_guard lock(mutex);
        capture.firstToStop = std::chrono::duration<double>(stopping - firstAt).count();
        EXPECT_EQ(lostAtTheStop(capture, length, realTime), "")
            << int(length * 1000) << " ms played, stopped after "
            << int(std::chrono::duration<double>(stopping - start).count() * 1000) << " ms";
    }
}

struct SourceCase {
    std::string source;
    int rate, channels;
    bool chosen; // by id (else the default input)
};

void PrintTo(const SourceCase& c, std::ostream* out) {
    *out << c.source;
}

class SpeechCapture : public ::testing::TestWithParam<SourceCase> {};

TEST_P(SpeechCapture, ArrivesAsSoxConvertsIt) {
    const SourceCase& c = GetParam();
    AudioFixtureDir dir;
    const auto speech = dir / "phrase.wav";
    runCommand("espeak-ng -s 220 -w '" + speech.string() + "' 'quiet rivers carry light'");
    const std::string run = (dir / "pulse" / "run").string();
    Server server(dir, pipeSources(run));
    ASSERT_TRUE(server.pulse.ready());
    // A source whose player can run dry shows sound lost in the server's source beside the same
    // loss in the application's stream alone.
    const bool starvable = c.source == "starvable";
    if (starvable) {
        ASSERT_TRUE(server.pulse.addStarvableSource(c.source, c.rate, c.channels));
    }
    auto indices = server.pulse.sourceIndices();

    const auto raw = dir / (c.source + ".raw");
    const auto reference = dir / (c.source + "-16k.raw");
    const std::string format = "-r " + std::to_string(c.rate) + " -c " + std::to_string(c.channels) +
                               " -b 16 -e signed-integer -t raw";
    runCommand("sox '" + speech.string() + "' " + format + " '" + raw.string() + "'");
    runCommand("sox " + format + " '" + raw.string() + "' -r 16000 -c 1 -b 32 -e floating-point -t raw '" +
               reference.string() + "'");

    const auto expectedSamples = readRaw<float>(reference);
    // Silence after the speech, as a microphone gives it, brings the speech's last buffer out of a
    // pipe source that delivers only what is written.
    auto played = readRaw<std::int16_t>(raw);
    played.resize(played.size() + std::size_t(c.rate * c.channels * 2 / 5), 0);
    const double cycle = server.pulse.cycleSeconds(c.source);
    const std::string fifo = c.source == "testmic" ? server.pulse.fifo() : run + "/" + c.source + ".fifo";
    for (const auto& loss : starvable ? ParlandioTest::sourceLosses : ParlandioTest::capturedLosses) {
        SCOPED_TRACE(loss.name);
        // All of the speech and a tenth of a second after it; a loss in the source holds it back.
        std::optional<ParlandioTest::PulseTestServer::Hold> held = ParlandioTest::PulseTestServer::Hold{};
        const auto holdsAll = [&](const std::vector<float>& samples) {
            return holdsSound(samples,
                              expectedSamples.size() + 1600 + std::size_t((held ? held->most : 0) * 16000));
        };
        ParlandioTest::CaptureSilencer silencer(loss);
        const auto serverRecording = server.pulse.record(c.source == "testmic" ? "" : c.source);
        ASSERT_TRUE(serverRecording);
        AudioProcessor processor(std::make_shared<Platform::Audio::PulseAudioCaptureSource>());
        std::atomic<int> callbacks{0};
        processor.startRecordingLive(c.chosen ? std::optional<std::uint32_t>(indices[c.source])
                                              : std::nullopt,
                                     [&](const std::vector<float>&) { ++callbacks; });
        if (starvable)
            held = server.pulse.playStarving(played, fifo, loss.from, loss.sourceLoses());
        else if (!server.pulse.play(played, true, fifo))
            held.reset();
        ASSERT_TRUE(held);
        EXPECT_TRUE(waitFor([&] { return holdsAll(processor.audioSamples()); }, 20s) ||
                    !loss.capturePasses());
        processor.stopRecording();
        const auto serverSamples = serverRecording->stop(holdsAll);
        // The stop released the device; the server drops the stream on its own time (PipeWire a moment
        // later).
        EXPECT_TRUE(waitFor([&] { return server.noRecordingStream(); }));

        const auto samples = processor.audioSamples();
        const Comparison heard = compare(samples, expectedSamples, 16000, cycle);
        const Comparison serverHeard = compare(serverSamples, expectedSamples, 16000, cycle);
        const std::string gaps =
            ParlandioTest::describeGaps(heard.gaps, 16000, heard.origin, cycle) +
            "; the server's recording: " +
            ParlandioTest::describeGaps(serverHeard.gaps, 16000, serverHeard.origin, cycle);
        std::cout << loss.name << ": correlation " << heard.correlation << " over " << heard.compared
                  << " of " << expectedSamples.size() << " samples; " << gaps << std::endl;
        const std::string faults =
            speechFaults(heard, serverHeard, expectedSamples.size(), 16000,
                         loss.serverSound(cycle, held->least, held->most)) +
            (samples.size() + 800 < expectedSamples.size() ? "fewer samples than the speech; " : "");
        EXPECT_EQ(faults.empty(), loss.capturePasses()) << faults << gaps;
        if (loss.count > 0) continue;

        // One energy record per buffer of 1600 frames at the source's rate (and the converter's tail).
        const auto energy = processor.audioEnergy();
        EXPECT_EQ(energy.size(), std::size_t(callbacks.load()));
        const double buffers = double(expectedSamples.size()) / 16000 * c.rate / 1600;
        EXPECT_GE(double(energy.size()), buffers - 1);
        EXPECT_TRUE(std::any_of(energy.begin(), energy.end(), [](const auto& e) { return e.rel > 0.3f; }));
    }
}

// The comparison above on a sound whose capture is known: what a missed cycle does to it (a cycle's
// sound silent, held back, or its successor come early) passes where the server's recording has the
// same gap; a cycle of other sound, sound heard twice, a gap the server's recording has not, and
// samples lost do not. A server's recording that does not hold the speech (beyond the cycles its
// graph missed and the silence the test starved its source of) judges nothing: the rig failed.
TEST(AudioCaptureIntegrationTest, TheSpeechComparisonForgivesOnlyTheServersGaps) {
    constexpr double rate = 16000, cycleSeconds = 2048.0 / 48000;
    constexpr std::size_t cycle = 683, at = 8000, lead = 500;
    std::mt19937 random(7);
    std::normal_distribution<float> noise(0.0f, 0.2f);
    std::vector<float> reference(19200);
    float smoothed = 0;
    for (float& sample : reference) sample = smoothed = 0.6f * smoothed + noise(random);
    const std::size_t n = reference.size();
    const ParlandioTest::MadeUpCaptures made(reference, lead);
    const auto silence = ParlandioTest::MadeUpCaptures::silence;
    const auto join = ParlandioTest::MadeUpCaptures::join;
    const auto range = [&](std::size_t from, std::size_t to) { return made.part(from, to); };
    std::vector<float> other(cycle);
    for (float& sample : other) sample = noise(random);
    const auto aCycleSilent = join({silence(lead), range(0, at), silence(cycle), range(at + cycle, n)});
    const auto aCycleHeldBack = join({silence(lead), range(0, at), silence(cycle), range(at, n)});
    const auto heldBack = join({silence(lead), range(0, 6400), silence(4800), range(6400, n), silence(lead)});
    const auto aGap = made.silenced(9000, 1, 4800, 1);
    const auto startLost = join({silence(lead + 3200), range(3200, n), silence(lead)});
    const auto heardAgain = join({silence(lead), reference, range(n - 8000, n), silence(lead)});
    using ParlandioTest::ServerSound;
    const ServerSound pipeWire{cycleSeconds, std::nullopt}, pulseAudio{},
        starved{cycleSeconds, ParlandioTest::StarvedSource{6400, 4800, 4800}};
    enum Verdict { passes, captureFails, rigFails };
    struct Case {
        const char* name;
        std::vector<float> captured, server;
        ServerSound expected;
        Verdict verdict;
    };
    const std::vector<Case> cases{
        {"whole", made.whole(), made.whole(), pulseAudio, passes},
        {"a cycle silent, in the server's recording too", aCycleSilent, aCycleSilent, pipeWire, passes},
        {"a cycle held back, in the server's recording too", aCycleHeldBack, aCycleHeldBack, pipeWire,
         passes},
        {"0.3 s held back, in the server's recording too", heldBack, heldBack, starved, passes},
        {"a cycle silent, the server's recording whole", aCycleSilent, made.whole(), pipeWire, captureFails},
        {"a cycle held back, the server's recording whole", aCycleHeldBack, made.whole(), pipeWire,
         captureFails},
        {"a cycle of other sound", join({silence(lead), range(0, at), other, range(at + cycle, n)}),
         made.whole(), pipeWire, captureFails},
        {"two cycles silent where the server's recording has one",
         join({silence(lead), range(0, at), silence(2 * cycle), range(at + 2 * cycle, n)}), aCycleSilent,
         pipeWire, captureFails},
        {"a cycle heard twice after silence",
         join({silence(lead), range(0, at), silence(cycle), range(at - cycle, n)}), aCycleSilent, pipeWire,
         captureFails},
        {"a cycle heard twice", join({silence(lead), range(0, at), range(at - cycle, n)}), made.whole(),
         pipeWire, captureFails},
        {"0.125 s of every 0.3 s silent", made.silenced(0, 4800, 2000, 4), made.whole(), pipeWire,
         captureFails},
        {"42 % silent in 5 gaps", made.silenced(1000, 3700, 1613, 5), made.whole(), pipeWire, captureFails},
        {"half silent in one stretch", made.silenced(4000, 1, n / 2, 1), made.whole(), pipeWire,
         captureFails},
        {"the start lost, silence before it", startLost, made.whole(), pipeWire, captureFails},
        {"2000 samples dropped every 0.3 s", made.dropped(4800, 2000), made.whole(), pipeWire, captureFails},
        {"half dropped in one stretch", join({silence(lead), range(0, 4000), range(4000 + n / 2, n)}),
         made.whole(), pipeWire, captureFails},
        {"0.5 s heard again after the end", heardAgain, made.whole(), pipeWire, captureFails},
        // A broken recording of the server's.
        {"a 0.3 s gap, the server's recording empty", aGap, {}, pipeWire, rigFails},
        {"a 0.3 s gap, the server's recording silent", aGap, silence(n + 2 * lead), pipeWire, rigFails},
        {"a 0.3 s gap, the server's recording cut at 0.6 s, silence after", aGap,
         join({silence(lead), range(0, 9600), silence(n - 9600 + lead)}), pipeWire, rigFails},
        {"a 0.3 s gap, the server's recording cut at 0.6 s", aGap, join({silence(lead), range(0, 9600)}),
         pipeWire, rigFails},
        {"the start lost, the server's recording's end cut 0.2 s", startLost,
         join({silence(lead), range(0, n - 3200), silence(lead + 3200)}), pipeWire, rigFails},
        {"whole, the server's recording 0.5 s heard again after the end", made.whole(), heardAgain, pipeWire,
         rigFails},
        {"a cycle silent, in the server's recording of a server without cycles", aCycleSilent, aCycleSilent,
         pulseAudio, rigFails},
        {"0.3 s held back, the server's recording where the source was not starved", heldBack, heldBack,
         pipeWire, rigFails},
        {"a cycle silent, the server's recording without its starved source's silence", aCycleSilent,
         aCycleSilent, starved, rigFails},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Comparison heard = compare(c.captured, reference, rate, cycleSeconds);
        const Comparison server = compare(c.server, reference, rate, cycleSeconds);
        const std::string gaps = ParlandioTest::describeGaps(heard.gaps, rate, heard.origin, cycleSeconds);
        const std::string faults = speechFaults(heard, server, n, rate, c.expected);
        std::cout << c.name << ": correlation " << heard.correlation << " over " << heard.compared
                  << " samples; " << gaps << std::endl;
        EXPECT_EQ(faults.empty(), c.verdict == passes) << faults << gaps;
        EXPECT_EQ(ParlandioTest::blamesTheRig(faults), c.verdict == rigFails) << faults;
    }
}

INSTANTIATE_TEST_SUITE_P(AudioCaptureIntegrationTest, SpeechCapture,
                         ::testing::Values(SourceCase{"testmic", 16000, 1, false},
                                           SourceCase{"mic44", 44100, 2, true},
                                           SourceCase{"mic48", 48000, 1, true},
                                           SourceCase{"starvable", 48000, 1, true}),
                         [](const auto& info) { return info.param.source; });

// The first capture after a start, over a connection just made, and the next one, with the
// application's buffers (256 ms): every sample the microphone gave comes once and in order. Sound
// heard twice (at the stream's start, after a cycle the server was late for) would double a word
// of the first dictation; its start lost, with or without silence before it, would cut one. A
// cycle the server missed is silence in place of its samples, never more. Silence or a repeat the
// server's own recording has at the same place is the server's (PipeWire plays a few samples again
// when the starved source's player resumes).
TEST(AudioCaptureIntegrationTest, TheFirstCaptureAfterAStartHearsEverySampleOnceAndInOrder) {
    AudioFixtureDir dir;
    Server server(dir);
    ASSERT_TRUE(server.pulse.ready());
    constexpr std::size_t frames = 32000, applicationBuffer = 4096;
    auto played = ParlandioTest::pcm16(ParlandioTest::numberedRamp(frames));
    // The sound ends before the microphone does: a whole buffer of silence brings out its end.
    played.resize(frames + 9600, 0);

    long writtenBefore = 0;
    // Its end and a buffer after it.
    const auto holdsAll = [&](const std::vector<float>& samples) {
        const auto end = std::find_if(samples.begin(), samples.end(), [](float s) { return s > 0.94f; });
        return end != samples.end() && std::size_t(samples.end() - end) >= applicationBuffer;
    };
    const auto capture = [&](const ParlandioTest::SoundLoss& loss, const char* which, bool starvable) {
        SCOPED_TRACE(which);
        SCOPED_TRACE(loss.name);
        ParlandioTest::CaptureSilencer silencer(loss);
        const auto serverRecording = server.pulse.record();
        ASSERT_TRUE(serverRecording);
        AudioProcessor processor(std::make_shared<Platform::Audio::PulseAudioCaptureSource>());
        processor.setMinBufferLength(applicationBuffer);
        std::atomic<bool> endHeard{false};
        std::atomic<std::size_t> after{0};
        processor.startRecordingLive(std::nullopt, [&](const std::vector<float>& buffer) {
            for (float sample : buffer) {
                if (endHeard)
                    ++after;
                else if (sample > 0.94f)
                    endHeard = true;
            }
        });
        // A microphone that gives silence while nothing is said (PipeWire's, a starvable source) is
        // linked to the stream a moment after the stream is ready: what is said before that is not
        // recorded. The sound starts once the silence has come.
        const bool pipe = server.pulse.kind() == PulseTestServer::Kind::pulseAudio && !starvable;
        if (!pipe) {
            ASSERT_TRUE(waitFor([&] { return processor.audioSampleCount() > 0; }, 20s));
        }
        const std::size_t before = processor.audioSampleCount();
        const std::string fifo =
            starvable ? server.pulse.runtimeDir() + "/starvable.fifo" : server.pulse.fifo();
        std::optional<ParlandioTest::PulseTestServer::Hold> held;
        std::thread feeder([&] {
            if (starvable)
                held = server.pulse.playStarving(played, fifo, loss.from, loss.sourceLoses());
            else if (server.pulse.play(played, true, fifo))
                held.emplace();
        });
        const bool ended = waitFor([&] { return after >= applicationBuffer; }, 20s);
        processor.stopRecording();
        feeder.join();
        ASSERT_TRUE(held);
        if (!ended) {
            EXPECT_FALSE(loss.capturePasses()) << "the end of the sound never came";
            return;
        }

        const auto heard = ParlandioTest::readNumbers(processor.audioSamples(), frames, 16000);
        const auto serverHeard = ParlandioTest::readNumbers(serverRecording->stop(holdsAll), frames, 16000);
        std::cout << loss.name << ", " << which << ": " << heard.describe()
                  << "\nthe server's recording: " << serverHeard.describe() << std::endl;
        const std::string faults = ParlandioTest::numberedFaults(
            heard, serverHeard, 16000,
            loss.serverSound(server.pulse.cycleSeconds(starvable ? "starvable" : ""), held->least,
                             held->most));
        EXPECT_EQ(faults.empty(), loss.capturePasses()) << faults << heard.describe();
        if (loss.count > 0) return;
        // Where the sound begins: not in what the capture held before it was played, and on a
        // source that delivers only what is written (PulseAudio's pipe) after no more silence
        // than was written before it (the rest of the last sound's silence, for the next capture).
        const long begins = long(heard.firstAt) - heard.firstHeard;
        std::cout << which << ": the sound begins " << begins << " samples into the capture, " << before
                  << " were there before it was played" << std::endl;
        EXPECT_GE(begins + 8, long(before)) << heard.describe();
        if (pipe) {
            EXPECT_LE(begins, writtenBefore + 8) << heard.describe();
        }
        writtenBefore = long(played.size() - frames);
    };
    // Every loss in the first capture; nothing lost in the next one too.
    for (const auto& loss : ParlandioTest::capturedLosses) {
        capture(loss, "the first capture after the start", false);
        if (loss.count == 0) capture(loss, "the next one", false);
    }
    ASSERT_TRUE(server.pulse.addStarvableSource("starvable", 16000, 1));
    ASSERT_TRUE(server.pulse.pactl({"set-default-source", "starvable"}));
    for (const auto& loss : ParlandioTest::sourceLosses)
        if (loss.count > 0) capture(loss, "a capture of a starvable source", true);
}

TEST(AudioCaptureIntegrationTest, APausedCaptureSkipsWhatIsPlayedMeanwhileAndKeepsItsSamples) {
    AudioFixtureDir dir;
    Server server(dir);
    ASSERT_TRUE(server.pulse.ready());
    AudioProcessor processor(std::make_shared<Platform::Audio::PulseAudioCaptureSource>());
    processor.startRecordingLive();
    ASSERT_TRUE(server.pulse.play(pcmTone(0.25, 16000, 0.6)));
    EXPECT_TRUE(waitFor([&] { return processor.audioSampleCount() >= 8000; }));
    processor.pauseRecording();
    const std::size_t beforePause = processor.audioSampleCount();
    EXPECT_GE(beforePause, 8000u);
    ASSERT_TRUE(server.pulse.play(pcmTone(0.25, 16000, 0.6)));
    // Nothing arrives while paused, beyond a buffer that was already on its way.
    EXPECT_LE(processor.audioSampleCount(), beforePause + 1600);
    processor.resumeRecordingLive();
    ASSERT_TRUE(server.pulse.play(pcmTone(0.25, 16000, 0.6)));
    EXPECT_TRUE(waitFor([&] { return processor.audioSampleCount() >= beforePause + 8000; }));
    processor.stopRecording();
    EXPECT_GE(processor.audioSampleCount(), beforePause + 8000);
}

TEST(AudioCaptureIntegrationTest, ASourceRemovedMidRecordingEndsItWithAnErrorAndKeepsTheSamples) {
    AudioFixtureDir dir;
    Server server(dir);
    ASSERT_TRUE(server.pulse.ready());
    const std::string fifo = server.pulse.runtimeDir() + "/usb.fifo";
    const auto module = server.pulse.pactl({"load-module", "module-pipe-source", "source_name=usb",
                                            "file=" + fifo, "format=s16le", "rate=48000", "channels=2"});
    ASSERT_TRUE(module);
    std::vector<std::int16_t> stereo;
    for (std::int16_t s : pcmTone(0.5, 48000, 0.5)) stereo.insert(stereo.end(), {s, s});

    AudioProcessor processor(std::make_shared<Platform::Audio::PulseAudioCaptureSource>());
    std::atomic<bool> failed{false};
    processor.setCaptureFailedCallback([&](std::exception_ptr) { failed = true; });
    auto [stream, continuation] = processor.startStreamingRecordingLive(server.pulse.sourceIndices()["usb"]);
    ASSERT_TRUE(server.pulse.play(stereo, true, fifo));
    EXPECT_TRUE(waitFor([&] { return processor.audioSampleCount() >= 7000; }));
    ASSERT_TRUE(server.pulse.pactl({"unload-module", std::to_string(std::stoul(*module))}));
    ASSERT_TRUE(waitFor([&] { return failed.load(); }));
    EXPECT_FALSE(processor.isRecording());
    EXPECT_GE(processor.audioSampleCount(), 7000u);

    // The stream delivers what was captured, then the error; reading its end releases the device.
    std::size_t streamed = 0;
    try {
        while (auto buffer = stream->next()) streamed += buffer->size();
        ADD_FAILURE() << "the stream ended without an error";
    } catch (const Platform::Audio::AudioCaptureError& error) {
        EXPECT_EQ(error.kind(), Platform::Audio::CaptureErrorKind::deviceLost);
    }
    EXPECT_GE(streamed, 7000u);
    EXPECT_TRUE(waitFor([&] { return server.noRecordingStream(); }));
    EXPECT_GE(processor.audioSampleCount(), streamed);
}

} // namespace
