#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "DuduvizIze/Core/Audio/AudioInputConfig.h"
#include "DuduvizIze/Core/Audio/VoiceActivityDetector.h"
#include "Platform/Audio/AudioCapture.h"
#include "Platform/Audio/AudioFile.h"
#include "Platform/Audio/PcmBuffer.h"
#include "Platform/Audio/Resampler.h"
#include "Platform/ML/MultiArray.h"

namespace dz {

// What a model window is handed over as: a one-dimensional Float32 multi-array.
using AudioProcessorOutputType = ML::MultiArray;

// Pixels, row by row: four bytes each, bytesPerRow apart.
struct RgbaImage {
    std::size_t width = 0, height = 0, bytesPerRow = 0;
    std::uint32_t bitmapInfo = 0x2002; // 32-bit little-endian, alpha first, premultiplied
    std::vector<std::uint8_t> pixels;
};

// The outcome of loading one file of several: its samples, or the error that file raised.
using AudioLoadResult = std::variant<std::vector<float>, std::exception_ptr>;

// Default maximum frames read from a file at a time (30 s at 44.1 kHz).
inline constexpr std::uint32_t defaultAudioReadFrameSize = 1323000;

// An input device of the sound server; absent means the default input.
using AudioDeviceID = std::uint32_t;

// Receives one converted buffer (16 kHz mono).
using AudioBufferCallback = std::function<void(const std::vector<float>&)>;

// The energy of one captured buffer: `rel` against the recent noise floor (0...1), `avg` the root
// mean square, `max` and `min` the largest and smallest magnitude.
struct AudioEnergy {
    float rel = 0, avg = 0, max = 0, min = 0;
    bool operator==(const AudioEnergy&) const = default;
};

struct AudioDevice {
    AudioDeviceID id = 0;
    std::string name;
    bool operator==(const AudioDevice&) const = default;
};

// The buffers of a streaming capture, read by one consumer. It ends when the producer finishes it
// (with an error or without); ending the iteration early (cancel(), or dropping the stream) runs
// the continuation's termination handler, which stops the capture.
class AudioSampleStream {
public:
    ~AudioSampleStream();
    // The next buffer, waiting for it; none once the stream has finished without error or `stop`
    // is requested. Throws the error the stream finished with (once; after it, none).
    std::optional<std::vector<float>> next(std::stop_token stop = {});
    // Stops the iteration: nothing more is delivered and the termination handler runs (once).
    void cancel();

    struct Shared;
    explicit AudioSampleStream(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

private:
    std::shared_ptr<Shared> shared_;
};

// The producing side of an AudioSampleStream; any thread may use it.
class AudioSampleContinuation {
public:
    explicit AudioSampleContinuation(std::shared_ptr<AudioSampleStream::Shared> shared)
        : shared_(std::move(shared)) {}
    // Buffers after finish() or after the consumer stopped are dropped.
    void yield(std::vector<float> samples);
    void finish(std::exception_ptr error = nullptr);
    // Runs on the consumer's side once the consumer has read the end or stopped reading.
    void setTerminationHandler(std::function<void()> handler);

private:
    std::shared_ptr<AudioSampleStream::Shared> shared_;
};

// The audio component of the pipeline: cuts model windows out of 16 kHz mono samples and records
// from an input device.
class AudioProcessing {
public:
    virtual ~AudioProcessing() = default;

    // A new Float32 array of shape [toLength]: samples startAt ..< min(startAt + toLength, count),
    // then zeros. None (and the error line "startIndex is outside the buffer size") when startAt
    // is negative or not below the number of samples, or toLength is not positive.
    virtual std::optional<AudioProcessorOutputType>
    padOrTrim(std::span<const float> audioArray, std::int64_t startAt, std::int64_t toLength) = 0;

    // The samples captured since the last start, less those purged (16 kHz mono).
    virtual std::vector<float> audioSamples() const = 0;
    // Removes the oldest samples so that at most the last `keepingLast` remain.
    virtual void purgeAudioSamples(std::int64_t keepingLast) = 0;
    // The `rel` of every energy record, in capture order.
    virtual std::vector<float> relativeEnergy() const = 0;
    virtual std::int64_t relativeEnergyWindow() const = 0;
    virtual void setRelativeEnergyWindow(std::int64_t window) = 0;

