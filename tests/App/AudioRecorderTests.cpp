/*
 * Runs AudioRecorder against a FakeCaptureSource, so no sound hardware takes part. The test and
 * the recorder share the source through a shared_ptr: the test sets the format the source reports,
 * starts the recorder, pushes interleaved floats in with deliver() and checks what stopRecording()
 * returns, which is expected to be mono at 16 kHz whatever came in. The format is set before
 * startRecording(). A start that fails shows as an exception; a device lost later shows through
 * the failure handler and failure().
 */
#include "Services/AudioRecorder.h"

#include "AudioTestTools/ToneMeasurement.h"
#include "Fakes.h"
#include "Services/FailureTexts.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace Parlandio;
using namespace ParlandioTest;

namespace {

// The source keeps its default format here, which already is what the recorder returns. The
// comparison with the input is exact, float for float, so a pass through a resampling filter that
// changed even one value would fail it.
TEST(AudioRecorderTest, SixteenKilohertzMonoIsTakenAsItComes) {
    auto source = std::make_shared<FakeCaptureSource>();
    AudioRecorder recorder(source);
    recorder.startRecording();
    // The recorder asks for the buffer size itself: 4096 frames are 0.256 s at 16 kHz.
    EXPECT_EQ(source->framesPerBuffer, 4096u);
    auto input = sineTone(440, 16000, 10000, 1);
    source->deliver(input);
    source->deliver({}); // an empty buffer adds nothing
    EXPECT_EQ(recorder.stopRecording(), input);
    EXPECT_FALSE(source->running);
}

TEST(AudioRecorderTest, OtherFormatsAreMixedDownAndResampledEachBufferOnce) {
    struct Case {
        double rate;
        std::uint32_t channels;
    };
    // The formats cover the separate paths: 48000 to 16000 is a whole ratio of 3 with two channels
    // to mix, 44100 gives the uneven ratio 2.75625, 16000 with two channels needs the mix alone,
    // and 8000 has to be doubled.
    for (Case c : {Case{48000, 2}, Case{44100, 1}, Case{16000, 2}, Case{8000, 1}}) {
        auto source = std::make_shared<FakeCaptureSource>();
        source->format = {c.rate, c.channels};
        AudioRecorder recorder(source);
        recorder.startRecording();
        std::size_t frames = std::size_t(c.rate * 2); // two seconds
        source->deliver(sineTone(440, c.rate, frames, c.channels));
        std::vector<float> samples = recorder.stopRecording();
        // Two seconds in, two seconds out (within the resampler's edge), at the same pitch, all of
        // it: no server stands between, so no gap is forgiven.
        SCOPED_TRACE(std::to_string(c.rate) + "/" + std::to_string(c.channels));
        // 2 s at 16000 samples a second are 32000. The 40 samples of tolerance are 2.5 ms, room
        // for the resampler's edge but far less than a dropped buffer.
        EXPECT_NEAR(double(samples.size()), 32000.0, 40.0);
        const ToneMeasurement heard = measureTone(samples, 16000);
        EXPECT_TRUE(heard.gaps.empty()) << heard.describeGaps(16000);
        EXPECT_NEAR(double(heard.span()), 32000.0, 40.0);
        // Whole cycles may lose up to one period and one sample at either end: 2.0 - 2 * (0.00227
        // + 0.00006) leaves about 1.9953 s that must have been measured.
        EXPECT_GE(heard.measuredSeconds, 2.0 - 2 * (1 / 440.0 + 1 / 16000.0)); // whole cycles
        // The pitch shows a wrong rate that a length check might miss: samples of 48000 converted
        // as if they were 44100 would sound at about 404 Hz.
        EXPECT_NEAR(heard.hz, 440.0, 5.0);
        // One channel and two are held to the same peak, so the mix has to average. Adding two
        // equal channels would give 1.0 instead of 0.5.
        EXPECT_NEAR(heard.peak, 0.5f, 0.05f);
    }
}

// A capture that reports the input it records from.
class ReportingCaptureSource : public FakeCaptureSource {
public:
    Platform::Audio::CaptureFormat start(std::optional<std::uint32_t> requested, std::uint32_t frames,
                                         Callbacks given) override {
        // The report has to come before the base class's start, because given is moved from there
        // and its callbacks can't be relied on afterwards.
        if (given.input) given.input(used, std::nullopt);
        return FakeCaptureSource::start(requested, frames, std::move(given));
    }
    Platform::Audio::CaptureDevice used{7, "USB Mikrofon", 1};
};

// The name is known once a start has reported it, and a second recording replaces it. The device
// is changed between the recordings, so a name remembered from the first would show.
TEST(AudioRecorderTest, TheInputIsNotedPerRecording) {
    auto source = std::make_shared<ReportingCaptureSource>();
    AudioRecorder recorder(source);
    EXPECT_FALSE(recorder.currentInput());
    const std::string out = captureStdout([&] { recorder.startRecording(); });
    EXPECT_EQ(recorder.currentInput(), "USB Mikrofon");
    EXPECT_EQ(out, "[Parlandio] Recording from: USB Mikrofon\n");
    recorder.stopRecording();
    source->used = {0, "Eingebautes Mikrofon", 2};
    captureStdout([&] { recorder.startRecording(); });
    EXPECT_EQ(recorder.currentInput(), "Eingebautes Mikrofon");
    recorder.stopRecording();
}

TEST(AudioRecorderTest, NoInputThrowsNoMicrophoneAndLeavesNothing) {
    auto source = std::make_shared<FakeCaptureSource>();
    // A rate and channel count of zero is how the source says that it has no input. The recorder
    // has to turn that into an error of its own instead of recording with a rate it can't convert
    // from.
    source->format = {0, 0};
    AudioRecorder recorder(source);
    try {
        recorder.startRecording();
        FAIL();
    } catch (const AudioRecorderError& error) {
        EXPECT_EQ(error.kind(), AudioRecorderErrorKind::noMicrophone);
        EXPECT_EQ(error.localizedDescription(), "No microphone found.");
    }
    EXPECT_FALSE(source->running);
    // Stopping after a start that failed is allowed and gives an empty recording, not an
    // exception.
    EXPECT_TRUE(recorder.stopRecording().empty());
    source->format = {16000, 1};
    source->accessAnswer = Platform::Audio::CaptureAccess::noServer;
    EXPECT_TRUE(recorder.requestPermission()); // nothing refused; the start says what is missing
    source->accessAnswer = Platform::Audio::CaptureAccess::refused;
    EXPECT_FALSE(recorder.requestPermission());
    EXPECT_EQ(AudioRecorderError::permissionDenied().localizedDescription(), "Microphone permission denied.");
}

// The hot key's failure names what the settings' microphone row names: the sound server when
// there is none, the microphone when the server has no input.
TEST(AudioRecorderTest, AFailedStartSaysWhatTheSettingsSay) {
    using Platform::Audio::CaptureAccess;
    using Platform::Audio::CaptureErrorKind;
    // Throws in place of the base class's start, so the recorder meets a capture error with a
    // kind, while accessAnswer still decides what access() reports. The two are set apart and have
    // to be paired by the case.
    class RefusingSource : public FakeCaptureSource {
    public:
        Platform::Audio::CaptureFormat start(std::optional<std::uint32_t>, std::uint32_t,
                                             Callbacks) override {
            throw Platform::Audio::AudioCaptureError("refused at the start", kind);
        }
        CaptureErrorKind kind = CaptureErrorKind::failed;
    };
    struct Case {
        CaptureErrorKind thrown;
        CaptureAccess access;
        AudioRecorderErrorKind kind;
        const char* said;
    };
    for (const Case& c :
         {Case{CaptureErrorKind::noServer, CaptureAccess::noServer, AudioRecorderErrorKind::noSoundServer,
               "Aufnahme konnte nicht gestartet werden: Kein Soundserver erreichbar (PulseAudio oder "
               "PipeWire)."},
          Case{CaptureErrorKind::noInput, CaptureAccess::noInput, AudioRecorderErrorKind::noMicrophone,
               "Aufnahme konnte nicht gestartet werden: Kein Mikrofon gefunden."}}) {
        auto source = std::make_shared<RefusingSource>();
        source->kind = c.thrown;
        source->accessAnswer = c.access;
        AudioRecorder recorder(source);
        const MicrophoneStatus settings = MicrophoneStatus::of(recorder.access());
        // Has to be an ASSERT: the problem is dereferenced below when the failure text is searched
        // for it.
        ASSERT_TRUE(settings.problem);
        try {
            recorder.startRecording();
            ADD_FAILURE() << "the start succeeded";
        } catch (const AudioRecorderError& error) {
            EXPECT_EQ(error.kind(), c.kind);
            EXPECT_EQ(recordingFailureText(error), c.said);
            EXPECT_NE(recordingFailureText(error).find(*settings.problem), std::string::npos)
                << *settings.problem;
        }
    }
}

TEST(AudioRecorderTest, FailedStartLeavesTheRecorderUsable) {
    auto source = std::make_shared<FakeCaptureSource>();
    source->format = {48000, 1};
    source->failStarts = 1;
    AudioRecorder recorder(source);
    // The capture's own exception type comes through here, unlike the noServer and noInput kinds
    // above, which reach the caller as AudioRecorderError.
    EXPECT_THROW(recorder.startRecording(), Platform::Audio::AudioCaptureError);
    EXPECT_FALSE(source->running);
    recorder.startRecording();
    source->deliver(sineTone(300, 48000, 48000, 1));
    EXPECT_NEAR(double(recorder.stopRecording().size()), 16000.0, 40.0);
}

TEST(AudioRecorderTest, RecordingsAreIndependent) {
    auto source = std::make_shared<FakeCaptureSource>();
    source->format = {48000, 2};
    AudioRecorder recorder(source);
    recorder.startRecording();
    source->deliver(sineTone(440, 48000, 96000, 2));
    auto first = recorder.stopRecording();
    recorder.startRecording();
    // Interleaved stereo: 48000 * 2 floats are 48000 frames, one second, hence the 16000 samples
    // expected below. Silence makes a remainder of the first tone, in a buffer or in the
    // resampler's history, stand out in the peak.
    source->deliver(std::vector<float>(48000 * 2, 0.0f)); // one second of silence
    auto second = recorder.stopRecording();
    EXPECT_NEAR(double(second.size()), 16000.0, 40.0);
    float peak = 0;
    for (float s : second) peak = std::max(peak, std::fabs(s));
    EXPECT_LT(peak, 1e-3f); // nothing of the tone carried over
    EXPECT_GT(first.size(), second.size());
}

TEST(AudioRecorderTest, AMicrophoneThatGoesAwayEndsTheRecordingAndKeepsItsSamples) {
    auto source = std::make_shared<FakeCaptureSource>();
    source->format = {48000, 1};
    AudioRecorder recorder(source);
    std::string reported;
    recorder.setFailureHandler([&](const std::string& message) { reported = message; });
    recorder.startRecording();
    source->deliver(sineTone(440, 48000, 48000, 1));
    // The failure is reported at once, but the device stays held until stopRecording(). What was
    // delivered before it remains: one second, so about 16000 samples and not 32000.
    source->fail();
    source->deliver(sineTone(440, 48000, 48000, 1)); // nothing arrives from a device that is gone
    EXPECT_EQ(reported, "The input device is no longer available.");
    EXPECT_EQ(recorder.failure(), reported);
    EXPECT_TRUE(source->holding);
    EXPECT_NEAR(double(recorder.stopRecording().size()), 16000.0, 40.0);
    EXPECT_FALSE(source->holding); // the stop released the device
    recorder.startRecording();
    // A new start clears the failure of the recording before.
    EXPECT_EQ(recorder.failure(), std::nullopt);
    recorder.stopRecording();
}

} // namespace
