#include "Platform/Audio/PcmBuffer.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "Platform/Audio/AudioError.h"

namespace Audio {

PcmBuffer::PcmBuffer(double sampleRate, std::uint32_t channelCount, std::uint32_t frameCapacity)
    : sampleRate_(sampleRate), frameCapacity_(frameCapacity) {
    if (!std::isfinite(sampleRate) || sampleRate <= 0)
        throw AudioError(fmt::format("Invalid sample rate {}", sampleRate));
    if (channelCount == 0) throw AudioError("An audio buffer needs at least one channel");
    channels_.assign(channelCount, std::vector<float>(frameCapacity, 0.0f));
}

PcmBuffer PcmBuffer::mono(double sampleRate, std::span<const float> samples) {
    if (samples.size() > std::numeric_limits<std::uint32_t>::max())
        throw AudioError("Too many samples for one audio buffer");
    PcmBuffer buffer(sampleRate, 1, static_cast<std::uint32_t>(samples.size()));
    std::copy(samples.begin(), samples.end(), buffer.channels_[0].begin());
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
    for (auto& samples : channels_) samples.resize(frames, 0.0f);
    frameCapacity_ = frames;
}

float* PcmBuffer::channelData(std::uint32_t channel) {
    if (channel >= channels_.size())
        throw AudioError(fmt::format("Channel {} out of range ({} channels)", channel, channels_.size()));
    return channels_[channel].data();
}

const float* PcmBuffer::channelData(std::uint32_t channel) const {
    return const_cast<PcmBuffer*>(this)->channelData(channel);
}

bool PcmBuffer::appendContents(const PcmBuffer& other, std::uint32_t startingFrame, std::uint32_t frameCount) {
    if (other.sampleRate_ != sampleRate_ || other.channelCount() != channelCount()) return false;
    if (std::uint64_t(startingFrame) + frameCount > other.frameLength_) return false;
    if (std::uint64_t(frameLength_) + frameCount > frameCapacity_) return false;
    for (std::size_t c = 0; c < channels_.size(); ++c) {
        const float* from = other.channels_[c].data() + startingFrame;
        std::copy(from, from + frameCount, channels_[c].begin() + frameLength_);
    }
    frameLength_ += frameCount;
    return true;
}

} // namespace Audio
