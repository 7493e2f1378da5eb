// The streaming transcriber over a capture source the test feeds and a scripted decoder that
// speaks one segment per second of sound in its window.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "AudioTestTools/FakeCaptureSource.h"
#include "DuduvizIze/Core/Audio/StreamTranscriberRig.h"
#include "DuduvizIze/Core/WhisperError.h"

namespace {

using dz::AudioStreamTranscriber;
using dz::testing::secondsSpoken;
using dz::testing::StreamTranscriberRig;
using namespace std::chrono_literals;

using Rig = StreamTranscriberRig<ParlandioTest::FakeCaptureSource>;

TEST(AudioStreamTranscriberTest, SegmentsAreConfirmedAllButTheLastAsSpeechArrives) {
    Rig rig(false);
    ASSERT_TRUE(rig.start());
    EXPECT_TRUE(rig.waitFor([&] { return rig.state().currentText == AudioStreamTranscriber::waitingText; }));
    rig.speak(0.9);
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(rig.decoder->attempts().empty()); // not more than a second of new audio yet

    rig.speak(0.6);
    ASSERT_TRUE(rig.waitFor([&] { return rig.state().unconfirmedSegments.size() == 1; }));
    EXPECT_TRUE(rig.state().confirmedSegments.empty());

    rig.speak(1.5); // three seconds: two segments confirmed, the newest stays open
    ASSERT_TRUE(rig.waitFor([&] { return rig.state().confirmedSegments.size() == 2; }));
    auto state = rig.state();
    EXPECT_EQ(state.lastConfirmedSegmentEndSeconds, 2.0f);
    EXPECT_EQ(state.confirmedSegments[0].end, 1.0f);
    EXPECT_EQ(state.confirmedSegments[1].end, 2.0f);
    ASSERT_EQ(state.unconfirmedSegments.size(), 1u);
    EXPECT_EQ(state.unconfirmedSegments[0].start, 2.0f);
    EXPECT_EQ(state.lastBufferSize, 48000);
    EXPECT_FALSE(state.bufferEnergy.empty());

    // The next pass starts at the confirmed end: the same segment is not confirmed twice.
    rig.speak(1.2);
    ASSERT_TRUE(rig.waitFor([&] { return rig.state().lastBufferSize == 67200; }));
    ASSERT_TRUE(rig.waitFor([&] { return rig.state().confirmedSegments.size() == 3; }));
    state = rig.state();
    EXPECT_EQ(state.confirmedSegments[2].start, 2.0f);
    EXPECT_EQ(state.confirmedSegments[2].end, 3.0f);
    EXPECT_EQ(state.lastConfirmedSegmentEndSeconds, 3.0f);
    std::lock_guard lock(rig.mutex);
    EXPECT_GT(rig.changes, 10);
}

TEST(AudioStreamTranscriberTest, StopEndsTheLoopWithinASecondAlsoDuringATranscription) {
    std::atomic<bool> decoding{false};
    Rig rig(false, [&](const auto& w, int, std::int64_t) {
        decoding = true;
        std::this_thread::sleep_for(400ms);
        return secondsSpoken(w);
    });
    ASSERT_TRUE(rig.start());
    rig.speak(2.0);
    ASSERT_TRUE(rig.waitFor([&] { return decoding.load(); }));
    const auto begun = std::chrono::steady_clock::now();
    rig.transcriber->stopStreamTranscription();
    ASSERT_EQ(rig.loop.wait_for(1s), std::future_status::ready);
    rig.loop.get(); // a stop is not an error
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 1s);
    EXPECT_FALSE(rig.state().isRecording);
    EXPECT_FALSE(rig.source->holding); // the stop released the device

