// The streaming transcriber recording from the default source of a private PulseAudio server,
// through the real client, with a scripted decoder.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "AudioFixtures.h"
#include "AudioTestTools/PulseTestServer.h"
#include "DuduvizIze/Core/Audio/StreamTranscriberRig.h"
#include "Platform/Audio/AudioCapturePulse.h"

namespace {

using dz::testing::AudioFixtureDir;
using ParlandioTest::PulseTestServer;
using namespace std::chrono_literals;

using Rig = dz::testing::StreamTranscriberRig<Platform::Audio::PulseAudioCaptureSource>;

std::vector<std::int16_t> microphoneTone(double seconds) {
    std::vector<std::int16_t> samples(std::size_t(16000 * seconds));
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = std::int16_t(8000 * std::sin(2 * std::numbers::pi * 440 * double(i) / 16000));
    return samples;
}

// The only microphone is unplugged, then (from a second one) the whole sound server ends: either
// way the loop ends by itself with the device's error, after transcribing what it had heard. (While
// another input remains, the server moves the capture of the default input over to it.)
TEST(AudioStreamTranscriberIntegrationTest, AMicrophoneGoneEndsTheLoopWithAnErrorAndKeepsTheSpeech) {
    AudioFixtureDir dir;
    PulseTestServer server(16000, 1, {}, (dir / "pulse").string());
    ASSERT_TRUE(server.ready());
    server.useFromThisProcess();
    const std::string usbFifo = server.runtimeDir() + "/usb.fifo";

    for (const std::string way : {"source removed", "server ended"}) {
        SCOPED_TRACE(way);
        Rig rig(
            false, [](const auto& w, int, std::int64_t) { return dz::testing::secondsSpoken(w); },
            std::make_shared<Platform::Audio::PulseAudioCaptureSource>());
        ASSERT_TRUE(rig.start());
        ASSERT_TRUE(
            server.play(microphoneTone(1.5), true, way == "source removed" ? server.fifo() : usbFifo));
        ASSERT_TRUE(rig.waitFor([&] { return !rig.state().unconfirmedSegments.empty(); }));
        if (way == "source removed")
            ASSERT_TRUE(server.removePipeSource("testmic"));
        else
            server.stop();

        // No stop: the loop ends on its own.
        ASSERT_EQ(rig.loop.wait_for(5s), std::future_status::ready);
        try {
            rig.loop.get();
            ADD_FAILURE() << "the loop ended without an error";
        } catch (const Platform::Audio::AudioCaptureError& error) {
            EXPECT_EQ(error.kind(), Platform::Audio::CaptureErrorKind::deviceLost);
        }
        EXPECT_FALSE(rig.state().isRecording);
        EXPECT_FALSE(rig.processor->isRecording());
        EXPECT_GE(rig.processor->audioSampleCount(), 20000u); // most of the 1.5 s played
        // The speech is kept: a segment for at least the second of the tone heard before the end,
        // and none past the 1.5 s played. Where the last pass fell (after 1.0 s of it, or 1.1 s on
        // a busy machine) is the load's to decide.
        const auto state = rig.state();
        ASSERT_EQ(state.unconfirmedSegments.size(), 1u);
        EXPECT_GE(state.unconfirmedSegments[0].end, 1.0f);
        EXPECT_LE(state.unconfirmedSegments[0].end, 1.5f);

        if (way == "source removed") {
            EXPECT_EQ(server.pactl({"list", "short", "source-outputs"}).value_or("?"), ""); // released
            ASSERT_TRUE(server.pactl({"load-module", "module-pipe-source", "source_name=usb",
                                      "file=" + usbFifo, "format=s16le", "rate=16000", "channels=1"}));
            ASSERT_TRUE(server.pactl({"set-default-source", "usb"}));
        }
    }
}

} // namespace
