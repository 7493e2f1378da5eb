/*
 * Converts audio between sample rates with libsoxr, as a stream fed in pieces. The process
 * overloads check the format and hand channel pointers to run, which drives the converter and
 * writes through a sink, either a PcmBuffer or a vector, after the samples already there. The
 * finish overloads run the same loop without input to drain what the converter still holds,
 * correct the stream's length and reset for the next stream. That correction rests on inputFrames_
 * and outputFrames_, which count across calls.
 */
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
    // The split float layout makes soxr take an array of channel pointers on both sides, matching
    // PcmBuffer's one array per channel.
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_S, SOXR_FLOAT32_S);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    state_->soxr = soxr_create(inputRate, outputRate, channelCount, &error, &io, &quality, &runtime);
    if (error || !state_->soxr)
        throw AudioError(fmt::format("Cannot create an audio converter from {} Hz to {} Hz: {}", inputRate,
                                     outputRate, error ? error : "unknown error"));
}

// Defaulted here, where State is complete, because destroying it needs the full type.
Resampler::~Resampler() = default;
Resampler::Resampler(Resampler&&) noexcept = default;
Resampler& Resampler::operator=(Resampler&&) noexcept = default;

// Computed from the stream's total instead of summed per call, so rounding does not add up: 1000
// frames from 44100 to 16000 Hz give 362.8, rounded to 363.
std::uint64_t Resampler::expectedOutput() const {
    return static_cast<std::uint64_t>(std::llround(double(inputFrames_) * outputRate_ / inputRate_));
}

namespace {
// The smallest step by which an output buffer grows.
constexpr std::size_t minimumRoom = 4096;
} // namespace

// Appends after the frames valid at construction. The frame length changes only in done, so a
// conversion that throws leaves the valid frames as they were, though the capacity may have grown.
class Resampler::BufferSink final : public Sink {
public:
    explicit BufferSink(PcmBuffer& buffer)
        : buffer_(buffer), start_(buffer.frameLength()), pointers_(buffer.channelCount()) {}
    std::size_t room(std::size_t produced, std::size_t wanted, float* const*& pointers) override {
        const std::uint64_t used = std::uint64_t(start_) + produced;
        const std::uint64_t available = buffer_.frameCapacity() > used ? buffer_.frameCapacity() - used : 0;
        std::size_t granted = wanted;
        if (available > 0) {
            // Fill the capacity there is before growing; the converter is asked again for the rest.
            granted = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, available));
        } else {
            // Grow in steps of the buffer's size, at most a million frames at a time: appends
            // stay amortized while a nearly exact buffer does not double at its very end.
            const std::uint64_t capacity = buffer_.frameCapacity();
            // With all of 10000 frames used and 1500 wanted, the capacity becomes 20000; at
            // 3000000 frames the step is capped at 1048576.
            const std::uint64_t grown = std::max(
                used + wanted, capacity + std::clamp<std::uint64_t>(capacity, minimumRoom, 1u << 20));
            if (grown > std::numeric_limits<std::uint32_t>::max())
                throw AudioError("Converted audio exceeds the buffer's limit");
            buffer_.reserveFrames(static_cast<std::uint32_t>(grown));
        }
        // Fetched anew on each call, since growing may have moved the storage.
        for (std::uint32_t c = 0; c < pointers_.size(); ++c) pointers_[c] = buffer_.channelData(c) + used;
        pointers = pointers_.data();
        return std::max<std::size_t>(granted, 1);
    }
    void done(std::size_t produced) override {
        buffer_.setFrameLength(static_cast<std::uint32_t>(start_ + produced));
    }

private:
    PcmBuffer& buffer_;
    std::uint32_t start_;
    std::vector<float*> pointers_;
};

// Serves mono only, as it offers a single channel pointer. room enlarges the vector to the full
// request, and done cuts it back to what was produced.
class Resampler::VectorSink final : public Sink {
public:
    explicit VectorSink(std::vector<float>& samples) : samples_(samples), start_(samples.size()) {}
    std::size_t room(std::size_t produced, std::size_t wanted, float* const*& pointers) override {
        if (samples_.size() < start_ + produced + wanted) samples_.resize(start_ + produced + wanted);
        pointer_ = samples_.data() + start_ + produced;
        pointers = &pointer_;
        return wanted;
    }
    void done(std::size_t produced) override { samples_.resize(start_ + produced, 0.0f); }

private:
    std::vector<float>& samples_;
    std::size_t start_;
    float* pointer_ = nullptr;
};

