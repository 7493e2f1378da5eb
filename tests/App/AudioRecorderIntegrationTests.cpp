// The pipeline's logger before any Qt header: Qt defines `emit` as a macro.
#include "ZuvudiDedi/Logging.h"

#include "App/DictationController.h"
#include "Platform/Audio/AudioCapturePulse.h"
#include "Services/AudioRecorder.h"

#include "AudioTestTools/CaptureSilencer.h"
#include "AudioTestTools/ToneMeasurement.h"
#include "DesktopTestTools/PulseServer.h"
#include "Fakes.h"
#include "TestSupport/ProcessorWait.h"
#include "TestSupport/SkipOrFail.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace Parlandio;

namespace {

// A sound server of the test's own that the client side of this process talks to.
struct LocalPulse {
    explicit LocalPulse(int rate, int channels, const QString& extraScript = {})
        : server(dir.path(), rate, channels, extraScript) {
        setenv("PULSE_SERVER", server.address().toLocal8Bit().constData(), 1);
        setenv("XDG_RUNTIME_DIR", server.runtimeDir().toLocal8Bit().constData(), 1);
        setenv("HOME", server.homeDir().toLocal8Bit().constData(), 1);
    }
    QTemporaryDir dir;
    ParlandioTest::PulseServer server;
};

// A loopback port nothing listens on now, as the kernel hands it out.
int freeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    if (fd >= 0) ::close(fd);
    return port;
}

constexpr float toneAmplitude = 16000.0f / 32768.0f;

std::vector<std::int16_t> tone(double hz, int rate, int channels, double seconds) {
    return ParlandioTest::pcm16(
        ParlandioTest::sineTone(hz, rate, std::size_t(rate * seconds), unsigned(channels), toneAmplitude));
}

// A tone followed by half a second of silence, as a microphone gives it: the silence brings the
// tone's last buffer (256 ms for the recorder) out of a pipe source that delivers only what is written.
std::vector<std::int16_t> toneThenSilence(double hz, int rate, int channels, double seconds) {
    auto samples = tone(hz, rate, channels, seconds);
    samples.resize(samples.size() + std::size_t(rate / 2 * channels), 0);
    return samples;
}

// Whether the interleaved samples hold a tone and a fifth of a second (`fifth` samples) after its
// last loud sample: the tone's end has come, not a cycle the server missed in its middle.
bool toneEnded(const std::vector<float>& samples, std::size_t fifth) {
    const auto last =
        std::find_if(samples.rbegin(), samples.rend(), [](float s) { return std::fabs(s) > 0.1f; });
    return last != samples.rend() && std::size_t(last - samples.rbegin()) >= fifth;
}

bool waitForState(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QThread::msleep(10);
    }
    return true;
}

// The server's capture with what it hands over kept for the test to look at.
class WatchedSource : public Platform::Audio::PulseAudioCaptureSource {
public:
    Platform::Audio::CaptureFormat start(std::optional<std::uint32_t> device, std::uint32_t framesPerBuffer,
                                         Callbacks callbacks) override {
        {
            std::lock_guard lock(mutex_);
            delivered_.clear();
            firstFrames_.reset();
            startThread_ = std::this_thread::get_id();
        }
        callbacks.firstFrames = [this, next = std::move(callbacks.firstFrames)] {
            {
                std::lock_guard lock(mutex_);
                firstFrames_ = std::chrono::steady_clock::now();
            }
            if (next) next();
        };
        callbacks.tap = [this, tap = std::move(callbacks.tap)](const float* interleaved,
                                                               std::uint32_t frames) {
            {
                std::lock_guard lock(mutex_);
                delivered_.insert(delivered_.end(), interleaved,
                                  interleaved + std::size_t(frames) * channels_);
            }
            if (tap) tap(interleaved, frames);
        };
        const auto format = PulseAudioCaptureSource::start(device, framesPerBuffer, std::move(callbacks));
        std::lock_guard lock(mutex_);
        channels_ = format.channelCount;
        rate_ = format.sampleRate;
        return format;
    }
    // Until the capture has handed over its first samples.
    bool waitForTheFirstSamples() {
        return waitForState([&] {
            std::lock_guard lock(mutex_);
            return !delivered_.empty();
        });
    }
    // Until the capture has handed over the end of a tone.
    bool waitForTheToneEnd() {
        return waitForState([&] {
            std::lock_guard lock(mutex_);
            return toneEnded(delivered_, std::size_t(rate_ / 5) * channels_);
        });
    }