    // Idle: the loop is only waiting for speech.
    Rig idle(false);
    ASSERT_TRUE(idle.start());
    const auto idleBegun = std::chrono::steady_clock::now();
    idle.transcriber->stopStreamTranscription();
    ASSERT_EQ(idle.loop.wait_for(1s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - idleBegun, 500ms);
}

TEST(AudioStreamTranscriberTest, TheVoiceGateSkipsSilence) {
    Rig rig(true);
    ASSERT_TRUE(rig.start());
    rig.speak(2.5, 0.0f);
    std::this_thread::sleep_for(400ms);
    EXPECT_TRUE(rig.decoder->attempts().empty());
    EXPECT_EQ(rig.state().lastBufferSize, 0); // the silence still counts as new
    EXPECT_TRUE(
        rig.waitFor([&] { return rig.state().currentText == AudioStreamTranscriber::waitingText; }, 60s));
    // Speech lets a pass through, over the silence and the speech. The loop may take the speech
    // before all of it has arrived (the pass then takes 3.6 s, say, and the rest, under a second,
    // waits for more), so the pass need not reach 4 s. The waits are only hang guards.
    rig.speak(1.5);
    ASSERT_TRUE(rig.waitFor(
        [&] { return !rig.decoder->attempts().empty() && rig.state().lastBufferSize > 40000; }, 60s));
}

TEST(AudioStreamTranscriberTest, AFailingPassOrCaptureStopsRecordingAndIsThrown) {
    Rig failing(false, [](const auto&, int, std::int64_t) -> dz::DecodingResult {
        throw dz::WhisperError::decodingFailed("decoder broke");
    });
    ASSERT_TRUE(failing.start());
    failing.speak(1.5);
    ASSERT_EQ(failing.loop.wait_for(3s), std::future_status::ready);
    EXPECT_THROW(failing.loop.get(), dz::WhisperError);
    EXPECT_FALSE(failing.state().isRecording);
    EXPECT_FALSE(failing.source->holding);

    Rig noCapture(false);
    noCapture.source->failStarts = 1;
    EXPECT_THROW(noCapture.transcriber->startStreamTranscription(), Platform::Audio::AudioCaptureError);
    EXPECT_FALSE(noCapture.state().isRecording);
    EXPECT_TRUE(noCapture.start()); // a later start begins again

    Rig refused(false);
    refused.source->accessAnswer = Platform::Audio::CaptureAccess::refused;
    refused.transcriber->startStreamTranscription(); // returns without starting
    EXPECT_FALSE(refused.source->holding);
    EXPECT_FALSE(refused.state().isRecording);
}

TEST(AudioStreamTranscriberTest, ALostDeviceEndsTheLoopWithItsErrorAndKeepsWhatWasHeard) {
    struct Case {
        const char* when;
        double spoken;
        bool duringPass; // the device goes while a pass decodes (else while waiting for speech)
        bool stopAfter;  // the caller stops before the loop has noticed
        std::optional<std::size_t> transcribed; // segments the state holds in the end
    };
    const Case cases[] = {
        {"while waiting for speech", 0.5, false, false, 0},
        {"during a pass, which still lands", 2.0, true, false, 2},
        {"and then a stop comes", 2.0, true, true, std::nullopt}, // the stop may cut the pass
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.when);
        std::atomic<bool> decoding{false}, release{false};
        Rig rig(false, [&](const auto& w, int, std::int64_t) {
            decoding = true;
            while (!release) std::this_thread::sleep_for(2ms);
            return secondsSpoken(w);
        });
        ASSERT_TRUE(rig.start());
        rig.speak(c.spoken);
        if (c.duringPass) {
            ASSERT_TRUE(rig.waitFor([&] { return decoding.load(); }));
        }
        rig.source->fail();
        if (c.stopAfter) rig.transcriber->stopStreamTranscription();
        release = true;

        ASSERT_EQ(rig.loop.wait_for(2s), std::future_status::ready);
        try {
            rig.loop.get();
            ADD_FAILURE() << "the loop ended without the capture's error";
        } catch (const Platform::Audio::AudioCaptureError& error) {
            EXPECT_EQ(error.kind(), Platform::Audio::CaptureErrorKind::deviceLost);
        }
        const auto state = rig.state();
        EXPECT_FALSE(state.isRecording);
        EXPECT_FALSE(rig.source->holding); // the lost device is released
        EXPECT_EQ(rig.processor->audioSamples().size(), std::size_t(c.spoken * 16000));
        if (c.transcribed) {
            EXPECT_EQ(state.confirmedSegments.size() + state.unconfirmedSegments.size(), *c.transcribed);
        }
        EXPECT_LE(rig.decoder->attempts().size(), 1u); // nothing new to transcribe after the loss

        ASSERT_TRUE(rig.start()); // a later start records again
        EXPECT_TRUE(rig.source->holding);
    }
}

TEST(AudioStreamTranscriberTest, EarlyStopVerdicts) {
    dz::DecodingOptions options;
    options.compressionRatioThreshold = 2.4f;
    options.logProbThreshold = -1.0f;
    dz::TranscriptionProgress repeating;
    repeating.tokens.assign(30, 50364);
    dz::TranscriptionProgress varied;
    for (std::int64_t i = 0; i < 30; ++i) varied.tokens.push_back(1000 + i * 37);
    EXPECT_EQ(AudioStreamTranscriber::shouldStopEarly(repeating, options, 20), false);
    EXPECT_EQ(AudioStreamTranscriber::shouldStopEarly(repeating, options, 30),
              std::nullopt); // not more than the window
    EXPECT_EQ(AudioStreamTranscriber::shouldStopEarly(varied, options, 20), std::nullopt);
    options.compressionRatioThreshold.reset(); // any positive ratio stops
    EXPECT_EQ(AudioStreamTranscriber::shouldStopEarly(varied, options, 20), false);
    options.compressionRatioThreshold = 2.4f;
    varied.avgLogprob = -1.5f;
    EXPECT_EQ(AudioStreamTranscriber::shouldStopEarly(varied, options, 20), false);
    varied.avgLogprob = -0.5f;
    EXPECT_EQ(AudioStreamTranscriber::shouldStopEarly(varied, options, 20), std::nullopt);
    options.logProbThreshold.reset();
    varied.avgLogprob = -5.0f;
    EXPECT_EQ(AudioStreamTranscriber::shouldStopEarly(varied, options, 20), std::nullopt);
}

} // namespace
