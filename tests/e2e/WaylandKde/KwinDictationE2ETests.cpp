// A dictation in a KDE Plasma session as a user meets it: KWin (virtual backend, XWayland on) of
// an unprivileged user, the desktop's shortcut service holding Parlandio's keys, a native Wayland
// GTK window (mousepad) in front. A key pressed through KWin's own input fires the registration,
// the speech comes from a pipe microphone, and the text is read back from mousepad through the
// accessibility bus.
#include "SessionDictation.h"

#include "DesktopTestTools/EventLoop.h"
#include "DesktopTestTools/XvfbServer.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcessEnvironment>
#include <QRegularExpression>

#include <linux/input-event-codes.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

using namespace ParlandioTest;

namespace {

QString fileText(const QString& file) {
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

const QString socketName = QStringLiteral("parlandio-kwin");
constexpr int altSpace = 0x08000020; // Alt+Space as the shortcut service stores it

// The display XWayland serves for the compositor with this pid (":N" on its command line).
QString xwaylandDisplay(qint64 compositor) {
    for (const QString& entry : QDir("/proc").entryList(QDir::Dirs)) {
        QFile stat("/proc/" + entry + "/stat");
        if (!stat.open(QIODevice::ReadOnly)) continue;
        const QString line = QString::fromLatin1(stat.readAll());
        const int close = line.lastIndexOf(')');
        if (!line.mid(0, close).contains("(Xwayland")) continue;
        if (line.mid(close + 2).split(' ').value(1).toLongLong() != compositor) continue;
        QFile command("/proc/" + entry + "/cmdline");
        if (!command.open(QIODevice::ReadOnly)) continue;
        for (const QByteArray& argument : command.readAll().split('\0'))
            if (argument.startsWith(':')) return QString::fromLatin1(argument);
    }
    return {};
}

class KwinDictationE2E : public SessionDictation {
protected:
    void SetUp() override {
        SetUpSession({"kwin_wayland", "Xwayland", "kbuildsycoca5"});
        if (IsSkipped() || HasFatalFailure()) return;
        pressesSayWhenTheKeyWent = true;
        // The keys KWin's input presses come through fake input, which KWin grants through
        // desktop entries; the application's own entry grants it too. It names the application's
        // executable, which `parlandio` goes on as (installed, the hidden parlandio-app entry).
        writeDesktopEntry("parlandio-fake-keys", PARLANDIO_FAKE_KEYS);
        writeDesktopEntry("parlandio-app", PARLANDIO_APP_BINARY);

        const QString kwin = session.root() + "/kwin_wayland"; // a plain copy without file capabilities
        ASSERT_TRUE(QFile::copy("/usr/bin/kwin_wayland", kwin));
        session.setVariable("XDG_CURRENT_DESKTOP", "KDE");
        session.setVariable("KDE_FULL_SESSION", "true");
        session.setVariable("KDE_SESSION_VERSION", "5");
        ASSERT_EQ(session.run("kbuildsycoca5", {"--noincremental"}, nullptr, 60000), 0);
        compositor = session.start(kwin,
                                             {"--virtual", "--xwayland", "--no-lockscreen", "--socket",
                                              socketName, "--width", "1280", "--height", "720"},
                                             "kwin");
        ASSERT_NE(compositor, nullptr);
        kwinPid = pid_t(compositor->processId());
        // KWin's own start, on two busy processors at times well over half a minute.
        ASSERT_TRUE(waitUntil([&] { return QFile::exists(session.runtimeDir() + "/" + socketName); }, 90000))
            << session.log("kwin").toStdString();
        ASSERT_TRUE(waitUntil([&] { return session.hasBusName("org.kde.kglobalaccel"); }, 90000))
            << session.log("kwin").toStdString();
        QString display;
        ASSERT_TRUE(
            waitUntil([&] { return !(display = xwaylandDisplay(compositor->processId())).isEmpty(); }, 90000))
            << session.log("kwin").toStdString();
        session.setVariable("WAYLAND_DISPLAY", socketName);
        session.setVariable("DISPLAY", display);
        ASSERT_TRUE(enableAccessibility());
    }

    void writeDesktopEntry(const QString& name, const QString& program) {
        ASSERT_TRUE(session.writeFile(session.home() + "/.local/share/applications/" + name + ".desktop",
                                      ("[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" +
                                       program + "\nX-KDE-Wayland-Interfaces=org_kde_kwin_fake_input\n")
                                          .toUtf8()));
    }

    // The shortcut service's keys for one of Parlandio's actions. KWin's service answers on its own
    // time: on two busy processors a registration showed there only after more than 30 s.
    QString keysOf(const QString& action, const QString& name) {
        QString out;
        session.run("dbus-send",
                    {"--session", "--print-reply", "--dest=org.kde.kglobalaccel", "/kglobalaccel",
                     "org.kde.KGlobalAccel.shortcut",
                     "array:string:parlandio," + action + ",Parlandio," + name},
                    &out, 20000);
        return out;
    }

    bool press(std::initializer_list<int> keys) {
        QStringList codes;
        for (int key : keys) codes << QString::number(key);
        QString out;
        const bool made = session.run(PARLANDIO_FAKE_KEYS, codes, &out) == 0;
        keySent = keySentAt(out);
        return made;
    }

    // Konsole as a native window, its shell copying every byte that arrives into `typed`.
    void startKonsole(const QString& typed) {
        QProcessEnvironment native;
        native.insert("QT_QPA_PLATFORM", "wayland");
        ASSERT_NE(session.start("konsole",
                                {"--separate", "-e", "sh", "-c", "stty raw -echo; exec cat > " + typed},
                                "konsole", native),
                  nullptr);
        ASSERT_TRUE(waitUntil([&] { return QFile::exists(typed); }, 60000))
            << session.log("konsole").toStdString();
    }

    // Parlandio started with its keys registered: Alt+Space starts and stops a dictation.
    void startWithKeys() {
        parlandio = startParlandio();
        ASSERT_NE(parlandio, nullptr);
        const QString toggleName = QStringLiteral("Diktat starten/beenden");
        ASSERT_TRUE(waitUntil(
            [&] { return keysOf("toggle-dictation", toggleName).contains(QString::number(altSpace)); }, 90000))
            << session.log("parlandio").toStdString();
    }

    // A GTK window without accessibility that KWin can give no name: it carries no application id,
    // and it runs as root, so KWin (running as the session's user) cannot read which program it is.
    // Its text is written to `written`.
    void startUnnamedWindow(const QString& written) {
        const QString runtime = scratch.path() + "/unnamed-run";
        ASSERT_TRUE(QDir().mkpath(runtime));
        QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QProcessEnvironment environment;
        environment.insert("PATH", qEnvironmentVariable("PATH"));
        environment.insert("HOME", scratch.path());
        environment.insert("XDG_RUNTIME_DIR", runtime);
        environment.insert("WAYLAND_DISPLAY", session.runtimeDir() + "/" + socketName);
        environment.insert("GDK_BACKEND", "wayland");
        environment.insert("NO_AT_BRIDGE", "1");
        environment.insert("GSETTINGS_BACKEND", "memory");
        environment.insert("PARLANDIO_UNNAMED", "1");
        unnamed = std::make_unique<QProcess>();
        unnamed->setProcessEnvironment(environment);
        unnamed->setProcessChannelMode(QProcess::MergedChannels);
        // Ended with the test also where the test itself is killed.
        unnamed->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        unnamed->start("/usr/bin/python3", {PARLANDIO_GTK_WINDOW, written});
        ASSERT_TRUE(unnamed->waitForStarted(10000));
        QByteArray output;
        ASSERT_TRUE(waitUntil(
            [&] {
                output += unnamed->readAll();
                return output.contains("focused");
            },
            60000))
            << output.toStdString();
    }

    void TearDown() override {
        if (kwinPid > 0) ::kill(kwinPid, SIGCONT);
        if (unnamed) {
            unnamed->kill();
            unnamed->waitForFinished(10000);
        }
        SessionDictation::TearDown();
    }

    std::unique_ptr<QProcess> unnamed;
    QProcess* parlandio = nullptr;
    pid_t kwinPid = 0;
    QProcess* compositor = nullptr;
};

TEST_F(KwinDictationE2E, TheDesktopsShortcutStartsADictationThatArrivesInANativeWindow) {
    ASSERT_NE(startParlandio(), nullptr);
    // Registered again at this start: the service holds Alt+Space for the dictation.
    const QString toggleName = QStringLiteral("Diktat starten/beenden");
    ASSERT_TRUE(waitUntil(
        [&] { return keysOf("toggle-dictation", toggleName).contains(QString::number(altSpace)); }, 90000))
        << keysOf("toggle-dictation", toggleName).toStdString() << session.log("parlandio").toStdString();

    dictateIntoMousepad([&] { return press({KEY_LEFTALT, KEY_SPACE}); });
}

// KWin stopped while the application starts, as a login or a loaded machine holds it: KWin serves
// the shortcut service from its own main loop, so it answers nothing. What is tried here is the
// application's talk with KWin over the bus alone: its X connection goes to an X server of its own
// (KWin's XWayland takes none while KWin is stopped) and its Wayland connections are kept out (its
// WAYLAND_DISPLAY names no socket). The session line comes without KWin, and once KWin runs again
// the hot key is registered without the application doing anything. KWin is held longer than a bus
// call's default bound (25 s), after which an answer comes too late for a call that waited.
TEST_F(KwinDictationE2E, AKwinStoppedAtTheStartGetsTheKeysOnceItRunsAgain) {
    XvfbServer display;
    ASSERT_TRUE(display.running());
    const pid_t kwin = pid_t(compositor->processId());
    ASSERT_EQ(::kill(kwin, SIGSTOP), 0);
    QElapsedTimer clock;
    clock.start();
    QProcessEnvironment app;
    app.insert("PULSE_SERVER", "unix:" + session.root() + "/pulse.sock");
    app.insert("WAYLAND_DISPLAY", "parlandio-no-compositor");
    app.insert("DISPLAY", QString::fromStdString(display.display()));
    parlandio = session.start("stdbuf", {"-oL", PARLANDIO_BINARY}, "parlandio", app);
    ASSERT_NE(parlandio, nullptr);
    ASSERT_TRUE(waitUntil([&] { return session.log("parlandio").contains("] Session: "); }, 15000))
        << session.log("parlandio").toStdString();
    std::printf("session line after %lld ms with KWin stopped\n", static_cast<long long>(clock.elapsed()));
    waitUntil([&] { return clock.elapsed() >= 30000; }, 30000);
    ASSERT_EQ(::kill(kwin, SIGCONT), 0);

    const QString toggleName = QStringLiteral("Diktat starten/beenden");
    ASSERT_TRUE(waitUntil(
        [&] { return keysOf("toggle-dictation", toggleName).contains(QString::number(altSpace)); }, 30000))
        << session.log("parlandio").toStdString();
    EXPECT_TRUE(waitUntil(
        [&] { return session.log("parlandio").contains("Hotkey Alt+Leertaste registered by the desktop"); }, 10000))
        << session.log("parlandio").toStdString();
    std::printf("hot key registered %lld ms after KWin resumed\n", static_cast<long long>(clock.elapsed() - 30000));

    // Stopped again, KWin holds the quit only for its bounds: the keys are freed within 1 s together.
    ASSERT_EQ(::kill(kwin, SIGSTOP), 0);
    const auto waits = quitWaits(parlandio);
    ASSERT_EQ(::kill(kwin, SIGCONT), 0);
    ASSERT_TRUE(waits.has_value());
    for (const QString& wait : *waits)
        EXPECT_TRUE(wait.contains(QRegularExpression("^KDE's shortcut service freeing"))) << wait.toStdString();
}

// Milliseconds on the steady clock, as the bus probe tells its times.
long long steadyMilliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The probe's calls sent while something stood still, from `from` to `to` (steady clock, ms): the
// longest time one took to be answered (a call still unanswered at `to` counts up to its answer),
// and how many were answered before `to`.
struct ProbeAnswers {
    long long longest = -1;
    int answeredBefore = 0;
    int sent = 0;
};

ProbeAnswers probeAnswers(const QString& log, long long from, long long to) {
    static const QRegularExpression line(QStringLiteral("^(answer|lost) (\\d+) (\\d+)$"),
                                         QRegularExpression::MultilineOption);
    ProbeAnswers answers;
    for (auto it = line.globalMatch(log); it.hasNext();) {
        const auto match = it.next();
        const long long sent = match.captured(2).toLongLong(), took = match.captured(3).toLongLong();
        if (sent < from || sent > to) continue;
        ++answers.sent;
        answers.longest = std::max(answers.longest, took);
        if (match.captured(1) == "answer" && sent + took <= to) ++answers.answeredBefore;
    }
    return answers;
}

// Whether the probe has told of a call sent after `time`: each one before it is answered by then.
bool probeSentAfter(const QString& log, long long time) {
    static const QRegularExpression line(QStringLiteral("^(answer|lost) (\\d+) "),
                                         QRegularExpression::MultilineOption);
    for (auto it = line.globalMatch(log); it.hasNext();)
        if (it.next().captured(2).toLongLong() > time) return true;
    return false;
}

// The Wayland clipboard as a native program pastes it.
QString waylandClipboard(UserSession& session) {
    QString out;
    session.run("wl-paste", {"--no-newline"}, &out, 5000);
    return out;
}

TEST_F(KwinDictationE2E, ANativeTerminalAndAGtkWindowWithoutAccessibilityGetTheTextNeverTheOldClipboard) {
    if (auto missing = missingPrograms({"konsole", "wl-copy", "wl-paste"}); !missing.isEmpty())
        PARLANDIO_SKIP_OR_FAIL("missing: " + missing.join(' ').toStdString());
    ASSERT_NE(startParlandio(), nullptr);
    const QString toggleName = QStringLiteral("Diktat starten/beenden");
    ASSERT_TRUE(waitUntil(
        [&] { return keysOf("toggle-dictation", toggleName).contains(QString::number(altSpace)); }, 90000))
        << session.log("parlandio").toStdString();
    // What the user copied before: it must come back, and never be pasted.
    ASSERT_NE(session.start("wl-copy", {"--foreground", "CLIP-N1"}, "wl-copy"), nullptr);
    ASSERT_TRUE(waitUntil([&] { return waylandClipboard(session) == "CLIP-N1"; }, 30000));
    auto press = [&] { return this->press({KEY_LEFTALT, KEY_SPACE}); };

    // Konsole as a native window, its shell copying every byte that arrives into a file. Its
    // terminal offers no editable text to the accessibility bus: the text goes through the
    // clipboard and KWin's fake input.
    const QString typed = session.home() + "/konsole.txt";
    startKonsole(typed);
    if (HasFatalFailure()) return;
    QProcessEnvironment native;
    native.insert("QT_QPA_PLATFORM", "wayland");
    dictate(press);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(waitUntil([&] { return fileText(typed) == spokenText; }, 30000))
        << fileText(typed).toUtf8().toHex().toStdString() << "\n"
        << session.log("parlandio").toStdString();
    EXPECT_TRUE(waitUntil(
        [&] { return session.log("parlandio").contains("Text inserted via clipboard (fake input)"); }, 10000))
        << session.log("parlandio").toStdString();
    EXPECT_TRUE(waitUntil([&] { return waylandClipboard(session) == "CLIP-N1"; }, 10000))
        << waylandClipboard(session).toStdString();

    // A GTK window that is not on the accessibility bus.
    const QString written = session.home() + "/gtk.txt";
    native.insert("GDK_BACKEND", "wayland");
    native.insert("NO_AT_BRIDGE", "1");
    ASSERT_NE(session.start("/usr/bin/python3", {PARLANDIO_GTK_WINDOW, written}, "gtk", native), nullptr);
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(written); }, 60000)) << session.log("gtk").toStdString();
    dictate(press);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(waitUntil([&] { return fileText(written) == spokenText; }, 30000))
        << fileText(written).toStdString() << "\n"
        << session.log("parlandio").toStdString();
    EXPECT_TRUE(waitUntil([&] { return waylandClipboard(session) == "CLIP-N1"; }, 10000))
        << waylandClipboard(session).toStdString();
}