    // When the server handed over the last start's first frames; none before they came.
    std::optional<std::chrono::steady_clock::time_point> firstFrames() {
        std::lock_guard lock(mutex_);
        return firstFrames_;
    }
    // The thread the last start ran on.
    std::thread::id startThread() {
        std::lock_guard lock(mutex_);
        return startThread_;
    }

private:
    std::mutex mutex_;
    std::optional<std::chrono::steady_clock::time_point> firstFrames_;
    std::thread::id startThread_;
    std::vector<float> delivered_;
    std::uint32_t channels_ = 1;
    double rate_ = 16000;
};

// A dictation controller as the application has it, with the real recorder on `source`, a
// pipeline that says `text` and its model loaded.
struct Dictating {
    explicit Dictating(const std::string& text)
        : pipeline(std::make_shared<ParlandioTest::FakePipeline>(std::vector<std::string>{text})),
          provider(std::make_shared<ParlandioTest::FakeProvider>()), modelsFolder(placeholderModels(dir)),
          state(dir.filePath("settings.conf"), center), whisper(provider),
          models(provider, modelsFolder, center), recorder(source),
          controller(recorder, whisper, insertion, models, overlay) {
        provider->pipelines["openai_whisper-small"] = pipeline;
        controller.setAppState(&state);
        waitFor(controller.loadSelectedModel());
    }
    static std::filesystem::path placeholderModels(const QTemporaryDir& dir) {
        const auto folder = std::filesystem::path(dir.path().toStdString()) / "models";
        ModelTools::writePlaceholderVariant(folder / "openai_whisper-small");
        return folder;
    }

    QTemporaryDir dir;
    NotificationCenter center;
    std::shared_ptr<ParlandioTest::FakePipeline> pipeline;
    std::shared_ptr<ParlandioTest::FakeProvider> provider;
    std::filesystem::path modelsFolder;
    AppState state;
    WhisperService whisper;
    ModelManager models;
    ParlandioTest::FakeInsertion insertion;
    ParlandioTest::FakeOverlay overlay;
    std::shared_ptr<WatchedSource> source = std::make_shared<WatchedSource>();
    AudioRecorder recorder;
    DictationController controller;
};

// A recording at 16 kHz of `seconds` of a tone of `played` Hz: the whole tone at its pitch and
// level, whatever silence surrounds it. A gap of silence is forgiven only where the server's own
// recording of the source (`server`) has it too: a server that misses a graph cycle on a loaded
// machine misses it for every recorder. Our capture losing samples would shorten the tone or leave
// gaps of its own; a wrong rate or channel count would change its pitch and length. The faults, empty
// when there are none.
std::string toneFaults(const std::vector<float>& samples, const std::vector<float>& server, double played,
                       double seconds, const ParlandioTest::ServerSound& expected) {
    std::string described;
    const std::string faults = ParlandioTest::toneFaults(samples, server, 16000, played, seconds,
                                                         toneAmplitude, expected, &described);
    std::cout << described << std::endl;
    return faults;
}

// Until the server's recording holds the tone and a fifth of a second after it.
bool toneRecorded(const std::vector<float>& samples) {
    return toneEnded(samples, 16000 / 5);
}

