// The capture half of AudioProcessor: live recording, energy records, devices and permission.

#include "DuduvizIze/Core/Audio/AudioProcessor.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>

#include "DuduvizIze/Core/WhisperError.h"
#include "Platform/Audio/AudioCapturePulse.h"
#include "Platform/Audio/AudioError.h"
#include "ZuvudiDedi/Logging.h"

namespace dz {

using Platform::Audio::AudioCaptureError;
using Platform::Audio::AudioCaptureSource;
using Platform::Audio::CaptureFormat;
using ZuvudiDedi::Logging;

namespace {

// Records whose quietest buffer sets the noise floor.
constexpr std::size_t noiseFloorWindow = 20;

// Places a level on a scale from the noise floor (0) to full scale (1), both in decibels. With
// floor 0.001 the reference is -60 dB, so an rms of 0.01 (-40 dB) gives (-40 + 60) / 60 = 0.33.
// Silence has a level of minus infinity and is clamped to 0.
float relativeLevel(float rms, float floor) {
    // A floor of zero would make the logarithm infinite; the lower bound holds the reference at
    // -160 dB or above.
    const float f = std::max(floor, 1e-8f);
    const float reference = 20 * std::log10(f);
    float rel = (20 * std::log10(rms) - reference) / (0 - reference);
    // An infinite floor, which processBuffer passes when there are no earlier records, divides
    // infinity by infinity. The first record of a recording therefore reads 0.
    if (std::isnan(rel)) return 0;
    return std::clamp(rel, 0.0f, 1.0f);
}

} // namespace

// --- The stream of a streaming capture ---

struct AudioSampleStream::Shared {
    // Guards the fields below. The stream and its continuation share this one object, so either
    // may be destroyed first.
    std::mutex mutex;
    std::condition_variable_any ready;
    std::deque<std::vector<float>> buffers;
    bool finished = false;   // the producer has finished
    bool terminated = false; // the consumer has stopped reading or read the end
    std::exception_ptr error;
    std::function<void()> onTermination;

    // Runs the handler once, outside the lock.
    void terminate() {
        std::function<void()> handler;
        {
            std::lock_guard lock(mutex);
            // The flag is tested and set under the lock, so of two threads that terminate at the
            // same time only one gets the handler.
            if (terminated) return;
            terminated = true;
            // Buffers not yet read are dropped here, so a cancelled stream delivers nothing more.
            buffers.clear();
            handler = std::move(onTermination);
        }
        ready.notify_all();
        // The handler may stop the capture, which can flush a last buffer into yield(). That takes
        // this mutex, so calling the handler with the lock held could deadlock.
        if (handler) handler();
    }
};

AudioSampleStream::~AudioSampleStream() {
    cancel();
}

// Waits for the next buffer, the end of the stream or a stop request. Buffers already queued are
// handed out before the end or an error is reported, so a producer that finishes after three
// yields still has the three read first.
std::optional<std::vector<float>> AudioSampleStream::next(std::stop_token stop) {
    std::exception_ptr error;
    {
        std::unique_lock lock(shared_->mutex);
        shared_->ready.wait(lock, stop, [&] {
            return !shared_->buffers.empty() || shared_->finished || shared_->terminated;
        });
        if (!shared_->buffers.empty()) {
            auto buffer = std::move(shared_->buffers.front());
            shared_->buffers.pop_front();
            return buffer;
        }
        // A stop request leaves the stream open: it is not terminated, and a later call can go on
        // reading.
        if (!shared_->finished && !shared_->terminated) return std::nullopt; // stop requested
        // Taking the error out means it is thrown once; calls after that return an empty optional.
        error = std::exchange(shared_->error, nullptr);
    }
    // Reading the end counts as termination, so the handler runs before the error reaches the
    // reader and the capture is already released by then.
    shared_->terminate();
    if (error) std::rethrow_exception(error);
    return std::nullopt;
}

void AudioSampleStream::cancel() {
    shared_->terminate();
}

void AudioSampleContinuation::yield(std::vector<float> samples) {
    {
        std::lock_guard lock(shared_->mutex);
        // Samples that arrive after the end are dropped silently, since the capture thread may
        // still deliver while the consumer is leaving.
        if (shared_->finished || shared_->terminated) return;
        shared_->buffers.push_back(std::move(samples));
    }
    shared_->ready.notify_all();
}

// Marks the end from the producer's side. The first call wins, so a later error cannot replace an
// earlier result. The termination handler does not run here but when the consumer reads the end or
// cancels.
void AudioSampleContinuation::finish(std::exception_ptr error) {
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->finished || shared_->terminated) return;
        shared_->finished = true;
        shared_->error = error;
    }
    shared_->ready.notify_all();
}

