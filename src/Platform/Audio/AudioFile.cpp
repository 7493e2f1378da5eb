#include "Platform/Audio/AudioFile.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <sndfile.h>

#include "Platform/Audio/AudioError.h"

namespace Audio {

namespace {

// Interleaved samples read from libsndfile per call; bounds the scratch memory of a read whatever
// the channel count.
constexpr std::uint32_t scratchSamples = 1u << 18;

// Bytes per sample of the uncompressed encodings whose frame count follows from a byte count.
int bytesPerSample(int format) {
    switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_ULAW:
    case SF_FORMAT_ALAW:
        return 1;
    case SF_FORMAT_PCM_16:
        return 2;
    case SF_FORMAT_PCM_24:
        return 3;
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT:
        return 4;
    case SF_FORMAT_DOUBLE:
        return 8;
    default:
        return 0;
    }
}

std::uint32_t littleEndian32(const unsigned char* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

std::uint32_t bigEndian32(const unsigned char* p) {
    return std::uint32_t(p[3]) | std::uint32_t(p[2]) << 8 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[0]) << 24;
}

// The number of frames a WAV or AIFF header announces, or nothing where the header does not say
// (another container, a compressed encoding, or the size a streaming writer leaves open).
// libsndfile shortens the length of a file that ends early to the frames present, which would
// pass a cut-off recording as complete.
std::optional<std::int64_t> declaredFrames(const std::filesystem::path& path, const SF_INFO& info) {
    const int container = info.format & SF_FORMAT_TYPEMASK;
    const bool wav = container == SF_FORMAT_WAV || container == SF_FORMAT_WAVEX;
    const bool aiff = container == SF_FORMAT_AIFF;
    if (!wav && !aiff) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    unsigned char head[12];
    if (!in.read(reinterpret_cast<char*>(head), sizeof head)) return std::nullopt;
    if (wav && (std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0)) return std::nullopt;
    if (aiff && std::memcmp(head, "FORM", 4) != 0) return std::nullopt;
    // A bounded walk over the chunk headers; the data chunk comes after a few small ones.
    for (int chunk = 0; chunk < 64; ++chunk) {
        unsigned char header[8];
        if (!in.read(reinterpret_cast<char*>(header), sizeof header)) return std::nullopt;
        const std::uint32_t size = wav ? littleEndian32(header + 4) : bigEndian32(header + 4);
        if (wav && std::memcmp(header, "data", 4) == 0) {
            const int bytes = bytesPerSample(info.format);
            if (bytes == 0 || size == 0 || size == 0xFFFFFFFFu) return std::nullopt;
            return std::int64_t(size / (std::uint32_t(bytes) * std::uint32_t(info.channels)));
        }
        if (aiff && std::memcmp(header, "COMM", 4) == 0) {
            unsigned char comm[6];
            if (size < sizeof comm || !in.read(reinterpret_cast<char*>(comm), sizeof comm)) return std::nullopt;
            return std::int64_t(bigEndian32(comm + 2));
        }
        // Chunks are padded to an even size.
        in.seekg(std::streamoff(size) + std::streamoff(size & 1u), std::ios::cur);
        if (!in) return std::nullopt;
    }
    return std::nullopt;
}

} // namespace

struct AudioFile::Handle {
    SNDFILE* file = nullptr;
    std::vector<float> scratch;
    ~Handle() {
        if (file) sf_close(file);
    }
};

