/*
 * Checks that a PcmBuffer takes in frames only when format, range and capacity fit, and that
 * impossible shapes throw. A refused append reports false, whereas a bad shape, length or channel
 * index raises AudioError.
 */
#include <vector>

#include <gtest/gtest.h>

#include "Platform/Audio/AudioError.h"
#include "Platform/Audio/PcmBuffer.h"

namespace {

TEST(PcmBuffer, AppendChecksFormatRangeAndCapacity) {
    const std::vector<float> samples{1, 2, 3, 4, 5};
    const auto source = Audio::PcmBuffer::mono(16000, samples);
    Audio::PcmBuffer target(16000, 1, 6);

    // Frames count from 0: frames 1 to 3 give 2, 3, 4 and frame 4 gives 5, which leaves two of the
    // six places free.
    EXPECT_TRUE(target.appendContents(source, 1, 3));
    EXPECT_TRUE(target.appendContents(source, 4, 1));
    EXPECT_EQ(std::vector<float>(target.channel(0).begin(), target.channel(0).end()),
              (std::vector<float>{2, 3, 4, 5}));

    EXPECT_FALSE(target.appendContents(source)) << "exceeds the capacity";
    EXPECT_FALSE(target.appendContents(source, 4, 2)) << "beyond the source's frames";
    EXPECT_FALSE(target.appendContents(Audio::PcmBuffer::mono(48000, samples), 0, 1)) << "other rate";
    // Zero frames would fit, so only the channel count can cause this refusal.
    EXPECT_FALSE(target.appendContents(Audio::PcmBuffer(16000, 2, 5), 0, 0)) << "other channel count";
    EXPECT_EQ(target.frameLength(), 4u);

    // Growing must keep the contents: index 3 still holds the old last sample, and five more
    // frames make nine.
    target.reserveFrames(20);
    EXPECT_TRUE(target.appendContents(source));
    EXPECT_EQ(target.frameLength(), 9u);
    EXPECT_EQ(target.channel(0)[3], 5.0f);
    EXPECT_EQ(target.channel(0)[8], 5.0f);
    EXPECT_EQ(target.channelData(0)[19], 0.0f) << "grown capacity is silent";

    // Copies are independent values.
    Audio::PcmBuffer copy = target;
    copy.channelData(0)[0] = 42;
    EXPECT_EQ(target.channel(0)[0], 2.0f);
    EXPECT_EQ(copy.frameLength(), 9u);
    EXPECT_EQ(copy.frameCapacity(), 20u);
}

TEST(PcmBuffer, RejectsInvalidShapes) {
    EXPECT_THROW(Audio::PcmBuffer(0, 1, 1), Audio::AudioError);
    EXPECT_THROW(Audio::PcmBuffer(16000, 0, 1), Audio::AudioError);
    Audio::PcmBuffer buffer(16000, 2, 4);
    EXPECT_THROW(buffer.setFrameLength(5), Audio::AudioError);
    EXPECT_THROW(buffer.channelData(2), Audio::AudioError);
}

} // namespace
