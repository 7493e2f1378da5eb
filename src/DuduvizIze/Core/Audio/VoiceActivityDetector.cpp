/*
 * Turns per-frame activity flags into sample ranges, times and silences. A subclass supplies the
 * flags through voiceActivity; calculateActiveChunks merges them into ranges, and the clip and
 * timestamp methods only convert those ranges into other forms. findLongestSilence works on flags
 * the caller already has, and its frame indices become samples or seconds through the two index
 * conversions.
 */
#include "DuduvizIze/Core/Audio/VoiceActivityDetector.h"

#include <algorithm>
#include <stdexcept>

namespace dz {

VoiceActivityDetector::VoiceActivityDetector(int sampleRate, int frameLengthSamples, int frameOverlapSamples)
    : sampleRate(sampleRate), frameLengthSamples(frameLengthSamples),
      frameOverlapSamples(frameOverlapSamples) {
    // The sample rate and frame length are divisors later on, so zero is refused here along with
    // negative values.
    if (sampleRate <= 0)
        throw std::invalid_argument("A voice activity detector needs a positive sample rate");
    if (frameLengthSamples <= 0)
        throw std::invalid_argument("A voice activity detector needs a positive frame length");
    if (frameOverlapSamples < 0)
        throw std::invalid_argument("A voice activity detector's frame overlap cannot be negative");
}

// Runs on the calling thread and returns when the flags are complete.
std::vector<bool> VoiceActivityDetector::voiceActivityAsync(std::span<const float> samples) const {
    return voiceActivity(samples);
}

std::vector<ActiveChunk> VoiceActivityDetector::calculateActiveChunks(std::span<const float> samples) const {
    const std::vector<bool> flags = voiceActivity(samples);
    const auto count = static_cast<std::int64_t>(samples.size());
    std::vector<ActiveChunk> chunks;
    bool previousActive = false;
    for (std::size_t i = 0; i < flags.size(); ++i) {
        if (flags[i]) {
            const std::int64_t start = std::int64_t(i) * frameLengthSamples;
            // The last frame may be partial: with 4000 samples and frames of 1600, frame 2 starts
            // at 3200 and ends at 4000, not 4800.
            const std::int64_t end = std::min(start + frameLengthSamples, count);
            // An active frame after an inactive one opens a range, and one after an active frame
            // extends it. With those sizes, flags false, true, true give the single range 1600 to
            // 4000.
            if (!previousActive)
                chunks.push_back({start, end});
            else
                chunks.back().endIndex = end;
        }
        previousActive = flags[i];
    }
    return chunks;
}

std::int64_t VoiceActivityDetector::voiceActivityIndexToAudioSampleIndex(std::int64_t index) const {
    return index * frameLengthSamples;
}

float VoiceActivityDetector::voiceActivityIndexToSeconds(std::int64_t index) const {
    return float(index * frameLengthSamples) / float(sampleRate);
}

std::optional<ActiveChunk> VoiceActivityDetector::findLongestSilence(const std::vector<bool>& flags) const {
    std::optional<ActiveChunk> longest;
    const auto count = static_cast<std::int64_t>(flags.size());
    std::int64_t i = 0;
    while (i < count) {
        if (flags[i]) {
            ++i;
            continue;
        }
        std::int64_t end = i;
        while (end < count && !flags[end]) ++end;
        // The strict comparison lets an equally long later run lose: two silent frames, one active
        // and two silent give 0 to 2.
        if (!longest || end - i > longest->endIndex - longest->startIndex) longest = ActiveChunk{i, end};
        // Continues after the run just measured, so its frames are not scanned again as shorter
        // runs.
        i = end;
    }
    return longest;
}

std::vector<float> VoiceActivityDetector::voiceActivityClipTimestamps(std::span<const float> samples) const {
    std::vector<float> timestamps;
    for (const auto& [start, end] : calculateActiveChunks(samples)) {
        // A float holds whole numbers exactly only up to 16,777,216, so later sample indices may
        // be rounded; calculateNonSilentSeekClips keeps the integers.
        timestamps.push_back(float(start) / float(sampleRate));
        timestamps.push_back(float(end) / float(sampleRate));
    }
    return timestamps;
}

std::vector<std::pair<std::int64_t, std::int64_t>>
VoiceActivityDetector::calculateNonSilentSeekClips(std::span<const float> samples) const {
    std::vector<std::pair<std::int64_t, std::int64_t>> clips;
    for (const auto& [start, end] : calculateActiveChunks(samples)) clips.emplace_back(start, end);
    return clips;
}

std::vector<std::pair<float, float>>
VoiceActivityDetector::calculateSeekTimestamps(std::span<const float> samples) const {
    std::vector<std::pair<float, float>> timestamps;
    for (const auto& [start, end] : calculateActiveChunks(samples))
        timestamps.emplace_back(float(start) / float(sampleRate), float(end) / float(sampleRate));
    return timestamps;
}

} // namespace dz
