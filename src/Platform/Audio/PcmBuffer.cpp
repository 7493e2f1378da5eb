/*
 * Allocates, copies, grows and appends to per-channel float arrays that share one capacity and one
 * frame length. The samples come from calloc and grow through realloc, so their owning pointers
 * release them with free. Writers take a raw pointer from channelData, fill frames up to the
 * capacity and then publish them with setFrameLength. Growing may move the storage, so pointers
 * must be fetched again after reserveFrames.
 */
#include "Platform/Audio/PcmBuffer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include <sys/mman.h>

#include <fmt/format.h>

#include "Platform/Audio/AudioError.h"

namespace Audio {

// The range is rounded inward, so memory next to the block is not advised. A block of 4 MiB surely
// holds one aligned 2 MiB page: starting 1 MiB past a boundary it spans 1 to 5 MiB, and 2 to 4 is
// advised.
void adviseLargeSampleMemory(void* memory, std::size_t bytes) noexcept {
    constexpr std::size_t hugePage = std::size_t(2) << 20;
    if (bytes < 2 * hugePage) return;
    const auto begin = (reinterpret_cast<std::uintptr_t>(memory) + hugePage - 1) & ~(hugePage - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(memory) + bytes) & ~(hugePage - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

PcmBuffer::PcmBuffer(double sampleRate, std::uint32_t channelCount, std::uint32_t frameCapacity)
    : sampleRate_(sampleRate), frameCapacity_(frameCapacity) {
    if (!std::isfinite(sampleRate) || sampleRate <= 0)
        throw AudioError(fmt::format("Invalid sample rate {}", sampleRate));
    if (channelCount == 0) throw AudioError("An audio buffer needs at least one channel");
    channels_.reserve(channelCount);
    for (std::uint32_t c = 0; c < channelCount; ++c) channels_.push_back(allocate(frameCapacity));
}

// At least one float is requested, because calloc may return null for zero bytes, which would look
// like a failed allocation.
PcmBuffer::Samples PcmBuffer::allocate(std::uint32_t frames) {
    // calloc hands out large blocks as fresh zero pages, so untouched capacity costs nothing.
    auto* samples = static_cast<float*>(std::calloc(std::max<std::size_t>(frames, 1), sizeof(float)));
    if (!samples) throw std::bad_alloc();
    adviseLargeSampleMemory(samples, std::size_t(frames) * sizeof(float));
    return Samples(samples);
}

PcmBuffer::PcmBuffer(const PcmBuffer& other)
    : sampleRate_(other.sampleRate_), frameCapacity_(other.frameCapacity_), frameLength_(other.frameLength_) {
    channels_.reserve(other.channels_.size());
    for (const auto& samples : other.channels_) {
        channels_.push_back(allocate(frameCapacity_));
        std::copy(samples.get(), samples.get() + frameLength_, channels_.back().get());
    }
}

PcmBuffer& PcmBuffer::operator=(const PcmBuffer& other) {
    // The copy is complete before anything is replaced, so a failed allocation leaves this buffer
    // as it was.
    if (this != &other) *this = PcmBuffer(other);
    return *this;
}

PcmBuffer PcmBuffer::mono(double sampleRate, std::span<const float> samples) {
    if (samples.size() > std::numeric_limits<std::uint32_t>::max())
        throw AudioError("Too many samples for one audio buffer");
    PcmBuffer buffer(sampleRate, 1, static_cast<std::uint32_t>(samples.size()));
    std::copy(samples.begin(), samples.end(), buffer.channels_[0].get());
    buffer.frameLength_ = static_cast<std::uint32_t>(samples.size());
    return buffer;
}

void PcmBuffer::setFrameLength(std::uint32_t frameLength) {
    if (frameLength > frameCapacity_)
        throw AudioError(
            fmt::format("Frame length {} exceeds the buffer's capacity {}", frameLength, frameCapacity_));
    frameLength_ = frameLength;
}

void PcmBuffer::reserveFrames(std::uint32_t frames) {
    if (frames <= frameCapacity_) return;
    // The recorded capacity rises only after the loop: if a later channel cannot grow, the earlier
    // ones are merely larger than recorded.
    for (auto& samples : channels_) {
        // realloc moves large blocks by remapping their pages, without copying them.
        auto* grown = static_cast<float*>(std::realloc(samples.get(), std::size_t(frames) * sizeof(float)));
        if (!grown) throw std::bad_alloc();
        (void)samples.release();
        // realloc has already disposed of the old block, so the old pointer was released, not
        // freed.
        samples.reset(grown);
        adviseLargeSampleMemory(grown, std::size_t(frames) * sizeof(float));
        std::memset(grown + frameCapacity_, 0, std::size_t(frames - frameCapacity_) * sizeof(float));
    }
    frameCapacity_ = frames;
}

float* PcmBuffer::channelData(std::uint32_t channel) {
    if (channel >= channels_.size())
        throw AudioError(fmt::format("Channel {} out of range ({} channels)", channel, channels_.size()));
    return channels_[channel].get();
}

const float* PcmBuffer::channelData(std::uint32_t channel) const {
    return const_cast<PcmBuffer*>(this)->channelData(channel);
}

bool PcmBuffer::appendContents(const PcmBuffer& other, std::uint32_t startingFrame,
                               std::uint32_t frameCount) {
    if (other.sampleRate_ != sampleRate_ || other.channelCount() != channelCount()) return false;
    // The sums are taken in 64 bits so that large counts cannot wrap around and pass. Appending a
    // buffer to itself works, since the source range ends before the destination begins.
    if (std::uint64_t(startingFrame) + frameCount > other.frameLength_) return false;
    if (std::uint64_t(frameLength_) + frameCount > frameCapacity_) return false;
    for (std::size_t c = 0; c < channels_.size(); ++c) {
        const float* from = other.channels_[c].get() + startingFrame;
        std::copy(from, from + frameCount, channels_[c].get() + frameLength_);
    }
    frameLength_ += frameCount;
    return true;
}

} // namespace Audio
