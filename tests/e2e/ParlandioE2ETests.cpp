// The application as a user starts it: the real binary on a private X server with a private sound
// server and an empty home folder. Speech to text needs the speech pipeline and a model, which this
// suite does not have yet; it covers start-up and the refused dictation without a model.
#include "HotkeyProbe.h"
#include "Platform/Desktop/KeyMapping.h"
#include "XvfbServer.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <chrono>
#include <cstdlib>
#include <functional>

using namespace ParlandioTest;
using Status = Platform::Desktop::HotkeySource::GrabStatus;

namespace {

bool waitUntil(const std::function<bool()>& condition, int milliseconds = 5000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(20);
    }
    return true;
}

class ParlandioE2E : public ::testing::Test {
protected:
    void SetUp() override {
        static int argc = 1;
        static char name[] = "e2e";
        static char* argv[] = {name, nullptr};
        if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
        if (!xvfb.running()) GTEST_SKIP() << "Xvfb is not available";
        setenv("DISPLAY", xvfb.display().c_str(), 1);

        root = home.path();
        QDir().mkpath(root + "/run");
        QDir().mkpath(root + "/Documents");
        startPulse();

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", root);
        env.insert("XDG_CONFIG_HOME", root + "/.config");
        env.insert("XDG_RUNTIME_DIR", root + "/run");
        env.insert("PULSE_SERVER", "unix:" + root + "/run/pulse/native");
        env.insert("DISPLAY", QString::fromStdString(xvfb.display()));
        env.remove("QT_QPA_PLATFORM");
        env.remove("AT_SPI_BUS_ADDRESS");
        app.setProcessEnvironment(env);
        app.setProcessChannelMode(QProcess::SeparateChannels);
        app.start(PARLANDIO_BINARY, {});
        ASSERT_TRUE(app.waitForStarted());
        // The application holds its hot keys once it is up.
        ASSERT_TRUE(waitUntil([&] { return probeGrab(' ') == Status::heldByAnotherProgram; }))
            << output().toStdString() << app.readAllStandardError().toStdString();
    }

    void TearDown() override {
        if (app.state() != QProcess::NotRunning) {
            app.terminate();
            if (!app.waitForFinished(3000)) app.kill();
            app.waitForFinished();
        }
        if (pulse.state() != QProcess::NotRunning) {
            pulse.terminate();
            if (!pulse.waitForFinished(3000)) pulse.kill();
            pulse.waitForFinished();
        }
    }

    void startPulse() {
        QFile script(root + "/test.pa");
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        script.write(QStringLiteral("load-module module-native-protocol-unix\n"
                                    "load-module module-pipe-source source_name=testmic file=%1/run/mic.fifo "
                                    "format=s16le rate=16000 channels=1\nset-default-source testmic\n")
                         .arg(root)
                         .toUtf8());
        script.close();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_RUNTIME_DIR", root + "/run");
        env.insert("HOME", root);
        pulse.setProcessEnvironment(env);
        pulse.start("pulseaudio", {"-n", "-F", root + "/test.pa", "--daemonize=no", "--exit-idle-time=-1",
                                   "--disable-shm=yes"});
        ASSERT_TRUE(pulse.waitForStarted());
        ASSERT_TRUE(waitUntil([&] { return QFile::exists(root + "/run/pulse/native"); }));
    }

    // Refused while the application holds the key with Alt.
    Status probeGrab(std::uint32_t keysym) {
        return probeHotkey(xvfb.display(), keysym, Platform::Desktop::modifierAlt);
    }

    int run(const QString& program, const QStringList& arguments, QString* out = nullptr) {
        QProcess process;
        process.start(program, arguments);
        process.waitForFinished(10000);
        if (out) *out = QString::fromUtf8(process.readAllStandardOutput());
        return process.exitCode();
    }

    bool overlayVisible() {
        QString out;
        run("xdotool", {"search", "--onlyvisible", "--name", "Parlandio Overlay"}, &out);
        return !out.trimmed().isEmpty();
    }

    QString output() {
        collected += QString::fromUtf8(app.readAllStandardOutput());
        return collected;
    }

    XvfbServer xvfb;
    QTemporaryDir home;
    QString root;
    QProcess pulse;
    QProcess app;
    QString collected;
};

TEST_F(ParlandioE2E, HoldsBothHotKeysAndReleasesThemOnQuit) {
    EXPECT_EQ(probeGrab('z'), Status::heldByAnotherProgram);
    app.terminate();
    ASSERT_TRUE(app.waitForFinished(5000));
    // The server may read the application's last requests only after its process is gone.
    EXPECT_TRUE(waitUntil([&] { return probeGrab(' ') == Status::ok; }));
}

TEST_F(ParlandioE2E, WithoutAModelTheHotKeyStartsNoRecordingAndSaysWhy) {
    ASSERT_EQ(run("xdotool", {"key", "alt+space"}), 0);
    EXPECT_TRUE(waitUntil([&] {
        return output().contains("[Parlandio] Message: Kein Modell geladen. Bitte zuerst ein Modell in den "
                                 "Einstellungen herunterladen.\n");
    })) << output().toStdString();
    EXPECT_FALSE(overlayVisible());
    EXPECT_EQ(app.state(), QProcess::Running);
    EXPECT_FALSE(output().contains("Text inserted"));
}

} // namespace