// Installs the handler, replacing an earlier one. If the stream has already terminated,
// terminate() will not run again, so the handler is called at once on this thread and outside the
// lock.
void AudioSampleContinuation::setTerminationHandler(std::function<void()> handler) {
    bool runNow = false;
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->terminated)
            runNow = true;
        else
            shared_->onTermination = std::move(handler);
    }
    if (runNow && handler) handler();
}

// --- Capture ---

// One capture: the converter and the scratch space of the capture thread.
struct AudioProcessor::Capture {
    std::optional<AudioDeviceID> device;
    CaptureFormat format;
    std::unique_ptr<Audio::Resampler> converter; // none when the input is at 16 kHz already
    std::vector<float> mono, converted;
    // Set by the failure callback on the source's side and read by isRecording(), hence atomic. A
    // lost capture stays in place until endCapture() releases it.
    std::atomic<bool> lost{false};
    bool paused = false;
};

// Lets the stream's termination reach the processor only while it exists.
struct AudioProcessor::Guard {
    // Held by the termination handler for as long as it uses the processor, which makes the
    // destructor wait for a handler in progress.
    std::mutex mutex;
    AudioProcessor* processor;
};

AudioProcessor::AudioProcessor()
    : AudioProcessor(std::make_shared<Platform::Audio::PulseAudioCaptureSource>()) {}

AudioProcessor::AudioProcessor(std::shared_ptr<AudioCaptureSource> captureSource)
    : captureSource_(std::move(captureSource)), guard_(std::make_shared<Guard>()) {
    guard_->processor = this;
}

AudioProcessor::~AudioProcessor() {
    {
        std::lock_guard lock(guard_->mutex);
        // Detaching comes before stopping: a stream that terminates from now on finds a null
        // processor and leaves it alone.
        guard_->processor = nullptr;
    }
    stopRecording();
}

// Returns a copy, so the caller can work on it while the capture thread goes on appending.
// audioSampleCount() gives the size without that cost.
std::vector<float> AudioProcessor::audioSamples() const {
    std::lock_guard lock(dataMutex_);
    return audioSamples_;
}

std::size_t AudioProcessor::audioSampleCount() const {
    std::lock_guard lock(dataMutex_);
    return audioSamples_.size();
}

std::vector<AudioEnergy> AudioProcessor::audioEnergy() const {
    std::lock_guard lock(dataMutex_);
    return audioEnergy_;
}

// Drops the oldest samples. With 48000 held and 16000 to keep, the first 32000 are erased; a
// negative count is taken as 0 and empties the buffer. The energy records are not touched.
void AudioProcessor::purgeAudioSamples(std::int64_t keepingLast) {
    std::lock_guard lock(dataMutex_);
    const std::size_t keep = std::size_t(std::max<std::int64_t>(keepingLast, 0));
    if (audioSamples_.size() > keep)
        audioSamples_.erase(audioSamples_.begin(), audioSamples_.end() - std::ptrdiff_t(keep));
}

std::vector<float> AudioProcessor::relativeEnergy() const {
    std::lock_guard lock(dataMutex_);
    std::vector<float> result;
    result.reserve(audioEnergy_.size());
    for (const auto& record : audioEnergy_) result.push_back(record.rel);
    return result;
}

std::int64_t AudioProcessor::relativeEnergyWindow() const {
    std::lock_guard lock(dataMutex_);
    return relativeEnergyWindow_;
}

void AudioProcessor::setRelativeEnergyWindow(std::int64_t window) {
    std::lock_guard lock(dataMutex_);
    relativeEnergyWindow_ = window;
}

AudioBufferCallback AudioProcessor::audioBufferCallback() const {
    std::lock_guard lock(dataMutex_);
    return audioBufferCallback_;
}

void AudioProcessor::setAudioBufferCallback(AudioBufferCallback callback) {
    std::lock_guard lock(dataMutex_);
    audioBufferCallback_ = std::move(callback);
}

