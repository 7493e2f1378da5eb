#include "Platform/Audio/AudioCapturePulse.h"
#include "Services/AudioRecorder.h"

#include "Fakes.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <numbers>
#include <thread>
#include <unistd.h>

using namespace Parlandio;

namespace {

// A PulseAudio server of the test's own whose default source is a pipe the test writes into.
class PulseServer {
public:
    // `extra` adds lines to the server's start script.
    PulseServer(int rate, int channels, const QString& extra = {}) {
        root = dir.path();
        QDir().mkpath(root + "/run");
        QDir().mkpath(root + "/home");
        fifo = root + "/run/mic.fifo";
        QFile script(root + "/test.pa");
        script.open(QIODevice::WriteOnly);
        script.write(
            QStringLiteral("load-module module-native-protocol-unix\n"
                           "load-module module-pipe-source source_name=testmic file=%1 format=s16le rate=%2 "
                           "channels=%3\nset-default-source testmic\n%4")
                .arg(fifo)
                .arg(rate)
                .arg(channels)
                .arg(extra)
                .toUtf8());
        script.close();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_RUNTIME_DIR", root + "/run");
        env.insert("HOME", root + "/home");
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start("pulseaudio", {"-n", "-F", root + "/test.pa", "--daemonize=no", "--exit-idle-time=-1",
                                     "--disable-shm=yes", "--log-target=stderr", "--log-level=0"});
        if (!process.waitForStarted()) return;
        socket = root + "/run/pulse/native";
        for (int i = 0; i < 100 && !(QFile::exists(socket) && QFile::exists(fifo)); ++i) QThread::msleep(50);
        ready = QFile::exists(socket) && QFile::exists(fifo);
        // The client side of this process talks to this server only.
        setenv("PULSE_SERVER", ("unix:" + socket).toLocal8Bit().constData(), 1);
        setenv("HOME", (root + "/home").toLocal8Bit().constData(), 1);
        setenv("XDG_RUNTIME_DIR", (root + "/run").toLocal8Bit().constData(), 1);
    }
    ~PulseServer() {
        process.terminate();
        if (!process.waitForFinished(3000)) process.kill();
        process.waitForFinished();
    }

    // Writes interleaved 16-bit frames into the pipe in real time, 50 ms at a time.
    void play(const std::vector<std::int16_t>& interleaved, int rate, int channels) {
        int fd = ::open(fifo.toLocal8Bit().constData(), O_WRONLY);
        ASSERT_GE(fd, 0);
        std::size_t chunk = std::size_t(rate / 20) * std::size_t(channels);
        auto next = std::chrono::steady_clock::now();
        for (std::size_t offset = 0; offset < interleaved.size(); offset += chunk) {
            std::size_t count = std::min(chunk, interleaved.size() - offset);
            ASSERT_EQ(::write(fd, interleaved.data() + offset, count * 2), ssize_t(count * 2));
            next += std::chrono::milliseconds(50);
            std::this_thread::sleep_until(next);
        }
        ::close(fd);
    }

    QTemporaryDir dir;
    QString root, fifo, socket;
    QProcess process;
    bool ready = false;
};

std::vector<std::int16_t> tone(double hz, int rate, int channels, double seconds) {
    std::size_t frames = std::size_t(rate * seconds);
    std::vector<std::int16_t> samples(frames * std::size_t(channels));
    for (std::size_t f = 0; f < frames; ++f)
        for (int c = 0; c < channels; ++c)
            samples[f * std::size_t(channels) + std::size_t(c)] =
                std::int16_t(16000 * std::sin(2 * std::numbers::pi * hz * double(f) / rate));
    return samples;
}

TEST(PulseAudioRecorderIntegrationTest, RecordsTheDefaultSourceAt16kHzMono) {
    ParlandioTest::ensureApplication();
    PulseServer server(44100, 2);
    if (!server.ready) GTEST_SKIP() << "pulseaudio could not be started";

    auto source = std::make_shared<Platform::Audio::PulseAudioCaptureSource>();
    EXPECT_EQ(source->inputFormat(), (Platform::Audio::CaptureFormat{44100, 2}));
    AudioRecorder recorder(source);
    ASSERT_TRUE(recorder.requestPermission());

    for (int round = 0; round < 2; ++round) {
        recorder.startRecording();
        server.play(tone(round == 0 ? 440 : 1000, 44100, 2, 1.5), 44100, 2);
        QThread::msleep(300);
        std::vector<float> samples = recorder.stopRecording();
        // 1.5 s of audio, give or take what the server held back at either end.
        EXPECT_GT(samples.size(), 20000u) << round;
        EXPECT_LT(samples.size(), 26000u) << round;
        std::size_t crossings = 0;
        float peak = 0;
        for (std::size_t i = 1; i < samples.size(); ++i) {
            if (samples[i - 1] < 0 && samples[i] >= 0) ++crossings;
            peak = std::max(peak, std::fabs(samples[i]));
        }
        double hz = double(crossings) * 16000.0 / double(samples.size());
        // Silence before the first and after the last write lowers the average pitch a little.
        EXPECT_GT(hz, (round == 0 ? 440 : 1000) * 0.8) << round;
        EXPECT_LT(hz, (round == 0 ? 440 : 1000) * 1.05) << round;
        EXPECT_NEAR(peak, 16000.0f / 32768.0f, 0.08f) << round;
    }
}

TEST(PulseAudioRecorderIntegrationTest, AServerThatTurnsUsAwayDeniesAccess) {
    ParlandioTest::ensureApplication();
    // A loopback port that admits no address and no anonymous client; our cookie is not its own.
    const int port = 40000 + int(::getpid() % 20000);
    PulseServer server(16000, 1,
                       QStringLiteral("load-module module-native-protocol-tcp port=%1 listen=127.0.0.1 "
                                      "auth-anonymous=0 auth-ip-acl=127.0.0.2\n")
                           .arg(port));
    if (!server.ready) GTEST_SKIP() << "pulseaudio could not be started";
    QFile cookie(server.root + "/wrong-cookie");
    ASSERT_TRUE(cookie.open(QIODevice::WriteOnly));
    cookie.write(QByteArray(256, 'x'));
    cookie.close();
    setenv("PULSE_COOKIE", cookie.fileName().toLocal8Bit().constData(), 1);
    setenv("PULSE_SERVER", QStringLiteral("tcp:127.0.0.1:%1").arg(port).toLocal8Bit().constData(), 1);
    auto source = std::make_shared<Platform::Audio::PulseAudioCaptureSource>();
    AudioRecorder recorder(source);
    EXPECT_FALSE(recorder.requestPermission());
    unsetenv("PULSE_COOKIE");
}

TEST(PulseAudioRecorderIntegrationTest, WithoutAServerThereIsNoMicrophone) {
    QTemporaryDir dir;
    setenv("PULSE_SERVER", ("unix:" + dir.path() + "/nothing/native").toLocal8Bit().constData(), 1);
    auto source = std::make_shared<Platform::Audio::PulseAudioCaptureSource>();
    AudioRecorder recorder(source);
    // Nothing refused access: the start is what finds no microphone.
    EXPECT_TRUE(recorder.requestPermission());
    try {
        recorder.startRecording();
        ADD_FAILURE() << "the start succeeded";
    } catch (const AudioRecorderError& error) {
        EXPECT_EQ(error.kind(), AudioRecorderErrorKind::noMicrophone);
    }
    EXPECT_TRUE(recorder.stopRecording().empty());
}

} // namespace