// KWin's active-window script names each window, and the paste chord and the spacing follow it.
// Two dictations into Konsole (its shell echoing) are one space apart and take a chord Konsole
// pastes with (Shift+Insert where the primary selection can be set, Ctrl+Shift+V where not). Two into
// a GTK window that shows no text to the accessibility bus are spaced by what went into that window
// before. A window nobody can name gets a chord that pastes the dictation (Shift+Insert with the
// selection set) or none, never what the user had copied. Without the script Konsole would be a
// window nobody can name, and the GTK window's dictations would run together.
TEST_F(KwinDictationE2E, TheActiveWindowScriptNamesEachWindowForItsChordAndItsSpacing) {
    if (auto missing = missingPrograms({"konsole", "wl-copy", "wl-paste"}); !missing.isEmpty())
        PARLANDIO_SKIP_OR_FAIL("missing: " + missing.join(' ').toStdString());
    startWithKeys();
    if (HasFatalFailure()) return;
    // Loaded once KWin has granted its fake input on the application's connection.
    ASSERT_TRUE(waitUntil([&] { return session.log("parlandio").contains("KWin runs the active-window script"); },
                          30000))
        << session.log("parlandio").toStdString();
    // The script stays loaded while Parlandio runs (setpriv and stdbuf hand their pid on).
    auto scriptLoaded = [&] {
        QString out;
        session.run("dbus-send",
                    {"--session", "--print-reply", "--dest=org.kde.KWin", "/Scripting",
                     "org.kde.kwin.Scripting.isScriptLoaded",
                     "string:parlandio-active-window-" + QString::number(parlandio->processId())},
                    &out, 20000);
        return out.contains("boolean true");
    };
    auto press = [&] { return this->press({KEY_LEFTALT, KEY_SPACE}); };
    const QString twice = spokenText + " " + spokenText;
    // Two dictations into the window in front, whose text `text` reads back.
    auto dictateTwice = [&](const std::function<QString()>& text) {
        for (const QString& expected : {spokenText, twice}) {
            // A press while the last dictation's overlay still shows would look like a recording.
            ASSERT_TRUE(waitUntil([&] { return !overlayVisible(); }, 15000));
            dictate(press);
            if (HasFatalFailure()) return;
            ASSERT_TRUE(waitUntil([&] { return text() == expected; }, 30000))
                << text().toUtf8().toHex().toStdString() << "\n"
                << session.log("parlandio").toStdString();
        }
    };

    const QString typed = session.home() + "/konsole.txt";
    QProcessEnvironment native;
    native.insert("QT_QPA_PLATFORM", "wayland");
    ASSERT_NE(session.start("konsole", {"--separate", "-e", "sh", "-c", "stty raw; exec cat > " + typed},
                            "konsole", native),
              nullptr);
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(typed); }, 60000)) << session.log("konsole").toStdString();
    dictateTwice([&] { return fileText(typed); });
    if (HasFatalFailure()) return;
    const QRegularExpression konsoleChord(
        QStringLiteral(R"(Paste keys for the active window \([^)]*konsole[^)]*\): (Shift\+Insert|Ctrl\+Shift\+V)\n)"));
    EXPECT_EQ(session.log("parlandio").count(konsoleChord), 2) << session.log("parlandio").toStdString();

    const QString gtkText = session.home() + "/gtk.txt";
    native.insert("GDK_BACKEND", "wayland");
    native.insert("NO_AT_BRIDGE", "1");
    ASSERT_NE(session.start("/usr/bin/python3", {PARLANDIO_GTK_WINDOW, gtkText}, "gtk", native), nullptr);
    ASSERT_TRUE(waitUntil([&] { return session.log("gtk").contains("focused"); }, 60000))
        << session.log("gtk").toStdString();
    dictateTwice([&] { return fileText(gtkText); });
    if (HasFatalFailure()) return;

    // What the user copied before must never be pasted into the unnamed window.
    ASSERT_NE(session.start("wl-copy", {"--foreground", "CLIP-U1"}, "wl-copy"), nullptr);
    ASSERT_TRUE(waitUntil([&] { return waylandClipboard(session) == "CLIP-U1"; }, 30000));
    const QString written = scratch.path() + "/unnamed.txt";
    startUnnamedWindow(written);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(written); }, 10000));
    ASSERT_TRUE(waitUntil([&] { return !overlayVisible(); }, 15000));
    dictate(press);
    if (HasFatalFailure()) return;
    const QRegularExpression unnamedChord(
        QStringLiteral(R"(Paste keys for the active window \(not named\): (Shift\+Insert|none)\n)"));
    QRegularExpressionMatch chord;
    ASSERT_TRUE(waitUntil([&] { return (chord = unnamedChord.match(session.log("parlandio"))).hasMatch(); }, 30000))
        << session.log("parlandio").toStdString();
    if (chord.captured(1) == "none") {
        // The text stays on the clipboard, and the window gets nothing.
        EXPECT_TRUE(waitUntil([&] { return waylandClipboard(session) == spokenText; }, 10000))
            << waylandClipboard(session).toStdString() << "\n"
            << session.log("parlandio").toStdString();
        waitUntil([] { return false; }, 2000);
        EXPECT_EQ(fileText(written), QString());
    } else {
        EXPECT_TRUE(waitUntil([&] { return fileText(written) == spokenText; }, 30000))
            << fileText(written).toStdString() << "\n"
            << session.log("parlandio").toStdString();
        EXPECT_TRUE(waitUntil([&] { return waylandClipboard(session) == "CLIP-U1"; }, 10000))
            << waylandClipboard(session).toStdString();
    }
    // Quitting (here as a logout does) unloads it. Each wait of the quit is in the log with its
    // length: here KWin's answers, nothing else (no paste or clipboard handover is pending). The time
    // is printed, not bounded: checked are which waits the quit made and that it ends.
    EXPECT_TRUE(scriptLoaded());
    const auto waits = quitWaits(parlandio);
    ASSERT_TRUE(waits.has_value());
    for (const QString& wait : *waits)
        EXPECT_TRUE(wait.contains(
            QRegularExpression("^(KWin unloading the active-window script|KDE's shortcut service freeing)")))
            << wait.toStdString();
    EXPECT_FALSE(scriptLoaded());
}

