#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace dz {

// A range of sample indices (or of frame indices, for silences), end exclusive.
struct ActiveChunk {
    std::int64_t startIndex = 0;
    std::int64_t endIndex = 0;
    friend bool operator==(const ActiveChunk&, const ActiveChunk&) = default;
};

// Marks, frame by frame, whether 16 kHz samples hold speech. Frame i covers samples
// i * frameLengthSamples up to the smaller of i * frameLengthSamples + frameLengthSamples +
// frameOverlapSamples and the signal length; frames step by frameLengthSamples. Subclasses
// supply the decision; everything else derives from it. Detectors hold only values fixed at
// construction, so one detector may serve several threads at once.
class VoiceActivityDetector {
public:
    virtual ~VoiceActivityDetector() = default;

    const int sampleRate;
    const int frameLengthSamples;
    const int frameOverlapSamples;

    // One flag per frame, true where the frame is active.
    virtual std::vector<bool> voiceActivity(std::span<const float> samples) const = 0;
    // The same; the form callers use from asynchronous code.
    virtual std::vector<bool> voiceActivityAsync(std::span<const float> samples) const;

    // Sample ranges of consecutive active frames; a range ends at its last frame's end without
    // the overlap, and never past the signal.
    virtual std::vector<ActiveChunk> calculateActiveChunks(std::span<const float> samples) const;

    virtual std::int64_t voiceActivityIndexToAudioSampleIndex(std::int64_t index) const;
    virtual float voiceActivityIndexToSeconds(std::int64_t index) const;

    // The longest run of false flags as a frame range (end exclusive); the earliest of equally
    // long runs. None for an empty list or one without a false flag.
    virtual std::optional<ActiveChunk> findLongestSilence(const std::vector<bool>& flags) const;

    // The active ranges in seconds, flattened as start, end, start, end, ... (the form of the
    // decoding options' clip timestamps).
    virtual std::vector<float> voiceActivityClipTimestamps(std::span<const float> samples) const;
    // The active ranges as (start, end) sample pairs.
    virtual std::vector<std::pair<std::int64_t, std::int64_t>>
    calculateNonSilentSeekClips(std::span<const float> samples) const;
    // The active ranges as (startTime, endTime) pairs in seconds.
    virtual std::vector<std::pair<float, float>>
    calculateSeekTimestamps(std::span<const float> samples) const;

protected:
    // Throws std::invalid_argument for a sample rate or frame length that is not positive or a
    // negative overlap.
    VoiceActivityDetector(int sampleRate, int frameLengthSamples, int frameOverlapSamples);
};

} // namespace dz
