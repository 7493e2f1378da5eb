#include "NumberedSamples.h"

#include "ToneMeasurement.h"

#include <algorithm>
#include <cmath>
#include <sstream>

namespace ParlandioTest {

namespace {

constexpr double low = -0.95, high = 0.95;
// How far (in samples) a number may stray from its place before it counts as a jump: a few
// steps of the 16-bit rounding and of a converter's ripple.
constexpr double tolerance = 6;
// A jump holds for this many samples in a row; shorter strays are noise.
constexpr std::size_t settle = 16;
// The samples beside silence, where the converters ring, tell no number.
constexpr std::size_t ringing = 64;

} // namespace

std::vector<float> numberedRamp(std::size_t frames) {
    std::vector<float> ramp(frames);
    for (std::size_t i = 0; i < frames; ++i)
        ramp[i] = float(low + (high - low) * double(i) / double(std::max<std::size_t>(frames - 1, 1)));
    return ramp;
}

NumberedCapture readNumbers(const std::vector<float>& captured, std::size_t frames, double rate) {
    NumberedCapture result;
    result.frames = frames;
    const double scale = double(std::max<std::size_t>(frames - 1, 1)) / (high - low);
    // A sample's number less its place in the capture: the same all along a stretch that neither
    // repeats nor loses anything.
    const auto offset = [&](std::size_t at) {
        return (std::clamp(double(captured[at]), low, high) - low) * scale - double(at);
    };
    const auto where = [&](std::size_t at) {
        std::ostringstream text;
        text.precision(3);
        text << "at " << double(at) / rate << " s of the capture: ";
        return text.str();
    };

    // The stretches of sound between the runs of silence.
    const auto silence = silentRuns(captured, rate, 1e-5f, 0, captured.size());
    struct Stretch {
        std::size_t begin, end;
    };
    std::vector<Stretch> stretches;
    std::size_t from = 0;
    for (const ToneGap& run : silence) {
        if (run.start > from) stretches.push_back({from, run.start});
        from = run.start + run.length;
    }
    if (from < captured.size()) stretches.push_back({from, captured.size()});
    stretches.erase(std::remove_if(stretches.begin(), stretches.end(),
                                   [](const Stretch& s) { return s.end - s.begin <= 2 * ringing + settle; }),
                    stretches.end());
    if (stretches.empty()) {
        result.lost = frames;
        result.events.push_back("no numbered sample heard");
        return result;
    }

    bool any = false;
    double lastOffset = 0;
    std::size_t lastEnd = 0;
    for (const Stretch& stretch : stretches) {
        const std::size_t begin = stretch.begin + ringing, end = stretch.end - ringing;
        // The offset where the stretch begins, from its first settled samples.
        double reference = 0;
        for (std::size_t j = begin; j < begin + settle; ++j) reference += offset(j);
        reference /= double(settle);
        if (!any) {
            result.firstHeard = std::lround(reference + double(stretch.begin));
            result.firstAt = stretch.begin;
            // What came before the first sample heard: silence where there was room for it.
            if (result.firstHeard > long(tolerance)) {
                const bool room = double(stretch.begin) >= double(result.firstHeard) - tolerance;
                (room ? result.silenced : result.lost) += std::size_t(result.firstHeard);
                if (room) result.gaps.push_back({0, std::size_t(result.firstHeard)});
                result.events.push_back(where(stretch.begin) + "the ramp's first " +
                                        std::to_string(result.firstHeard) + " samples never heard" +
                                        (room ? ", silence in their place" : ""));
            }
        } else {
            // Across the silence: the samples it skipped (time went on, a missed cycle), none (the
            // sound was held back), or fewer than none (sound heard again after it).
            const double gap = double(stretch.begin - lastEnd);
            const long skipped = std::lround(reference - lastOffset + gap);
            const std::string silent = milliseconds(gap, rate) + " of silence, ";
            const auto before = std::size_t(std::max(0L, std::lround(lastOffset + double(lastEnd))));
            if (skipped < -long(tolerance)) {
                result.repeated += std::size_t(-skipped);
                result.repeats.push_back(
                    {before - std::min(before, std::size_t(-skipped)), std::size_t(-skipped)});
                result.gaps.push_back({before, std::size_t(gap)});
                result.events.push_back(where(lastEnd) + silent + "then " + std::to_string(-skipped) +
                                        " samples heard again");
            } else if (skipped > long(tolerance)) {
                const auto count = std::size_t(skipped);
                // Silence stands for as many samples as it lasts; any more were lost.
                const auto replaced = std::min(count, std::size_t(gap + tolerance));
                result.silenced += replaced;
                result.gaps.push_back({before, replaced});
                result.lost += count - replaced;
                result.events.push_back(
                    where(lastEnd) + silent + std::to_string(count) + " samples never heard" +
                    (count > replaced
                         ? " (" + std::to_string(count - replaced) + " more than the silence lasts)"
                         : ""));
            } else {
                result.heldBack += std::size_t(gap);
                result.gaps.push_back({before, std::size_t(gap)});
                result.events.push_back(where(lastEnd) + silent + "nothing skipped");
            }
        }
        any = true;
        // Along the stretch: a jump of the offset that holds is a splice.
        double sum = 0;
        std::size_t count = 0;
        for (std::size_t j = begin; j < end; ++j) {
            const double here = offset(j);
            if (std::fabs(here - reference) <= tolerance) {
                // The reference follows slow drift (a converter's gain).
                sum += here;
                if (++count == settle) {
                    reference = sum / double(settle);
                    sum = 0;
                    count = 0;
                }
                continue;
            }
            std::size_t held = j;
            while (held < end && held < j + settle && std::fabs(offset(held) - reference) > tolerance) ++held;
            if (held < j + settle) continue; // noise
            double next = 0;
            for (std::size_t k = j; k < j + settle; ++k) next += offset(k);
            next /= double(settle);
            const long jump = std::lround(next - reference);
            if (jump < 0) {
                result.repeated += std::size_t(-jump);
                result.repeats.push_back(
                    {std::size_t(std::max(0L, std::lround(next + double(j)))), std::size_t(-jump)});
                result.events.push_back(where(j) + std::to_string(-jump) + " samples heard again");
            } else {
                result.lost += std::size_t(jump);
                result.events.push_back(where(j) + std::to_string(jump) + " samples skipped");
            }
            reference = next;
            sum = 0;
            count = 0;
            j += settle - 1;
        }
        lastOffset = reference;
        lastEnd = stretch.end;
    }
    result.lastHeard = std::lround(lastOffset + double(lastEnd - 1));
    const long missing = long(frames) - 1 - result.lastHeard;
    if (missing > long(tolerance)) {
        const bool room = double(captured.size() - lastEnd) >= double(missing) - tolerance;
        (room ? result.silenced : result.lost) += std::size_t(missing);
        if (room) result.gaps.push_back({std::size_t(result.lastHeard + 1), std::size_t(missing)});
        result.events.push_back(where(lastEnd) + "the ramp's last " + std::to_string(missing) +
                                " samples never heard" + (room ? ", silence in their place" : ""));
    }
    return result;
}

std::string NumberedCapture::describe() const {
    std::ostringstream text;
    text << frames << " numbered samples: heard " << firstHeard << " to " << lastHeard << " (the first at "
         << firstAt << " of the capture), " << repeated << " repeated, " << lost << " lost, " << silenced
         << " silenced, " << heldBack << " held back";
    for (const std::string& event : events) text << "\n  " << event;
    return text.str();
}

std::string numberedFaults(const NumberedCapture& heard, const NumberedCapture& server, double rate,
                           const ServerSound& expected) {
    std::ostringstream rig;
    if (server.firstHeard < 0) rig << "no numbered sample; ";
    if (server.lost) rig << server.lost << " samples lost; ";
    // The few samples PipeWire plays again where the starved source's player resumed.
    const double cycle = expected.cycleSeconds * rate;
    const auto resumed = [&](const ToneGap& repeat) {
        return expected.starved && double(repeat.length) <= cycle &&
               std::fabs(double(repeat.start + repeat.length) - double(expected.starved->start)) <=
                   rate / 250 + cycle;
    };
    for (const ToneGap& repeat : server.repeats)
        if (!resumed(repeat))
            rig << repeat.length << " samples heard again from the ramp's " << repeat.start << "th on; ";
    rig << serverGapFaults(server.gaps, expected, rate);
    if (const std::string faults = rigFaults(rig.str()); !faults.empty()) return faults;
    std::ostringstream faults;
    for (const ToneGap& repeat : heard.repeats)
        if (!inServerRecording(repeat, server.repeats, rate))
            faults << repeat.length << " samples heard again from the ramp's " << repeat.start
                   << "th on, which the server's recording has not; ";
    if (heard.lost) faults << heard.lost << " samples lost; ";
    faults << gapsNotInServerRecording(heard.gaps, server.gaps, rate);
    return faults.str();
}

} // namespace ParlandioTest
