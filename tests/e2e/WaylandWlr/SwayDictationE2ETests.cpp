// Dictations in a sway session as a user meets them: a headless sway of an unprivileged user with
// XWayland, a binding in sway's configuration that runs `parlandio --toggle`, a native Wayland
// terminal (foot) in front whose shell writes what arrives into a file, and the speech from a pipe
// microphone. The key is pressed on a virtual keyboard, which sway's bindings see like any other.
#include "SwaySession.h"

#include "DesktopTestTools/Desktop.h"
#include "DesktopTestTools/EventLoop.h"
#include "DesktopTestTools/PulseServer.h"
#include "E2eDesktop.h"
#include "HeardFromThePress.h"
#include "MainThreadWatch.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>

using namespace ParlandioTest;
namespace fs = std::filesystem;

namespace {

// The model's decoder says "Ja." for up to 1.5 s of speech and something else for more.
const QString spokenText = QStringLiteral("Ja.");

class SwayDictationE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "starts a session as another user: needs root";
        if (auto missing = missingPrograms({"sway", "swaymsg", "foot", "Xwayland", "wl-copy", "wl-paste",
                                            "dbus-daemon", "setpriv", "espeak-ng", "sox", "xdotool"});
            !missing.isEmpty())
            PARLANDIO_SKIP_OR_FAIL("missing: " + missing.join(' ').toStdString());
        // A bar with its tray, as sway's default configuration has: the menu lives in the tray.
        session = std::make_unique<SwaySession>(bindings() + "\nbar {\n  tray_output *\n}", true);
        ASSERT_TRUE(session->ready()) << session->error().toStdString();

        // The microphone: a root sound server with one more socket the user may reach.
        pulse = std::make_unique<PulseServer>(
            scratch.path(), 16000, 1,
            "load-module module-native-protocol-unix auth-anonymous=1 socket=" + session->root() +
                "/pulse.sock");
        if (!pulse->ready()) PARLANDIO_SKIP_OR_FAIL("pulseaudio could not be started");
        installModel();

