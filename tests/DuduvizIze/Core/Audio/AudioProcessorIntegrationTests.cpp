/*
 * Runs the audio loader on real files and compares the result with a known signal or an
 * independent converter. Tones show level and channel choice, an exactly representable ramp shows
 * misplaced samples, and sox gives a reference for resampling. Damaged, extreme and missing files
 * must end in the loader's own error type. Many cases go through both the float-array and the
 * buffer entry point, because the two have to agree. The files are created in a folder that
 * belongs to the single test, and some cases need espeak-ng and sox installed.
 */
#include <sys/resource.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sndfile.h>

#include "DuduvizIze/Core/Audio/AudioFixtures.h"
#include "DuduvizIze/Core/Audio/AudioProcessor.h"
#include "DuduvizIze/Core/WhisperError.h"

namespace {

using dz::AudioProcessor;
using dz::ChannelMode;
using dz::WhisperError;
using namespace dz::testing;

constexpr int wav16 = SF_FORMAT_WAV | SF_FORMAT_PCM_16;

// The phase is computed from the frame number in double, so the same tone can be sampled at any
// rate. That lets a 44.1 kHz file be compared with a tone computed directly at 16 kHz.
float sine(double frequency, double rate, std::int64_t frame, float amplitude) {
    return amplitude * float(std::sin(2 * std::numbers::pi * frequency * double(frame) / rate));
}

// A ramp that never repeats within 65536 frames, so a shifted, repeated or missing stretch shows
// up as a wrong value. Files hold it as 32-bit floats, which read back exactly.
float ramp(std::int64_t frame) {
    // Frame 0 gives -1, frame 32768 gives 0 and frame 65535 gives 32767 / 32768. Each value is a
    // multiple of 1 / 32768, which a float holds exactly, so tests can compare with equality.
    return float(int(frame % 65536) - 32768) / 32768.0f;
}
constexpr int wavFloat = SF_FORMAT_WAV | SF_FORMAT_FLOAT;

class AudioProcessorFiles : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so tests never see each other's files and the
    // folder is removed after each of them.
    AudioFixtureDir dir;
};

