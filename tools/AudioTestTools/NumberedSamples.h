#pragma once

#include "ToneMeasurement.h"

#include <cstddef>
#include <string>
#include <vector>

namespace ParlandioTest {

// A ramp from -0.95 to 0.95 over `frames` samples (mono): every sample's value tells its number,
// also after a sound server has converted it to another rate and back (a converter keeps a
// straight line straight). In 16-bit samples two seconds at 16 kHz leave two steps of the
// sample's last bit between neighbours.
std::vector<float> numberedRamp(std::size_t frames);

// What a capture of a numbered ramp holds: which of its samples came, which came twice, which
// never did and what stood in their place.
struct NumberedCapture {
    std::size_t frames = 0;   // the ramp's length
    long firstHeard = -1;     // the number of the first sample heard (-1: none)
    long lastHeard = -1;      // and of the last one
    std::size_t firstAt = 0;  // where in the capture the first sample heard stands
    std::size_t repeated = 0; // samples heard a second time
    std::size_t lost = 0;     // samples never heard, no silence in their place
    std::size_t silenced = 0; // samples never heard, silence in their place
    std::size_t heldBack = 0; // silence put between two samples that follow each other
    // Every run of silence among the ramp's samples (not before its first or after its last sample
    // when they were heard): where in the ramp it stands (the number of the sample it comes before)
    // and how long it lasts, or for how many samples it stands where they were never heard.
    std::vector<ToneGap> gaps;
    // Every stretch heard a second time: the number of its first sample and how many.
    std::vector<ToneGap> repeats;
    std::vector<std::string> events; // each of the above where it happened, in capture order

    std::string describe() const;
};

// Reads the numbers of a capture at `rate` of numberedRamp(frames). The ramp's samples before
// the first heard one and after the last one count as lost, unless silence stands where they
// would be. Silence is a run of 2 ms or more with no sample above 1e-5.
NumberedCapture readNumbers(const std::vector<float>& captured, std::size_t frames, double rate);

// What is wrong with a capture of the whole ramp, as read; empty when nothing is. No sample is
// lost. Silence stands among the samples, and a stretch is heard twice, only where the server's
// own recording of the same source, made beside the capture and read the same way, has it too
// (inServerRecording): PipeWire plays a few samples again when a player that ran dry resumes.
// The server's recording is judged first: every sample of the ramp, silence only where `expected`
// explains it (serverGapFaults), a stretch heard twice only where the source's player resumed and
// no longer than a cycle; else the rig failed, and the faults say so.
std::string numberedFaults(const NumberedCapture& heard, const NumberedCapture& server, double rate,
                           const ServerSound& expected);

} // namespace ParlandioTest
