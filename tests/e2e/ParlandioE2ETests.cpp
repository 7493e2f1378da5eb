// The application as a user starts it: the real binary on a private X server with a private sound
// server and an empty home folder. Speech to text needs the speech pipeline and a model, which this
// suite does not have yet; it covers start-up and the refused dictation without a model.
#include "DesktopTestTools/Desktop.h"
#include "DesktopTestTools/EventLoop.h"
#include "DesktopTestTools/HotkeyProbe.h"
#include "DesktopTestTools/Process.h"
#include "DesktopTestTools/PulseServer.h"
#include "DesktopTestTools/XvfbServer.h"
#include "Platform/Desktop/KeyMapping.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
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
        if (!xvfb.running()) PARLANDIO_SKIP_OR_FAIL("Xvfb is not available");
        if (auto missing = missingPrograms({"xdotool"}); !missing.isEmpty())
            PARLANDIO_SKIP_OR_FAIL("missing: " + missing.join(' ').toStdString());
        setenv("DISPLAY", xvfb.display().c_str(), 1);

        pulse = std::make_unique<PulseServer>(dir.path());
        ASSERT_TRUE(pulse->ready()) << "pulseaudio could not be started";
        const QString home = pulse->homeDir();
        QDir().mkpath(home + "/Documents");

        env = QProcessEnvironment::systemEnvironment();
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
        endProcess(app);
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

    // Starts the program once more, as a user would from the menu or a terminal, and waits for it to end.
    struct Run {
        int exitCode = -1;
        bool crashed = true;
        QString out, err;
    };
    Run runParlandio(const QStringList& arguments, QProcessEnvironment environment,
                     const QString& program = PARLANDIO_BINARY) {
        QProcess process;
        process.setProcessEnvironment(environment);
        process.start(program, arguments);
        Run result;
        if (!process.waitForStarted()) return result;
        waitUntil([&] { return process.state() == QProcess::NotRunning; }, 10000);
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished();
            return result;
        }
        result.crashed = process.exitStatus() != QProcess::NormalExit;
        result.exitCode = process.exitCode();
        result.out = QString::fromUtf8(process.readAllStandardOutput());
        result.err = QString::fromUtf8(process.readAllStandardError());
        return result;
    }

    QString visibleWindow(const QString& name) {
        QString out;
        run("xdotool", {"search", "--onlyvisible", "--name", name}, &out);
        return out.trimmed();
    }

    XvfbServer xvfb;
    QTemporaryDir dir;
    std::unique_ptr<PulseServer> pulse;
    QProcessEnvironment env;
    QProcess app;
    QString collected;
};

TEST_F(ParlandioE2E, HoldsBothHotKeysAndReleasesThemOnQuit) {
    // The keys are grabbed one after the other: the second may follow a moment after the first.
    EXPECT_TRUE(waitUntil([&] { return probeGrab('z') == Status::heldByAnotherProgram; }));
    app.terminate();
    ASSERT_TRUE(app.waitForFinished(15000));
    // The server may read the application's last requests only after its process is gone.
    EXPECT_TRUE(waitUntil([&] { return probeGrab(' ') == Status::ok; }));
}