// A null input flushes the converter. Each pass offers the unread input and the space the sink
// grants, then advances by the counts soxr reports, because it may take or give less than offered.
void Resampler::run(const float* const* input, std::size_t frames, Sink& sink) {
    const double ratio = outputRate_ / inputRate_;
    std::vector<const float*> inPointers(channelCount_);
    std::size_t consumed = 0;
    std::size_t produced = 0;
    for (;;) {
        const std::size_t remaining = frames - consumed;
        float* const* outPointers = nullptr;
        // 480 frames from 48000 to 24000 Hz ask for 240 + 1024 = 1264. The extra leaves space for
        // frames held back earlier and keeps the request above zero once no input remains.
        const std::size_t room = sink.room(
            produced, static_cast<std::size_t>(std::ceil(double(remaining) * ratio)) + 1024, outPointers);
        if (input)
            for (std::uint32_t c = 0; c < channelCount_; ++c) inPointers[c] = input[c] + consumed;
        std::size_t inDone = 0;
        std::size_t outDone = 0;
        const soxr_error_t error = soxr_process(
            state_->soxr, input ? static_cast<soxr_in_t>(inPointers.data()) : nullptr, input ? remaining : 0,
            &inDone, static_cast<soxr_out_t>(const_cast<float**>(outPointers)), room, &outDone);
        if (error) throw AudioError(fmt::format("Audio conversion failed: {}", error));
        // Without this check, a converter that neither takes nor gives frames would keep the loop
        // running forever.
        if (input && inDone == 0 && outDone == 0 && consumed < frames)
            throw AudioError("Audio conversion made no progress");
        consumed += inDone;
        produced += outDone;
        // Input: done once everything is consumed and the output had room to spare. Flush: done
        // once the converter has nothing more to give.
        if (input ? (consumed == frames && outDone < room) : outDone == 0) break;
    }
    inputFrames_ += frames;
    if (!input) {
        // Over a whole stream the converter may round its tail differently; hold the output to
        // the exact length of the converted signal (padding with silence where it fell short).
        const std::uint64_t expected = expectedOutput();
        const std::uint64_t total = outputFrames_ + produced;
        // With 500 frames delivered earlier, 3 from this flush and 501 expected, 2 are cut. Frames
        // of earlier calls are already with the caller, so at most this call's output is cut.
        if (total > expected) {
            // Cut the surplus and leave silence behind it, as in unused capacity.
            const auto surplus =
                static_cast<std::size_t>(std::min<std::uint64_t>(produced, total - expected));
            produced -= surplus;
            // (The surplus was written, so the sink has room for it.)
            float* const* cut = nullptr;
            sink.room(produced, surplus, cut);
            for (std::uint32_t c = 0; c < channelCount_; ++c) std::fill(cut[c], cut[c] + surplus, 0.0f);
        } else if (total < expected) {
            std::size_t missing = static_cast<std::size_t>(expected - total);
            // The sink may grant less than asked when it fills existing capacity first, so the
            // padding can take several rounds.
            while (missing > 0) {
                float* const* pad = nullptr;
                const std::size_t n = std::min(missing, sink.room(produced, missing, pad));
                for (std::uint32_t c = 0; c < channelCount_; ++c) std::fill(pad[c], pad[c] + n, 0.0f);
                produced += n;
                missing -= n;
            }
        }
    }
    outputFrames_ += produced;
    sink.done(produced);
}

void Resampler::process(const PcmBuffer& input, PcmBuffer& output) {
    if (input.channelCount() != channelCount_ || input.sampleRate() != inputRate_)
        throw AudioError("The audio to convert does not match the converter's input format");
    if (output.channelCount() != channelCount_ || output.sampleRate() != outputRate_)
        throw AudioError("The converted audio does not match the converter's output format");
    // These pointers are taken once, before output can grow, so input and output must be separate
    // buffers.
    std::vector<const float*> channels(channelCount_);
    for (std::uint32_t c = 0; c < channelCount_; ++c) channels[c] = input.channelData(c);
    BufferSink sink(output);
    run(channels.data(), input.frameLength(), sink);
}

void Resampler::finish(PcmBuffer& output) {
    if (output.channelCount() != channelCount_ || output.sampleRate() != outputRate_)
        throw AudioError("The converted audio does not match the converter's output format");
    BufferSink sink(output);
    run(nullptr, 0, sink);
    reset();
}

void Resampler::process(std::span<const float> input, std::vector<float>& output) {
    if (channelCount_ != 1) throw AudioError("Sample arrays are mono; the converter is not");
    // The array itself is not null even for an empty span, so run does not mistake empty input for
    // a flush.
    const float* channels[1] = {input.data()};
    VectorSink sink(output);
    run(channels, input.size(), sink);
}

void Resampler::finish(std::vector<float>& output) {
    if (channelCount_ != 1) throw AudioError("Sample arrays are mono; the converter is not");
    VectorSink sink(output);
    run(nullptr, 0, sink);
    reset();
}

// The totals must be cleared together with the converter, or the next finish would cut or pad to a
// length that includes the previous stream.
void Resampler::reset() {
    soxr_clear(state_->soxr);
    inputFrames_ = 0;
    outputFrames_ = 0;
}

} // namespace Audio
