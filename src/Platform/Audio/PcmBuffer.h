#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

namespace Audio {

// Audio in transit: 32-bit float samples, one array per channel (non-interleaved), a sample
// rate, a frame capacity and the number of valid frames. Shared by file loading, conversion and
// microphone capture. A value type: a copy holds the valid frames (and zeros up to the same
// capacity). Storage is zeroed memory that large buffers only take up as it is written, so a
// generous capacity costs little, and growing a large buffer does not copy it.
// Asks the kernel to back a large block of sample memory with huge pages where it can: writing
// hours of audio into fresh memory otherwise spends much of its time in page faults. A hint;
// small or unaligned blocks are left alone.
void adviseLargeSampleMemory(void* memory, std::size_t bytes) noexcept;

class PcmBuffer {
public:
    // An empty mono buffer at 16000 Hz without capacity.
    PcmBuffer() : PcmBuffer(16000.0, 1, 0) {}

    // Throws AudioError for a sample rate that is not finite and positive or no channels, and
    // std::bad_alloc when the memory cannot be had. The samples of the capacity are zero.
    PcmBuffer(double sampleRate, std::uint32_t channelCount, std::uint32_t frameCapacity);

    PcmBuffer(const PcmBuffer& other);
    PcmBuffer& operator=(const PcmBuffer& other);
    PcmBuffer(PcmBuffer&&) noexcept = default;
    PcmBuffer& operator=(PcmBuffer&&) noexcept = default;

    // A buffer holding the given mono samples.
    static PcmBuffer mono(double sampleRate, std::span<const float> samples);

    double sampleRate() const noexcept { return sampleRate_; }
    std::uint32_t channelCount() const noexcept { return static_cast<std::uint32_t>(channels_.size()); }
    std::uint32_t frameCapacity() const noexcept { return frameCapacity_; }
    std::uint32_t frameLength() const noexcept { return frameLength_; }

    // Throws AudioError when the length exceeds the capacity.
    void setFrameLength(std::uint32_t frameLength);

    // Grows the capacity to at least `frames`, keeping the samples, with zeros after them; never
    // shrinks. Throws std::bad_alloc when the memory cannot be had.
    void reserveFrames(std::uint32_t frames);

    // Channel storage of frameCapacity() samples. Throws AudioError for a channel out of range.
    float* channelData(std::uint32_t channel);
    const float* channelData(std::uint32_t channel) const;

    // The valid samples (frameLength()) of one channel.
    std::span<float> channel(std::uint32_t channel) { return {channelData(channel), frameLength_}; }
    std::span<const float> channel(std::uint32_t channel) const {
        return {channelData(channel), frameLength_};
    }

    // Appends frames startingFrame ..< startingFrame + frameCount of `other` after the valid
    // frames. False, and nothing changed, when the sample rates or channel counts differ, the
    // range lies outside other's valid frames, or the result would exceed the capacity.
    bool appendContents(const PcmBuffer& other, std::uint32_t startingFrame, std::uint32_t frameCount);
    bool appendContents(const PcmBuffer& other) { return appendContents(other, 0, other.frameLength()); }

private:
    struct Free {
        void operator()(float* samples) const noexcept { std::free(samples); }
    };
    using Samples = std::unique_ptr<float, Free>;
    static Samples allocate(std::uint32_t frames);

    double sampleRate_;
    std::uint32_t frameCapacity_;
    std::uint32_t frameLength_ = 0;
    std::vector<Samples> channels_;
};

} // namespace Audio