TEST(PulseAudioRecorderIntegrationTest, RecordsTheDefaultSourceAt16kHzMono) {
    ParlandioTest::ensureApplication();
    LocalPulse pulse(44100, 2);
    if (!pulse.server.ready()) PARLANDIO_SKIP_OR_FAIL("pulseaudio could not be started");

    auto source = std::make_shared<WatchedSource>();
    AudioRecorder recorder(source);
    ASSERT_TRUE(recorder.requestPermission());
    EXPECT_EQ(recorder.access(), Platform::Audio::CaptureAccess::granted);
    // The status poll asks over the one connection the process keeps.
    const int connections = Platform::Audio::PulseAudioCaptureSource::connectionsOpened();
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(recorder.requestPermission());
    EXPECT_EQ(Platform::Audio::PulseAudioCaptureSource::connectionsOpened(), connections);

    // Sound lost in the application's stream alone fails; the same loss in the server's source (a
    // starvable one made the default) is the server's, for every recorder, and passes.
    ParlandioTest::PulseTestServer& server = pulse.server.server();
    ASSERT_TRUE(server.addStarvableSource("starvable", 44100, 2));
    const auto recordTones = [&](const ParlandioTest::SoundLoss& loss, const std::string& fifo) {
        SCOPED_TRACE(loss.name);
        ParlandioTest::CaptureSilencer silencer(loss);
        // Both pitches where nothing is lost; one shows a loss.
        for (const double played : {440, 1000}) {
            if (loss.count > 0 && played != 440) break;
            SCOPED_TRACE(played);
            const auto serverRecording = server.record();
            ASSERT_TRUE(serverRecording);
            const auto start = std::chrono::steady_clock::now();
            recorder.startRecording();
            // A source that gives silence while nothing is played is linked to the stream a moment
            // after the stream is ready: what is played before that is not recorded. The tone
            // starts once the silence has come.
            if (!fifo.empty()) {
                ASSERT_TRUE(source->waitForTheFirstSamples());
            }
            const auto sound = toneThenSilence(played, 44100, 2, 1.5);
            std::optional<ParlandioTest::PulseTestServer::Hold> held = ParlandioTest::PulseTestServer::Hold{};
            if (fifo.empty()) {
                ASSERT_TRUE(server.play(sound));
            } else {
                held = server.playStarving(sound, fifo, loss.from, loss.sourceLoses());
                ASSERT_TRUE(held);
            }
            EXPECT_TRUE(source->waitForTheToneEnd() || !loss.capturePasses());
            std::vector<float> samples = recorder.stopRecording();
            const double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            // A source that delivers only what is played (PulseAudio's pipe) gives the 1.5 s, one that
            // delivers silence around it (a microphone on PipeWire) as much as the time the recording
            // ran: at 16 kHz, never more.
            EXPECT_GE(samples.size(), 24000u);
            EXPECT_LE(double(samples.size()), seconds * 16000 * 1.03);
            const std::string faults =
                toneFaults(samples, serverRecording->stop(toneRecorded), played, 1.5,
                           loss.serverSound(server.cycleSeconds(fifo.empty() ? "" : "starvable"), held->least,
                                            held->most));
            EXPECT_EQ(faults.empty(), loss.capturePasses()) << faults;
        }
    };
    for (const auto& loss : ParlandioTest::capturedLosses) recordTones(loss, {});
    ASSERT_TRUE(server.pactl({"set-default-source", "starvable"}));
    for (const auto& loss : ParlandioTest::sourceLosses)
        recordTones(loss, server.runtimeDir() + "/starvable.fifo");
}

