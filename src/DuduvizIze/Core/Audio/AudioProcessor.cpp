/*
 * Turns audio files and buffers into 16 kHz mono float samples and cuts fixed-length model windows
 * out of them. A path goes through openFile to the loadAudio overload that takes an open file;
 * that one turns seconds into frames, seeks, and then either reads straight into the result or
 * hands over to resampleAudio, which reads, mixes and converts piece by piece.
 * loadAudioAsFloatArray repeats this over 600 s stretches of one open file, and the overload for
 * several paths runs it on a group of threads. The file's read position links these steps:
 * loadAudio sets it, resampleAudio continues from it, and endsBefore inspects it after a failure.
 * The optional-returning conversion steps log their cause and give none, which loadAudio turns
 * into a WhisperError.
 */
#include "DuduvizIze/Core/Audio/AudioProcessor.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "DuduvizIze/Core/Audio/EnergyVAD.h"
#include "DuduvizIze/Core/WhisperError.h"
#include "Platform/Audio/AudioError.h"
#include "ZuvudiDedi/Logging.h"

namespace dz {

using Audio::PcmBuffer;
using ZuvudiDedi::Logging;

namespace {

// Exclusive bound for frame counts, so that a count below it fits the 32-bit frame lengths of
// PcmBuffer. Signed lengths are cast to unsigned before the comparison, which makes a negative one
// huge and rejects it by the same test.
constexpr std::uint64_t frameCountLimit = std::uint64_t(1) << 32;
// Buffers are allocated up front only up to this many frames (their memory is taken up only as it
// is written); beyond it they grow with the data actually read, so a header that declares an
// absurd length cannot exhaust memory.
constexpr std::uint32_t preallocationLimit = 1u << 26;
constexpr double pieceSeconds = 600;
// Samples of all channels together read in one step: a file of many channels is read and mixed
// down in pieces of this size, never with every channel of a long stretch in memory.
constexpr std::int64_t samplesPerRead = std::int64_t(1) << 22;
// Lower bound for the divisor when a mix is scaled. Channels that cancel out, such as 0.5 and
// -0.5, sum to a peak of 0; dividing by the floor keeps the scale finite (0.5 / 0.0001 = 5000) and
// the zeros stay zeros.
constexpr float mixingFloor = 0.0001f;

const Logging::Separator joined{"", "\n"};

// Gives 0 for an empty range. A NaN sample is passed over, because std::max keeps its first
// argument when the comparison is false.
float peakMagnitude(const float* samples, std::uint32_t count) {
    float peak = 0;
    for (std::uint32_t i = 0; i < count; ++i) peak = std::max(peak, std::abs(samples[i]));
    return peak;
}

// Brings both ways of failing to open a file, a missing path and an AudioError from the reader, to
// loadAudioFailed, so callers handle one error kind.
Audio::AudioFile openFile(const std::string& path) {
    if (!std::filesystem::exists(path))
        throw WhisperError::loadAudioFailed("Resource path does not exist " + path);
    try {
        return Audio::AudioFile(path);
    } catch (const Audio::AudioError& error) {
        throw WhisperError::loadAudioFailed(error.what());
    }
}

// A frame index of `seconds` at `rate`, truncated toward zero; none when it is not a finite
// 64-bit value.
std::optional<std::int64_t> framePosition(double seconds, double rate) {
    const double frame = std::trunc(seconds * rate);
    // The bounds sit just inside the 64-bit range (about 9.22e18), since casting a double outside
    // it is undefined. Truncation means a start of -0.00001 s at 44100 Hz (-0.441 frames) becomes
    // frame 0 and passes the caller's check for negative starts.
    if (!std::isfinite(frame) || frame < -9.2e18 || frame > 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(frame);
}

// A mono buffer spread to `channels` identical channels.
std::optional<PcmBuffer> spreadMono(const PcmBuffer& mono, std::uint32_t channels) {
    // Only a mono source can be spread; anything else, or a request for zero channels, gives none
    // and leaves the error line to the caller.
    if (mono.channelCount() != 1 || channels == 0) return std::nullopt;
    PcmBuffer spread(mono.sampleRate(), channels, mono.frameLength());
    for (std::uint32_t c = 0; c < channels; ++c)
        std::copy(mono.channelData(0), mono.channelData(0) + mono.frameLength(), spread.channelData(c));
    spread.setFrameLength(mono.frameLength());
    return spread;
}

// Mixes `buffer` (two or more channels) into `mono` (one channel, same rate) as convertToMono
// describes; `mono` grows when needed.
void mixToMono(const PcmBuffer& buffer, const ChannelMode& mode, PcmBuffer& mono) {
    const std::uint32_t channels = buffer.channelCount();
    const std::uint32_t frames = buffer.frameLength();
    // Room is made before the output pointer is taken, because growing the buffer may move its
    // samples.
    mono.reserveFrames(frames);
    mono.setFrameLength(frames);
    float* out = mono.channelData(0);
    auto copyChannel = [&](std::uint32_t channel) {
        std::copy(buffer.channelData(channel), buffer.channelData(channel) + frames, out);
    };

    if (const auto* specific = std::get_if<ChannelMode::SpecificChannel>(&mode.value)) {
        // An index out of range falls back to channel 0 without a log line, unlike a sum list with
        // no usable index, which leaves a debug line.
        const bool valid = specific->index >= 0 && specific->index < std::int64_t(channels);
        copyChannel(valid ? static_cast<std::uint32_t>(specific->index) : 0);
        return;
    }

    // With SpecificChannel handled above, the mode has to hold SumChannels here; std::get would
    // throw std::bad_variant_access for a further alternative.
    const auto& list = std::get<ChannelMode::SumChannels>(mode.value).channels;
    std::vector<std::uint32_t> chosen;
    if (!list || list->empty()) {
        for (std::uint32_t c = 0; c < channels; ++c) chosen.push_back(c);
    } else {
        // Repeated indices are kept and so weigh more: {0, 0, 1} adds channel 0 twice. For {0, 0}
        // alone the scaling evens it out: a peak of 0.4 sums to 0.8, is scaled by 0.5 and ends at
        // 0.4 again.
        for (auto index : *list)
            if (index >= 0 && index < std::int64_t(channels))
                chosen.push_back(static_cast<std::uint32_t>(index));
        if (chosen.empty()) {
            copyChannel(0);
            Logging::debug("No valid channel indices provided, defaulting to first channel");
            return;
        }
    }

    // The target level is the loudest chosen channel, measured on the inputs. Two channels in
    // phase with peaks 0.5 and 0.4 sum to 0.9; the scale 0.5 / 0.9 brings the mix back to a peak
    // of 0.5. The peaks cover the frames of this one call.
    float peak = 0;
    for (auto c : chosen) peak = std::max(peak, peakMagnitude(buffer.channelData(c), frames));
    std::fill(out, out + frames, 0.0f);
    for (auto c : chosen) {
        const float* in = buffer.channelData(c);
        for (std::uint32_t i = 0; i < frames; ++i) out[i] += in[i];
    }
    const float scale = peak / std::max(peakMagnitude(out, frames), mixingFloor);
    for (std::uint32_t i = 0; i < frames; ++i) out[i] *= scale;
}

// Whether the file's data stops at its current position although frames up to `end` were declared.
bool endsBefore(Audio::AudioFile& file, std::int64_t end) {
    // At or past `end` everything declared was delivered, so the failure being examined had
    // another cause. Otherwise a read of one frame decides: zero frames without an error means the
    // data has run out, while a read error counts as a different failure.
    if (file.framePosition() >= end) return false;
    try {
        PcmBuffer probe = file.makeBuffer(1);
        return file.read(probe, 1) == 0;
    } catch (const Audio::AudioError&) {
        return false;
    }
}

// Only builds the error; the caller throws it. framesRead counts from the start of the file, not
// of the range: a range starting at frame 16000 that got 4000 frames reports 20000.
WhisperError truncated(const Audio::AudioFile& file, std::int64_t framesRead) {
    return WhisperError::loadAudioFailed(
        fmt::format("Failed to read audio file: {} ends before its declared length (after {} of {} frames)",
                    file.path().string(), framesRead, file.length()));
}

} // namespace

PcmBuffer AudioProcessor::loadAudio(const std::string& fromPath, const ChannelMode& channelMode,
                                    std::optional<double> startTime, std::optional<double> endTime,
                                    std::optional<std::uint32_t> maxReadFrameSize) {
    Audio::AudioFile file = openFile(fromPath);
    return loadAudio(file, channelMode, startTime, endTime, maxReadFrameSize);
}

PcmBuffer AudioProcessor::loadAudio(Audio::AudioFile& fromFile, const ChannelMode& channelMode,
                                    std::optional<double> startTime, std::optional<double> endTime,
                                    std::optional<std::uint32_t> maxReadFrameSize) {
    const double rate = fromFile.sampleRate();
    const std::uint32_t channels = fromFile.channelCount();
    const std::int64_t length = fromFile.length();
    if (std::uint64_t(length) >= frameCountLimit)
        throw WhisperError::loadAudioFailed(
            fmt::format("Audio file is too long or of unknown length ({} frames)", length));

    const auto start = framePosition(startTime.value_or(0), rate);
    if (!start || *start < 0)
        throw WhisperError::loadAudioFailed(fmt::format("Invalid start time {}", startTime.value_or(0)));
    // An end time beyond the file is cut back to its length, while a start beyond it is not and
    // leads to the range error below.
    std::int64_t end = length;
    if (endTime) {
        const auto endFrame = framePosition(*endTime, rate);
        if (!endFrame) throw WhisperError::loadAudioFailed(fmt::format("Invalid end time {}", *endTime));
        end = std::min(length, *endFrame);
    }
    // Negative when the range is reversed or starts after the end: a start of 12 s in a 10 s file
    // at 16000 Hz gives 160000 - 192000 = -32000. A range of zero frames passes this check.
    const std::int64_t count = end - *start;
    if (count < 0 || std::uint64_t(count) >= frameCountLimit)
        throw WhisperError::loadAudioFailed(
            fmt::format("Invalid audio range: frames {} to {} of a file of {} frames", *start, end, length));
    const auto frameCount = static_cast<std::uint32_t>(count);

    try {
        fromFile.setFramePosition(*start);
    } catch (const Audio::AudioError& error) {
        throw WhisperError::loadAudioFailed(std::string("Failed to read audio file: ") + error.what());
    }
    // The file counts replaced samples over its whole use, and one open file may serve several
    // ranges. The count is noted here so that the message below reports this range alone.
    const std::uint64_t nonFiniteBefore = fromFile.nonFiniteSamplesReplaced();

    std::optional<PcmBuffer> result;
    // A file already at 16 kHz mono needs neither mixing nor conversion, so channelMode and
    // maxReadFrameSize play no part on this path. The buffer starts with at most
    // preallocationLimit frames (about 4194 s at this rate), while the read asks for the full
    // count.
    if (rate == sampleRate && channels == 1) {
        PcmBuffer buffer = fromFile.makeBuffer(std::min(frameCount, preallocationLimit));
        try {
            fromFile.read(buffer, frameCount);
        } catch (const Audio::AudioError& error) {
            throw WhisperError::loadAudioFailed(std::string("Failed to read audio file: ") + error.what());
        }
        if (buffer.frameLength() < frameCount) throw truncated(fromFile, *start + buffer.frameLength());
        result = std::move(buffer);
    } else {
        result = resampleAudio(fromFile, sampleRate, 1, channelMode, frameCount,
                               maxReadFrameSize.value_or(defaultAudioReadFrameSize));
        // resampleAudio has logged its cause but returns only none. The file's position is probed
        // to tell data that stops early, which gets its own message, from other failures.
        if (!result) {
            if (endsBefore(fromFile, end)) throw truncated(fromFile, fromFile.framePosition());
            throw WhisperError::loadAudioFailed("Failed to process audio buffer");
        }
    }

    if (const auto replaced = fromFile.nonFiniteSamplesReplaced(); replaced > nonFiniteBefore) {
        Logging::info(joined, "Audio file ", fromFile.path().string(), ": ", replaced - nonFiniteBefore,
                      " samples that were not finite numbers (NaN or infinite) were read as silence");
    }
    Logging::debug(joined, "Audio source details - Sample Rate: ", rate, " Hz, Channel Count: ", channels,
                   ", Frame Length: ", length, ", Duration: ", double(length) / rate, "s");
    Logging::debug(joined, "Audio buffer details - Sample Rate: ", result->sampleRate(),
                   " Hz, Channel Count: ", result->channelCount(), ", Frame Length: ", result->frameLength(),
                   ", Duration: ", double(result->frameLength()) / result->sampleRate(), "s");
    Logging::logCurrentMemoryUsage("After loadAudio function");
    // The explicit move is needed because returning an optional's content would otherwise copy all
    // its samples.
    return std::move(*result);
}

std::optional<PcmBuffer> AudioProcessor::resampleAudio(Audio::AudioFile& fromFile, double toSampleRate,
                                                       std::uint32_t channelCount,
                                                       const ChannelMode& channelMode,
                                                       std::optional<std::uint32_t> frameCount,
                                                       std::uint32_t maxReadFrameSize) {
    const double inputRate = fromFile.sampleRate();
    const std::int64_t length = fromFile.length();
    const std::int64_t start = fromFile.framePosition();
    std::uint64_t framesToRead = 0;
    if (frameCount) {
        framesToRead = *frameCount;
    } else {
        if (std::uint64_t(length) >= frameCountLimit) {
            Logging::error("Failed to create output buffer");
            return std::nullopt;
        }
        framesToRead = std::uint64_t(length);
    }
    // Never past the end of the file.
    const std::int64_t end = std::min<std::int64_t>(start + std::int64_t(framesToRead), length);

    Logging::debug(joined, "Resampling ", fmt::format("{:.2f}", double(framesToRead) / inputRate),
                   " seconds of audio");

    // Output size for the range: 1323000 frames at 44100 Hz are 30 s, thus 480000 frames at 16000
    // Hz. The test below is written as a negation so that a NaN, which fails every comparison, is
    // refused as well.
    const double capacity = std::trunc(double(framesToRead) / inputRate * toSampleRate);
    if (!(capacity >= 0 && capacity < double(frameCountLimit)) || channelCount == 0) {
        Logging::error("Failed to create output buffer");
        return std::nullopt;
    }
    if (maxReadFrameSize == 0) {
        Logging::error("Failed to create read buffer");
        return std::nullopt;
    }
    // Caps the piece by samples over all channels: 8 channels allow 4194304 / 8 = 524288 frames,
    // while 2 channels allow 2097152 and leave the default of 1323000 alone. The inner maximum
    // prevents a division by zero; the outer one keeps the size at 1 or more, as a piece of zero
    // frames would never move the loop forward.
    maxReadFrameSize = static_cast<std::uint32_t>(std::min<std::int64_t>(
        maxReadFrameSize, std::max<std::int64_t>(1, samplesPerRead / std::max(1u, fromFile.channelCount()))));

    std::optional<PcmBuffer> output;
    std::optional<Audio::Resampler> converter;
    try {
        // A little beyond the truncated length: the converted piece is rounded, not truncated.
        output.emplace(toSampleRate, channelCount,
                       static_cast<std::uint32_t>(
                           std::min<std::uint64_t>(std::uint64_t(capacity) + 16, preallocationLimit)));
    } catch (const Audio::AudioError&) {
        Logging::error("Failed to create output audio format");
        return std::nullopt;
    }
    try {
        converter.emplace(inputRate, toSampleRate, channelCount);
    } catch (const Audio::AudioError&) {
        Logging::error("Failed to create audio converter");
        return std::nullopt;
    }
    const auto readCapacity = static_cast<std::uint32_t>(
        std::min<std::int64_t>({std::int64_t(maxReadFrameSize), std::int64_t(preallocationLimit),
                                std::max<std::int64_t>(end - start, 0)}));
    PcmBuffer readBuffer = fromFile.makeBuffer(readCapacity);
    // One mono buffer serves every piece; the read buffer never holds more frames than it can.
    PcmBuffer mixed(inputRate, 1, readBuffer.channelCount() > 1 ? readCapacity : 0);

    // Neither start nor end changes, so this condition only decides whether the loop is entered;
    // an empty range goes straight to finish(). The loop is left by the break once a piece reaches
    // the end. With 3000000 frames and the default size the pieces are 1323000, 1323000 and 354000
    // frames.
    while (start < end) {
        const std::int64_t position = fromFile.framePosition();
        const auto n = static_cast<std::uint32_t>(std::min<std::int64_t>(end - position, maxReadFrameSize));
        Logging::debug(joined, "Resampling ", fmt::format("{:.2f}", double(position) / inputRate), "s - ",
                       fmt::format("{:.2f}", double(position + n) / inputRate), "s");
        try {
            fromFile.read(readBuffer, n);
        } catch (const Audio::AudioError& error) {
            Logging::error(joined, "Error reading audio file: ", error.what());
            return std::nullopt;
        }
        // A short read fails the whole call instead of returning a shorter result. It also
        // guarantees that each completed round has advanced by n frames.
        if (readBuffer.frameLength() < n) {
            Logging::error(joined, "Error reading audio file: ",
                           fmt::format("the data ends at frame {}, before frame {}",
                                       position + readBuffer.frameLength(), end));
            return std::nullopt;
        }
        // Mono pieces go to the converter as they are read; others are mixed first.
        const PcmBuffer* piece = &readBuffer;
        if (readBuffer.channelCount() > 1) {
            mixToMono(readBuffer, channelMode, mixed);
            piece = &mixed;
        }
        // Declared outside the condition because piece may point into it and must stay valid until
        // the converter has processed it.
        std::optional<PcmBuffer> spread;
        if (piece->channelCount() != channelCount) {
            spread = spreadMono(*piece, channelCount);
            if (!spread) {
                Logging::error("Failed to resample audio chunk");
                return std::nullopt;
            }
            piece = &*spread;
        }
        try {
            converter->process(*piece, *output);
        } catch (const Audio::AudioError&) {
            Logging::error("Failed to resample audio chunk");
            return std::nullopt;
        }
        if (position + n >= end) break;
    }
    // The converter can still hold output for the last input frames; without this step the end of
    // the audio would be missing. It comes once, after the final piece, as finishing between
    // pieces would break up the stream.
    try {
        converter->finish(*output);
    } catch (const Audio::AudioError&) {
        Logging::error("Failed to append audio chunk");
        return std::nullopt;
    }
    return output;
}

std::optional<PcmBuffer> AudioProcessor::convertToMono(const PcmBuffer& buffer, const ChannelMode& mode) {
    // The mode is not consulted for a mono buffer, which is returned as a copy. Both paths of this
    // method give a value.
    if (buffer.channelCount() < 2) return buffer;
    PcmBuffer mono(buffer.sampleRate(), 1, buffer.frameCapacity());
    mixToMono(buffer, mode, mono);
    return mono;
}

std::optional<PcmBuffer> AudioProcessor::resampleAudio(const PcmBuffer& fromBuffer, double toSampleRate,
                                                       std::uint32_t channelCount) {
    std::optional<PcmBuffer> spread;
    // spreadMono succeeds only from a mono source, so turning several channels into fewer is
    // refused here; such a buffer has to go through convertToMono first.
    if (fromBuffer.channelCount() != channelCount) spread = spreadMono(fromBuffer, channelCount);
    const PcmBuffer* source = spread ? &*spread : &fromBuffer;
    if ((fromBuffer.channelCount() != channelCount && !spread) || !std::isfinite(toSampleRate) ||
        toSampleRate <= 0) {
        Logging::error("Failed to create output audio format");
        return std::nullopt;
    }
    std::optional<Audio::Resampler> converter;
    try {
        converter.emplace(source->sampleRate(), toSampleRate, channelCount);
    } catch (const Audio::AudioError&) {
        Logging::error("Failed to create audio converter");
        return std::nullopt;
    }
    try {
        return resampleBuffer(*source, *converter);
    } catch (const Platform::Error& error) {
        Logging::error(joined, "Failed to resample buffer: ", error.localizedDescription());
        return std::nullopt;
    }
}

PcmBuffer AudioProcessor::resampleBuffer(const PcmBuffer& buffer, Audio::Resampler& converter) {
    // Size estimate for the output. 1000 frames from 44100 to 16000 Hz give 362.8, rounded to 363;
    // a single frame gives 0.36 and is raised to 1. An empty buffer gives exactly 0, which is
    // whole and stays 0.
    double capacity = converter.outputRate() * double(buffer.frameLength()) / converter.inputRate();
    if (capacity != std::trunc(capacity)) {
        const double rounded = std::max(1.0, std::nearbyint(capacity));
        Logging::debug(joined, "Rounding buffer frame capacity from ", capacity, " to ", rounded,
                       " to better fit new sample rate");
        capacity = rounded;
    }
    if (!(capacity < double(frameCountLimit)))
        throw WhisperError::audioProcessingFailed("Failed to create converted buffer");
    std::optional<PcmBuffer> output;
    try {
        output.emplace(converter.outputRate(), converter.channelCount(),
                       std::min(static_cast<std::uint32_t>(capacity), preallocationLimit));
    } catch (const Audio::AudioError&) {
        throw WhisperError::audioProcessingFailed("Failed to create converted buffer");
    }
    try {
        converter.process(buffer, *output);
        converter.finish(*output);
    } catch (const Audio::AudioError& error) {
        // The converter belongs to the caller and outlives this call, so it is reset before the
        // throw rather than left in the middle of a stream.
        converter.reset();
        throw WhisperError::audioProcessingFailed(std::string("Error converting audio: ") + error.what());
    }
    return std::move(*output);
}

std::vector<float> AudioProcessor::convertBufferToArray(PcmBuffer& buffer, std::int64_t chunkSize) {
    // A chunk size of 0 would never advance the offset below, and a negative one would turn into a
    // huge unsigned step.
    if (chunkSize < 1) throw WhisperError::audioProcessingFailed("The copy chunk size must be positive");
    const std::uint32_t frames = buffer.frameLength();
    std::vector<float> result;
    result.reserve(frames);
    float* channel = buffer.channelData(0);
    // 2500 frames with a chunk size of 1000 are moved as 1000, 1000 and 500. The buffer keeps its
    // frame length afterwards, but channel 0 then reads as silence, so a second call returns
    // zeros.
    for (std::uint64_t offset = 0; offset < frames; offset += std::uint64_t(chunkSize)) {
        const auto n =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t(chunkSize), frames - offset));
        result.insert(result.end(), channel + offset, channel + offset + n);
        std::fill(channel + offset, channel + offset + n, 0.0f);
    }
    return result;
}