// KWin stopped (as a busy login holds it) while the application starts, for 12 s and for 30 s: once
// KWin goes on the session line comes without waiting for KWin's Wayland answers, its fake input and
// clipboard serve as soon as it answers, and the first dictation after that arrives in Konsole with
// the user's clipboard back.
class KwinStoppedAtStartE2E : public KwinDictationE2E, public ::testing::WithParamInterface<int> {};

TEST_P(KwinStoppedAtStartE2E, TheFirstDictationAfterKwinAnsweredArrivesWithTheClipboardBack) {
    if (auto missing = missingPrograms({"konsole", "wl-copy", "wl-paste"}); !missing.isEmpty())
        PARLANDIO_SKIP_OR_FAIL("missing: " + missing.join(' ').toStdString());
    const int stopMs = GetParam() * 1000;
    ASSERT_EQ(::kill(kwinPid, SIGSTOP), 0);
    QElapsedTimer stopped;
    stopped.start();
    parlandio = startParlandio();
    ASSERT_NE(parlandio, nullptr);
    // XWayland is KWin's own client and answers no X request while KWin is stopped, so an
    // application on the X display cannot even open it then: the session line is asked for once
    // KWin goes on, and it must not wait for KWin's Wayland answers.
    waitUntil([] { return false; }, stopMs);
    ASSERT_EQ(::kill(kwinPid, SIGCONT), 0);
    QElapsedTimer resumed;
    resumed.start();
    ASSERT_TRUE(waitUntil([&] { return session.log("parlandio").contains("[Parlandio] Session:"); }, 15000))
        << session.log("parlandio").toStdString();
    std::printf("session line %lld ms after the start, %lld ms after KWin went on\n",
                static_cast<long long>(stopped.elapsed()), static_cast<long long>(resumed.elapsed()));
    ASSERT_TRUE(waitUntil(
        [&] { return session.log("parlandio").contains("[Parlandio] The Wayland compositor answered"); }, 30000))
        << session.log("parlandio").toStdString();
    const QString toggleName = QStringLiteral("Diktat starten/beenden");
    ASSERT_TRUE(waitUntil(
        [&] { return keysOf("toggle-dictation", toggleName).contains(QString::number(altSpace)); }, 60000))
        << session.log("parlandio").toStdString();
    ASSERT_NE(session.start("wl-copy", {"--foreground", "CLIP-S1"}, "wl-copy"), nullptr);
    ASSERT_TRUE(waitUntil([&] { return waylandClipboard(session) == "CLIP-S1"; }, 10000));
    const QString typed = session.home() + "/konsole.txt";
    startKonsole(typed);
    if (HasFatalFailure()) return;
    dictate([&] { return press({KEY_LEFTALT, KEY_SPACE}); });
    if (HasFatalFailure()) return;
    EXPECT_TRUE(waitUntil([&] { return fileText(typed) == spokenText; }, 30000))
        << fileText(typed).toUtf8().toHex().toStdString() << "\n"
        << session.log("parlandio").toStdString();
    EXPECT_TRUE(waitUntil([&] { return waylandClipboard(session) == "CLIP-S1"; }, 10000))
        << waylandClipboard(session).toStdString() << "\n"
        << session.log("parlandio").toStdString();
}