AudioFile::AudioFile(const std::filesystem::path& path) : handle_(std::make_unique<Handle>()), path_(path) {
    SF_INFO info{};
    handle_->file = sf_open(path.c_str(), SFM_READ, &info);
    if (!handle_->file)
        throw AudioError(fmt::format("Cannot open audio file {}: {}", path.string(), sf_strerror(nullptr)));
    if (info.channels <= 0 || info.samplerate <= 0 || info.frames < 0)
        throw AudioError(fmt::format("Audio file {} declares no usable format ({} Hz, {} channels)",
                                     path.string(), info.samplerate, info.channels));
    if (info.samplerate < minimumSampleRate)
        throw AudioError(
            fmt::format("Audio file {} declares a sample rate of {} Hz; audio files have at least {} Hz",
                        path.string(), info.samplerate, minimumSampleRate));
    sampleRate_ = info.samplerate;
    channelCount_ = static_cast<std::uint32_t>(info.channels);
    length_ = info.frames;
    // A file that ends before its declared length keeps that length, so that reading it comes up
    // short and the reader says so instead of taking the cut-off recording for the whole one.
    if (const auto declared = declaredFrames(path, info); declared && *declared > length_) length_ = *declared;
    // Integer samples read as floats are scaled to -1 ..< 1 (libsndfile's default, stated here
    // because the rest of the pipeline depends on it).
    sf_command(handle_->file, SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
}

AudioFile::~AudioFile() = default;
AudioFile::AudioFile(AudioFile&&) noexcept = default;
AudioFile& AudioFile::operator=(AudioFile&&) noexcept = default;

void AudioFile::setFramePosition(std::int64_t position) {
    if (position < 0 || position > length_)
        throw AudioError(fmt::format("Frame position {} outside the audio file {} of {} frames", position,
                                     path_.string(), length_));
    if (position == framePosition_) return;
    if (sf_seek(handle_->file, position, SEEK_SET) < 0)
        throw AudioError(fmt::format("Cannot seek to frame {} in {}: {}", position, path_.string(),
                                     sf_strerror(handle_->file)));
    framePosition_ = position;
}

PcmBuffer AudioFile::makeBuffer(std::uint32_t frameCapacity) const {
    return PcmBuffer(sampleRate_, channelCount_, frameCapacity);
}

std::uint32_t AudioFile::read(PcmBuffer& buffer, std::uint32_t frameCount) {
    if (buffer.sampleRate() != sampleRate_ || buffer.channelCount() != channelCount_)
        throw AudioError("The read buffer's format differs from the audio file's");
    buffer.setFrameLength(0);
    std::vector<float>& scratch = handle_->scratch;
    const std::uint32_t channels = channelCount_;
    const std::uint32_t scratchFrames = std::max(1u, scratchSamples / channels);
    std::uint32_t done = 0;
    while (done < frameCount) {
        const std::uint32_t want = std::min(scratchFrames, frameCount - done);
        scratch.resize(std::size_t(want) * channels);
        const sf_count_t got = sf_readf_float(handle_->file, scratch.data(), want);
        if (sf_error(handle_->file) != SF_ERR_NO_ERROR)
            throw AudioError(
                fmt::format("Cannot read audio file {}: {}", path_.string(), sf_strerror(handle_->file)));
        if (got <= 0) break;
        const auto frames = static_cast<std::uint32_t>(got);
        if (done + frames > buffer.frameCapacity())
            buffer.reserveFrames(std::min(frameCount, std::max(done + frames, buffer.frameCapacity() * 2)));
        // NaN or infinite samples (a float file can hold them) would poison every later stage.
        for (std::size_t i = 0, n = std::size_t(frames) * channels; i < n; ++i) {
            if (!std::isfinite(scratch[i])) {
                scratch[i] = 0.0f;
                ++nonFiniteSamplesReplaced_;
            }
        }
        for (std::uint32_t c = 0; c < channels; ++c) {
            float* out = buffer.channelData(c) + done;
            const float* in = scratch.data() + c;
            for (std::uint32_t i = 0; i < frames; ++i) out[i] = in[std::size_t(i) * channels];
        }
        done += frames;
        framePosition_ += frames;
        if (frames < want) break;
    }
    buffer.setFrameLength(done);
    return done;
}

PcmBuffer AudioFile::readFrames(std::int64_t start, std::uint32_t frameCount) {
    setFramePosition(start);
    PcmBuffer buffer = makeBuffer(0);
    read(buffer, frameCount);
    return buffer;
}

} // namespace Audio