        // The bar's tray answers on the session bus once the bar runs.
        waitUntil([] { return false; }, 1000);
        beforeStart();
        startApplication();
    }

    // The application as the user starts it; returns once it has told its session.
    void startApplication() {
        const qsizetype seen = session->log("parlandio").size();
        QProcessEnvironment app;
        app.insert("PULSE_SERVER", "unix:" + session->root() + "/pulse.sock");
        app.insert("PARLANDIO_TEST_FIRST_SAMPLES", firstSamples().file());
        parlandio = session->start(PARLANDIO_BINARY, {}, "parlandio", app);
        ASSERT_NE(parlandio, nullptr);
        ASSERT_TRUE(waitUntil(
            [&] {
                return session->log("parlandio").indexOf("[Parlandio] Session: Wayland (sway)", seen) >= 0;
            },
            30000))
            << session->log("parlandio").toStdString();
    }

    void TearDown() override {
        session.reset();
        pulse.reset();
    }

    // The lines of sway's configuration that bind the keys.
    virtual QString bindings() const { return bindingLine; }
    // Right before the application starts.
    virtual void beforeStart() {}
    // The toggle process notes its start where the application notes its recordings (sway's exec
    // runs the line in a shell, as the user's HOME).
    const QString bindingLine = "bindsym Ctrl+Alt+d exec PARLANDIO_TEST_FIRST_SAMPLES=$HOME/first-samples " +
                                QStringLiteral(PARLANDIO_BINARY) + " --toggle";

    void installModel() {
        const QString home = session->home();
        QDir().mkpath(home + "/Documents");
        QDir().mkpath(home + "/.config/Parlandio");
        {
            QFile config(home + "/.config/Parlandio/Parlandio.conf");
            ASSERT_TRUE(config.open(QIODevice::WriteOnly));
            config.write("[General]\nhasCompletedOnboarding=true\n");
        }
        ASSERT_EQ(installModelInHome(home, spokenText, "Ein langer Satz."), "");
        ASSERT_TRUE(session->giveToUser(home));
    }

    // The moment the helper said it sent the key is kept in keySent.
    bool pressBinding() {
        QString out;
        const bool made = session->run(PARLANDIO_WLR_INPUT, {"keys", "Control_L", "Alt_L", "d"}, &out) == 0;
        keySent = keySentAt(out);
        return made;
    }
    std::optional<std::chrono::steady_clock::time_point> keySent;

    // Until the model is loaded the key answers with a message instead of a recording; pressing
    // again on a timer would stop a recording whose overlay a busy machine shows late.
    // `from`: where in the log the application's latest start begins.
    void waitForModel(qsizetype from = 0) {
        ASSERT_TRUE(waitUntil(
            [&] {
                return session->log("parlandio")
                           .indexOf(
                               QRegularExpression(QStringLiteral("\\[Parlandio\\] Model [^\\n]+ loaded\n")),
                               from) >= 0;
            },
            120000))
            << session->log("parlandio").toStdString();
    }

    // When the application's recordings began (it is told where at its start).
    FirstSamples firstSamples() const { return FirstSamples(session->home() + "/first-samples"); }

    // One dictation through sway's binding: press, the words 0.3 s after the press (see
    // PulseServer::pressAndSpeak), press again; then `afterwards`. Prints how long after the press
    // the recording took its first sample.
    void dictate(const std::function<void()>& afterwards = {}) {
        const auto word = spokenWord();
        waitForModel();
        if (HasFatalFailure()) return;
        std::chrono::steady_clock::time_point pressed, pressMade;
        const std::string failure = pulse->pressAndSpeak(
            [&] {
                pressed = std::chrono::steady_clock::now();
                const bool made = pressBinding();
                pressMade = std::chrono::steady_clock::now();
                return made;
            },
            word, std::chrono::milliseconds(300), [&] { return keySent; });
        ASSERT_EQ(failure, "") << session->log("parlandio").toStdString();
        // Timed from the moment the helper sent the key: its own start is the rig's.
        if (keySent) pressed = *keySent;
        std::printf("Dictation: %s; the press itself returned after %.3f s\n",
                    firstSamples().describe(pressed).c_str(),
                    std::chrono::duration<double>(pressMade - pressed).count());
        ASSERT_TRUE(pressBinding());
        if (afterwards) afterwards();
    }

    // Another input method holds the seat (as fcitx5 would), so the text goes through the clipboard
    // and the paste chord.
    void holdTheInputMethod() {
        QProcess* holder = session->start(PARLANDIO_WLR_INPUT, {"hold-input-method", "120"}, "holder");
        ASSERT_NE(holder, nullptr);
        ASSERT_TRUE(waitUntil([&] { return session->log("holder").contains("holding"); }, 30000));
    }

    QTemporaryDir scratch;
    std::unique_ptr<SwaySession> session;
    std::unique_ptr<PulseServer> pulse;
    QProcess* parlandio = nullptr;
};

TEST_F(SwayDictationE2E, ABindingOfTheCompositorDictatesIntoANativeTerminal) {
    const QString file = session->home() + "/dictated.txt";
    ASSERT_TRUE(session->openTerminal(file)) << session->log("foot").toStdString();
    dictate();
    // The terminal's text field takes the text through the compositor's input method.
    EXPECT_TRUE(waitUntil([&] { return fileText(file) == spokenText; }, 30000))
        << fileText(file).toStdString() << "\n"
        << session->log("parlandio").toStdString();
    // The log names the road that served.
    EXPECT_TRUE(waitUntil(
        [&] { return session->log("parlandio").contains("Text inserted via accessibility (input method)"); },
        10000))
        << session->log("parlandio").toStdString();
    // A logout with nothing pending waits for nothing. The time is printed, not bounded: checked are
    // which waits the quit made and that it ends.
    const auto waits = quitWaits(*parlandio, [&] { return session->log("parlandio"); });
    ASSERT_TRUE(waits.has_value());
    EXPECT_EQ(waits->join("; ").toStdString(), "");
}