TEST_F(AudioProcessorFiles, SampleCountsAcrossRatesAndFormats) {
    struct Case {
        const char* name;
        int format;
        int rate;
        int channels;
        std::int64_t frames;
    };
    const Case cases[] = {
        {"mono16k.wav", wav16, 16000, 1, 40000},
        // Lengths whose duration, turned back into frames, falls just short of the last one.
        {"mono16k-1001.wav", wav16, 16000, 1, 1001},
        {"stereo44k-odd.wav", wav16, 44100, 2, 44100 + 7},
        {"stereo44k.wav", wav16, 44100, 2, 44100 * 3 + 17},
        {"mono48k.wav", wav16, 48000, 1, 48000 * 2 + 1},
        {"stereo48k.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 48000, 2, 96000},
        {"mono22k.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 22050, 1, 22050 * 2},
        {"stereo44k.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 44100, 2, 44100 * 2},
    };
    for (const Case& c : cases) {
        const auto path = dir.write(c.name, c.format, c.rate, c.channels, c.frames,
                                    [&](std::int64_t i, int) { return sine(440, c.rate, i, 0.5f); });
        // Lossy formats may pad the stream; the count follows the length the file reports.
        SF_INFO info{};
        // Opened just to learn the stored length, before the loader reads the same file.
        SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
        sf_close(f);
        // Rounded to the nearest frame: 44107 frames at 44100 Hz are 16002.54 at 16 kHz and must
        // give 16003, while 96001 frames at 48000 Hz are 32000.33 and must give 32000.
        const auto expected = std::size_t(std::llround(double(info.frames) * 16000.0 / c.rate));
        const auto samples = AudioProcessor::loadAudioAsFloatArray(path.string());
        EXPECT_EQ(samples.size(), expected) << c.name;
        const auto buffer = AudioProcessor::loadAudio(path.string());
        EXPECT_EQ(buffer.sampleRate(), 16000.0) << c.name;
        EXPECT_EQ(buffer.channelCount(), 1u) << c.name;
        EXPECT_EQ(buffer.frameLength(), expected) << c.name;
        // The tone survives with its level.
        double energy = 0;
        for (float v : samples) energy += double(v) * v;
        // A sine of amplitude 0.5 has a root mean square of 0.354. Both channels of the stereo
        // files carry the same tone, so a plain sum without rescaling would give 0.707 and fail.
        EXPECT_NEAR(std::sqrt(energy / double(samples.size())), 0.5 / std::sqrt(2.0), 0.03) << c.name;
    }
}

TEST_F(AudioProcessorFiles, SixteenKilohertzMonoIsReadUnchanged) {
    const auto path =
        dir.write("ramp.wav", wavFloat, 16000, 1, 100000, [](std::int64_t i, int) { return ramp(i); });
    // Channel 3 does not exist in a mono file, and the one channel there is must come back
    // untouched.
    const auto samples =
        AudioProcessor::loadAudioAsFloatArray(path.string(), ChannelMode::specificChannel(3));
    ASSERT_EQ(samples.size(), 100000u);
    for (std::size_t i = 0; i < samples.size(); ++i) ASSERT_EQ(samples[i], ramp(std::int64_t(i))) << i;
}

TEST_F(AudioProcessorFiles, TimeRanges) {
    const auto path =
        dir.write("ramp15s.wav", wavFloat, 16000, 1, 15 * 16000, [](std::int64_t i, int) { return ramp(i); });
    // The range asks for 10 to 20 s of a 15 s file. An end past the file is cut back, which leaves
    // 5 s, or 80000 samples, from frame 10 * 16000 = 160000 on.
    const auto tail = AudioProcessor::loadAudioAsFloatArray(path.string(), {}, 10.0, 20.0);
    ASSERT_EQ(tail.size(), 5u * 16000);
    EXPECT_EQ(tail.front(), ramp(160000));
    EXPECT_EQ(tail.back(), ramp(15 * 16000 - 1));
    // An empty range is a valid request with an empty result, not an error.
    EXPECT_TRUE(AudioProcessor::loadAudioAsFloatArray(path.string(), {}, 0.0, 0.0).empty());
    // 1.5 to 2.0 s is half a second, 8000 frames, starting at frame 1.5 * 16000 = 24000.
    const auto middle = AudioProcessor::loadAudio(path.string(), {}, 1.5, 2.0);
    ASSERT_EQ(middle.frameLength(), 8000u);
    EXPECT_EQ(middle.channel(0)[0], ramp(24000));
    // Unlike the end, the start is not adjusted: past the file, negative or NaN, it is an error.
    EXPECT_THROW(AudioProcessor::loadAudio(path.string(), {}, 20.0, std::nullopt), WhisperError);
    EXPECT_THROW(AudioProcessor::loadAudio(path.string(), {}, -1.0, std::nullopt), WhisperError);
    EXPECT_THROW(AudioProcessor::loadAudio(path.string(), {}, NAN, std::nullopt), WhisperError);
}

TEST_F(AudioProcessorFiles, LongFilesJoinTheirPiecesWithoutGapOrOverlap) {
    // 1250 s: three pieces of 600, 600 and 50 s; a start of 0.3 s moves every border off the
    // second grid.
    const std::int64_t frames = 1250LL * 16000;
    const auto path =
        dir.write("long.wav", wavFloat, 16000, 1, frames, [](std::int64_t i, int) { return ramp(i); });
    const auto samples = AudioProcessor::loadAudioAsFloatArray(path.string(), {}, 0.3, std::nullopt);
    ASSERT_EQ(samples.size(), std::size_t(frames - 4800));
    // A lost or doubled piece would shift what follows by 600 * 16000 = 9600000 frames. That is no
    // multiple of the ramp's period of 65536, so the values would differ. The 4800 is the start of
    // 0.3 s in frames.
    for (std::size_t i = 0; i < samples.size(); ++i) ASSERT_EQ(samples[i], ramp(std::int64_t(i) + 4800)) << i;
}

TEST_F(AudioProcessorFiles, ResamplingMatchesSoxAcrossReadBorders) {
    const auto speech =
        dir.speech("speech.wav", "The quick brown fox jumps over the lazy dog near the river bank");
    struct Case {
        const char* name;
        const char* soxArguments;
    };
    const Case cases[] = {
        {"speech44k-stereo.wav", "-r 44100 -c 2"},
        {"speech48k.wav", "-r 48000 -c 1"},
        {"speech48k-stereo.flac", "-r 48000 -c 2"},
    };
    for (const Case& c : cases) {
        const auto source = dir / c.name;
        // Both the source and the reference come from the same spoken sentence, so speech pauses
        // and transients reach the resampler, not just steady tones.
        runCommand("sox '" + speech.string() + "' " + c.soxArguments + " '" + source.string() + "'");
        // The extra .wav makes sox write a WAV file whatever the source's extension is, since it
        // picks the format by the name and the reference is stored as 32-bit float.
        const auto reference = dir / (std::string("sox-") + c.name + ".wav");
        runCommand("sox '" + source.string() + "' -e floating-point -b 32 -r 16000 -c 1 '" +
                   reference.string() + "'");
        const auto expected = readChannel(reference);

        // Read sizes that put many piece borders inside the speech, including odd ones.
        for (std::uint32_t readSize : {4099u, 44100u, dz::defaultAudioReadFrameSize}) {
            // At 4099 frames per read a 48 kHz file has a border about every 0.085 s, so state
            // lost between reads would do damage many times within the sentence.
            const auto buffer =
                AudioProcessor::loadAudio(source.string(), {}, std::nullopt, std::nullopt, readSize);
            const std::vector<float> ours(buffer.channel(0).begin(), buffer.channel(0).end());
            // Both sides are high-quality converters of the same signal: the same length, and the
            // same waveform up to filter details. A repeated or lost stretch at any border
            // shifts everything after it and breaks the correlation.
            EXPECT_EQ(ours.size(), expected.size()) << c.name << " read " << readSize;
            EXPECT_GT(correlation(ours, expected), 0.9999) << c.name << " read " << readSize;
            // Needed beside the correlation, which does not notice a change of gain. The level may
            // differ by 0.2 percent.
            EXPECT_NEAR(rmsRatio(ours, expected), 1.0, 0.002) << c.name << " read " << readSize;
        }
    }
}

TEST_F(AudioProcessorFiles, ChannelModesOnAStereoFile) {
    // Left: 300 Hz at 0.5; right: 700 Hz at 0.25.
    const auto path = dir.write("lr.wav", wav16, 44100, 2, 44100, [](std::int64_t i, int c) {
        return c == 0 ? sine(300, 44100, i, 0.5f) : sine(700, 44100, i, 0.25f);
    });
    // One second at the loader's output rate: 44100 frames at 44.1 kHz become 16000. These are the
    // signals a perfect converter would return.
    std::vector<float> left(16000), right(16000), sum(16000);
    for (int i = 0; i < 16000; ++i) {
        left[i] = sine(300, 16000, i, 0.5f);
        right[i] = sine(700, 16000, i, 0.25f);
        sum[i] = left[i] + right[i];
    }
    struct Case {
        const char* name;
        ChannelMode mode;
        // A reference, so the three vectors above have to outlive the table.
        const std::vector<float>& expected;
    };
    const Case cases[] = {
        {"specific 1", ChannelMode::specificChannel(1), right},
        {"specific 7 falls back to 0", ChannelMode::specificChannel(7), left},
        {"sum of [1]", ChannelMode::sumChannels(std::vector<std::int64_t>{1}), right},
        {"sum of [5] falls back to 0", ChannelMode::sumChannels(std::vector<std::int64_t>{5}), left},
        {"sum of all", ChannelMode::sumChannels(), sum},
        {"sum of []", ChannelMode::sumChannels(std::vector<std::int64_t>{}), sum},
    };
    for (const Case& c : cases) {
        const auto samples = AudioProcessor::loadAudioAsFloatArray(path.string(), c.mode);
        ASSERT_EQ(samples.size(), 16000u) << c.name;
        // The sum may be rescaled by the loader, which the correlation ignores; a wrong or missing
        // channel would still pull it far below the limit.
        EXPECT_GT(correlation(samples, c.expected), 0.999) << c.name;
    }
    // The mix is rescaled to the louder channel's peak.
    const auto mixed = AudioProcessor::loadAudioAsFloatArray(path.string());
    // There are moments when both tones are at their lowest together, where the plain sum reaches
    // -0.75. The mix must be scaled by about 0.5 / 0.75 to peak at the 0.5 of the left channel.
    float peak = 0;
    for (float v : mixed) peak = std::max(peak, std::abs(v));
    EXPECT_NEAR(peak, 0.5f, 0.01f);
}

TEST_F(AudioProcessorFiles, BadFilesGiveThePipelinesError) {
    // The good files are read into memory first, so that each bad one below can be cut or altered
    // from valid bytes.
    const auto flac = readBytes(dir.write("good.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 44100, 2, 88200,
                                          [](std::int64_t i, int) { return sine(440, 44100, i, 0.5f); }));
    const auto mp3 =
        readBytes(dir.write("good.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 44100, 1, 88200,
                            [](std::int64_t i, int) { return sine(440, 44100, i, 0.5f); }));
    const auto wav =
        readBytes(dir.write("good.wav", wav16, 48000, 1, 4800, [](std::int64_t, int) { return 0.1f; }));
    const auto wav16k =
        readBytes(dir.write("good16k.wav", wav16, 16000, 1, 1000, [](std::int64_t, int) { return 0.1f; }));
    std::string garbled = flac;
    // Leaves the first 200 bytes as they are, so the damage sits further inside the file. XOR with
    // a non-zero value is sure to change each byte it touches.
    for (std::size_t i = 200; i < garbled.size(); i += 7) garbled[i] = char(garbled[i] ^ 0x5a);
    struct Case {
        const char* name;
        std::string bytes;
        bool cutShort = false; // the message names the file and says it ends early
    };
    const Case cases[] = {
        {"empty.wav", ""},
        {"text.wav", "Dies ist keine Audiodatei.\n"},
        {"random.mp3", std::string(4096, '\xff')},
        {"header-only.wav", wav.substr(0, 40)},
        {"truncated.wav", wav.substr(0, wav.size() / 2), true},
        {"truncated-16k.wav", wav16k.substr(0, 600), true},
        {"truncated.flac", flac.substr(0, flac.size() / 2)},
        {"truncated.mp3", mp3.substr(0, mp3.size() / 3)},
        {"garbled.flac", garbled},
    };
    for (const Case& c : cases) {
        const auto path = dir.writeBytes(c.name, c.bytes).string();
        // The first round loads a float array and the second a buffer; both must report the same
        // kind of error.
        for (int call = 0; call < 2; ++call) {
            try {
                if (call == 0)
                    AudioProcessor::loadAudioAsFloatArray(path);
                else
                    AudioProcessor::loadAudio(path);
                // Reached when nothing was thrown. An exception of another type is not caught
                // below and fails the test as well.
                ADD_FAILURE() << c.name << " loaded";
            } catch (const WhisperError& error) {
                EXPECT_EQ(error.kind(), dz::WhisperErrorKind::loadAudioFailed)
                    << c.name << ": " << error.what();
                if (c.cutShort) {
                    // rfind with position 0 can match just at the start, so this checks the
                    // beginning of the message and leaves its ending free.
                    EXPECT_EQ(error.message().rfind("Failed to read audio file: " + path +
                                                        " ends before its declared length",
                                                    0),
                              0u)
                        << error.message();
                }
            }
        }
    }
    // What a cut-off file still holds can be asked for by its time range.
    const auto cut = (dir / "truncated-16k.wav").string();
    // Uses the file the loop above left in the folder. Its 600 bytes hold well over the 160
    // samples, or 320 bytes, that 0.01 s needs, so this range is complete although the whole file
    // is refused.
    EXPECT_EQ(AudioProcessor::loadAudioAsFloatArray(cut, ChannelMode::sumChannels(), 0.0, 0.01).size(), 160u);
    try {
        AudioProcessor::loadAudioAsFloatArray((dir / "missing.wav").string());
        ADD_FAILURE() << "missing file loaded";
    } catch (const WhisperError& error) {
        // A missing file has its own message with the full path, apart from the read failure of a
        // damaged one.
        EXPECT_EQ(error.message(), "Resource path does not exist " + (dir / "missing.wav").string());
    }
}

// A canonical WAV header: PCM or float samples, `dataBytes` of data announced.
std::string wavHeader(std::uint16_t format, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                      std::uint32_t dataBytes) {
    std::string out;
    // Writes the lowest byte first, as WAV requires: 16000 is 0x3e80 and goes out as 0x80, 0x3e.
    // Bytes above the given width are dropped.
    auto put = [&](std::uint64_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) out.push_back(char((value >> (8 * i)) & 0xff));
    };
    out += "RIFF";
    // Counts what follows this field: the header has 44 bytes, and the first 8 are not included.
    put(36 + std::uint64_t(dataBytes), 4);
    out += "WAVEfmt ";
    put(16, 4);
    put(format, 2);
    put(channels, 2);
    put(rate, 4);
    // Bytes per second, then bytes per frame. 1024 channels of 16 bits make 2048 bytes per frame,
    // and at 16000 Hz 32768000 bytes per second.
    put(std::uint64_t(rate) * channels * bits / 8, 4);
    put(channels * bits / 8, 2);
    put(bits, 2);
    out += "data";
    put(dataBytes, 4);
    return out;
}

TEST_F(AudioProcessorFiles, HostileFilesAreRefusedOrReadInBoundedPieces) {
    // A rate no audio file has: resampling 1 Hz to 16 kHz would multiply the samples 16000-fold.
    const auto slow =
        dir.writeBytes("one-hertz.wav", wavHeader(1, 1, 1, 16, 400000) + std::string(400000, '\1'));
    for (int call = 0; call < 2; ++call) {
        try {
            if (call == 0)
                AudioProcessor::loadAudioAsFloatArray(slow.string());
            else
                AudioProcessor::loadAudio(slow.string());
            ADD_FAILURE() << "a 1 Hz file loaded";
        } catch (const WhisperError& error) {
            EXPECT_EQ(error.kind(), dz::WhisperErrorKind::loadAudioFailed);
            // The message must name the rate, so that the user can see why the file was turned
            // down.
            EXPECT_NE(std::string(error.what()).find("1 Hz"), std::string::npos) << error.what();
        }
    }

    // NaN and infinite samples reach the front end as silence.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const auto odd = dir.write("nan.wav", wavFloat, 16000, 1, 8, [&](std::int64_t i, int) {
        return i == 1 ? nan : i == 2 ? inf : i == 3 ? -inf : 0.25f;
    });
    // The three bad samples become 0 in place. Their neighbours keep the exact 0.25, so nothing is
    // shifted or smeared.
    EXPECT_EQ(AudioProcessor::loadAudioAsFloatArray(odd.string()),
              (std::vector<float>{0.25f, 0, 0, 0, 0.25f, 0.25f, 0.25f, 0.25f}));
    // 8 kHz stereo makes this file pass through mixing and resampling. A resampling filter
    // combines neighbouring samples, so a NaN that got that far would spread to good ones.
    const auto oddStereo = dir.write("nan-stereo.wav", wavFloat, 8000, 2, 800, [&](std::int64_t i, int c) {
        return c == 1 && i % 3 == 0 ? nan : 0.25f;
    });
    for (const float sample : AudioProcessor::loadAudioAsFloatArray(oddStereo.string()))
        ASSERT_TRUE(std::isfinite(sample));

    // 1024 channels of 100 000 frames (a sparse file of 200 MB): read and mixed down a piece at a
    // time, never all channels of the whole stretch at once (which took 400 MB).
    constexpr std::uint32_t channels = 1024, frames = 100000;
    // Writes just the 44 header bytes, which announce 204800000 bytes of samples; that still fits
    // the 32-bit size field.
    const auto wide = dir.writeBytes("wide.wav", wavHeader(1, channels, 16000, 16, channels * 2 * frames));
    // Growing the file fills it with zeros, which are silent samples, without writing them one by
    // one.
    std::filesystem::resize_file(wide, 44 + std::uint64_t(channels) * 2 * frames);
    const auto samples = AudioProcessor::loadAudioAsFloatArray(wide.string());
    EXPECT_EQ(samples.size(), frames);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // Linux reports this peak in kilobytes, so the limit is 250 MB. As floats the whole stretch
    // would take 1024 * 100000 * 4 bytes, about 410 MB. The peak covers the whole process, so
    // memory used by tests that ran earlier in it counts too.
    EXPECT_LT(usage.ru_maxrss, 250 * 1024) << "peak resident kilobytes";
}

