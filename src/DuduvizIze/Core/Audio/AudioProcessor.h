#pragma once

#include <cstdint>
#include <exception>
#include <future>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "DuduvizIze/Core/Audio/AudioInputConfig.h"
#include "DuduvizIze/Core/Audio/VoiceActivityDetector.h"
#include "Platform/Audio/AudioFile.h"
#include "Platform/Audio/PcmBuffer.h"
#include "Platform/Audio/Resampler.h"
#include "Platform/ML/MultiArray.h"

namespace dz {

// What a model window is handed over as: a one-dimensional Float32 multi-array.
using AudioProcessorOutputType = ML::MultiArray;

// The outcome of loading one file of several: its samples, or the error that file raised.
using AudioLoadResult = std::variant<std::vector<float>, std::exception_ptr>;

// Default maximum frames read from a file at a time (30 s at 44.1 kHz).
inline constexpr std::uint32_t defaultAudioReadFrameSize = 1323000;

// The audio component of the pipeline: cuts model windows out of 16 kHz mono samples and ends
// live capture.
class AudioProcessing {
public:
    virtual ~AudioProcessing() = default;

    // A new Float32 array of shape [toLength]: samples startAt ..< min(startAt + toLength, count),
    // then zeros. None (and the error line "startIndex is outside the buffer size") when startAt
    // is negative or not below the number of samples, or toLength is not positive.
    virtual std::optional<AudioProcessorOutputType>
    padOrTrim(std::span<const float> audioArray, std::int64_t startAt, std::int64_t toLength) = 0;

    virtual void stopRecording() = 0;
};

// The pipeline's audio processor. Every audio signal the pipeline consumes is 32-bit float, mono,
// 16000 Hz; the static operations turn audio files of any rate and channel layout into that form.
// They keep no state between calls and any thread may call them.
//
// Errors: WhisperError (loadAudioFailed, audioProcessingFailed) for everything a caller can meet
// with ordinary files, including files that cannot be opened, are not audio, are corrupt or end
// before their declared length. Conversion steps that give "none" log their cause at error level.
class AudioProcessor : public AudioProcessing {
public:
    static constexpr double sampleRate = 16000;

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

    // No capture runs in this processor; nothing to stop.
    void stopRecording() override {}

    // The per-frame energy decision of EnergyVAD.
    static std::vector<bool> calculateVoiceActivityInChunks(std::span<const float> samples,
                                                            std::int64_t chunkCount, int frameLengthSamples,
                                                            int frameOverlapSamples, float energyThreshold);

    // Active sample ranges found by the pipeline's default EnergyVAD.
    static std::vector<ActiveChunk> calculateNonSilentChunks(std::span<const float> samples);
};

} // namespace dz
