// Live capture through a capture source the test drives buffer by buffer.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>

#include "AudioTestTools/FakeCaptureSource.h"
#include "DuduvizIze/Core/Audio/AudioProcessor.h"
#include "Platform/Audio/AudioCapture.h"
#include "ZuvudiDedi/Logging.h"

namespace {

using dz::AudioEnergy;
using dz::AudioProcessor;
using ParlandioTest::FakeCaptureSource;
using ZuvudiDedi::Logging;

// Checks how AudioProcessor turns delivered frames into 16 kHz mono samples, one energy record per
// 1600-frame buffer, buffer callbacks and log lines. Most tests start a recording, push constant
// levels, tones or a ramp through the fake source, and then read back the processor's counters and
// the source's own counts of starts and stops. Results are read straight after a delivery with no
// waiting, so the tests rely on a buffer being fully processed when deliver returns. The tests on
// device listing, voice detection, energy measures and the waveform image call static or free
// functions and need no running capture. Tests that listen to the shared logger put its level and
// callback back, because that state outlives them.
std::vector<float> tone(float amplitude, double rate, std::size_t frames, std::uint32_t channels = 1) {
    std::vector<float> samples(frames * channels);
    for (std::size_t f = 0; f < frames; ++f)
        for (std::uint32_t c = 0; c < channels; ++c)
            samples[f * channels + c] =
                float(amplitude * std::sin(2 * std::numbers::pi * 440 * double(f) / rate));
    return samples;
}

// The test and the processor share one source, so the test can push frames in and inspect the
// device side while a recording runs. The source must stay declared above the processor, since
// members are initialised in declaration order and the processor is built from it.
struct Fixture {
    std::shared_ptr<FakeCaptureSource> source = std::make_shared<FakeCaptureSource>();
    AudioProcessor processor{source};
};

TEST(AudioCaptureTest, EachBufferGetsOneEnergyRecordAgainstTheQuietestOfTheLastTwenty) {
    Fixture t;
    int callbacks = 0;
    t.processor.startRecordingLive(std::nullopt, [&](const std::vector<float>& buffer) {
        EXPECT_EQ(buffer.size(), 1600u);
        ++callbacks;
    });
    // The source runs at 16 kHz here, so 1600 frames are 0.1 seconds of audio.
    EXPECT_EQ(t.source->framesPerBuffer, 1600u);
    t.source->deliver(std::vector<float>(1600, 0.01f)); // first buffer: no floor yet
    t.source->deliver(std::vector<float>(1600, 0.01f)); // at the floor
    t.source->deliver(std::vector<float>(1600, 0.1f));  // 20 dB over a -40 dB floor
    t.source->deliver(std::vector<float>(1600, 1.0f));  // full scale
    t.source->deliver(std::vector<float>(1600, 4.0f));  // over full scale: capped
    auto energy = t.processor.audioEnergy();
    ASSERT_EQ(energy.size(), 5u);
    EXPECT_EQ(callbacks, 5);
    // The first record is 0, although calculateRelativeEnergy without a reference gives 1/3 for
    // this same level (see EnergyMeasures).
    EXPECT_EQ(energy[0].rel, 0);
    EXPECT_FLOAT_EQ(energy[0].avg, 0.01f);
    EXPECT_FLOAT_EQ(energy[0].max, 0.01f);
    EXPECT_FLOAT_EQ(energy[0].min, 0.01f);
    EXPECT_EQ(energy[1].rel, 0);
    // Relative energy is the position between the floor and 0 dB: 0.1 is -20 dB and the floor 0.01
    // is -40 dB, so (-20 + 40) / 40 = 0.5. Full scale gives 40 / 40 = 1, and 4.0 at about +12 dB
    // would give 1.3 without the cap.
    EXPECT_NEAR(energy[2].rel, 0.5f, 1e-5f);
    EXPECT_NEAR(energy[3].rel, 1.0f, 1e-6f);
    EXPECT_EQ(energy[4].rel, 1.0f);
    EXPECT_EQ(t.processor.relativeEnergy().size(), 5u);
    EXPECT_EQ(t.processor.audioSampleCount(), 8000u);

    // The floor forgets buffers older than the last twenty.
    for (int i = 0; i < 20; ++i) t.source->deliver(std::vector<float>(1600, 0.1f));
    // By now twenty buffers of 0.1 have pushed the 0.01 ones out of the window, so the floor is
    // 0.1 itself and the result is 0. A floor still at 0.01 would give 0.5 again.
    t.source->deliver(std::vector<float>(1600, 0.1f));
    EXPECT_EQ(t.processor.relativeEnergy().back(), 0);
}

TEST(AudioCaptureTest, SuppressedInputIsRecordedAsSilenceWithItsRecords) {
    Fixture t;
    t.processor.startRecordingLive();
    // Suppression applies to what is delivered while it is set. The recording keeps its length, so
    // sample positions still match elapsed time: 3200 silent samples and two zero records, then
    // the tone.
    t.processor.setInputSuppressed(true);
    t.source->deliver(tone(0.8f, 16000, 3200));
    t.processor.setInputSuppressed(false);
    t.source->deliver(tone(0.8f, 16000, 1600));
    auto energy = t.processor.audioEnergy();
    ASSERT_EQ(energy.size(), 3u);
    EXPECT_EQ(energy[0], AudioEnergy{});
    EXPECT_EQ(energy[1], AudioEnergy{});
    // A sine of amplitude 0.8 has an RMS of 0.8 / sqrt(2), about 0.57, so 0.5 separates it clearly
    // from suppressed input.
    EXPECT_GT(energy[2].avg, 0.5f);
    auto samples = t.processor.audioSamples();
    ASSERT_EQ(samples.size(), 4800u);
    EXPECT_TRUE(std::all_of(samples.begin(), samples.begin() + 3200, [](float s) { return s == 0; }));
}

TEST(AudioCaptureTest, OtherRatesAndChannelsAreConvertedOnceTo16kHzMono) {
    struct Case {
        double rate;
        std::uint32_t channels;
    };
    for (Case c : {Case{48000, 2}, Case{44100, 2}, Case{8000, 1}, Case{16000, 2}}) {
        Fixture t;
        // The format has to be in place before the start, which already rejects an unusable one.
        t.source->format = {c.rate, c.channels};
        t.processor.startRecordingLive();
        // Every channel carries the same tone, so the mono result must keep the amplitude 0.5;
        // adding two channels without halving would double it.
        t.source->deliver(tone(0.5f, c.rate, std::size_t(c.rate), c.channels)); // one second
        // At 44100 Hz one second is 27 buffers of 1600 frames plus 900 left over. The length check
        // allows a difference of only 2 samples, so that remainder has to be in the recording once
        // it has stopped.
        t.processor.stopRecording();
        auto samples = t.processor.audioSamples();
        EXPECT_NEAR(double(samples.size()), 16000.0, 2.0) << c.rate;
        // Against the same tone made at 16 kHz, away from the converter's ramp at the edges.
        auto expected = tone(0.5f, 16000, 16000);
        double error = 0;
        for (std::size_t i = 1000; i < 15000; ++i)
            error = std::max(error, double(std::abs(samples[i] - expected[i])));
        // Samples are compared index by index, so a delay fails as well as a wrong level. One
        // sample of shift at 440 Hz is about 0.17 radians, which at amplitude 0.5 is an error of
        // up to 0.086, well over the limit.
        EXPECT_LT(error, 0.01) << c.rate;
        // Buffers of 1600 frames at the source's rate, one record each (and one for the tail).
        const auto buffers = std::size_t(std::ceil(c.rate / 1600));
        // 44100 / 1600 is 27.56, rounded up to 28, so 28 or 29 records pass; 8000 Hz gives 5 or 6.
        EXPECT_GE(t.processor.audioEnergy().size(), buffers) << c.rate;
        EXPECT_LE(t.processor.audioEnergy().size(), buffers + 1) << c.rate;
    }
}

TEST(AudioCaptureTest, TheProgressLineIsWrittenAtEveryTwoSecondsOfAudio) {
    std::vector<std::string> lines;
    auto& log = Logging::shared();
    // The logger is shared by the whole process, so its level is saved here and restored below.
    const auto level = log.logLevel();
    log.setLogLevel(Logging::LogLevel::debug);
    log.setLoggingCallback([&](const std::string& line) {
        // Other lines may reach the callback at debug level; only progress lines are counted.
        if (line.find("Current audio size") != std::string::npos) lines.push_back(line);
    });
    Fixture t;
    t.processor.startRecordingLive();
    // 19 buffers are 30400 samples, just short of 32000. The next 21 bring the total to 64000,
    // crossing both the 32000 and the 64000 mark within one delivery.
    t.source->deliver(std::vector<float>(1600 * 19, 0.5f));
    EXPECT_TRUE(lines.empty());
    t.source->deliver(std::vector<float>(1600 * 21, 0.5f));
    // The callback holds a reference to the local vector, so it is removed before the ASSERT,
    // which returns from the test when it fails.
    log.setLoggingCallback({});
    log.setLogLevel(level);
    ASSERT_EQ(lines.size(), 2u);
    // The first value in the brackets is the relative energy: a constant level sits on its own
    // floor and gives 0.0, while average, maximum and minimum are all 0.5.
    EXPECT_EQ(lines[0], "Current audio size: 32000 samples, most recent buffer: 1600 samples, most recent "
                        "energy: (0.0, 0.5, 0.5, 0.5)");
    EXPECT_NE(lines[1].find("64000 samples"), std::string::npos);
}

TEST(AudioCaptureTest, StopReleasesTheDeviceAndKeepsTheRecording) {
    Fixture t;
    t.processor.startRecordingLive();
    EXPECT_TRUE(t.processor.isRecording());
    t.source->deliver(std::vector<float>(3200, 0.25f));
    t.processor.stopRecording();
    EXPECT_FALSE(t.source->holding);
    EXPECT_FALSE(t.processor.isRecording());
    t.processor.stopRecording(); // a second stop does nothing
    EXPECT_EQ(t.source->stops, 1);
    EXPECT_EQ(t.processor.audioSampleCount(), 3200u);
    EXPECT_EQ(t.processor.audioEnergy().size(), 2u);
}

TEST(AudioCaptureTest, AStartWhileRecordingEndsThePreviousCaptureFirst) {
    Fixture t;
    t.processor.startRecordingLive();
    t.source->deliver(std::vector<float>(1600, 0.25f));
    t.processor.startRecordingLive();
    EXPECT_EQ(t.source->starts, 2);
    // One stop against two starts: the first capture was released and the second is still running.
    EXPECT_EQ(t.source->stops, 1);
    EXPECT_EQ(t.processor.audioSampleCount(), 0u); // a new start begins a new recording
    t.source->deliver(std::vector<float>(1600, 0.25f));
    EXPECT_EQ(t.processor.audioSampleCount(), 1600u);
}

TEST(AudioCaptureTest, PauseAndResumeKeepTheSamplesAndTheDeviceRule) {
    Fixture t;
    t.processor.startRecordingLive(7u);
    t.source->deliver(std::vector<float>(1600, 0.25f));
    t.processor.pauseRecording();
    t.source->deliver(std::vector<float>(1600, 0.25f)); // held, not delivered
    int resumed = 0;
    t.processor.resumeRecordingLive(7u, [&](const std::vector<float>&) { ++resumed; });
    // Device 7 is the one the recording was started with, so the paused capture continues and no
    // new one is started.
    EXPECT_EQ(t.source->starts, 1);
    t.source->deliver(std::vector<float>(1600, 0.25f));
    // Three buffers were delivered but only two count, as the one sent during the pause is
    // dropped.
    EXPECT_EQ(t.processor.audioSampleCount(), 3200u);
    EXPECT_EQ(resumed, 1);

    // Another device: a new capture that keeps the samples; the remembered device stays, so the
    // same resume builds yet another.
    t.processor.resumeRecordingLive(9u);
    EXPECT_EQ(t.source->starts, 2);
    EXPECT_EQ(t.source->device, 9u);
    t.source->deliver(std::vector<float>(1600, 0.25f));
    EXPECT_EQ(t.processor.audioSampleCount(), 4800u);
    EXPECT_EQ(resumed, 2); // an absent callback keeps the current one
    t.processor.resumeRecordingLive(9u);
    // The remembered device is still 7, so asking for 9 counts as a change even though 9 is
    // already in use.
    EXPECT_EQ(t.source->starts, 3);

    // After a stop, the remembered device's resume has nothing to restart but takes the callback.
    t.processor.stopRecording();
    int later = 0;
    t.processor.resumeRecordingLive(7u, [&](const std::vector<float>&) { ++later; });
    EXPECT_EQ(t.source->starts, 3);
    EXPECT_FALSE(t.processor.isRecording());
    // With no capture running, the buffer is handed in directly to show that the new callback was
    // taken.
    t.processor.processBuffer(std::vector<float>(10, 0.1f));
    EXPECT_EQ(later, 1);
}

TEST(AudioCaptureTest, ADeviceThatGoesAwayEndsTheRecordingWithAnErrorAndKeepsTheSamples) {
    Fixture t;
    std::exception_ptr reported;
    t.processor.setCaptureFailedCallback([&](std::exception_ptr error) { reported = error; });
    t.processor.startRecordingLive();
    t.source->deliver(std::vector<float>(3200, 0.25f));
    t.source->fail();
    EXPECT_FALSE(t.processor.isRecording());
    // This must be an ASSERT, because rethrowing a null exception pointer is undefined behaviour.
    ASSERT_TRUE(reported);
    // Exception pointers compare equal when they refer to the same exception object, so the
    // callback and captureError must share one.
    EXPECT_EQ(reported, t.processor.captureError());
    try {
        std::rethrow_exception(reported);
    } catch (const Platform::Audio::AudioCaptureError& error) {
        EXPECT_EQ(error.kind(), Platform::Audio::CaptureErrorKind::deviceLost);
    }
    // The failure has already ended the recording, yet a stop is still allowed; after it the
    // device is released and the samples remain.
    t.processor.stopRecording();
    EXPECT_FALSE(t.source->holding);
    EXPECT_EQ(t.processor.audioSampleCount(), 3200u);
    // The next start clears the error.
    t.processor.startRecordingLive();
    EXPECT_FALSE(t.processor.captureError());
}

TEST(AudioCaptureTest, AStartThatFailsThrowsAndLeavesNothingRunning) {
    Fixture t;
    t.processor.startRecordingLive();
    t.source->failStarts = 1;
    // The running capture is ended before the new one is tried, so a failed restart leaves neither
    // of them active.
    EXPECT_THROW(t.processor.startRecordingLive(), Platform::Audio::AudioCaptureError);
    EXPECT_FALSE(t.source->holding);
    EXPECT_FALSE(t.processor.isRecording());
    // The forced failure covers one start only, so this second throw comes from the zero rate and
    // channel count.
    t.source->format = {0, 0};
    EXPECT_THROW(t.processor.startRecordingLive(), Platform::Audio::AudioCaptureError);
}

TEST(AudioCaptureTest, StreamingDeliversEachBufferAndEndingTheIterationStopsCapture) {
    Fixture t;
    auto [stream, continuation] = t.processor.startStreamingRecordingLive();
    t.source->deliver(std::vector<float>(3200, 0.25f));
    for (int i = 0; i < 2; ++i) {
        auto buffer = stream->next();
        ASSERT_TRUE(buffer);
        EXPECT_EQ(buffer->size(), 1600u);
    }
    stream->cancel();
    EXPECT_FALSE(t.source->holding);
    // Streaming works through the processor's buffer callback, so cancelling must clear it as well
    // as release the device.
    EXPECT_FALSE(t.processor.audioBufferCallback());
    EXPECT_FALSE(stream->next());

    // A failing start is the first iteration's error.
    t.source->failStarts = 1;
    // The call itself does not throw. The error waits in the stream, is thrown once by next, and
    // after that the stream is simply at its end.
    auto [failed, failedContinuation] = t.processor.startStreamingRecordingLive();
    EXPECT_THROW(failed->next(), Platform::Audio::AudioCaptureError);
    EXPECT_FALSE(failed->next());

    // A lost device ends the stream with its error after the buffers before it.
    auto [lost, lostContinuation] = t.processor.startStreamingRecordingLive();
    t.source->deliver(std::vector<float>(1600, 0.25f));
    t.source->fail();
    EXPECT_TRUE(lost->next());
    EXPECT_THROW(lost->next(), Platform::Audio::AudioCaptureError);
    // No stopRecording is called here: the end of the stream releases the device by itself.
    EXPECT_FALSE(t.source->holding);
    EXPECT_EQ(t.processor.audioSampleCount(), 1600u);
}

TEST(AudioCaptureTest, PurgingKeepsTheNewestSamplesOnly) {
    Fixture t;
    t.processor.startRecordingLive();
    std::vector<float> ramp(1600);
    // Each sample holds its own index, so the first value left after a purge tells which part was
    // kept: 1600 - 100 = 1500.
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = float(i);
    t.source->deliver(ramp);
    // Asking to keep more than there is changes nothing.
    t.processor.purgeAudioSamples(2000);
    EXPECT_EQ(t.processor.audioSampleCount(), 1600u);
    t.processor.purgeAudioSamples(100);
    auto samples = t.processor.audioSamples();
    ASSERT_EQ(samples.size(), 100u);
    EXPECT_EQ(samples.front(), 1500.0f);
    // Purging drops samples but not energy records, so the two counts no longer match afterwards.
    EXPECT_EQ(t.processor.audioEnergy().size(), 1u);
    t.processor.purgeAudioSamples(0);
    EXPECT_EQ(t.processor.audioSampleCount(), 0u);
}

TEST(AudioCaptureTest, DevicesWithoutInputChannelsAreNotListedAndOnlyARefusalDeniesPermission) {
    FakeCaptureSource source;
    // The last number is the count of input channels: the entry with 0 is dropped, while an empty
    // name is no reason to leave a device out.
    source.deviceList = {{3, "Mikrofon", 2}, {4, "", 1}, {5, "Ausgang", 0}};
    EXPECT_EQ(AudioProcessor::getAudioDevices(source),
              (std::vector<dz::AudioDevice>{{3, "Mikrofon"}, {4, ""}}));
    // A listing that fails is an empty list and one error line: the server not reached, or not
    // answering the question.
    {
        auto& log = Logging::shared();
        const auto level = log.logLevel();
        log.setLogLevel(Logging::LogLevel::error);
        std::vector<std::string> lines;
        log.setLoggingCallback([&](const std::string& line) { lines.push_back(line); });
        using Kind = Platform::Audio::CaptureErrorKind;
        for (auto [kind, line] :
             {std::pair{Kind::noServer, "Error: Unable to get the number of audio devices."},
              {Kind::refused, "Error: Unable to get the number of audio devices."},
              {Kind::failed, "Error: Unable to get the audio device IDs."}}) {
            lines.clear();
            source.devicesFailure = kind;
            EXPECT_TRUE(AudioProcessor::getAudioDevices(source).empty());
            // Comparing the whole vector also proves that no second line was written.
            EXPECT_EQ(lines, std::vector<std::string>{line});
        }
        source.devicesFailure.reset();
        log.setLoggingCallback({});
        log.setLogLevel(level);
    }
    using Platform::Audio::CaptureAccess;
    for (auto [access, allowed] : {std::pair{CaptureAccess::granted, true},
                                   {CaptureAccess::noServer, true},
                                   {CaptureAccess::noInput, true},
                                   {CaptureAccess::refused, false}}) {
        source.accessAnswer = access;
        // A missing server or missing input is not a denial, so both still report permission.
        EXPECT_EQ(AudioProcessor::requestRecordPermission(source), allowed);
    }
}

TEST(AudioCaptureTest, VoiceIsLookedForInTheOlderPartOfTheNewAudio) {
    // Builds a quiet history of 0.1 with one value above the 0.3 threshold, so a case turns on
    // whether that single position is examined.
    auto quietExcept = [](std::size_t count, std::size_t loud) {
        std::vector<float> energy(count, 0.1f);
        if (loud < count) energy[loud] = 0.5f;
        return energy;
    };
    struct Case {
        std::vector<float> energy;
        float seconds;
        bool detected;
    };
    // Ten values make one second. Of the newest seconds * 10 values, the newest ten are skipped,
    // but at least the first ten are examined if that many exist: 30 values examine 20, 15 examine
    // 10 rather than 5, and 5 examine all 5.
    const Case cases[] = {
        {quietExcept(30, 29), 3.0f, false}, // the newest ten of the last thirty are left out
        {quietExcept(30, 19), 3.0f, true},  // the 20th of the last thirty counts
        {quietExcept(30, 9), 2.0f, false},  // older than the last twenty
        {quietExcept(15, 9), 1.5f, true},   // fifteen values: the first ten of them
        {quietExcept(15, 10), 1.5f, false},
        {quietExcept(15, 0), 0.0f, false},           // no new audio
        {quietExcept(5, 4), 3.0f, true},             // fewer values than asked for: all of them
        {std::vector<float>(12, 0.3f), 1.2f, false}, // equal to the threshold does not count
    };
    for (const Case& c : cases)
        EXPECT_EQ(AudioProcessor::isVoiceDetected(c.energy, c.seconds, 0.3f), c.detected)
            << c.energy.size() << " " << c.seconds;
}

TEST(AudioCaptureTest, EnergyMeasures) {
    const std::vector<float> signal{0.5f, -1.0f, 0.25f, -0.5f};
    // The average is a root mean square: 0.25 + 1 + 0.0625 + 0.25 = 1.5625, divided by 4 and
    // rooted gives 0.625.
    EXPECT_FLOAT_EQ(AudioProcessor::calculateAverageEnergy(signal), std::sqrt(1.5625f / 4));
    auto energy = AudioProcessor::calculateEnergy(signal);
    // Maximum and minimum are taken from magnitudes, so -1.0 gives the maximum and 0.25 the
    // minimum.
    EXPECT_FLOAT_EQ(energy.max, 1.0f);
    EXPECT_FLOAT_EQ(energy.min, 0.25f);
    // Empty input gives 0 instead of a division by zero.
    EXPECT_EQ(AudioProcessor::calculateAverageEnergy({}), 0);
    const std::vector<float> level(100, 0.01f);
    EXPECT_NEAR(AudioProcessor::calculateRelativeEnergy(level, std::nullopt), 1.0f / 3,
                1e-5f); // -40 dB over -60 dB
    // The reference 0.0001 is -80 dB, so -40 dB lies halfway to 0 dB.
    EXPECT_NEAR(AudioProcessor::calculateRelativeEnergy(level, 0.0001f), 0.5f, 1e-5f);
    EXPECT_EQ(AudioProcessor::calculateRelativeEnergy(level, 0.1f), 0); // below the reference
    // Silence has a logarithm of minus infinity, and the result must still be a plain 0.
    EXPECT_EQ(AudioProcessor::calculateRelativeEnergy(std::vector<float>(10, 0.0f), std::nullopt), 0);
}

TEST(AudioCaptureTest, TheWaveformImageHoldsOneSamplePerPixel) {
    std::vector<float> samples(12);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = float(i) * 0.5f;
    // Fractional sizes are cut down to 4 by 3, which uses exactly the 12 samples; at 4 bytes each
    // that makes rows of 16 bytes and 48 bytes in all.
    auto image = dz::AudioProcessing::createWaveformImage(samples, 4.9, 3.2);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, 4u);
    EXPECT_EQ(image->height, 3u);
    EXPECT_EQ(image->bytesPerRow, 16u);
    EXPECT_EQ(image->bitmapInfo, 0x2002u);
    ASSERT_EQ(image->pixels.size(), 48u);
    // The float bytes are copied unchanged and in order, with no scaling to a pixel range.
    EXPECT_EQ(std::memcmp(image->pixels.data(), samples.data(), 48), 0);
    EXPECT_FALSE(dz::AudioProcessing::createWaveformImage(samples, 5, 3)); // more pixels than samples
    EXPECT_FALSE(dz::AudioProcessing::createWaveformImage(samples, 0, 3));
    EXPECT_FALSE(dz::AudioProcessing::createWaveformImage(samples, 4, -1));
}

} // namespace