TEST_F(SwayDictationE2E, ABindingOfTheCompositorDictatesIntoANativeGtkWindowThroughAccessibility) {
    if (QProcess::execute("/usr/bin/python3", {"-c", "import pyatspi"}) != 0)
        PARLANDIO_SKIP_OR_FAIL("python3-pyatspi is missing");
    if (auto missing = missingPrograms({"mousepad"}); !missing.isEmpty())
        PARLANDIO_SKIP_OR_FAIL("missing: " + missing.join(' ').toStdString());
    // Accessibility switched on, as a user does in the desktop's settings.
    ASSERT_EQ(session->run("dbus-send", {"--session", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus",
                                         "org.freedesktop.DBus.Properties.Set", "string:org.a11y.Status",
                                         "string:IsEnabled", "variant:boolean:true"}),
              0);
    QProcessEnvironment native;
    native.insert("GDK_BACKEND", "wayland");
    ASSERT_NE(session->start("mousepad", {"--disable-server"}, "mousepad", native), nullptr);
    auto mousepad = [&] {
        QString out;
        QProcessEnvironment busOnly;
        busOnly.insert("DISPLAY", "");
        if (session->run("/usr/bin/python3", {PARLANDIO_ATSPI_SCRIPT, "mousepad"}, &out, 15000, busOnly) != 0)
            return QString();
        return out;
    };
    ASSERT_TRUE(waitUntil([&] { return mousepad().startsWith("active=1"); }, 60000))
        << mousepad().toStdString() << "\n"
        << session->log("mousepad").toStdString();
    dictate();
    EXPECT_TRUE(waitUntil([&] { return mousepad() == "active=1\n" + spokenText; }, 30000))
        << mousepad().toStdString() << "\n"
        << session->log("parlandio").toStdString();
}

TEST_F(SwayDictationE2E,
       WithTheInputMethodTakenTheClipboardRoadPastesIntoATerminalOfUnknownNameAndGivesTheOldClipboardBack) {
    const QString file = session->home() + "/pasted.txt";
    // A terminal started under a name of its own (foot -a): nobody can tell it is one, and the
    // chord must paste there as in a text field, never type ^V.
    ASSERT_TRUE(session->openTerminal(file, QStringLiteral("notes"))) << session->log("foot").toStdString();
    holdTheInputMethod();
    if (HasFatalFailure()) return;
    ASSERT_NE(session->start("wl-copy", {"--foreground", "Vorher kopiert"}, "wl-copy"), nullptr);
    ASSERT_NE(session->start("wl-copy", {"--foreground", "--primary", "Vorher markiert"}, "wl-copy-primary"),
              nullptr);
    ASSERT_TRUE(waitUntil(
        [&] { return session->paste() == "Vorher kopiert" && session->paste(true) == "Vorher markiert"; },
        30000));

    dictate();
    EXPECT_TRUE(waitUntil([&] { return fileText(file) == spokenText; }, 30000))
        << fileText(file).toStdString() << "\n"
        << session->log("parlandio").toStdString() << "\nfocus: " << session->focusedApp().toStdString();
    EXPECT_TRUE(waitUntil(
        [&] { return session->log("parlandio").contains("Text inserted via clipboard (virtual keyboard)"); },
        10000))
        << session->log("parlandio").toStdString();
    // The user's clipboard and selection are theirs again.
    EXPECT_TRUE(waitUntil(
        [&] { return session->paste() == "Vorher kopiert" && session->paste(true) == "Vorher markiert"; },
        10000))
        << session->paste().toStdString() << " / " << session->paste(true).toStdString() << "\n"
        << session->log("parlandio").toStdString();
}

