#include "Services/AudioRecorder.h"

#include <soxr.h>

#include <cmath>

namespace Parlandio {

// A streaming resampler for one recording; it keeps its filter state from buffer to buffer.
struct AudioRecorder::Converter {
    soxr_t soxr = nullptr;
    double inputRate;
    std::vector<float> mono;

    explicit Converter(double rate) : inputRate(rate) {
        soxr_error_t error = nullptr;
        soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
        soxr = soxr_create(rate, AudioRecorder::sampleRate, 1, &error, &io, &quality, nullptr);
        if (error) soxr = nullptr;
    }
    ~Converter() {
        if (soxr) soxr_delete(soxr);
    }

    // Feeds `frames` mono samples exactly once and appends whatever output is ready; with no
    // input it flushes the resampler's tail.
    void process(const float* input, std::size_t frames, std::vector<float>& out) {
        std::vector<float> buffer(AudioRecorder::outputCapacity(std::uint32_t(frames), inputRate) + 256);
        std::size_t used = 0, produced = 0;
        if (input) {
            std::size_t consumed = 0;
            while (consumed < frames) {
                soxr_process(soxr, input + consumed, frames - consumed, &used, buffer.data(), buffer.size(),
                             &produced);
                consumed += used;
                out.insert(out.end(), buffer.begin(), buffer.begin() + std::ptrdiff_t(produced));
                if (used == 0 && produced == 0) break;
            }
        } else {
            do {
                soxr_process(soxr, nullptr, 0, nullptr, buffer.data(), buffer.size(), &produced);
                out.insert(out.end(), buffer.begin(), buffer.begin() + std::ptrdiff_t(produced));
            } while (produced > 0);
        }
    }
};

AudioRecorder::AudioRecorder(std::shared_ptr<Platform::Audio::AudioCaptureSource> source)
    : source_(std::move(source)) {}

AudioRecorder::~AudioRecorder() {
    if (running_) source_->stop();
}

std::uint32_t AudioRecorder::outputCapacity(std::uint32_t frameCount, double inputRate) {
    if (inputRate <= 0) return 0;
    return static_cast<std::uint32_t>(double(frameCount) * sampleRate / inputRate);
}

bool AudioRecorder::requestPermission() {
    return source_->isAuthorized();
}

void AudioRecorder::startRecording() {
    {
        std::lock_guard lock(mutex_);
        samples_.clear();
        converter_.reset();
    }
    if (running_) {
        // A recording is already running; end it cleanly rather than stack a second capture.
        source_->stop();
        running_ = false;
    }
    format_ = source_->inputFormat();
    if (!(format_.sampleRate > 0) || format_.channelCount == 0) throw AudioRecorderError::noMicrophone();
    bool direct = format_.sampleRate == sampleRate && format_.channelCount == 1;
    if (!direct) {
        auto converter = std::make_unique<Converter>(format_.sampleRate);
        if (!converter->soxr) throw AudioRecorderError::noMicrophone();
        std::lock_guard lock(mutex_);
        converter_ = std::move(converter);
    }
    try {
        source_->start(framesPerBuffer,
                       [this](const float* data, std::uint32_t frames) { append(data, frames); });
    } catch (...) {
        source_->stop();
        std::lock_guard lock(mutex_);
        converter_.reset();
        throw;
    }
    running_ = true;
}

void AudioRecorder::append(const float* interleaved, std::uint32_t frameCount) {
    if (!interleaved || frameCount == 0) return;
    std::lock_guard lock(mutex_);
    std::uint32_t channels = format_.channelCount;
    if (!converter_) {
        samples_.insert(samples_.end(), interleaved, interleaved + frameCount);
        return;
    }
    const float* input = interleaved;
    if (channels > 1) {
        auto& mono = converter_->mono;
        mono.resize(frameCount);
        for (std::uint32_t f = 0; f < frameCount; ++f) {
            float sum = 0;
            for (std::uint32_t c = 0; c < channels; ++c) sum += interleaved[std::size_t(f) * channels + c];
            mono[f] = sum / float(channels);
        }
        input = mono.data();
    }
    converter_->process(input, frameCount, samples_);
}

std::vector<float> AudioRecorder::stopRecording() {
    if (running_) {
        source_->stop();
        running_ = false;
    }
    std::lock_guard lock(mutex_);
    if (converter_) {
        converter_->process(nullptr, 0, samples_); // the resampler's tail
        converter_.reset();
    }
    std::vector<float> result;
    result.swap(samples_);
    return result;
}

} // namespace Parlandio