TEST(PulseAudioRecorderIntegrationTest, AServerThatTurnsUsAwayDeniesAccess) {
    ParlandioTest::ensureApplication();
    if (ParlandioTest::PulseTestServer::installedKind() == ParlandioTest::PulseTestServer::Kind::pipeWire)
        GTEST_SKIP()
            << "PipeWire's PulseAudio server admits every client: it has no address list and no cookie";
    // A loopback port that admits no address and no anonymous client; our cookie is not its own.
    // The server keeps running when its port was taken meanwhile, so a start without the module
    // tries another port.
    std::unique_ptr<LocalPulse> started;
    int port = 0;
    for (int attempt = 0; attempt < 5 && !started; ++attempt) {
        port = freeLoopbackPort();
        ASSERT_GT(port, 0);
        auto candidate = std::make_unique<LocalPulse>(
            16000, 1,
            QStringLiteral("load-module module-native-protocol-tcp port=%1 listen=127.0.0.1 "
                           "auth-anonymous=0 auth-ip-acl=127.0.0.2\n")
                .arg(port));
        if (!candidate->server.ready()) PARLANDIO_SKIP_OR_FAIL("pulseaudio could not be started");
        const auto modules = candidate->server.server().pactl({"list", "short", "modules"});
        if (modules && modules->find("module-native-protocol-tcp") != std::string::npos)
            started = std::move(candidate);
    }
    ASSERT_TRUE(started) << "no free port for the server's TCP listener";
    LocalPulse& pulse = *started;
    QFile cookie(pulse.dir.path() + "/wrong-cookie");
    ASSERT_TRUE(cookie.open(QIODevice::WriteOnly));
    cookie.write(QByteArray(256, 'x'));
    cookie.close();
    setenv("PULSE_COOKIE", cookie.fileName().toLocal8Bit().constData(), 1);
    setenv("PULSE_SERVER", QStringLiteral("tcp:127.0.0.1:%1").arg(port).toLocal8Bit().constData(), 1);
    auto source = std::make_shared<Platform::Audio::PulseAudioCaptureSource>();
    AudioRecorder recorder(source);
    EXPECT_FALSE(recorder.requestPermission());
    EXPECT_EQ(recorder.access(), Platform::Audio::CaptureAccess::refused);
    unsetenv("PULSE_COOKIE");
}

TEST(PulseAudioRecorderIntegrationTest, WithoutAServerTheStartSaysSo) {
    QTemporaryDir dir;
    setenv("PULSE_SERVER", ("unix:" + dir.path() + "/nothing/native").toLocal8Bit().constData(), 1);
    auto source = std::make_shared<Platform::Audio::PulseAudioCaptureSource>();
    AudioRecorder recorder(source);
    // Nothing refused access: the start is what finds no sound server.
    EXPECT_TRUE(recorder.requestPermission());
    EXPECT_EQ(recorder.access(), Platform::Audio::CaptureAccess::noServer);
    try {
        recorder.startRecording();
        ADD_FAILURE() << "the start succeeded";
    } catch (const AudioRecorderError& error) {
        EXPECT_EQ(error.kind(), AudioRecorderErrorKind::noSoundServer);
    }
    EXPECT_TRUE(recorder.stopRecording().empty());
}

TEST(PulseAudioRecorderIntegrationTest, AMicrophoneGoneMidDictationEndsItWithWhatWasRecorded) {
    using namespace ParlandioTest;
    ensureApplication();
    LocalPulse pulse(16000, 1);
    if (!pulse.server.ready()) PARLANDIO_SKIP_OR_FAIL("pulseaudio could not be started");
    PulseTestServer& server = pulse.server.server();

    Dictating dictating("Hallo Welt");
    ASSERT_TRUE(dictating.state.isModelLoaded());
    [[maybe_unused]] auto& [dir, center, pipeline, provider, modelsFolder, state, whisper, models, insertion,
                            overlay, source, recorder, controller] = dictating;

    // The source is unplugged, then (on a second source) the whole sound server ends.
    const std::string usbFifo = server.runtimeDir() + "/usb.fifo";
    for (const std::string way : {"source removed", "server ended"}) {
        SCOPED_TRACE(way);
        const std::string fifo = way == "server ended" ? usbFifo : server.fifo();
        insertion.inserted.clear();
        state.setErrorMessage(std::nullopt);
        waitFor(controller.toggle());
        ASSERT_EQ(state.state(), TranscriptionState::recording);
        ASSERT_TRUE(server.play(toneThenSilence(440, 16000, 1, 1.0), true, fifo));
        EXPECT_TRUE(source->waitForTheToneEnd());
        if (way == "source removed")
            ASSERT_TRUE(server.removePipeSource("testmic"));
        else
            server.stop();

        // No key press: the dictation ends on its own, with the speech of before.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        captureStdout([&] {
            while ((insertion.inserted.empty() || state.state() != TranscriptionState::idle) &&
                   std::chrono::steady_clock::now() < deadline)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        });
        EXPECT_EQ(insertion.inserted, std::vector<std::string>{"Hallo Welt"});
        EXPECT_EQ(state.state(), TranscriptionState::idle);
        EXPECT_EQ(state.errorMessage().value_or(""), DictationController::Messages::microphoneLost);
        EXPECT_GT(pipeline->lastSampleCount, 12000u); // most of the second played before
        EXPECT_FALSE(overlay.visible);

        if (way == "source removed") {
            ASSERT_TRUE(server.pactl({"load-module", "module-pipe-source", "source_name=usb",
                                      "file=" + usbFifo, "format=s16le", "rate=16000", "channels=1"}));
            ASSERT_TRUE(server.pactl({"set-default-source", "usb"}));
        }
    }
}

