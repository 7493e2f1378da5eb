/*
 * Checks how PCM audio is mixed down to mono, resampled, copied out to a float array and cut to a
 * fixed window, and how the channel choice compares, hashes and survives a trip through JSON. The
 * mono cases build two-channel buffers, convert them and read channel 0 of the result back as a
 * vector. Log messages count as part of the behaviour, so a capture is opened before the call
 * whose messages it checks.
 */
#include <cmath>
#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "DuduvizIze/Core/Audio/AudioProcessor.h"
#include "DuduvizIze/Core/Coding.h"
#include "DuduvizIze/Core/WhisperError.h"
#include "DuduvizIze/LogCapture.h"
#include "ZuvudiDedi/Logging.h"

namespace {

using Audio::PcmBuffer;
using dz::AudioProcessor;
using dz::ChannelMode;
using dz::testing::LogCapture;

// The buffer is sized from left alone, so right must have the same length: a longer one would be
// copied past the capacity.
PcmBuffer stereo(const std::vector<float>& left, const std::vector<float>& right) {
    PcmBuffer buffer(44100, 2, std::uint32_t(left.size()));
    std::copy(left.begin(), left.end(), buffer.channelData(0));
    std::copy(right.begin(), right.end(), buffer.channelData(1));
    buffer.setFrameLength(std::uint32_t(left.size()));
    return buffer;
}

// Takes a copy, so the values can still be compared after the buffer changes. Only channel 0 is
// read, which is the whole signal for a mono buffer.
std::vector<float> samplesOf(const PcmBuffer& buffer) {
    return {buffer.channel(0).begin(), buffer.channel(0).end()};
}

TEST(AudioProcessorMono, ChannelModes) {
    const std::vector<float> left{0.5f, -0.25f, 0.0f, 0.1f};
    const std::vector<float> right{0.25f, 0.25f, -0.25f, 0.0f};
    // The sum {0.75, 0, -0.25, 0.1} rescaled to the louder channel's peak 0.5.
    const float scale = 0.5f / 0.75f;
    // With scale = 2/3 the mix is about {0.5, 0, -0.167, 0.067}: its peak equals the louder source
    // channel's, not the raw sum's 0.75.
    const std::vector<float> mix{0.75f * scale, 0.0f, -0.25f * scale, 0.1f * scale};
    struct Case {
        const char* name;
        ChannelMode mode;
        std::vector<float> expected;
        // True only for a sum whose indices are all out of range; a bad index for a specific
        // channel falls back to the first channel without this message.
        bool logsDefault = false;
    };
    // An empty index list means all channels, the same as no list. Out-of-range indices are
    // dropped, so [1, 9] leaves channel 1 alone. [1, 1] must also give right: even if the channel
    // were added twice, rescaling the peak from 0.5 back to 0.25 would restore it.
    const Case cases[] = {
        {"sum of all", ChannelMode::sumChannels(), mix},
        {"sum of []", ChannelMode::sumChannels(std::vector<std::int64_t>{}), mix},
        {"sum of [0, 1]", ChannelMode::sumChannels(std::vector<std::int64_t>{0, 1}), mix},
        {"sum of [1, 9]", ChannelMode::sumChannels(std::vector<std::int64_t>{1, 9}), right},
        {"sum of [1, 1]", ChannelMode::sumChannels(std::vector<std::int64_t>{1, 1}), right},
        {"sum of [5]", ChannelMode::sumChannels(std::vector<std::int64_t>{5}), left, true},
        {"specific 1", ChannelMode::specificChannel(1), right},
        {"specific 7", ChannelMode::specificChannel(7), left},
        {"specific -1", ChannelMode::specificChannel(-1), left},
    };
    for (const Case& c : cases) {
        // A fresh capture per case keeps a message logged for one row from counting for the next.
        LogCapture log;
        const auto mono = AudioProcessor::convertToMono(stereo(left, right), c.mode);
        ASSERT_TRUE(mono) << c.name;
        EXPECT_EQ(mono->channelCount(), 1u);
        EXPECT_EQ(mono->sampleRate(), 44100.0);
        const auto got = samplesOf(*mono);
        // Sizes are asserted first because the loop below indexes expected by the size of got.
        ASSERT_EQ(got.size(), c.expected.size()) << c.name;
        for (std::size_t i = 0; i < got.size(); ++i)
            EXPECT_NEAR(got[i], c.expected[i], 1e-6) << c.name << " " << i;
        // Comparing with the flag checks both directions: the message must appear where it is
        // expected and be absent in the other rows.
        EXPECT_EQ(log.contains("No valid channel indices provided, defaulting to first channel"),
                  c.logsDefault)
            << c.name;
    }
}

TEST(AudioProcessorMono, IdenticalSilentAndMonoSources) {
    const std::vector<float> tone{0.3f, -0.6f, 0.2f};
    // The sum {0.6, -1.2, 0.4} is scaled by 0.6 / 1.2 = 0.5. Doubling and halving are exact in
    // binary floating point, so the comparison needs no tolerance.
    EXPECT_EQ(samplesOf(*AudioProcessor::convertToMono(stereo(tone, tone), {})), tone);
    // Silent channels: the floor keeps the scale finite and the result silent.
    const auto silent = samplesOf(*AudioProcessor::convertToMono(stereo({0, 0, 0}, {0, 0, 0}), {}));
    EXPECT_EQ(silent, (std::vector<float>{0, 0, 0}));
    // Channels that cancel: the sum's peak is below the floor.
    const auto cancelled =
        samplesOf(*AudioProcessor::convertToMono(stereo({0.5f, -0.5f}, {-0.5f, 0.5f}), {}));
    EXPECT_EQ(cancelled, (std::vector<float>{0, 0}));
    const auto mono = PcmBuffer::mono(16000, tone);
    // A source that is already mono keeps its samples whatever the mode says, even for a channel
    // index it does not have.
    EXPECT_EQ(samplesOf(*AudioProcessor::convertToMono(mono, ChannelMode::specificChannel(4))), tone);
}

TEST(AudioProcessorConversion, BufferCapacityRoundingAndLength) {
    LogCapture log;
    const auto converted =
        AudioProcessor::resampleAudio(PcmBuffer::mono(44100, std::vector<float>(1000, 0.1f)), 16000, 1);
    ASSERT_TRUE(converted);
    // 1000 frames * 16000 / 44100 = 362.81, which becomes 363 whole frames.
    EXPECT_EQ(converted->frameLength(), 363u);
    EXPECT_TRUE(log.contains(
        "Rounding buffer frame capacity from 362.81179138321994 to 363.0 to better fit new sample rate"))
        << (log.lines.empty() ? "" : log.lines.front());

    // Equal rates give a whole frame count, so nothing is rounded. This needs its own capture
    // because the first one already holds a rounding message.
    LogCapture quiet;
    const auto same =
        AudioProcessor::resampleAudio(PcmBuffer::mono(16000, std::vector<float>(1000, 0.1f)), 16000, 1);
    ASSERT_TRUE(same);
    EXPECT_EQ(same->frameLength(), 1000u);
    EXPECT_FALSE(quiet.contains("Rounding"));

    const auto empty = AudioProcessor::resampleAudio(PcmBuffer::mono(48000, {}), 16000, 1);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->frameLength(), 0u);
    // A stereo buffer cannot become mono in the converter (mixing is convertToMono's job).
    LogCapture errors;
    // The failure is reported as an empty result plus a log line, not as an exception.
    EXPECT_FALSE(AudioProcessor::resampleAudio(stereo({1, 2}, {3, 4}), 16000, 1));
    EXPECT_TRUE(errors.contains("Failed to create output audio format"));
}