// With no clipboard manager, the clipboard that came back after a dictation is ours to serve; the
// application quit by SIGTERM hands it to the clipboard holder, which serves every type's bytes as
// before and ends once another program copies.
TEST_F(SwayDictationE2E, TheClipboardPutBackOutlivesTheApplicationUntilTheNextCopy) {
    const QString file = session->home() + "/pasted.txt";
    ASSERT_TRUE(session->openTerminal(file, QStringLiteral("notes"))) << session->log("foot").toStdString();
    holdTheInputMethod();
    if (HasFatalFailure()) return;
    ASSERT_NE(session->start("wl-copy", {"--foreground", "Vorher kopiert"}, "wl-copy"), nullptr);
    ASSERT_TRUE(waitUntil([&] { return session->paste() == "Vorher kopiert"; }, 30000));
    // Every type the old clipboard offers, with its bytes.
    const auto everyType = [&] {
        QString types;
        session->run("wl-paste", {"--list-types"}, &types, 5000);
        QStringList each;
        for (const QString& type : types.split('\n', Qt::SkipEmptyParts)) {
            QString bytes;
            session->run("wl-paste", {"--no-newline", "--type", type}, &bytes, 5000);
            each << type + "=" + bytes;
        }
        each.sort();
        return each.join('\n');
    };
    const QString before = everyType();
    ASSERT_TRUE(before.contains("text/plain;charset=utf-8=Vorher kopiert")) << before.toStdString();

    dictate();
    ASSERT_TRUE(waitUntil([&] { return fileText(file) == spokenText; }, 30000))
        << session->log("parlandio").toStdString();
    ASSERT_TRUE(waitUntil([&] { return session->paste() == "Vorher kopiert"; }, 10000))
        << session->log("parlandio").toStdString();
    ASSERT_EQ(::kill(pid_t(parlandio->processId()), SIGTERM), 0);
    ASSERT_TRUE(waitUntil([&] { return parlandio->state() == QProcess::NotRunning; }, 30000));
    EXPECT_TRUE(session->log("parlandio").contains("[Parlandio] Clipboard holder: holding CLIPBOARD"))
        << session->log("parlandio").toStdString();
    EXPECT_EQ(everyType(), before);

    // Another copy: the holder has nothing left to hold and ends.
    const auto holderRuns = [] {
        for (const QString& pid : QDir("/proc").entryList(QDir::Dirs))
            if (QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid))
                    .symLinkTarget()
                    .endsWith("/parlandio-clipboard-holder"))
                return true;
        return false;
    };
    EXPECT_TRUE(holderRuns());
    ASSERT_NE(session->start("wl-copy", {"--foreground", "Danach kopiert"}, "wl-copy-after"), nullptr);
    EXPECT_TRUE(waitUntil([&] { return !holderRuns(); }, 10000));
    EXPECT_EQ(session->paste(), "Danach kopiert");
}

// Words begun 0.3 s after sway's binding, as a person says them, are heard in the first dictation
// after each start of the application and in one that keeps running. Printed beside: the press
// to the toggle process's start, which is sway's own part (the key helper's start is the rig's).
TEST_F(SwayDictationE2E, WordsSaidThreeTenthsOfASecondAfterTheBindingAreHeardAfterAStartAndWhileRunning) {
    const QString file = session->home() + "/dictated.txt";
    ASSERT_TRUE(session->openTerminal(file)) << session->log("foot").toStdString();
    // The application SetUp started is quit first: every start is timed alike.
    const auto quit = [&] {
        ASSERT_EQ(::kill(pid_t(parlandio->processId()), SIGTERM), 0);
        ASSERT_TRUE(waitUntil([&] { return parlandio->state() == QProcess::NotRunning; }, 20000))
            << session->log("parlandio").toStdString();
    };
    quit();
    heardAfterAStartAndWhileRunning(
        "sway's binding", *pulse, firstSamples(),
        {[&] { return pressBinding(); }, [&] { return keySent; }, [&] { return session->log("parlandio"); },
         [&] { return fileText(file).count(spokenText); }},
        [&] {
            const qsizetype started = session->log("parlandio").size();
            startApplication();
            if (!HasFatalFailure()) waitForModel(started);
        },
        quit);
}