// A press starts the recording without the main thread waiting on the sound server: the capture
// starts on another thread, the main loop answers a probe every 50 ms meanwhile (its pauses less
// the time it waited for a processor), and the recording is reported (the overlay shown) only once
// it runs. The time from the press taken to the first
// frames from the server is printed per round for the README; only a hang guard bounds it.
TEST(PulseAudioRecorderIntegrationTest, APressStartsTheRecordingOffTheMainThread) {
    using namespace ParlandioTest;
    ensureApplication();
    LocalPulse pulse(16000, 1);
    if (!pulse.server.ready()) PARLANDIO_SKIP_OR_FAIL("pulseaudio could not be started");
    PulseTestServer& server = pulse.server.server();

    Dictating dictating("Ja.");
    ASSERT_TRUE(dictating.state.isModelLoaded());
    [[maybe_unused]] auto& [dir, center, pipeline, provider, modelsFolder, state, whisper, models, insertion,
                            overlay, source, recorder, controller] = dictating;
    // The application keeps its connection from the start on (it asks for the permission there).
    ASSERT_EQ(recorder.access(), Platform::Audio::CaptureAccess::granted);

    // A microphone gives sound all the time; the pipe source only what is written into it.
    std::atomic<bool> speaking{true};
    std::thread microphone([&] {
        const std::vector<std::int16_t> silence(1600, 0);
        while (speaking) server.play(silence);
    });
    struct Quiet {
        std::atomic<bool>& speaking;
        std::thread& microphone;
        ~Quiet() {
            speaking = false;
            microphone.join();
        }
    } quiet{speaking, microphone};

    using Clock = std::chrono::steady_clock;
    constexpr int rounds = 8;
    std::vector<double> startSeconds, longestGaps, longestHelds;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        // The probe: the main loop's longest pause between two of its 50 ms ticks, and of that pause
        // what the thread held (the pause less its wait for a processor).
        Clock::time_point lastTick = Clock::now();
        auto lastWaited = waitedForAProcessor();
        double longestGap = 0, longestHeld = 0;
        QTimer probe;
        QObject::connect(&probe, &QTimer::timeout, [&] {
            const auto now = Clock::now();
            const auto waited = waitedForAProcessor();
            const double gap = std::chrono::duration<double>(now - lastTick).count();
            longestGap = std::max(longestGap, gap);
            longestHeld = std::max(longestHeld, gap - std::chrono::duration<double>(waited - lastWaited).count());
            lastTick = now;
            lastWaited = waited;
        });
        probe.start(50);
        const auto taken = Clock::now();
        lastTick = taken;
        lastWaited = waitedForAProcessor();
        const auto deadline = taken + std::chrono::seconds(10);
        // One capture for the whole round: the capture thread writes its line whenever it comes.
        const std::string log = captureStdout([&] {
            controller.handleToggleHotkey();
            // The press returns at once, the start under way elsewhere; the overlay follows the recording.
            EXPECT_NE(state.state(), TranscriptionState::recording);
            EXPECT_FALSE(overlay.visible);
            while ((state.state() != TranscriptionState::recording || !source->firstFrames()) &&
                   Clock::now() < deadline)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            // The probe keeps watching a moment after the recording runs.
            const auto watched = Clock::now() + std::chrono::milliseconds(200);
            while (Clock::now() < watched) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        });
        probe.stop();
        ASSERT_EQ(state.state(), TranscriptionState::recording) << log;
        const auto first = source->firstFrames();
        ASSERT_TRUE(first) << log;
        EXPECT_NE(source->startThread(), std::this_thread::get_id());
        EXPECT_TRUE(overlay.visible);
        // The log gives both moments on the same clock, for whoever measures from outside.
        EXPECT_NE(log.find("[Parlandio] Toggle taken at "), std::string::npos) << log;
        EXPECT_NE(log.find("[Parlandio] First sample captured at "), std::string::npos) << log;
        startSeconds.push_back(std::chrono::duration<double>(*first - taken).count());
        longestGaps.push_back(longestGap);
        longestHelds.push_back(longestHeld);
        EXPECT_LT(longestHeld, 0.5) << "the main thread did not answer at the press (its longest pause "
                                    << longestGap << " s)";

        captureStdout([&] {
            controller.handleToggleHotkey();
            const auto ended = Clock::now() + std::chrono::seconds(20);
            while (state.state() != TranscriptionState::idle && Clock::now() < ended)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        });
        ASSERT_EQ(state.state(), TranscriptionState::idle);
    }
    std::sort(startSeconds.begin(), startSeconds.end());
    std::sort(longestGaps.begin(), longestGaps.end());
    std::sort(longestHelds.begin(), longestHelds.end());
    std::printf("press taken -> first sample over %d rounds: median %.1f ms, max %.1f ms; main loop's "
                "longest pause: median %.1f ms, max %.1f ms, of it held (not waiting for a processor) at "
                "most %.1f ms\n",
                rounds, (startSeconds[rounds / 2 - 1] + startSeconds[rounds / 2]) * 500,
                startSeconds.back() * 1000, (longestGaps[rounds / 2 - 1] + longestGaps[rounds / 2]) * 500,
                longestGaps.back() * 1000, longestHelds.back() * 1000);
}

