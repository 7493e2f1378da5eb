#include "ToneMeasurement.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <sstream>
#include <string_view>

namespace ParlandioTest {

std::vector<float> sineTone(double hz, double rate, std::size_t frames, unsigned channels, float amplitude) {
    std::vector<float> samples(frames * channels);
    for (std::size_t f = 0; f < frames; ++f)
        for (unsigned c = 0; c < channels; ++c)
            samples[f * channels + c] =
                float(amplitude * std::sin(2 * std::numbers::pi * hz * double(f) / rate));
    return samples;
}

std::vector<std::int16_t> pcm16(const std::vector<float>& samples) {
    std::vector<std::int16_t> result(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i)
        result[i] = std::int16_t(std::lround(std::clamp(samples[i] * 32768.0f, -32768.0f, 32767.0f)));
    return result;
}

std::vector<ToneGap> silentRuns(const std::vector<float>& samples, double rate, float level,
                                std::size_t begin, std::size_t end) {
    std::vector<ToneGap> runs;
    const std::size_t shortest = std::max<std::size_t>(2, std::size_t(rate / 500));
    end = std::min(end, samples.size());
    for (std::size_t i = begin; i < end;) {
        if (std::fabs(samples[i]) > level) {
            ++i;
            continue;
        }
        std::size_t after = i;
        while (after < end && std::fabs(samples[after]) <= level) ++after;
        if (after - i >= shortest) runs.push_back({i, after - i});
        i = after;
    }
    return runs;
}

namespace {

// A silent run may take in the quiet samples around a zero crossing on either side.
double quietAround(double rate) {
    return 1 + rate / 4000;
}

} // namespace

std::string milliseconds(double samples, double rate) {
    std::ostringstream text;
    text.precision(3);
    text << samples * 1000 / rate << " ms";
    return text.str();
}

std::size_t missedCycles(std::size_t length, double rate, double cycleSeconds) {
    if (cycleSeconds <= 0) return 0;
    return std::max<std::size_t>(
        1, std::size_t(std::ceil((double(length) - quietAround(rate)) / (cycleSeconds * rate))));
}

std::string describeGaps(const std::vector<ToneGap>& gaps, double rate, std::size_t origin,
                         double cycleSeconds) {
    if (gaps.empty()) return "no gap in the tone";
    std::ostringstream text;
    text.precision(3);
    text << gaps.size() << (gaps.size() == 1 ? " gap" : " gaps") << " of silence in the tone:";
    for (const ToneGap& gap : gaps) {
        text << (&gap == &gaps.front() ? " " : ", ") << milliseconds(double(gap.length), rate);
        if (const std::size_t cycles = missedCycles(gap.length, rate, cycleSeconds))
            text << " (" << cycles << (cycles == 1 ? " cycle)" : " cycles)");
        text << " at " << (double(gap.start) - double(origin)) / rate << " s";
    }
    return text.str();
}

std::string gapsNotInServerRecording(const std::vector<ToneGap>& gaps, const std::vector<ToneGap>& serverGaps,
                                     double rate) {
    std::ostringstream text;
    for (const ToneGap& gap : gaps) {
        if (!inServerRecording(gap, serverGaps, rate))
            text << "a gap of " << milliseconds(double(gap.length), rate) << " at "
                 << milliseconds(double(gap.start), rate)
                 << " of the sound that the server's recording has not; ";
    }
    return text.str();
}

std::string serverGapFaults(const std::vector<ToneGap>& serverGaps, const ServerSound& expected,
                            double rate) {
    const double spread = rate / 250, cycle = expected.cycleSeconds * rate;
    std::ostringstream text;
    const auto starvedAt = [&](const ToneGap& gap) {
        return expected.starved &&
               std::fabs(double(gap.start) - double(expected.starved->start)) <= spread + cycle;
    };
    bool starvedFound = false;
    for (const ToneGap& gap : serverGaps) {
        if (starvedAt(gap)) {
            starvedFound = true;
            const double least = double(expected.starved->leastHeld),
                         most = double(expected.starved->mostHeld);
            if (double(gap.length) < least - spread - cycle || double(gap.length) > most + spread + cycle)
                text << "the starved source's silence at " << milliseconds(double(gap.start), rate)
                     << " of the sound lasts " << milliseconds(double(gap.length), rate)
                     << ", its player was held back " << milliseconds(least, rate) << " to "
                     << milliseconds(most, rate) << "; ";
            continue;
        }
        if (cycle > 0 && missedCycles(gap.length, rate, expected.cycleSeconds) <= 3) continue;
        text << "a gap of " << milliseconds(double(gap.length), rate) << " at "
             << milliseconds(double(gap.start), rate) << " of the sound, which "
             << (cycle > 0 ? "more than three missed cycles" : "no cycle of this server") << " would make; ";
    }
    if (expected.starved && !starvedFound)
        text << "no silence at " << milliseconds(double(expected.starved->start), rate)
             << " of the sound, where the test starved the source; ";
    return text.str();
}

namespace {

constexpr std::string_view rigFailed =
    "the server's own recording is not the sound played: the test rig failed, not the capture: ";

} // namespace

std::string rigFaults(const std::string& faults) {
    return faults.empty() ? faults : std::string(rigFailed) + faults;
}

bool blamesTheRig(const std::string& faults) {
    return faults.rfind(rigFailed, 0) == 0;
}

bool inServerRecording(const ToneGap& gap, const std::vector<ToneGap>& serverGaps, double rate) {
    const double spread = rate / 250;
    return std::any_of(serverGaps.begin(), serverGaps.end(), [&](const ToneGap& server) {
        return double(gap.start) >= double(server.start) - spread &&
               double(gap.start + gap.length) <= double(server.start + server.length) + spread;
    });
}

namespace {

// Upward zero crossings of [begin, end), at fractions of a sample. Between two crossings the
// signal must have been below -threshold and then above +threshold, so the ringing and the
// rounding noise around zero in a gap count for nothing.
std::vector<double> upwardCrossings(const std::vector<float>& samples, std::size_t begin, std::size_t end,
                                    float threshold) {
    std::vector<double> crossings;
    bool below = false;
    for (std::size_t i = begin; i < end; ++i) {
        if (samples[i] < -threshold) {
            below = true;
        } else if (below && samples[i] > threshold) {
            below = false;
            std::size_t j = i;
            while (j > begin + 1 && samples[j - 1] >= 0) --j;
            const double a = samples[j - 1], b = samples[j];
            crossings.push_back(double(j - 1) + (a < 0 && b >= 0 ? a / (a - b) : 0.0));
        }
    }
    return crossings;
}

} // namespace

ToneMeasurement measureTone(const std::vector<float>& samples, double rate) {
    ToneMeasurement result;
    for (float s : samples) result.peak = std::max(result.peak, std::fabs(s));
    if (result.peak == 0) return result;
    const auto loud = [&](float s) { return std::fabs(s) > result.peak / 5; };
    const auto first = std::find_if(samples.begin(), samples.end(), loud);
    result.first = std::size_t(first - samples.begin());
    result.last =
        std::size_t(std::find_if(samples.rbegin(), samples.rend(), loud).base() - samples.begin()) - 1;

    // A sine stays below a tenth of its peak for 3 % of a period around each zero crossing, well
    // under 2 ms down to tones of 20 Hz.
    result.gaps =
        silentRuns(samples, rate, std::nextafter(result.peak / 10, 0.0f), result.first, result.last + 1);
    std::size_t stretch = result.first, cycles = 0;
    double samplesMeasured = 0;
    const auto measure = [&](std::size_t end) {
        const auto crossings = upwardCrossings(samples, stretch, end, result.peak / 2);
        if (crossings.size() < 2) return;
        cycles += crossings.size() - 1;
        samplesMeasured += crossings.back() - crossings.front();
    };
    for (const ToneGap& gap : result.gaps) {
        measure(gap.start);
        stretch = gap.start + gap.length;
    }
    measure(result.last + 1);
    if (samplesMeasured > 0) {
        result.hz = double(cycles) * rate / samplesMeasured;
        result.measuredSeconds = samplesMeasured / rate;
    }
    return result;
}

namespace {

// The gaps of a recorded tone placed in the tone (from its first loud sample), with a tone cut
// short as a gap at its end.
std::vector<ToneGap> placedGaps(const ToneMeasurement& heard, double length, double edges) {
    std::vector<ToneGap> gaps;
    for (const ToneGap& gap : heard.gaps) gaps.push_back({gap.start - heard.first, gap.length});
    if (double(heard.span()) < length - edges)
        gaps.push_back({heard.span(), std::size_t(length - double(heard.span()))});
    return gaps;
}

// What is wrong with a measured tone as a recording of the one played, its gaps (placed in the
// tone) forgiven as `unforgiven` leaves them, and no more of the tone lost than `mayLose` samples.
// `lost` gets how much of it was lost: the tone's length less what its span holds between the gaps.
// A gap that held the sound back (a source whose player ran dry) loses none; one that took the
// sound's place (a missed cycle), a tone cut short, or samples dropped without silence lose some.
std::string measuredFaults(const ToneMeasurement& heard, const std::string& unforgiven, double mayLose,
                           double rate, double played, double seconds, float amplitude, double& lost) {
    const double length = seconds * rate, edges = rate / 1000;
    lost = length;
    if (heard.peak == 0) return "no sound; ";
    std::ostringstream faults;
    double silent = 0;
    for (const auto& gap : heard.gaps) silent += double(gap.length);
    const double held = double(heard.span()) - silent;
    lost = std::max(0.0, length - held);
    if (held > length + edges)
        faults << "more tone than was played (" << milliseconds(held - length, rate) << "); ";
    faults << unforgiven;
    if (lost > mayLose + edges)
        faults << milliseconds(lost, rate) << " of the tone lost, " << milliseconds(lost - mayLose, rate)
               << " more than the server's recording forgives; ";
    // Whole cycles of the tone only: up to a period (and a sample) less at each end of every stretch.
    const double least = held / rate - 2 * double(heard.gaps.size() + 1) * (1 / played + 1 / rate);
    if (heard.measuredSeconds < least)
        faults << "the tone measured over " << heard.measuredSeconds << " s, less than " << least << " s; ";
    if (heard.hz <= played * 0.97 || heard.hz >= played * 1.03) faults << heard.hz << " Hz heard; ";
    if (std::fabs(heard.peak - amplitude) > 0.08f) faults << "a peak of " << heard.peak << "; ";
    return faults.str();
}

} // namespace

std::string toneFaults(const std::vector<float>& samples, const std::vector<float>& serverRecording,
                       double rate, double played, double seconds, float amplitude, const ServerSound& server,
                       std::string* described) {
    // The first and the last sample above a fifth of the peak lie within a sample or two of the
    // tone's ends; the resampler's edges add a few.
    const double length = seconds * rate, edges = rate / 1000;
    const ToneMeasurement heard = measureTone(samples, rate),
                          serverHeard = measureTone(serverRecording, rate);
    const auto gaps = placedGaps(heard, length, edges), serverGaps = placedGaps(serverHeard, length, edges);
    std::ostringstream text;
    text << played << " Hz played for " << seconds << " s, " << heard.hz << " Hz heard over "
         << heard.measuredSeconds << " s of a span of " << double(heard.span()) / rate << " s; "
         << describeGaps(gaps, rate, 0) << "; the server's recording: " << serverHeard.hz << " Hz over "
         << serverHeard.measuredSeconds << " s of a span of " << double(serverHeard.span()) / rate << " s; "
         << describeGaps(serverGaps, rate, 0);
    if (described) *described = text.str();
    // The server's recording may lose what its explained gaps (and a tone cut short at its end, a
    // gap there) take; the capture what the server's recording lost.
    double serverMayLose = 0, serverLost = 0, lost = 0;
    for (const auto& gap : serverGaps) serverMayLose += double(gap.length);
    std::string faults =
        rigFaults(measuredFaults(serverHeard, serverGapFaults(serverGaps, server, rate), serverMayLose, rate,
                                 played, seconds, amplitude, serverLost));
    if (faults.empty())
        faults = measuredFaults(heard, gapsNotInServerRecording(gaps, serverGaps, rate), serverLost, rate,
                                played, seconds, amplitude, lost);
    return faults.empty() ? faults : faults + "(" + text.str() + ")";
}

std::vector<float> MadeUpCaptures::join(std::initializer_list<std::vector<float>> parts) {
    std::vector<float> joined;
    for (const auto& p : parts) joined.insert(joined.end(), p.begin(), p.end());
    return joined;
}

std::vector<float> MadeUpCaptures::part(std::size_t from, std::size_t to) const {
    return std::vector<float>(sound_.begin() + long(from), sound_.begin() + long(to));
}

std::vector<float> MadeUpCaptures::silenced(std::size_t from, std::size_t every, std::size_t length,
                                            std::size_t count) const {
    auto samples = whole();
    for (std::size_t n = 0; n < count; ++n)
        std::fill_n(samples.begin() + long(lead_ + from + n * every), length, 0.0f);
    return samples;
}

std::vector<float> MadeUpCaptures::dropped(std::size_t every, std::size_t length) const {
    std::vector<float> samples = silence(lead_);
    for (std::size_t at = 0; at < sound_.size(); at += every) {
        const auto kept = part(at, std::min(at + every - length, sound_.size()));
        samples.insert(samples.end(), kept.begin(), kept.end());
    }
    samples.resize(samples.size() + lead_, 0.0f);
    return samples;
}

} // namespace ParlandioTest
