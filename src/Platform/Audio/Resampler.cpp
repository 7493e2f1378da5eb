#include "Platform/Audio/Resampler.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <soxr.h>

#include "Platform/Audio/AudioError.h"

namespace Audio {

struct Resampler::State {
    soxr_t soxr = nullptr;
    ~State() {
        if (soxr) soxr_delete(soxr);
    }
};

Resampler::Resampler(double inputRate, double outputRate, std::uint32_t channelCount)
    : state_(std::make_unique<State>()), inputRate_(inputRate), outputRate_(outputRate),
      channelCount_(channelCount) {
    if (!std::isfinite(inputRate) || inputRate <= 0 || !std::isfinite(outputRate) || outputRate <= 0)
        throw AudioError(fmt::format("Cannot convert audio from {} Hz to {} Hz", inputRate, outputRate));
    if (channelCount == 0) throw AudioError("Cannot convert audio without channels");
    soxr_error_t error = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_S, SOXR_FLOAT32_S);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    state_->soxr = soxr_create(inputRate, outputRate, channelCount, &error, &io, &quality, &runtime);
    if (error || !state_->soxr)
        throw AudioError(fmt::format("Cannot create an audio converter from {} Hz to {} Hz: {}", inputRate,
                                     outputRate, error ? error : "unknown error"));
    out_.resize(channelCount);
}

Resampler::~Resampler() = default;
Resampler::Resampler(Resampler&&) noexcept = default;
Resampler& Resampler::operator=(Resampler&&) noexcept = default;

std::uint64_t Resampler::expectedOutput() const {
    return static_cast<std::uint64_t>(std::llround(double(inputFrames_) * outputRate_ / inputRate_));
}

void Resampler::run(const float* const* input, std::size_t frames) {
    const double ratio = outputRate_ / inputRate_;
    for (auto& channel : out_) channel.clear();
    std::vector<float*> outPointers(channelCount_);
    std::vector<const float*> inPointers(channelCount_);
    std::size_t consumed = 0;
    std::size_t produced = 0;
    for (;;) {
        const std::size_t remaining = frames - consumed;
        const std::size_t room = static_cast<std::size_t>(std::ceil(double(remaining) * ratio)) + 1024;
        for (std::uint32_t c = 0; c < channelCount_; ++c) {
            out_[c].resize(produced + room);
            outPointers[c] = out_[c].data() + produced;
            if (input) inPointers[c] = input[c] + consumed;
        }
        std::size_t inDone = 0;
        std::size_t outDone = 0;
        const soxr_error_t error =
            soxr_process(state_->soxr, input ? static_cast<soxr_in_t>(inPointers.data()) : nullptr,
                         input ? remaining : 0, &inDone, static_cast<soxr_out_t>(outPointers.data()), room,
                         &outDone);
        if (error) throw AudioError(fmt::format("Audio conversion failed: {}", error));
        if (input && inDone == 0 && outDone == 0 && consumed < frames)
            throw AudioError("Audio conversion made no progress");
        consumed += inDone;
        produced += outDone;
        // Input: done once everything is consumed and the output had room to spare. Flush: done
        // once the converter has nothing more to give.
        if (input ? (consumed == frames && outDone < room) : outDone == 0) break;
    }
    for (auto& channel : out_) channel.resize(produced);
    inputFrames_ += frames;
    if (!input) {
        // Over a whole stream the converter may round its tail differently; hold the output to
        // the exact length of the converted signal.
        const std::uint64_t expected = expectedOutput();
        std::uint64_t total = outputFrames_ + produced;
        if (total > expected) {
            const std::size_t keep = produced - std::min<std::uint64_t>(produced, total - expected);
            for (auto& channel : out_) channel.resize(keep);
            produced = keep;
        } else if (total < expected) {
            for (auto& channel : out_) channel.resize(produced + (expected - total), 0.0f);
            produced += expected - total;
        }
    }
    outputFrames_ += produced;
}

void Resampler::appendTo(PcmBuffer& output) {
    const std::size_t frames = out_.empty() ? 0 : out_[0].size();
    if (std::uint64_t(output.frameLength()) + frames > std::numeric_limits<std::uint32_t>::max())
        throw AudioError("Converted audio exceeds the buffer's limit");
    const auto start = output.frameLength();
    const auto end = static_cast<std::uint32_t>(start + frames);
    output.reserveFrames(end);
    for (std::uint32_t c = 0; c < channelCount_; ++c)
        std::copy(out_[c].begin(), out_[c].end(), output.channelData(c) + start);
    output.setFrameLength(end);
}

void Resampler::process(const PcmBuffer& input, PcmBuffer& output) {
    if (input.channelCount() != channelCount_ || input.sampleRate() != inputRate_)
        throw AudioError("The audio to convert does not match the converter's input format");
    if (output.channelCount() != channelCount_ || output.sampleRate() != outputRate_)
        throw AudioError("The converted audio does not match the converter's output format");
    std::vector<const float*> channels(channelCount_);
    for (std::uint32_t c = 0; c < channelCount_; ++c) channels[c] = input.channelData(c);
    run(channels.data(), input.frameLength());
    appendTo(output);
}

void Resampler::finish(PcmBuffer& output) {
    if (output.channelCount() != channelCount_ || output.sampleRate() != outputRate_)
        throw AudioError("The converted audio does not match the converter's output format");
    run(nullptr, 0);
    appendTo(output);
    reset();
}

void Resampler::process(std::span<const float> input, std::vector<float>& output) {
    if (channelCount_ != 1) throw AudioError("Sample arrays are mono; the converter is not");
    const float* channels[1] = {input.data()};
    run(channels, input.size());
    output.insert(output.end(), out_[0].begin(), out_[0].end());
}

void Resampler::finish(std::vector<float>& output) {
    if (channelCount_ != 1) throw AudioError("Sample arrays are mono; the converter is not");
    run(nullptr, 0);
    output.insert(output.end(), out_[0].begin(), out_[0].end());
    reset();
}

void Resampler::reset() {
    soxr_clear(state_->soxr);
    inputFrames_ = 0;
    outputFrames_ = 0;
}

} // namespace Audio