    virtual void startRecordingLive(std::optional<AudioDeviceID> inputDeviceID = std::nullopt,
                                    AudioBufferCallback callback = {}) = 0;
    // Never throws: a failing start is the stream's error.
    virtual std::pair<std::shared_ptr<AudioSampleStream>, std::shared_ptr<AudioSampleContinuation>>
    startStreamingRecordingLive(std::optional<AudioDeviceID> inputDeviceID = std::nullopt) = 0;
    virtual void pauseRecording() = 0;
    virtual void stopRecording() = 0;
    virtual void resumeRecordingLive(std::optional<AudioDeviceID> inputDeviceID = std::nullopt,
                                     AudioBufferCallback callback = {}) = 0;
    // Why the capture of the last start ended on its own (the device or the sound server went
    // away); the samples taken until then stay. Null while it did not; cleared by the next start.
    virtual std::exception_ptr captureError() const = 0;

    // The samples as an image of width x height pixels, one sample's four bytes per pixel
    // (alpha first, 32-bit little-endian, premultiplied, device RGB); null when the size is empty or
    // needs more pixels than there are samples.
    static std::shared_ptr<RgbaImage> createWaveformImage(std::span<const float> fromAudio, double width,
                                                          double height);
};

// The pipeline's audio processor. Every audio signal the pipeline consumes is 32-bit float, mono,
// 16000 Hz; the static operations turn audio files of any rate and channel layout into that form.
// They keep no state between calls and any thread may call them.
//
// Errors: WhisperError (loadAudioFailed, audioProcessingFailed) for everything a caller can meet
// with ordinary files, including files that cannot be opened, are not audio, are corrupt or end
// before their declared length. Conversion steps that give "none" log their cause at error level.
//
// Capture: every captured buffer is mixed to mono and converted once, through one streaming
// converter per capture, to 16 kHz; then appended with one energy record and handed to the
// callback. The capture thread and the callers share the samples and records under a lock; the
// callback runs on the capture thread, outside it, in capture order.
class AudioProcessor : public AudioProcessing {
public:
    static constexpr double sampleRate = 16000;

    // Captures through the process's shared PulseAudio source; it connects on first use only.
    AudioProcessor();
    explicit AudioProcessor(std::shared_ptr<Platform::Audio::AudioCaptureSource> captureSource);
    // Stops the capture.
    ~AudioProcessor() override;
    AudioProcessor(const AudioProcessor&) = delete;
    AudioProcessor& operator=(const AudioProcessor&) = delete;

    // The 16 kHz mono buffer of startTime ..< endTime seconds of the file at `fromPath` (the
    // whole file when both are absent; never past its end). Reads at most maxReadFrameSize
    // frames at a time (1323000 when absent).
    static Audio::PcmBuffer loadAudio(const std::string& fromPath, const ChannelMode& channelMode = {},
                                      std::optional<double> startTime = std::nullopt,
                                      std::optional<double> endTime = std::nullopt,
                                      std::optional<std::uint32_t> maxReadFrameSize = std::nullopt);

    // The same over an open file; leaves the file's read position after the range.
    static Audio::PcmBuffer loadAudio(Audio::AudioFile& fromFile, const ChannelMode& channelMode = {},
                                      std::optional<double> startTime = std::nullopt,
                                      std::optional<double> endTime = std::nullopt,
                                      std::optional<std::uint32_t> maxReadFrameSize = std::nullopt);

    // Reads frameCount frames (to the end of the file when absent, never past it) from the
    // file's position in pieces of at most maxReadFrameSize frames, mixes each piece to mono and
    // converts it to the target rate and channel count. The pieces go through one streaming
    // converter, each piece once, so piece borders leave no trace in the result. None, after an
    // error line, when a step fails or the file ends before the range does.
    static std::optional<Audio::PcmBuffer> resampleAudio(Audio::AudioFile& fromFile, double toSampleRate,
                                                         std::uint32_t channelCount,
                                                         const ChannelMode& channelMode,
                                                         std::optional<std::uint32_t> frameCount,
                                                         std::uint32_t maxReadFrameSize);

