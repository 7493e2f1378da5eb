#pragma once

#include "DuduvizIze/Core/Audio/VoiceActivityDetector.h"

namespace dz {

// A frame is active when the root mean square of its samples exceeds the energy threshold.
class EnergyVAD : public VoiceActivityDetector {
public:
    EnergyVAD(int sampleRate, int frameLengthSamples, int frameOverlapSamples, float energyThreshold);

    // Frame length and overlap in seconds; each becomes the integer part of seconds * sampleRate
    // (computed in single precision).
    static EnergyVAD fromSeconds(int sampleRate, float frameLength, float frameOverlap,
                                 float energyThreshold);

    // The detector the pipeline uses when none is configured: 16000 Hz, 1600-sample frames, no
    // overlap, threshold 0.02.
    static EnergyVAD pipelineDefault() { return EnergyVAD(16000, 1600, 0, 0.02f); }

    const float energyThreshold;

    // ceil(count / frameLengthSamples) flags.
    std::vector<bool> voiceActivity(std::span<const float> samples) const override;
};

// The per-frame decision of EnergyVAD: for i < chunkCount, the root mean square of samples
// i * frameLengthSamples ..< min(that + frameLengthSamples + frameOverlapSamples, count) compared
// strictly against the threshold. A frame that starts past the samples is inactive.
std::vector<bool> calculateVoiceActivityInChunks(std::span<const float> samples, std::int64_t chunkCount,
                                                 int frameLengthSamples, int frameOverlapSamples,
                                                 float energyThreshold);

} // namespace dz
