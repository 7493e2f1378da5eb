#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "Platform/Audio/PcmBuffer.h"

namespace Audio {

// An audio file opened for reading (WAV, FLAC, Ogg Vorbis/Opus, MP3 and the other formats the
// installed libsndfile decodes). Samples are delivered as 32-bit floats, integer formats scaled to
// -1 ..< 1, one array per channel. Not copyable; one reader at a time.
class AudioFile {
public:
    // Throws AudioError naming the path and the reason when the file cannot be opened, is not
    // audio or declares a sample rate below minimumSampleRate.
    explicit AudioFile(const std::filesystem::path& path);
    ~AudioFile();
    AudioFile(AudioFile&&) noexcept;
    AudioFile& operator=(AudioFile&&) noexcept;
    AudioFile(const AudioFile&) = delete;
    AudioFile& operator=(const AudioFile&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }
    double sampleRate() const noexcept { return sampleRate_; }
    std::uint32_t channelCount() const noexcept { return channelCount_; }
    // Number of frames the file declares. Streams of unknown length report INT64_MAX.
    std::int64_t length() const noexcept { return length_; }

    // The next frame to read.
    std::int64_t framePosition() const noexcept { return framePosition_; }
    // Throws AudioError for a position outside 0 ... length() or a failed seek.
    void setFramePosition(std::int64_t position);

    // Reads up to `frameCount` frames from the current position into `buffer`, replacing its
    // contents; the buffer's capacity grows when needed and its frame length becomes the number of
    // frames read, which is smaller than asked only at the end of the data. The buffer must have
    // the file's sample rate and channel count. Throws AudioError on a decoding error.
    std::uint32_t read(PcmBuffer& buffer, std::uint32_t frameCount);

    // The frames start ..< start + frameCount, or fewer at the end of the data.
    PcmBuffer readFrames(std::int64_t start, std::uint32_t frameCount);

    // An empty buffer in the file's format with the given capacity.
    PcmBuffer makeBuffer(std::uint32_t frameCapacity) const;

    // Samples that were NaN or infinite in the file and were read as 0, since the file was opened.
    std::uint64_t nonFiniteSamplesReplaced() const noexcept { return nonFiniteSamplesReplaced_; }

    // No audio file has fewer samples per second; a rate below it is a broken header (and would
    // make resampling to speech rates blow up).
    static constexpr double minimumSampleRate = 1000;

private:
    struct Handle;
    std::unique_ptr<Handle> handle_;
    std::filesystem::path path_;
    double sampleRate_ = 0;
    std::uint32_t channelCount_ = 0;
    std::int64_t length_ = 0;
    std::int64_t framePosition_ = 0;
    std::uint64_t nonFiniteSamplesReplaced_ = 0;
};

} // namespace Audio