// The server's default may be the monitor of the speakers (chosen so, or left there when a
// microphone was unplugged): the recording takes the microphone beside it and the log says so.
// Only where no microphone is left at all is there none.
TEST(PulseAudioRecorderIntegrationTest, AMonitorAsTheDefaultRecordsTheMicrophoneBesideIt) {
    using namespace ParlandioTest;
    ensureApplication();
    LocalPulse pulse(16000, 1, "load-module module-null-sink sink_name=speakers\n");
    if (!pulse.server.ready()) PARLANDIO_SKIP_OR_FAIL("pulseaudio could not be started");
    PulseTestServer& server = pulse.server.server();
    ASSERT_TRUE(server.pactl({"set-default-source", "speakers.monitor"}));
    ASSERT_EQ(server.pactl({"get-default-source"}).value_or(""), "speakers.monitor\n");

    auto source = std::make_shared<WatchedSource>();
    AudioRecorder recorder(source);
    EXPECT_EQ(recorder.access(), Platform::Audio::CaptureAccess::granted);
    // The microphone a pipe, then (the only one left) a starvable source that shows sound lost in the
    // server's source beside the same loss in the application's stream alone.
    const auto recordBeside = [&](const SoundLoss& loss, const std::string& microphone) {
        SCOPED_TRACE(loss.name);
        CaptureSilencer silencer(loss);
        const auto serverRecording = server.record(microphone);
        ASSERT_TRUE(serverRecording);
        const std::string out = captureStdout([&] { recorder.startRecording(); });
        // "index<TAB>source<TAB>...": the one recording stream is on the microphone.
        const auto outputs = server.pactl({"list", "short", "source-outputs"}).value_or("");
        const auto sound = toneThenSilence(440, 16000, 1, 0.6);
        std::optional<ParlandioTest::PulseTestServer::Hold> held = ParlandioTest::PulseTestServer::Hold{};
        if (microphone == "testmic") {
            ASSERT_TRUE(server.play(sound));
        } else {
            // Linked a moment after the stream is ready: the tone starts once the silence has come.
            ASSERT_TRUE(source->waitForTheFirstSamples());
            held = server.playStarving(sound, server.runtimeDir() + "/" + microphone + ".fifo", loss.from,
                                       loss.sourceLoses());
            ASSERT_TRUE(held);
        }
        EXPECT_TRUE(source->waitForTheToneEnd() || !loss.capturePasses());
        const std::vector<float> samples = recorder.stopRecording();
        // "index<TAB>source<TAB>client<TAB>...": the recorder's stream and the server's recording, both
        // on the microphone (a starvable source's own stream from its output's monitor is no client's).
        std::istringstream lines(outputs);
        int streams = 0;
        for (std::string line; std::getline(lines, line);) {
            std::istringstream fields(line);
            std::string index, client;
            std::uint32_t on = 0;
            ASSERT_TRUE(fields >> index >> on >> client) << outputs;
            if (client == "-") continue;
            ++streams;
            EXPECT_EQ(on, server.sourceIndices().at(microphone)) << outputs;
        }
        EXPECT_EQ(streams, 2) << outputs;
        const std::string faults =
            toneFaults(samples, serverRecording->stop(toneRecorded), 440, 0.6,
                       loss.serverSound(server.cycleSeconds(microphone), held->least, held->most));
        EXPECT_EQ(faults.empty(), loss.capturePasses()) << faults; // the microphone's
        ASSERT_TRUE(recorder.currentInput());
        // A line of its own; the capture thread's first-sample line may come before it.
        const std::string expected =
            "[Parlandio] Recording from: " + *recorder.currentInput() + " (the default input, ";
        EXPECT_TRUE(out.rfind(expected, 0) == 0 || out.find("\n" + expected) != std::string::npos) << out;
        EXPECT_NE(out.find(", is no microphone)\n"), std::string::npos) << out;
    };
    for (const auto& loss : capturedLosses) recordBeside(loss, "testmic");
    ASSERT_TRUE(server.removePipeSource("testmic"));
    ASSERT_TRUE(server.addStarvableSource("starvable", 16000, 1));
    for (const auto& loss : sourceLosses)
        if (loss.count > 0) recordBeside(loss, "starvable");
    ASSERT_TRUE(server.removePipeSource("starvable"));

    // Only the monitor is left.
    EXPECT_EQ(recorder.access(), Platform::Audio::CaptureAccess::noInput);
    try {
        recorder.startRecording();
        ADD_FAILURE() << "the monitor was recorded";
    } catch (const AudioRecorderError& error) {
        EXPECT_EQ(error.kind(), AudioRecorderErrorKind::noMicrophone);
    }
    EXPECT_TRUE(recorder.stopRecording().empty());
    EXPECT_EQ(server.pactl({"list", "short", "source-outputs"}).value_or("?"), "");
}