std::vector<float> AudioProcessor::loadAudioAsFloatArray(const std::string& fromPath,
                                                         const ChannelMode& channelMode,
                                                         std::optional<double> startTime,
                                                         std::optional<double> endTime) {
    Audio::AudioFile file = openFile(fromPath);
    if (std::uint64_t(file.length()) >= frameCountLimit)
        throw WhisperError::loadAudioFailed(
            fmt::format("Audio file is too long or of unknown length ({} frames)", file.length()));
    const double duration = double(file.length()) / file.sampleRate();
    double from = startTime.value_or(0);
    const double until = std::min(duration, endTime.value_or(duration));
    // A NaN start would make the comparisons with until false and produce an empty result instead
    // of an error.
    if (std::isnan(from) || std::isnan(until))
        throw WhisperError::loadAudioFailed("Invalid audio time range");
    std::vector<float> result;
    // A start at or after the end gives an empty result here, where loadAudio would throw for a
    // reversed range. A negative start does enter the loop and is rejected by loadAudio.
    if (from < until) {
        // Room for the whole range up front (address space only until written), within reason.
        const double expected = std::ceil((until - std::max(from, 0.0)) * sampleRate) + 1;
        result.reserve(static_cast<std::size_t>(std::min(expected, double(preallocationLimit))));
        Audio::adviseLargeSampleMemory(result.data(), result.capacity() * sizeof(float));
    }
    // 1500 s are loaded as 0 to 600, 600 to 1200 and 1200 to 1500. The value that ends one piece
    // also starts the next, so both truncate to the same frame index and no frame is lost or
    // doubled at the border. Deriving the two separately could break that.
    while (from < until) {
        const double pieceEnd = std::min(from + pieceSeconds, until);
        // Each piece's buffer lives only for its own step.
        // The file's end is read as its last frame: the duration turned back into a frame index
        // can fall just short of it.
        const auto pieceEndTime = pieceEnd >= duration ? std::nullopt : std::optional<double>(pieceEnd);
        const PcmBuffer piece = loadAudio(file, channelMode, from, pieceEndTime, std::nullopt);
        const std::span<const float> samples = piece.channel(0);
        result.insert(result.end(), samples.begin(), samples.end());
        from = pieceEnd;
    }
    return result;
}