    // Mono at the source rate. Fewer than two channels: the buffer itself. specificChannel(i):
    // channel i, or channel 0 when i is out of range. sumChannels: the sum of the chosen channels
    // (all for an absent or empty list; listed in-range indices otherwise, repeats counting again;
    // channel 0 when none is in range), scaled so its peak equals the loudest chosen channel's
    // peak (the sum's peak is taken as at least 0.0001).
    static std::optional<Audio::PcmBuffer> convertToMono(const Audio::PcmBuffer& buffer,
                                                         const ChannelMode& mode);

    // One buffer converted to the rate and channel count (a mono source may be spread to more
    // channels). None after an error line when the conversion cannot be made.
    static std::optional<Audio::PcmBuffer> resampleAudio(const Audio::PcmBuffer& fromBuffer,
                                                         double toSampleRate, std::uint32_t channelCount);

    // Converts the buffer with the converter as one whole stream: the buffer is handed over once
    // and the converter's tail is flushed. The result holds round(frames * out / in) frames.
    // Throws WhisperError(audioProcessingFailed) when the converter fails or the formats differ.
    static Audio::PcmBuffer resampleBuffer(const Audio::PcmBuffer& buffer, Audio::Resampler& converter);

    // Channel 0's valid samples, copied chunkSize frames at a time; each copied stretch of the
    // buffer's channel 0 is cleared afterwards. Throws WhisperError(audioProcessingFailed) for a
    // chunk size below 1.
    static std::vector<float> convertBufferToArray(Audio::PcmBuffer& buffer, std::int64_t chunkSize);

    // The samples of startTime ..< endTime seconds of the file (the whole file when absent),
    // loaded in pieces of 600 s.
    static std::vector<float> loadAudioAsFloatArray(const std::string& fromPath,
                                                    const ChannelMode& channelMode = {},
                                                    std::optional<double> startTime = std::nullopt,
                                                    std::optional<double> endTime = std::nullopt);

    // Every file loaded concurrently as loadAudioAsFloatArray does; one outcome per path, in
    // the order of the paths. Never throws for a single file's failure.
    static std::vector<AudioLoadResult> loadAudio(const std::vector<std::string>& at,
                                                  const ChannelMode& channelMode = {});

    // The whole file with sumChannels(nil), loaded on another thread.
    static std::future<Audio::PcmBuffer> loadAudioAsync(const std::string& fromPath);

    // See AudioProcessing::padOrTrim; saveSegment has no effect.
    static std::optional<ML::MultiArray> padOrTrimAudio(std::span<const float> audioArray,
                                                        std::int64_t startAt, std::int64_t toLength,
                                                        bool saveSegment = false);

    std::optional<AudioProcessorOutputType> padOrTrim(std::span<const float> audioArray, std::int64_t startAt,
                                                      std::int64_t toLength) override;

    // --- Capture ---

    const std::shared_ptr<Platform::Audio::AudioCaptureSource>& captureSource() const {
        return captureSource_;
    }

    std::vector<float> audioSamples() const override;
    std::size_t audioSampleCount() const;
    std::vector<AudioEnergy> audioEnergy() const;
    void purgeAudioSamples(std::int64_t keepingLast) override;
    std::vector<float> relativeEnergy() const override;
    std::int64_t relativeEnergyWindow() const override;
    void setRelativeEnergyWindow(std::int64_t window) override;
    AudioBufferCallback audioBufferCallback() const;
    void setAudioBufferCallback(AudioBufferCallback callback);
    // Requested buffer size, in frames at the input's own rate (1600).
    std::uint32_t minBufferLength() const;
    void setMinBufferLength(std::uint32_t frames);
    bool isInputSuppressed() const { return inputSuppressed_.load(); }
    // While set, captured buffers are recorded as silence.
    void setInputSuppressed(bool suppressed) { inputSuppressed_.store(suppressed); }
    void suppressInputIfNeeded(std::vector<float>& samples) const;

