/*
 * Checks the resampler's output for length, continuity across pieces, timing, channel separation
 * and reuse. Most tests make a sine tone, send it through process and then finish, and compare the
 * result with a computed length, another conversion or a tone made directly at the output rate.
 * The order matters: finish hands out what the converter still holds, so the output is complete
 * only after it.
 */
#include <cmath>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/Audio/AudioError.h"
#include "Platform/Audio/PcmBuffer.h"
#include "Platform/Audio/Resampler.h"

namespace {

std::vector<float> tone(double rate, double frequency, std::size_t frames, float amplitude = 0.5f) {
    std::vector<float> samples(frames);
    for (std::size_t i = 0; i < frames; ++i)
        samples[i] =
            amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * frequency * double(i) / rate));
    return samples;
}

// Both calls append to `output`, so the pieces join into one signal. `piece` must be at least 1,
// as the loop advances by it.
std::vector<float> convertInPieces(double from, double to, const std::vector<float>& input,
                                   std::size_t piece) {
    Audio::Resampler resampler(from, to, 1);
    std::vector<float> output;
    for (std::size_t start = 0; start < input.size(); start += piece) {
        // The last piece is whatever remains: 12345 samples in pieces of 4096 end with one of 57.
        const std::size_t n = std::min(piece, input.size() - start);
        resampler.process(std::span<const float>(input.data() + start, n), output);
    }
    resampler.finish(output);
    return output;
}

TEST(Resampler, OutputLengthIsTheExactlyConvertedDuration) {
    // `expected` is frames * to / from, rounded to the nearest whole frame.
    struct Case {
        double from, to;
        std::size_t frames, expected;
    };
    const Case cases[] = {
        {44100, 16000, 1000, 363},     // 362.81 rounds up
        {48000, 16000, 144000, 48000}, //
        {16000, 16000, 12345, 12345},  // same rate
        {8000, 16000, 7, 14},          //
        {22050, 16000, 37160, 26964},  // 26964.17
        {44100, 16000, 1, 0},          // 0.36 rounds to nothing
    };
    for (const Case& c : cases) {
        const auto out = convertInPieces(c.from, c.to, tone(c.from, 300, c.frames), 4096);
        EXPECT_EQ(out.size(), c.expected) << c.from << " -> " << c.to << ", " << c.frames << " frames";
    }
}

TEST(Resampler, PiecesGiveTheSameSignalAsOneCall) {
    // A piece size that shares no divisor with the rate ratio; the converter must neither repeat
    // nor drop input at the borders.
    const auto input = tone(48000, 440, 48000 * 2);
    const auto whole = convertInPieces(48000, 16000, input, input.size());
    // With three input samples to each output sample, all four sizes leave a remainder of 1, so
    // piece borders fall inside a group of three. 48001 splits the 96000 samples into just two
    // pieces.
    for (std::size_t piece : {1u, 997u, 4096u, 48001u}) {
        const auto pieces = convertInPieces(48000, 16000, input, piece);
        // Must stop the test on a mismatch, since the loop below indexes both vectors by the
        // length of `whole`.
        ASSERT_EQ(pieces.size(), whole.size()) << "piece " << piece;
        double maxDiff = 0;
        for (std::size_t i = 0; i < whole.size(); ++i)
            maxDiff = std::max(maxDiff, double(std::abs(pieces[i] - whole[i])));
        EXPECT_LT(maxDiff, 1e-5) << "piece " << piece;
    }
}

TEST(Resampler, KeepsTimeAlignment) {
    // A 440 Hz tone stays a 440 Hz tone in phase: compare against the tone computed at the
    // output rate (away from the edges, where the filter starts and stops).
    const auto out = convertInPieces(44100, 16000, tone(44100, 440, 44100), 1500);
    const auto reference = tone(16000, 440, 16000);
    ASSERT_EQ(out.size(), reference.size());
    double maxDiff = 0;
    // Leaves out 200 samples (12.5 ms) at either end. In between, a delay of a single output
    // sample would already give differences of about 0.086, far above the limit of 1e-3.
    for (std::size_t i = 200; i < out.size() - 200; ++i)
        maxDiff = std::max(maxDiff, double(std::abs(out[i] - reference[i])));
    EXPECT_LT(maxDiff, 1e-3);
}

TEST(Resampler, StereoBuffersKeepTheirChannels) {
    Audio::PcmBuffer input(48000, 2, 4800);
    const auto left = tone(48000, 300, 4800, 0.5f);
    std::copy(left.begin(), left.end(), input.channelData(0));
    // Writing through channelData does not change the length, so it has to be set before process
    // can see the samples.
    input.setFrameLength(4800); // channel 1 stays silent
    Audio::Resampler resampler(48000, 16000, 2);
    // Starts without capacity, so the resampler has to grow it to the 1600 frames expected.
    Audio::PcmBuffer output(16000, 2, 0);
    resampler.process(input, output);
    resampler.finish(output);
    ASSERT_EQ(output.frameLength(), 1600u);
    float leftPeak = 0, rightPeak = 0;
    for (float v : output.channel(0)) leftPeak = std::max(leftPeak, std::abs(v));
    for (float v : output.channel(1)) rightPeak = std::max(rightPeak, std::abs(v));
    EXPECT_NEAR(leftPeak, 0.5f, 0.02f);
    // Exactly zero, without tolerance: nothing of the left channel may leak into the right.
    EXPECT_EQ(rightPeak, 0.0f);
}

TEST(Resampler, FinishStartsANewStream) {
    Audio::Resampler resampler(48000, 16000, 1);
    std::vector<float> first, second;
    const auto input = tone(48000, 440, 4800);
    resampler.process(input, first);
    resampler.finish(first);
    resampler.process(input, second);
    resampler.finish(second);
    // Compared exactly: filter history left over from the first stream would change the start of
    // the second.
    EXPECT_EQ(first, second);
}

TEST(Resampler, RejectsBadFormats) {
    EXPECT_THROW(Audio::Resampler(0, 16000, 1), Audio::AudioError);
    // NaN compares false with every number, so a plain test for rates of zero or less would let it
    // through.
    EXPECT_THROW(Audio::Resampler(48000, NAN, 1), Audio::AudioError);
    EXPECT_THROW(Audio::Resampler(48000, 16000, 0), Audio::AudioError);
    Audio::Resampler resampler(48000, 16000, 1);
    Audio::PcmBuffer wrongRate(44100, 1, 10);
    Audio::PcmBuffer output(16000, 1, 0);
    // The buffer has room for ten frames but holds none, so its rate alone must cause the throw.
    EXPECT_THROW(resampler.process(wrongRate, output), Audio::AudioError);
}

} // namespace