TEST_F(ParlandioE2E, BothHotKeysFollowAKeyboardMappingChange) {
    if (auto missing = missingPrograms({"setxkbmap"}); !missing.isEmpty())
        PARLANDIO_SKIP_OR_FAIL("missing: " + missing.join(' ').toStdString());
    ASSERT_TRUE(waitUntil([&] { return probeGrab('z') == Status::heldByAnotherProgram; }));
    // The German layout puts Z where Y was (and the other way round): a grab left on the old key
    // code would now hold Alt+Y, and Alt+Z would reach nobody.
    QProcess layout;
    layout.setProcessEnvironment(env);
    layout.start("setxkbmap", {"-layout", "de"});
    ASSERT_TRUE(layout.waitForFinished(10000));
    ASSERT_EQ(layout.exitCode(), 0) << layout.readAllStandardError().toStdString();

    EXPECT_TRUE(waitUntil([&] { return probeGrab('z') == Status::heldByAnotherProgram; }))
        << output().toStdString();
    EXPECT_TRUE(waitUntil([&] { return probeGrab('y') == Status::ok; }));
    EXPECT_EQ(probeGrab(' '), Status::heldByAnotherProgram);
    EXPECT_FALSE(output().contains("could not be registered")) << output().toStdString();
    // And the toggle key still fires.
    ASSERT_EQ(run("xdotool", {"key", "alt+space"}), 0);
    EXPECT_TRUE(waitUntil([&] { return output().contains("[Parlandio] Message: Kein Modell geladen."); }))
        << output().toStdString();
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

TEST_F(ParlandioE2E, ASecondStartOpensTheFirstOnesSettingsAndEnds) {
    ASSERT_TRUE(visibleWindow("^Parlandio Einstellungen$").isEmpty());
    Run second = runParlandio({}, env);
    EXPECT_FALSE(second.crashed);
    EXPECT_EQ(second.exitCode, 0) << second.err.toStdString();
    EXPECT_TRUE(second.out.contains("Parlandio läuft bereits")) << second.out.toStdString();
    EXPECT_TRUE(waitUntil([&] { return !visibleWindow("^Parlandio Einstellungen$").isEmpty(); }));
    // One launcher window, the first one's, which still holds the keys.
    EXPECT_EQ(visibleWindow("^Parlandio$").split('\n').size(), 1);
    EXPECT_EQ(app.state(), QProcess::Running);
    EXPECT_EQ(probeGrab(' '), Status::heldByAnotherProgram);

    // The command line reaches the running application's dictation too.
    Run toggle = runParlandio({"--toggle"}, env);
    EXPECT_EQ(toggle.exitCode, 0) << toggle.err.toStdString();
    EXPECT_TRUE(waitUntil([&] { return output().contains("[Parlandio] Message: Kein Modell geladen."); }))
        << output().toStdString();
}

TEST_F(ParlandioE2E, ClosingTheLauncherWindowQuitsAndFreesTheKeys) {
    const QString launcher = visibleWindow("^Parlandio$");
    ASSERT_FALSE(launcher.isEmpty());
    ASSERT_TRUE(requestWindowClose(xvfb.display(), launcher.section('\n', 0, 0).toUInt()));
    EXPECT_TRUE(app.waitForFinished(5000));
    EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
    EXPECT_TRUE(waitUntil([&] { return probeGrab(' ') == Status::ok; }));
}

TEST_F(ParlandioE2E, HelpAndAMissingDisplayAnswerWithoutACrash) {
    QProcessEnvironment noDisplay = env;
    noDisplay.remove("DISPLAY");
    noDisplay.remove("WAYLAND_DISPLAY");
    Run help = runParlandio({"--help"}, noDisplay);
    EXPECT_FALSE(help.crashed);
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_TRUE(help.out.contains("--toggle")) << help.out.toStdString();

    Run start = runParlandio({}, noDisplay);
    EXPECT_FALSE(start.crashed);
    EXPECT_EQ(start.exitCode, 1);
    EXPECT_TRUE(start.err.contains("needs an X11 display")) << start.err.toStdString();

    // Without a running application the command line says so.
    app.terminate();
    app.waitForFinished(5000);
    Run toggle = runParlandio({"--toggle"}, env);
    EXPECT_EQ(toggle.exitCode, 1);
    EXPECT_TRUE(toggle.err.contains("Parlandio läuft nicht.")) << toggle.err.toStdString();
}

TEST_F(ParlandioE2E, TheModelToolsHelpWritesNothing) {
    QTemporaryDir work;
    QProcess tool;
    tool.setWorkingDirectory(work.path());
    tool.start(PARLANDIO_MODEL_TOOL, {"generate", "--help"});
    ASSERT_TRUE(tool.waitForFinished(10000));
    EXPECT_EQ(tool.exitCode(), 0);
    EXPECT_TRUE(tool.readAllStandardOutput().contains("usage: parlandio-model-tool generate"));
    EXPECT_TRUE(
        QDir(work.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());
}

TEST_F(ParlandioE2E, TheInstallPutsTheProgramItsDesktopEntryAndItsIconUnderThePrefix) {
    QTemporaryDir prefix;
    QProcess install;
    install.start("cmake", {"--install", PARLANDIO_BUILD_DIR, "--prefix", prefix.path()});
    ASSERT_TRUE(install.waitForFinished(60000));
    ASSERT_EQ(install.exitCode(), 0) << install.readAllStandardError().toStdString();
    const QString program = prefix.path() + "/bin/parlandio";
    EXPECT_TRUE(QFileInfo(program).isExecutable());
    EXPECT_TRUE(QFileInfo(prefix.path() + "/bin/parlandio-model-tool").isExecutable());
    EXPECT_TRUE(QFile::exists(prefix.path() + "/share/icons/hicolor/scalable/apps/parlandio.svg"));
    QFile entry(prefix.path() + "/share/applications/parlandio.desktop");
    ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(entry.readAll());
    EXPECT_TRUE(text.startsWith("[Desktop Entry]\n"));
    EXPECT_TRUE(text.contains("\nExec=" + program + "\n")) << text.toStdString();
    EXPECT_TRUE(text.contains("\nIcon=parlandio\n"));
    // What `parlandio` goes on as, with its clipboard holder beside it; KWin grants its paste keys
    // to the executable a hidden entry names.
    const QString application = prefix.path() + "/libexec/parlandio/parlandio-app";
    EXPECT_TRUE(QFileInfo(application).isExecutable());
    EXPECT_TRUE(QFileInfo(prefix.path() + "/libexec/parlandio/parlandio-clipboard-holder").isExecutable());
    QFile hidden(prefix.path() + "/share/applications/parlandio-app.desktop");
    ASSERT_TRUE(hidden.open(QIODevice::ReadOnly));
    const QString hiddenText = QString::fromUtf8(hidden.readAll());
    EXPECT_TRUE(hiddenText.contains("\nExec=" + application + "\n")) << hiddenText.toStdString();
    EXPECT_TRUE(hiddenText.contains("\nNoDisplay=true\n"));
    EXPECT_TRUE(hiddenText.contains("\nX-KDE-Wayland-Interfaces=org_kde_kwin_fake_input\n"));
    EXPECT_FALSE(text.contains("X-KDE-Wayland-Interfaces")) << text.toStdString();
    // The installed program answers through the application it goes on as.
    QProcess help;
    help.start(program, {"--help"});
    ASSERT_TRUE(help.waitForFinished(30000));
    EXPECT_EQ(help.exitCode(), 0) << help.readAllStandardError().toStdString();
    EXPECT_TRUE(help.readAllStandardOutput().contains("--toggle"));
}

} // namespace