std::uint32_t AudioProcessor::minBufferLength() const {
    std::lock_guard lock(dataMutex_);
    return minBufferLength_;
}

// The device gets this length when a capture is started, so a running one keeps its old value. The
// debug line in processBuffer uses the new value at once.
void AudioProcessor::setMinBufferLength(std::uint32_t frames) {
    std::lock_guard lock(dataMutex_);
    minBufferLength_ = frames;
}

// Suppressed input becomes zeros of the same length and is not removed, so the recording keeps its
// timing.
void AudioProcessor::suppressInputIfNeeded(std::vector<float>& samples) const {
    if (isInputSuppressed()) std::fill(samples.begin(), samples.end(), 0.0f);
}

// A paused capture still counts as recording, because pausing keeps the capture in place. One
// whose device was lost does not.
bool AudioProcessor::isRecording() const {
    std::lock_guard lock(controlMutex_);
    return capture_ && !capture_->lost.load();
}

std::exception_ptr AudioProcessor::captureError() const {
    std::lock_guard lock(dataMutex_);
    return captureError_;
}

void AudioProcessor::setCaptureFailedCallback(std::function<void(std::exception_ptr)> callback) {
    std::lock_guard lock(dataMutex_);
    captureFailedCallback_ = std::move(callback);
}

// Appends one buffer of 16 kHz mono samples with its energy record, then tells the callback. An
// empty buffer is ignored, so each record stands for real samples.
void AudioProcessor::processBuffer(const std::vector<float>& buffer) {
    if (buffer.empty()) return;
    const Energy energy = calculateEnergy(buffer);
    AudioEnergy record;
    AudioBufferCallback callback;
    std::size_t total = 0;
    bool logLine = false;
    {
        std::lock_guard lock(dataMutex_);
        audioSamples_.insert(audioSamples_.end(), buffer.begin(), buffer.end());
        float floor = std::numeric_limits<float>::infinity();
        // The floor is the quietest average among the last 20 records. With 25 records the scan
        // starts at index 5. The new record is added only afterwards, so a buffer is not measured
        // against itself.
        const std::size_t first =
            audioEnergy_.size() > noiseFloorWindow ? audioEnergy_.size() - noiseFloorWindow : 0;
        for (std::size_t i = first; i < audioEnergy_.size(); ++i)
            floor = std::min(floor, audioEnergy_[i].avg);
        record = {relativeLevel(energy.avg, floor), energy.avg, energy.max, energy.min};
        audioEnergy_.push_back(record);
        callback = audioBufferCallback_;
        total = audioSamples_.size();
        // The debug line appears when the total is an exact multiple of this product. With a
        // length of 1600 and a window of 20 that is at 32000, 64000 and so on; a zero or negative
        // product turns it off.
        const std::int64_t every = std::int64_t(minBufferLength_) * relativeEnergyWindow_;
        logLine = every > 0 && total % std::uint64_t(every) == 0;
    }
    // Called with dataMutex_ released, so the callback can read audioSamples() or relativeEnergy()
    // without blocking on itself.
    if (callback) callback(buffer);
    if (logLine && Logging::isEnabled(Logging::LogLevel::debug))
        Logging::debug(Logging::Separator{"", "\n"}, "Current audio size: ", total,
                       " samples, most recent buffer: ", buffer.size(), " samples, most recent energy: (",
                       record.rel, ", ", record.avg, ", ", record.max, ", ", record.min, ")");
}

// Turns one raw device buffer into 16 kHz mono: mix down, resample if needed, silence if
// suppressed, then processBuffer. The scratch vectors in the capture are reused from call to call,
// so calls for one capture must not overlap.
void AudioProcessor::captureBuffer(Capture& capture, const float* interleaved, std::uint32_t frameCount) {
    if (!interleaved || frameCount == 0) return;
    const std::uint32_t channels = std::max<std::uint32_t>(capture.format.channelCount, 1);
    std::span<const float> mono(interleaved, frameCount);
    if (channels > 1) {
        capture.mono.resize(frameCount);
        const float scale = 1.0f / float(channels);
        for (std::uint32_t f = 0; f < frameCount; ++f) {
            float sum = 0;
            // Channels are interleaved, so in stereo frame 3 lies at indexes 6 and 7. Values of
            // 0.2 and 0.6 there give a mono sample of 0.4; averaging keeps the sum within the
            // input's range.
            for (std::uint32_t c = 0; c < channels; ++c) sum += interleaved[std::size_t(f) * channels + c];
            capture.mono[f] = sum * scale;
        }
        mono = capture.mono;
    }
    std::vector<float> samples;
    if (capture.converter) {
        try {
            capture.converted.clear();
            capture.converter->process(mono, capture.converted);
        } catch (const std::exception& error) {
            Logging::error(Logging::Separator{"", "\n"},
                           "Failed to resample buffer: ", std::string(error.what()));
            // Only this buffer is lost; the capture goes on with the next one.
            return;
        }
        samples = capture.converted;
    } else {
        samples.assign(mono.begin(), mono.end());
    }
    suppressInputIfNeeded(samples);
    processBuffer(samples);
}