TEST(AudioProcessorConversion, BufferToArrayClearsTheSource) {
    std::vector<float> samples(2500);
    // Values start at 1 so that no sample is zero beforehand; otherwise the check that the source
    // was cleared could pass by accident. 2500 is not a multiple of 1024, which leaves a remainder
    // of 452.
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = float(i) + 1;
    auto buffer = PcmBuffer::mono(16000, samples);
    EXPECT_EQ(AudioProcessor::convertBufferToArray(buffer, 1024), samples);
    EXPECT_EQ(samplesOf(buffer), std::vector<float>(2500, 0.0f));
    // The first buffer now holds only zeros, so the second conversion needs a new one.
    auto again = PcmBuffer::mono(16000, samples);
    EXPECT_EQ(AudioProcessor::convertBufferToArray(again, 1), samples);
    EXPECT_THROW(AudioProcessor::convertBufferToArray(again, 0), dz::WhisperError);
}

TEST(AudioProcessorWindow, PadOrTrim) {
    std::vector<float> samples(600000);
    // Values run from 1 to 1000 and are never zero, so copied samples cannot be mistaken for
    // padding.
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = float(i % 1000) + 1;
    struct Case {
        std::size_t count;
        std::int64_t start;
        // The smaller of count - start and the window length: 600000 - 500000 = 100000, while
        // 600000 - 0 is capped at 480000.
        std::int64_t copied;
    };
    const Case cases[] = {
        {100000, 0, 100000},
        {600000, 500000, 100000},
        {600000, 0, 480000},
        {600000, 599999, 1},
    };
    dz::AudioProcessor processor;
    for (const Case& c : cases) {
        // The span ends at count although the vector goes on with nonzero samples, so reading past
        // the span would show up where padding is expected.
        const auto window = processor.padOrTrim(std::span(samples.data(), c.count), c.start, 480000);
        ASSERT_TRUE(window);
        ASSERT_EQ(window->shape(), std::vector<int>{480000});
        ASSERT_EQ(window->dataType(), ML::MultiArrayDataType::Float32);
        const float* values = window->data<float>();
        for (std::int64_t i = 0; i < 480000; ++i)
            ASSERT_EQ(values[i], i < c.copied ? samples[std::size_t(c.start + i)] : 0.0f)
                << c.start << " " << i;
    }
    // A start equal to the sample count is already outside; the last valid one is count - 1, as
    // with 599999 of 600000 above.
    for (std::int64_t start : {std::int64_t(100000), std::int64_t(-1)}) {
        LogCapture log(ZuvudiDedi::Logging::LogLevel::error);
        EXPECT_FALSE(processor.padOrTrim(std::span(samples.data(), 100000), start, 480000));
        EXPECT_TRUE(log.contains("startIndex is outside the buffer size"));
    }
    // With no samples even start 0 is outside, and a window of length 0 is refused too.
    EXPECT_FALSE(processor.padOrTrim({}, 0, 480000));
    EXPECT_FALSE(processor.padOrTrim(samples, 0, 0));
}

