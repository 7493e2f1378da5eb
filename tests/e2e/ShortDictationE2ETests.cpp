// A dictation shorter than a second ("Ja.", "Stopp.") as a user meets it: the real binary on a
// private X server, a private sound server whose microphone is a pipe this test speaks into, a
// loopback model hub serving a generated model whose decoder says the text its script lists for
// the seconds of speech it hears, and a text window to dictate into.
#include "E2eDesktop.h"

#include "AudioTestTools/NumberedSamples.h"
#include "DesktopTestTools/Desktop.h"
#include "DesktopTestTools/EventLoop.h"
#include "Platform/Audio/AudioCapturePulse.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <mutex>

using namespace ParlandioTest;

namespace {

const QString wordText = QStringLiteral("Ja.");

class ShortDictationE2E : public DesktopE2E {
protected:
    void SetUp() override {
        world = std::make_unique<E2eWorld>(QStringList{"xdotool", "espeak-ng", "sox"});
        desktop = world.get();
        if (!world->problem.empty()) PARLANDIO_SKIP_OR_FAIL(world->problem);
        // The model is installed the way the settings do it: through the application's store.
        world->serveModel(wordText, "Ein langer Satz.");
        const std::string error = installModel();
        ASSERT_EQ(error, "");

        startApplication(world->applicationEnvironment());
        if (HasFatalFailure()) return;
        startTarget(world->root + "/target.txt");
    }

    void TearDown() override {
        DesktopE2E::TearDown();
        world.reset();
    }

    std::unique_ptr<E2eWorld> world;
};

TEST_F(ShortDictationE2E, AWordOfUnderASecondArrives) {
    const auto word = spokenWord();
    ASSERT_EQ(word.size(), 12800u); // 0.8 s
    pressAndSpeak(word);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(press("alt+space"));
    EXPECT_TRUE(waitUntil([&] { return targetText() == wordText; }, 20000))
        << targetText().toStdString() << "\n"
        << output().toStdString();
}

// What the dictations above rely on: the rig speaks as a person does, 0.3 s after the press,
// whatever the application does meanwhile. A capture that runs by then hears the sound from its
// first sample to its last; one that starts after the sound was said hears none of it, as from a
// real microphone (PulseAudio's pipe would otherwise keep the sound for a late reader). How soon a
// capture runs after a press is the application's part, measured by the rows that press; here the
// capture is running (its first samples came) before the press.
TEST(SpeechAfterAPress, ReachesACaptureRunningByThenWholeAndIsLostToOneThatStartsLate) {
    QTemporaryDir dir;
    PulseServer pulse(dir.path());
    if (!pulse.ready()) PARLANDIO_SKIP_OR_FAIL("the private sound server could not be started");
    pulse.server().useFromThisProcess();
    const std::size_t frames = 16000;
    const std::vector<float> ramp = numberedRamp(frames);
    std::vector<std::int16_t> pcm(ramp.size());
    for (std::size_t i = 0; i < ramp.size(); ++i) pcm[i] = std::int16_t(std::lround(ramp[i] * 32767.0f));

    Platform::Audio::PulseAudioCaptureSource capture;
    std::mutex mutex;
    std::vector<float> heard;
    Platform::Audio::AudioCaptureSource::Callbacks callbacks;
    callbacks.tap = [&](const float* samples, std::uint32_t count) {
        std::lock_guard lock(mutex);
        heard.insert(heard.end(), samples, samples + count);
    };
    // The press is the moment the capture took its first samples (the microphone's silence).
    const auto running = [&] {
        std::lock_guard lock(mutex);
        return !heard.empty();
    };
    EXPECT_EQ(pulse.pressAndSpeak(
                  [&] {
                      capture.start(std::nullopt, 1600, callbacks);
                      return waitUntil(running, 10000);
                  },
                  pcm, std::chrono::milliseconds(300),
                  [] { return std::optional(std::chrono::steady_clock::now()); }),
              "");
    waitUntil([] { return false; }, 300);
    capture.stop();
    {
        std::lock_guard lock(mutex);
        const NumberedCapture numbers = readNumbers(heard, frames, 16000);
        // Every sample is wanted: the reference is the ramp as played, so no gap is forgiven.
        EXPECT_EQ(numberedFaults(numbers, readNumbers(ramp, frames, 16000), 16000, ServerSound{}), "")
            << numbers.describe();
        // Whole from its first sample to its last, none silenced. PipeWire's converters
        // spread the ramp's ends by a few samples, read as numbers just outside it.
        EXPECT_LE(numbers.firstHeard, 0) << numbers.describe();
        EXPECT_GE(numbers.lastHeard, long(frames) - 1) << numbers.describe();
        EXPECT_EQ(numbers.silenced, 0u) << numbers.describe();
        heard.clear();
    }

    // Said with nothing recording; a capture started afterwards hears silence at most.
    EXPECT_EQ(pulse.pressAndSpeak([] { return true; }, pcm), "");
    capture.start(std::nullopt, 1600, callbacks);
    EXPECT_EQ(pulse.pressAndSpeak([] { return true; }, std::vector<std::int16_t>(8000, 0)), "");
    capture.stop();
    std::lock_guard lock(mutex);
    const auto loudest = std::max_element(heard.begin(), heard.end(),
                                          [](float a, float b) { return std::fabs(a) < std::fabs(b); });
    EXPECT_TRUE(loudest == heard.end() || std::fabs(*loudest) < 1e-3f)
        << (loudest == heard.end() ? 0.0f : *loudest);
}

} // namespace