INSTANTIATE_TEST_SUITE_P(StoppedSeconds, KwinStoppedAtStartE2E, ::testing::Values(12, 30));

// KWin stopped for 5 s at a paste: while the old clipboard is read (the dictation is stopped with
// `--toggle`, which does not go through KWin, right after KWin stopped), as soon as the paste keys
// are chosen (before the chord), and at 0, 40 and 90 ms after the line that tells KWin handled the
// chord: while Konsole's fetch is on its way, or the old clipboard is put back. The window's time to
// fetch runs in KWin's time: each time the text arrives in Konsole once and the user's clipboard
// comes back, or, where the text did not arrive, the message says that it replaced the old
// clipboard (never both lost and unsaid). Throughout the stop the application answers its own
// D-Bus object (a probe asks it every 50 ms) within the bound the application keeps for its main
// thread: nothing that waits for KWin holds it.
TEST_F(KwinDictationE2E, KwinStoppedAtAPasteLosesNoClipboardUnsaidAndHoldsNothing) {
    if (auto missing = missingPrograms({"konsole", "wl-copy", "wl-paste"}); !missing.isEmpty())
        PARLANDIO_SKIP_OR_FAIL("missing: " + missing.join(' ').toStdString());
    startWithKeys();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(waitUntil(
        [&] { return session.log("parlandio").contains("[Parlandio] The Wayland compositor answered"); }, 30000))
        << session.log("parlandio").toStdString();
    QProcess* probe = session.start(PARLANDIO_BUS_PROBE,
                                    {QString::number(parlandio->processId()),
                                     "/org/parlandio/KwinActiveWindow", "org.parlandio.KwinActiveWindow"},
                                    "bus-probe");
    ASSERT_NE(probe, nullptr);
    ASSERT_TRUE(waitUntil([&] { return session.log("bus-probe").contains("found "); }, 30000))
        << session.log("bus-probe").toStdString();
    // The probe is the instrument, not what it measures: its threads run ahead of the busy
    // processes where the test may raise them, so an answer's time is the bus's and the
    // application's, not the probe's own wait for a processor.
    std::error_code noTasks;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(probe->processId()) + "/task", noTasks)) {
        const sched_param priority{.sched_priority = 30};
        ::sched_setscheduler(pid_t(std::atoi(task.path().filename().c_str())), SCHED_FIFO, &priority);
    }
    const QString typed = session.home() + "/konsole.txt";
    startKonsole(typed);
    if (HasFatalFailure()) return;
    // The longest the main thread may be kept from an answer (the README states it).
    constexpr long long mainThreadBound = 500;
    struct Row {
        const char* name;
        const char* line; // KWin stops `afterMs` after this line; none: while the old clipboard is read
        int afterMs;
    };
    const char* keysChosen = "Paste keys for the active window";
    const char* chordAnswered = "The paste keys were handled";
    int arrived = 0;
    int round = 0;
    for (const Row& row : {Row{"stopped while the old clipboard is read", nullptr, 0},
                           Row{"stopped as the paste keys are chosen", keysChosen, 0},
                           Row{"stopped at the chord's answer", chordAnswered, 0},
                           Row{"stopped 40 ms after the chord's answer", chordAnswered, 40},
                           Row{"stopped 90 ms after the chord's answer", chordAnswered, 90}}) {
        SCOPED_TRACE(row.name);
        const QString copied = "CLIP-" + QString::number(++round);
        ASSERT_NE(session.start("wl-copy", {"--foreground", copied}, "wl-copy-" + copied), nullptr);
        ASSERT_TRUE(waitUntil([&] { return waylandClipboard(session) == copied; }, 10000));
        ASSERT_TRUE(waitUntil([&] { return !overlayVisible(); }, 15000));
        const qsizetype logBefore = session.log("parlandio").size();
        const bool atChord = row.line != nullptr;
        const int linesBefore = atChord ? session.log("parlandio").count(row.line) : 0;
        int presses = 0;
        long long stoppedAt = 0;
        dictate([&] {
            if (++presses == 1 || atChord) return press({KEY_LEFTALT, KEY_SPACE});
            stoppedAt = steadyMilliseconds();
            if (::kill(kwinPid, SIGSTOP) != 0) return false;
            return session.run(PARLANDIO_BINARY, {"--toggle"}) == 0;
        });
        if (HasFatalFailure()) return;
        if (atChord) {
            // The log is read every millisecond, not between the event loop's rounds, so that KWin
            // stops within a few milliseconds of the time the row gives.
            const long long until = steadyMilliseconds() + 30000;
            while (session.log("parlandio").count(row.line) <= linesBefore) {
                ASSERT_LT(steadyMilliseconds(), until) << session.log("parlandio").toStdString();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(row.afterMs));
            stoppedAt = steadyMilliseconds();
            ASSERT_EQ(::kill(kwinPid, SIGSTOP), 0);
        }
        waitUntil([] { return false; }, 5000);
        const long long resumedAt = steadyMilliseconds();
        ASSERT_EQ(::kill(kwinPid, SIGCONT), 0);
        ASSERT_TRUE(waitUntil([&] { return probeSentAfter(session.log("bus-probe"), resumedAt); }, 60000))
            << session.log("bus-probe").toStdString();
        const ProbeAnswers answers = probeAnswers(session.log("bus-probe"), stoppedAt, resumedAt);
        std::printf("%s: KWin stopped %lld ms, %d probe calls, %d answered during the stop, the longest "
                    "answer %lld ms\n",
                    row.name, resumedAt - stoppedAt, answers.sent, answers.answeredBefore, answers.longest);
        EXPECT_GT(answers.answeredBefore, 0) << session.log("bus-probe").toStdString();
        EXPECT_LE(answers.longest, mainThreadBound) << session.log("parlandio").toStdString();
        // The insertion's end: the old clipboard back, or a message (the paste's wait after the stop
        // is bounded by its total).
        const auto roundLog = [&] { return session.log("parlandio").mid(logBefore); };
        const bool textArrived =
            waitUntil([&] { return fileText(typed).count(spokenText) == arrived + 1; }, 30000);
        std::printf("%s: the text %s; the window's time %s\n", row.name, textArrived ? "arrived" : "did not arrive",
                    roundLog().contains("gets its time to fetch the paste again") ? "renewed after the stop"
                                                                                    : "not renewed");
        if (textArrived) {
            ++arrived;
            EXPECT_TRUE(waitUntil([&] { return waylandClipboard(session) == copied; }, 15000))
                << waylandClipboard(session).toStdString() << "\n"
                << roundLog().toStdString();
            EXPECT_FALSE(roundLog().contains("[Parlandio] Message: ")) << roundLog().toStdString();
        } else {
            // A message is logged when it changes: the one standing is the last logged, and this
            // dictation counted as no insertion.
            const QString log = session.log("parlandio");
            const QString standing = log.mid(log.lastIndexOf("[Parlandio] Message: ")).section('\n', 0, 0);
            EXPECT_FALSE(roundLog().contains("Text inserted via")) << roundLog().toStdString();
            EXPECT_TRUE(standing.contains(QRegularExpression(
                "^\\[Parlandio\\] Message: Text (konnte nicht|möglicherweise) eingefügt.*an Stelle ihres "
                "bisherigen Inhalts")))
                << standing.toStdString() << "\n"
                << roundLog().toStdString();
            EXPECT_EQ(waylandClipboard(session), spokenText);
        }
        // Never twice, also later.
        waitUntil([] { return false; }, 1000);
        EXPECT_EQ(fileText(typed).count(spokenText), arrived) << fileText(typed).toUtf8().toHex().toStdString();
        EXPECT_FALSE(roundLog().contains("konnte nicht gesichert"));
        if (HasFailure()) return;
    }
}

