/*
 * Decides frame by frame whether audio is loud enough to count as active. voiceActivity works out
 * the number of frames from the signal length and leaves the measuring to the free function, which
 * takes its settings as arguments and needs no detector. The flags feed the range and timestamp
 * methods of the base class.
 */
#include "DuduvizIze/Core/Audio/EnergyVAD.h"

#include <algorithm>
#include <cmath>

namespace dz {

EnergyVAD::EnergyVAD(int sampleRate, int frameLengthSamples, int frameOverlapSamples, float energyThreshold)
    : VoiceActivityDetector(sampleRate, frameLengthSamples, frameOverlapSamples),
      energyThreshold(energyThreshold) {}

EnergyVAD EnergyVAD::fromSeconds(int sampleRate, float frameLength, float frameOverlap,
                                 float energyThreshold) {
    // The casts drop the fraction, so a frame length shorter than one sample becomes 0 and the
    // base constructor throws.
    return EnergyVAD(sampleRate, static_cast<int>(frameLength * float(sampleRate)),
                     static_cast<int>(frameOverlap * float(sampleRate)), energyThreshold);
}

std::vector<bool> EnergyVAD::voiceActivity(std::span<const float> samples) const {
    // Rounding up keeps a partial last frame: 4000 samples in frames of 1600 give 2.5, so 3 flags.
    const auto chunkCount =
        static_cast<std::int64_t>(std::ceil(double(samples.size()) / double(frameLengthSamples)));
    return calculateVoiceActivityInChunks(samples, chunkCount, frameLengthSamples, frameOverlapSamples,
                                          energyThreshold);
}

std::vector<bool> calculateVoiceActivityInChunks(std::span<const float> samples, std::int64_t chunkCount,
                                                 int frameLengthSamples, int frameOverlapSamples,
                                                 float energyThreshold) {
    const auto count = static_cast<std::int64_t>(samples.size());
    std::vector<bool> flags;
    flags.reserve(static_cast<std::size_t>(std::max<std::int64_t>(chunkCount, 0)));
    for (std::int64_t i = 0; i < chunkCount; ++i) {
        const std::int64_t start = std::min(i * frameLengthSamples, count);
        const std::int64_t end = std::min(start + frameLengthSamples + frameOverlapSamples, count);
        double sumOfSquares = 0;
        for (std::int64_t k = start; k < end; ++k) sumOfSquares += double(samples[k]) * double(samples[k]);
        // Dividing by the samples actually present keeps a short last frame from looking quieter;
        // the test avoids 0/0 for a frame without samples.
        const float energy =
            end > start ? static_cast<float>(std::sqrt(sumOfSquares / double(end - start))) : 0.0f;
        flags.push_back(energy > energyThreshold);
    }
    return flags;
}

} // namespace dz