// Builds the callbacks and starts the source. The callers hold controlMutex_, and dataMutex_ must
// be free because the buffer length is read under it.
std::unique_ptr<AudioProcessor::Capture> AudioProcessor::makeCapture(std::optional<AudioDeviceID> device) {
    auto capture = std::make_unique<Capture>();
    capture->device = device;
    // The callbacks use this raw pointer and not capture_, since a buffer may arrive before the
    // caller has stored the result. The object's address stays the same when the owning pointer is
    // moved.
    Capture* running = capture.get();
    AudioCaptureSource::Callbacks callbacks;
    callbacks.input = [requested = device.has_value()](const Platform::Audio::CaptureDevice& input,
                                                       const std::optional<std::string>& refusal) {
        if (refusal) {
            Logging::error("Error setting Audio Unit property: " + *refusal);
        } else if (requested) {
            Logging::info("Successfully set input device.");
        }
        Logging::info("Recording from input: " + input.name);
    };
    callbacks.defaultPassedOver = [](const std::string& defaultInput) {
        Logging::info("The default input is no microphone (" + defaultInput +
                      "); the first microphone is recorded instead.");
    };
    callbacks.prepare = [running](const CaptureFormat& format) {
        if (!(format.sampleRate > 0) || format.channelCount == 0)
            throw WhisperError::audioProcessingFailed("Failed to create node format");
        running->format = format;
        // Without a converter, captureBuffer passes the mono samples on unchanged.
        if (format.sampleRate == sampleRate) return;
        try {
            // One channel is enough, because captureBuffer mixes down before it resamples.
            running->converter = std::make_unique<Audio::Resampler>(format.sampleRate, sampleRate, 1);
        } catch (const std::exception&) {
            throw WhisperError::audioProcessingFailed("Failed to create audio converter");
        }
    };
    callbacks.tap = [this, running](const float* interleaved, std::uint32_t frames) {
        captureBuffer(*running, interleaved, frames);
    };
    // Records the failure but does not stop the source or take controlMutex_; the lost capture is
    // cleaned up by the next stop or start.
    callbacks.failed = [this, running](const AudioCaptureError& error) {
        running->lost = true;
        auto failure = std::make_exception_ptr(error);
        std::function<void(std::exception_ptr)> callback;
        std::shared_ptr<AudioSampleContinuation> continuation;
        {
            std::lock_guard lock(dataMutex_);
            // Stored before anyone is told, so a callback or a woken stream reader that asks
            // captureError() already finds it.
            captureError_ = failure;
            callback = captureFailedCallback_;
            continuation = streamContinuation_;
        }
        Logging::error(Logging::Separator{"", "\n"}, "Recording ended: ", std::string(error.what()));
        if (callback) callback(failure);
        if (continuation) continuation->finish(failure);
    };
    captureSource_->start(device, minBufferLength(), std::move(callbacks));
    return capture;
}

// Takes ownership of the capture, which must outlive the source's callbacks, and frees it on
// return. A null capture is accepted, so stopping twice does nothing.
void AudioProcessor::endCapture(std::unique_ptr<Capture> capture) {
    if (!capture) return;
    // The source hands over the rest of its last buffer before it returns.
    captureSource_->stop();
    if (capture->converter) {
        std::vector<float> tail;
        try {
            // A resampler holds back some samples until it sees more input; finishing it brings
            // out that tail. This comes after stop(), when the capture thread no longer uses the
            // converter.
            capture->converter->finish(tail);
        } catch (const std::exception& error) {
            Logging::error(Logging::Separator{"", "\n"},
                           "Failed to resample buffer: ", std::string(error.what()));
        }
        suppressInputIfNeeded(tail);
        processBuffer(tail);
    }
}