TEST_F(AudioProcessorFiles, SeveralFilesKeepTheirOrderAndTheirOwnFailures) {
    const auto a = dir.write("a.wav", wav16, 16000, 1, 1600, [](std::int64_t, int) { return 0.25f; });
    // 48 kHz stereo, so that this file takes the converting path while the first one, already 16
    // kHz mono, does not.
    const auto c = dir.write("c.wav", wav16, 48000, 2, 48000, [](std::int64_t, int) { return 0.0f; });
    // The middle file is never written. Each result stands at the position of its path and holds
    // either samples or the exception, so one failure does not take the others with it.
    const auto results =
        AudioProcessor::loadAudio(std::vector<std::string>{a.string(), (dir / "b.wav").string(), c.string()});
    ASSERT_EQ(results.size(), 3u);
    ASSERT_TRUE(std::holds_alternative<std::vector<float>>(results[0]));
    EXPECT_EQ(std::get<std::vector<float>>(results[0]).size(), 1600u);
    ASSERT_TRUE(std::holds_alternative<std::exception_ptr>(results[1]));
    // The stored exception must still be the loader's own type when it is thrown again.
    EXPECT_THROW(std::rethrow_exception(std::get<std::exception_ptr>(results[1])), WhisperError);
    ASSERT_TRUE(std::holds_alternative<std::vector<float>>(results[2]));
    EXPECT_EQ(std::get<std::vector<float>>(results[2]).size(), 16000u);

    // The asynchronous form gives the same result through a future, and a failure comes out of
    // get() instead of out of the call itself.
    EXPECT_EQ(AudioProcessor::loadAudioAsync(a.string()).get().frameLength(), 1600u);
    EXPECT_THROW(AudioProcessor::loadAudioAsync((dir / "b.wav").string()).get(), WhisperError);
}

} // namespace