std::vector<AudioLoadResult> AudioProcessor::loadAudio(const std::vector<std::string>& at,
                                                       const ChannelMode& channelMode) {
    // One slot per path is created up front and the vector is not resized afterwards, so threads
    // can write to different slots without a lock. The atomic counter hands each index to a single
    // worker, and results keep the order of the paths however the work is spread.
    std::vector<AudioLoadResult> results(at.size());
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i = next++; i < at.size(); i = next++) {
            try {
                results[i] = loadAudioAsFloatArray(at[i], channelMode, 0.0, std::nullopt);
            } catch (...) {
                results[i] = std::current_exception();
            }
        }
    };
    // hardware_concurrency may return 0, hence the minimum of 1. The calling thread is one of the
    // workers: 3 paths on 8 cores start 2 threads. The inner scope joins them through the jthread
    // destructors before the results are returned. With no paths, no thread starts and the result
    // is empty.
    const std::size_t workers =
        std::min<std::size_t>(at.size(), std::max(1u, std::thread::hardware_concurrency()));
    {
        std::vector<std::jthread> threads;
        for (std::size_t w = 1; w < workers; ++w) threads.emplace_back(work);
        work();
    }
    return results;
}

std::future<PcmBuffer> AudioProcessor::loadAudioAsync(const std::string& fromPath) {
    // The path is captured by value because the caller's string may be gone before the thread
    // reads it. A loading error surfaces from the future's get(), and destroying the future unread
    // waits for the load to end.
    return std::async(std::launch::async, [fromPath] {
        return loadAudio(fromPath, ChannelMode::sumChannels(), 0.0, std::nullopt);
    });
}