void AudioProcessor::startRecordingLive(std::optional<AudioDeviceID> inputDeviceID,
                                        AudioBufferCallback callback) {
    std::lock_guard control(controlMutex_);
    // A running capture ends before the new one begins, so no two ever append at once.
    endCapture(std::move(capture_));
    {
        std::lock_guard lock(dataMutex_);
        // Cleared after the old capture has ended, so its tail does not land in the new recording,
        // and before the new one starts, so its first buffers are not erased. controlMutex_ is
        // taken before dataMutex_ here, an order other methods must keep.
        audioSamples_.clear();
        audioEnergy_.clear();
        captureError_ = nullptr;
        audioBufferCallback_ = std::move(callback);
    }
    capture_ = makeCapture(inputDeviceID);
    lastInputDevice_ = inputDeviceID;
}

std::pair<std::shared_ptr<AudioSampleStream>, std::shared_ptr<AudioSampleContinuation>>
AudioProcessor::startStreamingRecordingLive(std::optional<AudioDeviceID> inputDeviceID) {
    auto shared = std::make_shared<AudioSampleStream::Shared>();
    auto stream = std::make_shared<AudioSampleStream>(shared);
    auto continuation = std::make_shared<AudioSampleContinuation>(shared);
    std::weak_ptr<Guard> guard = guard_;
    // Ending the stream ends the recording. The weak guard lets the handler outlive the processor,
    // which the continuation may do.
    continuation->setTerminationHandler([guard] {
        auto held = guard.lock();
        if (!held) return;
        std::lock_guard lock(held->mutex);
        if (!held->processor) return;
        held->processor->setAudioBufferCallback({});
        held->processor->stopRecording();
    });
    {
        std::lock_guard lock(dataMutex_);
        // Set before the start, so that a device failing right away can already finish the stream.
        streamContinuation_ = continuation;
    }
    std::weak_ptr<AudioSampleContinuation> weakContinuation = continuation;
    try {
        startRecordingLive(inputDeviceID, [weakContinuation](const std::vector<float>& samples) {
            if (auto held = weakContinuation.lock()) held->yield(samples);
        });
    } catch (...) {
        // A failed start is not thrown to the caller; it comes out of the stream's first next().
        continuation->finish(std::current_exception());
    }
    return {stream, continuation};
}

void AudioProcessor::pauseRecording() {
    std::lock_guard control(controlMutex_);
    if (!capture_) return;
    // Samples and energy records stay as they are, and resumeRecordingLive() with the same device
    // carries on with the same capture.
    captureSource_->pause();
    capture_->paused = true;
}

void AudioProcessor::stopRecording() {
    std::lock_guard control(controlMutex_);
    endCapture(std::move(capture_));
}

// Continues the recording and, unlike startRecordingLive(), keeps the samples gathered so far. The
// same device resumes its capture; a different one ends it and starts another that appends to the
// same buffer.
void AudioProcessor::resumeRecordingLive(std::optional<AudioDeviceID> inputDeviceID,
                                         AudioBufferCallback callback) {
    std::lock_guard control(controlMutex_);
    if (inputDeviceID == lastInputDevice_) {
        if (capture_) {
            captureSource_->resume();
            capture_->paused = false;
        }
    } else {
        endCapture(std::move(capture_));
        capture_ = makeCapture(inputDeviceID);
    }
    // An empty callback means the present one stays in use.
    if (callback) setAudioBufferCallback(std::move(callback));
}

// --- Devices and permission ---

std::vector<AudioDevice> AudioProcessor::getAudioDevices(AudioCaptureSource& source) {
    std::vector<Platform::Audio::CaptureDevice> devices;
    try {
        devices = source.devices();
    } catch (const AudioCaptureError& error) {
        // Not reaching the server is not knowing how many devices there are; a server that does
        // not answer the question leaves the devices unknown.
        const bool unreachable = error.kind() == Platform::Audio::CaptureErrorKind::noServer ||
                                 error.kind() == Platform::Audio::CaptureErrorKind::refused;
        Logging::error(unreachable ? "Error: Unable to get the number of audio devices."
                                   : "Error: Unable to get the audio device IDs.");
        // Failure gives an empty list, the same as having no inputs; only the log tells the two
        // apart.
        return {};
    }
    std::vector<AudioDevice> result;
    for (const auto& device : devices)
        if (device.inputChannels >= 1) result.push_back({device.id, device.name});
    return result;
}