TEST(ChannelModeValue, EqualityHashingAndCoding) {
    // Every entry must differ from the others. No list and an empty list are distinct values
    // although they mix alike, and index order matters: {0, 2} is not {2, 0}.
    const std::vector<ChannelMode> modes{ChannelMode::specificChannel(1),
                                         ChannelMode::specificChannel(2),
                                         ChannelMode::sumChannels(),
                                         ChannelMode::sumChannels(std::vector<std::int64_t>{}),
                                         ChannelMode::sumChannels(std::vector<std::int64_t>{0, 2}),
                                         ChannelMode::sumChannels(std::vector<std::int64_t>{2, 0})};
    for (std::size_t i = 0; i < modes.size(); ++i)
        for (std::size_t j = 0; j < modes.size(); ++j)
            EXPECT_EQ(modes[i] == modes[j], i == j) << i << " " << j;
    std::unordered_set<ChannelMode> set(modes.begin(), modes.end());
    EXPECT_EQ(set.size(), modes.size());
    EXPECT_EQ(ChannelMode(), ChannelMode::sumChannels());

    // The case name is the only key and its value sits under "_0". A sum without a list leaves
    // "_0" out, which keeps it distinct from an empty list after decoding.
    EXPECT_EQ(ChannelMode::specificChannel(1).toJson(), R"({"specificChannel":{"_0":1}})");
    EXPECT_EQ(ChannelMode::sumChannels(std::vector<std::int64_t>{0, 2}).toJson(),
              R"({"sumChannels":{"_0":[0,2]}})");
    EXPECT_EQ(ChannelMode::sumChannels().toJson(), R"({"sumChannels":{}})");
    for (const auto& mode : modes) EXPECT_EQ(ChannelMode::fromJson(mode.toJson()), mode);
    // Unknown keys are ignored and do not count towards the one key expected.
    EXPECT_EQ(ChannelMode::fromJson(R"({"sumChannels":{"_0":[1]},"other":3})"),
              ChannelMode::sumChannels(std::vector<std::int64_t>{1}));

    // Two known keys and none at all fail in the same way, with the same message.
    for (const char* bad : {R"({"specificChannel": {"_0": 1}, "sumChannels": {}})", "{}"}) {
        try {
            ChannelMode::fromJson(bad);
            ADD_FAILURE() << bad;
        } catch (const dz::DecodingError& error) {
            EXPECT_EQ(error.kind(), dz::DecodingErrorKind::typeMismatch);
            EXPECT_STREQ(error.what(), "Invalid number of keys found, expected one.");
        }
    }
    // Unlike sumChannels, specificChannel cannot do without "_0". A string is not converted to a
    // number, nor a single number to a list.
    EXPECT_THROW(ChannelMode::fromJson(R"({"specificChannel": {}})"), dz::DecodingError);
    EXPECT_THROW(ChannelMode::fromJson(R"({"specificChannel": {"_0": "1"}})"), dz::DecodingError);
    EXPECT_THROW(ChannelMode::fromJson(R"({"sumChannels": {"_0": 1}})"), dz::DecodingError);
}

} // namespace