// sway stopped for 5 s at the paste, right after the key that ends the recording: everything the
// paste asks of sway (the focused window, the old clipboard, the chord's answer) comes on sway's
// time, and the application's main thread is never held outside its event loop while sway is
// stopped, as seen from outside through /proc (see MainThreadWatch), from the moment its recording
// has ended in the sound server (the recording's own end is not the paste's). Once sway runs again
// the text arrives, once. What the main thread does after sway resumed is printed: XWayland, sway's
// client, catches up then, and Qt's own X11 calls wait for it.
TEST_F(SwayDictationE2E, SwayStoppedAtThePasteHoldsNoMainThreadAndTheTextArrivesOnce) {
    const QString file = session->home() + "/pasted.txt";
    ASSERT_TRUE(session->openTerminal(file, QStringLiteral("notes"))) << session->log("foot").toStdString();
    holdTheInputMethod();
    if (HasFatalFailure()) return;
    waitForModel();
    if (HasFatalFailure()) return;
    MainThreadWatch watch(pid_t(parlandio->processId()));
    ASSERT_TRUE(watch.learnLoop(std::chrono::milliseconds(1500)));
    const pid_t compositor = pid_t(session->compositorPid());
    ASSERT_GT(compositor, 0);
    struct Resumed {
        pid_t pid;
        ~Resumed() { ::kill(pid, SIGCONT); }
    } resumed{compositor};
    QElapsedTimer stopped;
    dictate([&] {
        ASSERT_EQ(::kill(compositor, SIGSTOP), 0);
        stopped.start();
    });
    if (HasFatalFailure()) return;
    ASSERT_TRUE(waitUntil(
        [&] {
            QString out;
            return session->run(
                       "pactl",
                       {"-s", "unix:" + session->root() + "/pulse.sock", "list", "short", "source-outputs"},
                       &out) == 0 &&
                   out.trimmed().isEmpty();
        },
        10000));
    watch.start();
    ASSERT_LT(stopped.elapsed(), 2000) << "the recording ended late: the paste may not meet sway stopped";
    waitUntil([] { return false; }, int(std::max<qint64>(0, 5000 - stopped.elapsed())));
    watch.stop();
    const auto whileStopped = watch.longestOutside();
    const auto samplesWhileStopped = watch.samples();
    const auto inLoopWhileStopped = watch.inLoop();
    const auto watchGap = watch.longestSamplerGap();
    watch.start();
    ASSERT_EQ(::kill(compositor, SIGCONT), 0);
    EXPECT_TRUE(waitUntil([&] { return fileText(file) == spokenText; }, 30000))
        << fileText(file).toStdString() << "\n"
        << session->log("parlandio").toStdString();
    EXPECT_TRUE(waitUntil(
        [&] { return session->log("parlandio").contains("Text inserted via clipboard (virtual keyboard)"); },
        10000))
        << session->log("parlandio").toStdString();
    // Nothing more arrives: the text came once.
    waitUntil([] { return false; }, 1000);
    watch.stop();
    EXPECT_EQ(fileText(file), spokenText);
    const auto afterResume = watch.longestOutside();
    std::printf(
        "main thread while sway was stopped: longest outside its loop %lld ms at +%lld ms (%s; the watch's "
        "longest pause in it %lld ms), %zu samples, %zu in the loop (%s), longest pause of the watch %lld "
        "ms; "
        "after sway resumed: %lld ms (%s)\n",
        static_cast<long long>(whileStopped.length.count()), static_cast<long long>(whileStopped.at.count()),
        whileStopped.seen.c_str(), static_cast<long long>(whileStopped.unseen.count()), samplesWhileStopped,
        inLoopWhileStopped, watch.loop().c_str(), static_cast<long long>(watchGap.count()),
        static_cast<long long>(afterResume.length.count()), afterResume.seen.c_str());
    EXPECT_LT(whileStopped.length, std::chrono::milliseconds(150)) << whileStopped.seen;
    EXPECT_GT(inLoopWhileStopped, samplesWhileStopped / 2);
}

