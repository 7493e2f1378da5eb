// The application as a user starts it: the real binary on a private X server with a private sound
// server and an empty home folder. Speech to text needs the speech pipeline and a model, which this
// suite does not have yet; it covers start-up and the refused dictation without a model.
#include "DesktopTestTools/EventLoop.h"
#include "DesktopTestTools/HotkeyProbe.h"
#include "DesktopTestTools/PulseServer.h"
#include "DesktopTestTools/XvfbServer.h"
#include "Platform/Desktop/KeyMapping.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdlib>
#include <memory>

using namespace ParlandioTest;
using Status = Platform::Desktop::HotkeySource::GrabStatus;

namespace {

class ParlandioE2E : public ::testing::Test {
protected:
    void SetUp() override {
        static int argc = 1;
        static char name[] = "e2e";
        static char* argv[] = {name, nullptr};
        if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
        if (!xvfb.running()) GTEST_SKIP() << "Xvfb is not available";
        setenv("DISPLAY", xvfb.display().c_str(), 1);

        pulse = std::make_unique<PulseServer>(dir.path());
        ASSERT_TRUE(pulse->ready()) << "pulseaudio could not be started";
        const QString home = pulse->homeDir();
        QDir().mkpath(home + "/Documents");

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home);
        env.insert("XDG_CONFIG_HOME", home + "/.config");
        env.insert("XDG_RUNTIME_DIR", pulse->runtimeDir());
        env.insert("PULSE_SERVER", pulse->address());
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
        pulse.reset();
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
    QTemporaryDir dir;
    std::unique_ptr<PulseServer> pulse;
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