// A device chosen by number that is not there (never was, or was unplugged) does not fail the
// recording: the pipeline logs why and records from the default input, which it names.
TEST(PulseAudioRecorderIntegrationTest, AMissingDeviceFallsBackToTheDefaultInputWithTheLogLine) {
    ParlandioTest::ensureApplication();
    LocalPulse pulse(16000, 1);
    if (!pulse.server.ready()) PARLANDIO_SKIP_OR_FAIL("pulseaudio could not be started");
    ParlandioTest::PulseTestServer& server = pulse.server.server();
    const std::string usbFifo = server.runtimeDir() + "/usb.fifo";
    ASSERT_TRUE(server.pactl({"load-module", "module-pipe-source", "source_name=usb", "file=" + usbFifo,
                              "format=s16le", "rate=16000", "channels=1"}));
    const std::uint32_t unplugged = server.sourceIndices().at("usb");
    ASSERT_TRUE(server.removePipeSource("usb"));
    ASSERT_TRUE(server.addStarvableSource("starvable", 16000, 1));

    using ZuvudiDedi::Logging;
    std::mutex mutex;
    std::vector<std::string> lines;
    const auto level = Logging::shared().logLevel();
    Logging::shared().setLogLevel(Logging::LogLevel::info);
    Logging::shared().setLoggingCallback([&](const std::string& line) {
        std::lock_guard lock(mutex);
        lines.push_back(line);
    });
    for (const std::uint32_t device : {unplugged, 999999u}) {
        SCOPED_TRACE(device);
        {
            std::lock_guard lock(mutex);
            lines.clear();
        }
        // The default input a pipe, then a starvable source that shows sound lost in the server's
        // source beside the same loss in the application's stream alone.
        const auto fallBack = [&](const ParlandioTest::SoundLoss& loss, bool starvable) {
            SCOPED_TRACE(loss.name);
            ParlandioTest::CaptureSilencer silencer(loss);
            const auto serverRecording = server.record();
            ASSERT_TRUE(serverRecording);
            dz::AudioProcessor processor(std::make_shared<Platform::Audio::PulseAudioCaptureSource>());
            ASSERT_NO_THROW(processor.startRecordingLive(device));
            const auto sound = toneThenSilence(440, 16000, 1, 0.6);
            std::optional<ParlandioTest::PulseTestServer::Hold> held = ParlandioTest::PulseTestServer::Hold{};
            if (starvable) {
                // Linked a moment after the stream is ready: the tone starts once the silence has come.
                ASSERT_TRUE(waitForState([&] { return processor.audioSampleCount() > 0; }));
                held = server.playStarving(sound, server.runtimeDir() + "/starvable.fifo", loss.from,
                                           loss.sourceLoses());
                ASSERT_TRUE(held);
            } else {
                ASSERT_TRUE(server.play(sound));
            }
            EXPECT_TRUE(waitForState([&] { return toneEnded(processor.audioSamples(), 16000 / 5); }) ||
                        !loss.capturePasses());
            processor.stopRecording();
            // The default input's tone, all of it.
            const std::string faults = toneFaults(
                processor.audioSamples(), serverRecording->stop(toneRecorded), 440, 0.6,
                loss.serverSound(server.cycleSeconds(starvable ? "starvable" : ""), held->least, held->most));
            EXPECT_EQ(faults.empty(), loss.capturePasses()) << faults;
        };
        for (const auto& loss : ParlandioTest::capturedLosses) fallBack(loss, false);
        ASSERT_TRUE(server.pactl({"set-default-source", "starvable"}));
        for (const auto& loss : ParlandioTest::sourceLosses)
            if (loss.count > 0) fallBack(loss, true);
        ASSERT_TRUE(server.pactl({"set-default-source", "testmic"}));
        std::lock_guard lock(mutex);
        const auto has = [&](const std::string& start) {
            return std::any_of(lines.begin(), lines.end(),
                               [&](const std::string& line) { return line.rfind(start, 0) == 0; });
        };
        EXPECT_TRUE(has("Error setting Audio Unit property: ")) << ::testing::PrintToString(lines);
        EXPECT_FALSE(has("Successfully set input device."));
        EXPECT_TRUE(has("Recording from input: ")) << ::testing::PrintToString(lines);
    }
    Logging::shared().setLoggingCallback({});
    Logging::shared().setLogLevel(level);

    // The application's recorder says which input it records from.
    AudioRecorder recorder(std::make_shared<Platform::Audio::PulseAudioCaptureSource>());
    EXPECT_FALSE(recorder.currentInput());
    const std::string out = ParlandioTest::captureStdout([&] { recorder.startRecording(); });
    recorder.stopRecording();
    ASSERT_TRUE(recorder.currentInput());
    EXPECT_FALSE(recorder.currentInput()->empty());
    EXPECT_EQ(out, "[Parlandio] Recording from: " + *recorder.currentInput() + "\n");
}

} // namespace