// sway stopped for 12 s as the application starts (as a busy login holds it): the application
// starts without waiting for it, says its roads are not reached yet, takes them once sway answers,
// and the first dictation after that arrives in a native terminal.
class SwayStoppedAtStartE2E : public SwayDictationE2E {
protected:
    void beforeStart() override {
        compositor = pid_t(session->compositorPid());
        ASSERT_GT(compositor, 0);
        ASSERT_EQ(::kill(compositor, SIGSTOP), 0);
        stoppedAt.start();
    }
    void TearDown() override {
        if (compositor > 0) ::kill(compositor, SIGCONT);
        SwayDictationE2E::TearDown();
    }
    pid_t compositor = 0;
    QElapsedTimer stoppedAt;
};

TEST_F(SwayStoppedAtStartE2E, TheRoadsComeWhenSwayAnswersAndTheFirstDictationArrivesInANativeTerminal) {
    // The session line came while sway was still stopped, naming the roads it has not reached.
    ASSERT_LT(stoppedAt.elapsed(), 12000) << session->log("parlandio").toStdString();
    EXPECT_TRUE(session->log("parlandio").contains("noch nicht erreicht"))
        << session->log("parlandio").toStdString();
    waitUntil([] { return false; }, int(std::max<qint64>(0, 12000 - stoppedAt.elapsed())));
    ASSERT_EQ(::kill(compositor, SIGCONT), 0);
    ASSERT_TRUE(waitUntil(
        [&] { return session->log("parlandio").contains("[Parlandio] The Wayland compositor answered"); },
        30000))
        << session->log("parlandio").toStdString();
    // The roads are told after the answer is logged, in a write of their own.
    EXPECT_TRUE(
        waitUntil([&] { return session->log("parlandio").contains("[Parlandio] Roads changed;"); }, 30000))
        << session->log("parlandio").toStdString();
    const QString file = session->home() + "/dictated.txt";
    ASSERT_TRUE(session->openTerminal(file)) << session->log("foot").toStdString();
    dictate();
    if (HasFatalFailure()) return;
    EXPECT_TRUE(waitUntil([&] { return fileText(file) == spokenText; }, 30000))
        << fileText(file).toStdString() << "\n"
        << session->log("parlandio").toStdString();
}

// sway's configuration at start holds the binding only in a comment, and includes a file that is
// still empty; the user then puts the line there and reloads.
class SwayReloadE2E : public SwayDictationE2E {
protected:
    QString keysFile() const { return scratchKeys.path() + "/keys.conf"; }
    QString bindings() const override {
        QFile keys(keysFile());
        if (keys.open(QIODevice::WriteOnly)) keys.write("# the dictation's keys\n");
        keys.close();
        QFile::setPermissions(scratchKeys.path(), QFile::ReadOwner | QFile::ExeOwner | QFile::ReadOther |
                                                      QFile::ExeOther | QFile::WriteOwner);
        QFile::setPermissions(keysFile(), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther);
        return "# " + bindingLine + "\ninclude " + keysFile();
    }
    QTemporaryDir scratchKeys;
};

TEST_F(SwayReloadE2E, TheRoadLineFollowsSwaysReloadAndACommentedLineDoesNotCount) {
    const QString log = session->log("parlandio");
    EXPECT_TRUE(log.contains("hot keys: X11-Tastenkürzel (nur in X11-Fenstern)")) << log.toStdString();
    QFile keys(keysFile());
    ASSERT_TRUE(keys.open(QIODevice::Append));
    keys.write((bindingLine + "\n").toUtf8());
    keys.close();
    QString reply;
    ASSERT_TRUE(session->command("reload", &reply))
        << reply.toStdString() << session->log("sway").toStdString();
    EXPECT_TRUE(waitUntil(
        [&] {
            return session->log("parlandio")
                .contains(
                    "[Parlandio] Roads changed; hot keys: Tastenbelegung von sway (parlandio --toggle)");
        },
        10000))
        << session->log("parlandio").toStdString();
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
