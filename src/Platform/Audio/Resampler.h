#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "Platform/Audio/PcmBuffer.h"

namespace Audio {

// A streaming sample-rate converter (libsoxr, high quality). Feed the input piece by piece; every
// input frame is consumed exactly once and the filter state carries across pieces, so cutting a
// signal into pieces changes nothing in the output. finish() ends the stream and delivers the
// filter's tail; after it the converter starts a new stream. Over a whole stream the output holds
// round(inputFrames * outputRate / inputRate) frames. Not thread-safe; one stream per converter.
class Resampler {
public:
    // Throws AudioError for rates that are not finite and positive, no channels, or when libsoxr
    // refuses the conversion.
    Resampler(double inputRate, double outputRate, std::uint32_t channelCount);
    ~Resampler();
    Resampler(Resampler&&) noexcept;
    Resampler& operator=(Resampler&&) noexcept;
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;

    double inputRate() const noexcept { return inputRate_; }
    double outputRate() const noexcept { return outputRate_; }
    std::uint32_t channelCount() const noexcept { return channelCount_; }

    // Converts the valid frames of `input` (input rate, same channel count) and appends the
    // result to `output` (output rate, same channel count), growing its capacity as needed.
    // Throws AudioError on a format mismatch or a converter failure.
    void process(const PcmBuffer& input, PcmBuffer& output);
    // Ends the stream: appends the remaining output to `output`.
    void finish(PcmBuffer& output);

    // The same for mono sample arrays.
    void process(std::span<const float> input, std::vector<float>& output);
    void finish(std::vector<float>& output);

    // Drops the stream in progress without output.
    void reset();

private:
    // Where run() writes: room(produced, wanted, pointers) sets per-channel pointers to space
    // after the `produced` frames written so far in this call and grants at least one and at most
    // `wanted` frames there; done(produced) ends the call.
    class Sink {
    public:
        virtual std::size_t room(std::size_t produced, std::size_t wanted, float* const*& pointers) = 0;
        virtual void done(std::size_t produced) = 0;

    protected:
        ~Sink() = default;
    };
    class BufferSink;
    class VectorSink;

    // Runs libsoxr over `frames` input frames (none: flush) straight into the sink.
    void run(const float* const* input, std::size_t frames, Sink& sink);
    std::uint64_t expectedOutput() const;

    struct State;
    std::unique_ptr<State> state_;
    double inputRate_;
    double outputRate_;
    std::uint32_t channelCount_;
    std::uint64_t inputFrames_ = 0;  // consumed in this stream
    std::uint64_t outputFrames_ = 0; // delivered in this stream
};

} // namespace Audio