    // Whether a capture is set up (running or paused); false after a stop and after the device
    // went away.
    bool isRecording() const;
    std::exception_ptr captureError() const override;
    // Runs on the capture thread when the device goes away; the samples stay.
    void setCaptureFailedCallback(std::function<void(std::exception_ptr)> callback);

    // Empties the samples and records, then captures from the device (the default input when
    // absent). Throws WhisperError(audioProcessingFailed) when no converter can be made, or the
    // capture source's error; a running capture is stopped first.
    void startRecordingLive(std::optional<AudioDeviceID> inputDeviceID = std::nullopt,
                            AudioBufferCallback callback = {}) override;
    std::pair<std::shared_ptr<AudioSampleStream>, std::shared_ptr<AudioSampleContinuation>>
    startStreamingRecordingLive(std::optional<AudioDeviceID> inputDeviceID = std::nullopt) override;
    void pauseRecording() override;
    // Releases the device; the rest of the converter's output is recorded as a last buffer.
    void stopRecording() override;
    // The same device: the paused capture goes on (nothing happens without one). Another device:
    // a new capture, keeping the samples. A given callback replaces the current one.
    void resumeRecordingLive(std::optional<AudioDeviceID> inputDeviceID = std::nullopt,
                             AudioBufferCallback callback = {}) override;

    // One converted buffer into the record: samples, energy record, callback, progress line.
    void processBuffer(const std::vector<float>& buffer);

    // The input devices with input channels, of the shared capture source (or of the given one).
    static std::vector<AudioDevice> getAudioDevices();
    static std::vector<AudioDevice> getAudioDevices(Platform::Audio::AudioCaptureSource& source);
    // Whether the sound server lets this process record (it is not refused).
    static bool requestRecordPermission();
    static bool requestRecordPermission(Platform::Audio::AudioCaptureSource& source);

    // Whether any of the energies of the new audio (one per 0.1 s) lies above the threshold; the
    // newest ten are left out once more than twenty are considered.
    static bool isVoiceDetected(std::span<const float> energy, float nextBufferInSeconds,
                                float silenceThreshold);
    static float calculateAverageEnergy(std::span<const float> signal);
    struct Energy {
        float avg = 0, max = 0, min = 0;
    };
    static Energy calculateEnergy(std::span<const float> signal);
    // In 0...1, against the reference level (0.001 when absent).
    static float calculateRelativeEnergy(std::span<const float> signal, std::optional<float> relativeTo);

    // The per-frame energy decision of EnergyVAD.
    static std::vector<bool> calculateVoiceActivityInChunks(std::span<const float> samples,
                                                            std::int64_t chunkCount, int frameLengthSamples,
                                                            int frameOverlapSamples, float energyThreshold);

    // Active sample ranges found by the pipeline's default EnergyVAD.
    static std::vector<ActiveChunk> calculateNonSilentChunks(std::span<const float> samples);

private:
    struct Capture;
    // Sets up and starts a capture; throws as startRecordingLive does.
    std::unique_ptr<Capture> makeCapture(std::optional<AudioDeviceID> device);
    void endCapture(std::unique_ptr<Capture> capture);
    void captureBuffer(Capture& capture, const float* interleaved, std::uint32_t frameCount);

    std::shared_ptr<Platform::Audio::AudioCaptureSource> captureSource_;
    struct Guard;
    std::shared_ptr<Guard> guard_;

    // Held by start, pause, resume and stop; never by the capture thread.
    mutable std::mutex controlMutex_;
    std::unique_ptr<Capture> capture_;
    std::optional<AudioDeviceID> lastInputDevice_;

    // Held by the capture thread while it records a buffer.
    mutable std::mutex dataMutex_;
    std::vector<float> audioSamples_;
    std::vector<AudioEnergy> audioEnergy_;
    std::int64_t relativeEnergyWindow_ = 20;
    std::uint32_t minBufferLength_ = 1600;
    AudioBufferCallback audioBufferCallback_;
    std::exception_ptr captureError_;
    std::function<void(std::exception_ptr)> captureFailedCallback_;
    std::shared_ptr<AudioSampleContinuation> streamContinuation_;
    std::atomic<bool> inputSuppressed_{false};
};

} // namespace dz