std::vector<AudioDevice> AudioProcessor::getAudioDevices() {
    Platform::Audio::PulseAudioCaptureSource source;
    return getAudioDevices(source);
}

bool AudioProcessor::requestRecordPermission(AudioCaptureSource& source) {
    // Only an outright refusal counts as no; any other answer lets the recording be tried.
    return source.access() != Platform::Audio::CaptureAccess::refused;
}

bool AudioProcessor::requestRecordPermission() {
    Platform::Audio::PulseAudioCaptureSource source;
    return requestRecordPermission(source);
}

// --- Energy ---

bool AudioProcessor::isVoiceDetected(std::span<const float> energy, float nextBufferInSeconds,
                                     float silenceThreshold) {
    // One energy record is taken to cover 0.1 seconds, so 1.5 seconds of new audio looks at the
    // last 15 records.
    const float steps = nextBufferInSeconds / 0.1f;
    // Converting NaN, infinity or a negative number to an unsigned size is undefined, so these
    // become 0 and no voice is reported.
    const std::size_t n = std::isfinite(steps) && steps > 0 ? std::size_t(steps) : 0;
    const auto recent = energy.subspan(energy.size() - std::min(n, energy.size()));
    // Up to 10 recent records are considered in full. Of 15 the oldest 10 are, and of 25 the
    // oldest 15, leaving out the newest 10.
    const std::size_t considered =
        std::min(recent.size(), std::max<std::size_t>(recent.size() > 10 ? recent.size() - 10 : 0, 10));
    return std::any_of(recent.begin(), recent.begin() + std::ptrdiff_t(considered),
                       [&](float value) { return value > silenceThreshold; });
}

// Root mean square: samples 0.6 and 0.8 give sqrt((0.36 + 0.64) / 2) = 0.71. The sum is kept in
// double so that small squares are not lost in a long signal.
float AudioProcessor::calculateAverageEnergy(std::span<const float> signal) {
    if (signal.empty()) return 0;
    double sum = 0;
    for (float s : signal) sum += double(s) * double(s);
    return float(std::sqrt(sum / double(signal.size())));
}

AudioProcessor::Energy AudioProcessor::calculateEnergy(std::span<const float> signal) {
    // Without this an empty signal would report infinity as its smallest magnitude.
    if (signal.empty()) return {};
    float largest = 0, smallest = std::numeric_limits<float>::infinity();
    for (float s : signal) {
        const float magnitude = std::abs(s);
        largest = std::max(largest, magnitude);
        smallest = std::min(smallest, magnitude);
    }
    return {calculateAverageEnergy(signal), largest, smallest};
}

float AudioProcessor::calculateRelativeEnergy(std::span<const float> signal,
                                              std::optional<float> relativeTo) {
    // With no reference given the floor is 0.001, or -60 dB, so an average of 0.1 gives 0.67.
    return relativeLevel(calculateAverageEnergy(signal), relativeTo ? *relativeTo : 0.001f);
}

// --- Waveform ---

std::shared_ptr<RgbaImage> AudioProcessing::createWaveformImage(std::span<const float> fromAudio,
                                                                double width, double height) {
    // Written as negated comparisons so that NaN is refused too. The upper limits keep the
    // conversions and the products below within a 64-bit size.
    if (!(width >= 1) || !(height >= 1) || width > 1e9 || height > 1e9) return nullptr;
    const auto columns = std::size_t(width), rows = std::size_t(height);
    // Dividing avoids an overflowing product. With 16000 samples and 100 rows, 160 columns pass
    // and 161 do not.
    if (columns > fromAudio.size() / rows) return nullptr; // more pixels than samples
    auto image = std::make_shared<RgbaImage>();
    image->width = columns;
    image->height = rows;
    image->bytesPerRow = columns * 4;
    image->pixels.resize(columns * rows * 4);
    // Nothing is drawn: the four bytes of each float are taken as one RGBA pixel, row by row from
    // the first sample. The check above keeps the copy inside the signal.
    std::memcpy(image->pixels.data(), fromAudio.data(), image->pixels.size());
    return image;
}

} // namespace dz
