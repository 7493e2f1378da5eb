/*
 * Checks the audio reader against real files: each test has libsndfile write a known signal into a
 * temporary directory, opens the result with Audio::AudioFile and compares format, length,
 * position and samples. Damaged inputs are made by reading a good file back as bytes and writing a
 * shortened copy. Unreadable files must throw AudioError, while a plain cut in the sample data
 * must show up as a short read.
 */
#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sndfile.h>

#include "Platform/Audio/AudioError.h"
#include "Platform/Audio/AudioFile.h"

namespace fs = std::filesystem;

namespace {

// Every test gets a fresh directory and loses it afterwards, even when an assertion fails, so
// files of the same name in different tests don't meet.
class AudioFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The random suffix keeps test processes running at the same time out of each other's
        // directories.
        std::random_device random;
        dir_ = fs::temp_directory_path() / ("parlandio-audiofile-" + std::to_string(random()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Channel c of frame i holds a ramp value unique to (i, c), exact in 16-bit PCM.
    static float ramp(std::size_t frame, int channel) {
        // The cast to int comes before the subtraction because an unsigned frame would wrap below
        // 2048. Frame 10000 gives 1808 - 2048 = -240 on channel 0 and -233 on channel 1, each
        // divided by 32768, which lets the tests compare floats for equality.
        return float(int(frame % 4096) - 2048 + channel * 7) / 32768.0f;
    }

    fs::path write(const std::string& name, int format, int rate, int channels, std::size_t frames,
                   bool useRamp = true) {
        const fs::path path = dir_ / name;
        SF_INFO info{};
        info.samplerate = rate;
        info.channels = channels;
        info.format = format;
        SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
        // ASSERT_NE would return without a value, which a function returning a path can't do, so a
        // failed open is only recorded here.
        EXPECT_NE(file, nullptr) << sf_strerror(nullptr);
        // libsndfile takes the channels interleaved: sample c of frame i is at i * channels + c.
        // The sine, used for lossy formats, is the same on all channels.
        std::vector<float> interleaved(frames * channels);
        for (std::size_t i = 0; i < frames; ++i)
            for (int c = 0; c < channels; ++c)
                interleaved[i * channels + c] =
                    useRamp ? ramp(i, c)
                            : 0.4f * float(std::sin(2 * std::numbers::pi * 440 * double(i) / rate));
        sf_writef_float(file, interleaved.data(), sf_count_t(frames));
        // Closing flushes the data and completes the header, so it must come before anyone reads
        // the file.
        sf_close(file);
        return path;
    }

    fs::path writeBytes(const std::string& name, const std::string& bytes) {
        const fs::path path = dir_ / name;
        // The temporary stream closes at the end of this statement, so the bytes are written
        // before the path is returned.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    static std::string readBytes(const fs::path& path) {
        // Binary mode and stream buffer iterators keep every byte, including whitespace and line
        // ends.
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    fs::path dir_;
};

TEST_F(AudioFileTest, ReadsWavChannelsAndRanges) {
    const auto path = write("stereo.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 2, 50000);
    Audio::AudioFile file(path);
    EXPECT_EQ(file.sampleRate(), 44100.0);
    EXPECT_EQ(file.channelCount(), 2u);
    EXPECT_EQ(file.length(), 50000);

    // A range across the reader's internal block size, and one reaching past the end.
    const auto range = file.readFrames(10000, 30000);
    ASSERT_EQ(range.frameLength(), 30000u);
    for (std::uint32_t i = 0; i < range.frameLength(); i += 997) {
        EXPECT_EQ(range.channel(0)[i], ramp(10000 + i, 0)) << i;
        EXPECT_EQ(range.channel(1)[i], ramp(10000 + i, 1)) << i;
    }
    // Reading moves the position to the end of the range, 10000 + 30000.
    EXPECT_EQ(file.framePosition(), 40000);
    // Only 5000 frames remain after 45000, so the request is cut to them rather than refused.
    const auto tail = file.readFrames(45000, 10000);
    EXPECT_EQ(tail.frameLength(), 5000u);
    EXPECT_EQ(tail.channel(1)[4999], ramp(49999, 1));
    // The end itself, 50000, is a valid place to read from and yields nothing; one frame further,
    // or a negative position, throws.
    EXPECT_EQ(file.readFrames(50000, 10).frameLength(), 0u);
    EXPECT_THROW(file.setFramePosition(50001), Audio::AudioError);
    EXPECT_THROW(file.setFramePosition(-1), Audio::AudioError);
}

TEST_F(AudioFileTest, ReadsCompressedFormats) {
    struct Case {
        const char* name;
        int format;
        bool exact;
    };
    const Case cases[] = {
        {"a.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, true},
        {"a.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, false},
        {"a.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, false},
    };
    for (const Case& c : cases) {
        // The exact flag also picks the signal: the ramp for lossless FLAC, the sine for lossy
        // codecs, which keep its level but not each sample.
        const auto path = write(c.name, c.format, 48000, 2, 48000, c.exact);
        Audio::AudioFile file(path);
        EXPECT_EQ(file.sampleRate(), 48000.0) << c.name;
        EXPECT_EQ(file.channelCount(), 2u) << c.name;
        auto buffer = file.makeBuffer(0);
        const auto read = file.read(buffer, 1u << 20);
        EXPECT_EQ(read, std::uint32_t(file.length())) << c.name;
        // Lossy codecs may pad or trim the ends, so their frame count may be off by up to 2000,
        // while FLAC must match exactly.
        EXPECT_NEAR(double(read), 48000.0, c.exact ? 0.0 : 2000.0) << c.name;
        if (c.exact) {
            EXPECT_EQ(buffer.channel(0)[12345], ramp(12345, 0));
        } else {
            // The root mean square of a sine with amplitude 0.4 is 0.4 / sqrt(2), about 0.283;
            // decoded audio may differ by 0.03.
            double energy = 0;
            for (float v : buffer.channel(0)) energy += double(v) * v;
            EXPECT_NEAR(std::sqrt(energy / read), 0.4 / std::sqrt(2.0), 0.03) << c.name;
        }
    }
}

TEST_F(AudioFileTest, BadFilesThrowAudioErrors) {
    const auto good = readBytes(write("good.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 16000, 1, 64000));
    const auto wav = readBytes(write("good.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 16000, 1, 1000));
    struct Case {
        const char* name;
        std::string bytes;
    };
    // These fail at different depths: no bytes, no audio format, a header cut at 30 bytes, and a
    // FLAC stream missing two thirds of its data.
    const Case cases[] = {
        {"empty.wav", ""},
        {"text.wav", "this is not audio at all\n"},
        {"header-only.wav", wav.substr(0, 30)},
        {"truncated.flac", good.substr(0, good.size() / 3)},
    };
    for (const Case& c : cases) {
        const auto path = writeBytes(c.name, c.bytes);
        // The block covers opening, buffer creation and reading, since damage may only be noticed
        // once frames are decoded.
        EXPECT_THROW(
            {
                Audio::AudioFile file(path);
                auto buffer = file.makeBuffer(0);
                file.read(buffer, std::uint32_t(std::min<std::int64_t>(file.length(), 1 << 20)));
            },
            Audio::AudioError)
            << c.name;
    }
    EXPECT_THROW(Audio::AudioFile(dir_ / "missing.wav"), Audio::AudioError);
}

// A file cut off before the length its header declares keeps that length, so a read of the whole
// file comes up short instead of passing for the complete recording; the frames present read as
// they were written.
TEST_F(AudioFileTest, CutOffFileKeepsItsDeclaredLength) {
    const int formats[] = {SF_FORMAT_WAV | SF_FORMAT_PCM_16, SF_FORMAT_AIFF | SF_FORMAT_PCM_16,
                           SF_FORMAT_WAV | SF_FORMAT_FLOAT};
    for (const int format : formats) {
        const auto whole = readBytes(write("whole", format, 16000, 1, 1000));
        // The 1400 bytes come off the sample data: 700 of the 1000 frames in 16-bit mono, 350 in
        // float. Both leave well over the 100 frames needed below.
        const auto path = writeBytes("cut", whole.substr(0, whole.size() - 1400));
        Audio::AudioFile file(path);
        EXPECT_EQ(file.length(), 1000) << format;
        auto buffer = file.makeBuffer(0);
        const auto read = file.read(buffer, 1000);
        EXPECT_LT(read, 1000u) << format;
        ASSERT_GT(read, 100u) << format;
        EXPECT_EQ(buffer.channel(0)[100], ramp(100, 0)) << format;
    }
    // The complete file is unchanged.
    Audio::AudioFile complete(write("complete.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 16000, 2, 1000));
    // Length counts frames, not samples, so two channels still give 1000.
    EXPECT_EQ(complete.length(), 1000);
}

} // namespace