// The old content is a slow program's: five types, each answered 0.6 s after it was asked, so the
// dictation's read of it takes seconds. Its lines (see SlowClipboardOwner.cpp) tell when the user's
// copy came.
class KwinSlowOwnerE2E : public KwinDictationE2E {
protected:
    const QStringList types{"text/plain;charset=utf-8", "text/html", "image/png", "image/bmp", "image/jpeg"};
    const QString oldText = QStringLiteral("old text/plain;charset=utf-8");
    const QString copied = QStringLiteral("Neu kopiert");

    // The owner of the clipboard, or of the primary selection; a native program pastes its text.
    void startSlowOwner(bool selection) {
        QStringList arguments{"600"};
        if (selection) arguments.prepend("--primary");
        ASSERT_NE(session.start(PARLANDIO_SLOW_CLIPBOARD_OWNER, arguments + types, "slow-owner"), nullptr);
        ASSERT_TRUE(waitUntil([&] { return session.log("slow-owner").contains("owned "); }, 30000))
            << session.log("slow-owner").toStdString();
        ASSERT_TRUE(waitUntil([&] { return paste(selection) == oldText; }, 30000)) << paste(selection).toStdString();
    }
    QString paste(bool selection) {
        QString out;
        session.run("wl-paste", selection ? QStringList{"--primary", "--no-newline"} : QStringList{"--no-newline"},
                    &out, 5000);
        return out;
    }
    QString ownerLog() { return session.log("slow-owner").mid(ownerBefore); }
    QString roundLog() { return session.log("parlandio").mid(logBefore); }