std::optional<ML::MultiArray> AudioProcessor::padOrTrimAudio(std::span<const float> audioArray,
                                                             std::int64_t startAt, std::int64_t toLength,
                                                             bool) {
    // Checked before any iterator arithmetic. A start equal to the size is refused too, so empty
    // audio gives none rather than a window of zeros.
    if (startAt < 0 || startAt >= std::int64_t(audioArray.size())) {
        Logging::error("startIndex is outside the buffer size");
        return std::nullopt;
    }
    if (toLength <= 0 || toLength > std::numeric_limits<int>::max()) {
        Logging::error(joined, "Invalid window length ", toLength);
        return std::nullopt;
    }
    // The checks above keep this sum within 64 bits. With 20000 samples, a start of 16000 and a
    // length of 480000, the end is 20000: 4000 samples are copied and 476000 zeros follow.
    const std::int64_t end = std::min<std::int64_t>(startAt + toLength, std::int64_t(audioArray.size()));
    ML::MultiArray window({static_cast<int>(toLength)}, ML::MultiArrayDataType::Float32);
    float* out = window.data<float>();
    std::copy(audioArray.begin() + startAt, audioArray.begin() + end, out);
    // The array is created zero-filled; the tail stays zero.
    return window;
}

std::optional<AudioProcessorOutputType>
AudioProcessor::padOrTrim(std::span<const float> audioArray, std::int64_t startAt, std::int64_t toLength) {
    return padOrTrimAudio(audioArray, startAt, toLength);
}

std::vector<bool> AudioProcessor::calculateVoiceActivityInChunks(std::span<const float> samples,
                                                                 std::int64_t chunkCount,
                                                                 int frameLengthSamples,
                                                                 int frameOverlapSamples,
                                                                 float energyThreshold) {
    // The namespace qualifier is required: inside this class the plain name finds this method
    // itself, which would call itself without end.
    return dz::calculateVoiceActivityInChunks(samples, chunkCount, frameLengthSamples, frameOverlapSamples,
                                              energyThreshold);
}

std::vector<ActiveChunk> AudioProcessor::calculateNonSilentChunks(std::span<const float> samples) {
    return EnergyVAD::pipelineDefault().calculateActiveChunks(samples);
}

} // namespace dz