    // A dictation into the window in front; returns once the owner answered the first type the
    // dictation asked for (its log is read every millisecond).
    void dictateUntilTheFirstAnswer() {
        ASSERT_TRUE(waitUntil([&] { return !overlayVisible(); }, 15000));
        ownerBefore = session.log("slow-owner").size();
        logBefore = session.log("parlandio").size();
        dictate([&] { return press({KEY_LEFTALT, KEY_SPACE}); });
        if (HasFatalFailure()) return;
        const long long until = steadyMilliseconds() + 60000;
        while (!ownerLog().contains("answered ")) {
            ASSERT_LT(steadyMilliseconds(), until) << ownerLog().toStdString() << roundLog().toStdString();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // The text arrived in `typed` once, the user's copy is on the clipboard afterwards, and nothing
    // was said to be lost.
    void expectTheCopyStays(const QString& typed) {
        EXPECT_TRUE(waitUntil([&] { return fileText(typed).count(spokenText) == 1; }, 60000))
            << fileText(typed).toUtf8().toHex().toStdString() << "\n"
            << roundLog().toStdString();
        // The clipboard holds the dictation while the window fetches it; then the user's copy comes back.
        EXPECT_TRUE(waitUntil([&] { return paste(false) == copied; }, 15000))
            << paste(false).toStdString() << "\n"
            << roundLog().toStdString();
        waitUntil([] { return false; }, 1000);
        EXPECT_EQ(paste(false).toStdString(), copied.toStdString());
        EXPECT_EQ(fileText(typed).count(spokenText), 1) << fileText(typed).toUtf8().toHex().toStdString();
        EXPECT_TRUE(roundLog().contains("Text inserted via clipboard (fake input)")) << roundLog().toStdString();
        EXPECT_FALSE(roundLog().contains("[Parlandio] Message: ")) << roundLog().toStdString();
        EXPECT_FALSE(roundLog().contains("konnte nicht gesichert")) << roundLog().toStdString();
    }

    qsizetype ownerBefore = 0;
    qsizetype logBefore = 0;
};

// The user copies with wl-copy while the clipboard is read, once the owner has answered its first
// type and before its last (the owner says when it lost the clipboard). Their copy is what the
// dictation keeps.
TEST_F(KwinSlowOwnerE2E, ACopyMadeDuringASlowOwnersReadIsWhatStays) {
    if (auto missing = missingPrograms({"konsole", "wl-copy", "wl-paste"}); !missing.isEmpty())
        PARLANDIO_SKIP_OR_FAIL("missing: " + missing.join(' ').toStdString());
    startWithKeys();
    if (HasFatalFailure()) return;
    const QString typed = session.home() + "/konsole.txt";
    startKonsole(typed);
    if (HasFatalFailure()) return;
    startSlowOwner(false);
    if (HasFatalFailure()) return;
    dictateUntilTheFirstAnswer();
    if (HasFatalFailure()) return;
    ASSERT_NE(session.start("wl-copy", {"--foreground", copied}, "wl-copy-new"), nullptr);
    ASSERT_TRUE(waitUntil([&] { return ownerLog().contains("cancelled "); }, 30000)) << ownerLog().toStdString();
    const QString events = ownerLog();
    const long long cancelledAt = QRegularExpression("cancelled (\\d+)").match(events).captured(1).toLongLong();
    int answeredBefore = 0;
    for (auto it = QRegularExpression("answered \\S+ (\\d+)").globalMatch(events); it.hasNext();)
        if (it.next().captured(1).toLongLong() <= cancelledAt) ++answeredBefore;
    std::printf("the user copied with %d of %lld types answered\n", answeredBefore,
                static_cast<long long>(types.size()));
    ASSERT_TRUE(answeredBefore >= 1 && answeredBefore < types.size())
        << "the copy is not timed into the read:\n"
        << events.toStdString();
    expectTheCopyStays(typed);
}

// xterm (on XWayland) pastes the primary selection on Shift+Insert, so after the clipboard the
// dictation reads the selection too, and the slow program owns that. The user copies to the
// clipboard once the selection's first type is answered: after the clipboard was read, before the
// text is put. Their copy stays, and the selection gets its old content back.
TEST_F(KwinSlowOwnerE2E, ACopyMadeAfterTheReadAndBeforeThePutIsWhatStays) {
    if (auto missing = missingPrograms({"xterm", "wl-copy", "wl-paste"}); !missing.isEmpty())
        PARLANDIO_SKIP_OR_FAIL("missing: " + missing.join(' ').toStdString());
    startWithKeys();
    if (HasFatalFailure()) return;
    ASSERT_NE(session.start("wl-copy", {"--foreground", "CLIP-X1"}, "wl-copy-old"), nullptr);
    ASSERT_TRUE(waitUntil([&] { return paste(false) == "CLIP-X1"; }, 30000));
    const QString typed = session.home() + "/xterm.txt";
    ASSERT_NE(session.start("xterm", {"-e", "sh", "-c", "stty raw -echo; exec cat > " + typed}, "xterm"), nullptr);
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(typed); }, 60000)) << session.log("xterm").toStdString();
    startSlowOwner(true);
    if (HasFatalFailure()) return;
    dictateUntilTheFirstAnswer();
    if (HasFatalFailure()) return;
    ASSERT_NE(session.start("wl-copy", {"--foreground", copied}, "wl-copy-new"), nullptr);
    ASSERT_TRUE(waitUntil([&] { return paste(false) == copied; }, 10000));
    // The selection is read only once the clipboard was, and was not yet whole when the copy had come.
    const int answeredAtCopy = int(ownerLog().count("answered "));
    std::printf("the user's copy was on the clipboard with %d of %lld types of the selection answered\n",
                answeredAtCopy, static_cast<long long>(types.size()));
    ASSERT_TRUE(roundLog().contains(QRegularExpression("Paste keys for the active window \\([^)]*xterm[^)]*\\): "
                                                       "Shift\\+Insert")))
        << roundLog().toStdString();
    ASSERT_LT(answeredAtCopy, types.size()) << "the copy is not timed before the put:\n" << ownerLog().toStdString();
    expectTheCopyStays(typed);
    EXPECT_EQ(paste(true).toStdString(), oldText.toStdString());
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
