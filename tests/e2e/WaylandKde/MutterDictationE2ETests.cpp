// A dictation in a GNOME session (mutter, headless, one virtual monitor) of an unprivileged user,
// started and stopped by `parlandio --toggle` as a GNOME custom shortcut runs it, with a native
// Wayland GTK window (mousepad) in front; the text is read back from mousepad through the
// accessibility bus. Into a native window without accessibility the text goes through the desktop
// portal's remote-desktop keyboard: the real xdg-desktop-portal on the session bus, with a stand-in
// backend that grants without a dialog and forwards the keys to mutter.
#include "SessionDictation.h"

#include "DesktopTestTools/EventLoop.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcessEnvironment>
#include <QRegularExpression>

#include <sched.h>

#include <algorithm>
#include <cstdio>

using namespace ParlandioTest;

namespace {

const QString socketName = QStringLiteral("parlandio-mutter");

QString fileText(const QString& file) {
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

class MutterDictationE2E : public SessionDictation {
protected:
    void SetUp() override {
        SetUpSession({"mutter", "Xwayland"});
        if (IsSkipped() || HasFatalFailure()) return;
        // The toggle key a first run in GNOME starts with: Alt+Space is GNOME's own, and with it the
        // settings would open with the key's recorder waiting for a new key.
        ASSERT_TRUE(
            session.writeFile(session.home() + "/.config/Parlandio/Parlandio.conf",
                              "[General]\nhasCompletedOnboarding=true\ntoggleHotkeyModifiers=786432\n"));
        startMutter("mutter", socketName, {}, &keyboard);
    }

    // `parlandio --toggle` as the shortcut runs it. Where it fails, the failure says how: its exit,
    // its time, what it printed, and the end of the application's log.
    bool toggle() {
        const QString logName = QStringLiteral("toggle-%1").arg(++toggles);
        QElapsedTimer clock;
        clock.start();
        QProcess* client = session.start(PARLANDIO_BINARY, {"--toggle"}, logName);
        if (!client) {
            ADD_FAILURE() << "parlandio --toggle did not start";
            return false;
        }
        const bool ended = waitUntil([&] { return client->state() == QProcess::NotRunning; }, 20000);
        slowestToggle = std::max(slowestToggle, clock.elapsed());
        if (ended && client->exitStatus() == QProcess::NormalExit && client->exitCode() == 0) return true;
        const QString exit = !ended ? QStringLiteral("still running, killed")
                             : client->exitStatus() == QProcess::CrashExit
                                 ? QStringLiteral("crashed (signal %1)").arg(client->exitCode())
                                 : QStringLiteral("exit code %1").arg(client->exitCode());
        if (!ended) session.stop(client);
        const QString log = session.log("parlandio");
        ADD_FAILURE() << "parlandio --toggle (" << toggles << "): " << exit.toStdString() << " after "
                      << clock.elapsed() << " ms; it said:\n"
                      << session.log(logName).toStdString() << "\nThe application's log, its end:\n"
                      << log.right(3000).toStdString();
        return false;
    }
    int toggles = 0;
    qint64 slowestToggle = 0; // ms

    // The desktop portal as GNOME runs it, with the stand-in backend as its only RemoteDesktop
    // implementation.
    void startPortal() {
        const QString backend = QStringLiteral("org.freedesktop.impl.portal.desktop.parlandiotest");
        const QString portals = session.root() + "/portals";
        ASSERT_TRUE(
            session.writeFile(portals + "/parlandio-test.portal",
                              ("[portal]\nDBusName=" + backend +
                               "\nInterfaces=org.freedesktop.impl.portal.RemoteDesktop;\nUseIn=GNOME\n")
                                  .toUtf8()));
        startStandIn({"backend", backend});
        QProcessEnvironment chosen;
        chosen.insert("XDG_DESKTOP_PORTAL_DIR", portals);
        portal = session.start("/usr/libexec/xdg-desktop-portal", {"-r"}, "portal", chosen);
        ASSERT_NE(portal, nullptr);
        ASSERT_TRUE(waitUntil([&] { return session.hasBusName("org.freedesktop.portal.Desktop"); }, 60000))
            << session.log("portal").toStdString();
    }

    // The stand-in, whose log says what it was asked.
    void startStandIn(const QStringList& arguments) {
        ASSERT_NE(
            session.start("/usr/bin/python3", QStringList{PARLANDIO_PORTAL_STAND_IN} + arguments, "backend"),
            nullptr);
        ASSERT_TRUE(waitUntil([&] { return session.log("backend").contains("ready"); }, 60000))
            << session.log("backend").toStdString();
    }

    // The user's click on the settings' button that asks for the portal's keyboard (Alt+E in the
    // window); answers once the portal was asked.
    bool allowThePortalsKeyboard() {
        const int before = session.log("backend").count("asked");
        return waitUntil(
            [&] {
                return session.run("xdotool", {"search", "--name", "Parlandio Einstellungen",
                                               "windowactivate", "--sync", "key", "alt+e"}) == 0 &&
                       waitUntil([&] { return session.log("backend").count("asked") > before; }, 2000);
            },
            60000);
    }

    // The application started with its settings, and the portal's keyboard granted on the user's
    // click there; the real portal's frontend passes the keys to the stand-in backend.
    QProcess* startGranted() {
        startPortal();
        if (HasFatalFailure()) return nullptr;
        QProcess* parlandio = startParlandio({"--settings"});
        EXPECT_NE(parlandio, nullptr);
        if (!parlandio) return nullptr;
        if (!waitUntil(
                [&] { return session.log("parlandio").contains("RemoteDesktop portal: offers a keyboard"); },
                30000)) {
            ADD_FAILURE() << session.log("parlandio").toStdString();
            return nullptr;
        }
        // Nothing is asked at the start; the user's click in the settings' desktop row asks.
        EXPECT_FALSE(session.log("backend").contains("asked"));
        if (!allowThePortalsKeyboard() ||
            !waitUntil(
                [&] { return session.log("parlandio").contains("RemoteDesktop portal: keyboard granted"); },
                10000)) {
            ADD_FAILURE() << session.log("parlandio").toStdString();
            return nullptr;
        }
        return parlandio;
    }

    // The restore token in the application's settings.
    QString keptToken() {
        QFile file(session.home() + "/.config/Parlandio/Parlandio.conf");
        if (!file.open(QIODevice::ReadOnly)) return {};
        for (const QString& line : QString::fromUtf8(file.readAll()).split('\n'))
            if (line.startsWith("remoteDesktopRestoreToken="))
                return line.mid(line.indexOf('=') + 1).trimmed();
        return {};
    }

    // What the X clipboard holds, as an X11 program reads it. The reader stays running, so that a
    // read costs a selection request and not a GTK program's start (seconds on a busy machine).
    QString xClipboard() {
        if (!clipboardReader) {
            QProcessEnvironment x11;
            x11.insert("GDK_BACKEND", "x11");
            clipboardReader = session.start(
                "/usr/bin/python3",
                {"-c", "import os, sys, gi; gi.require_version('Gtk', '3.0'); gi.require_version('Gdk', '3.0'); "
                       "from gi.repository import Gdk, GLib, Gtk\n"
                       "def read(*_):\n"
                       "    if not os.read(0, 4096): Gtk.main_quit(); return False\n"
                       "    text = Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD).wait_for_text() or ''\n"
                       "    print('clipboard ' + text.encode().hex() + ' .', flush=True)\n"
                       "    return True\n"
                       "GLib.io_add_watch(0, GLib.IO_IN | GLib.IO_HUP, read)\n"
                       "Gtk.main()"},
                "xclipboard", x11);
            if (!clipboardReader) return {};
        }
        const int before = session.log("xclipboard").count("clipboard ");
        clipboardReader->write("\n");
        QString log;
        if (!waitUntil([&] { return (log = session.log("xclipboard")).count("clipboard ") > before; }, 30000))
            return {};
        const int at = log.lastIndexOf("clipboard ");
        return QString::fromUtf8(QByteArray::fromHex(log.mid(at + 10, log.indexOf(' ', at + 10) - at - 10).toLatin1()));
    }

    void dictateWithRefusedReleases(const QStringList& standIn, int refusals, bool sessionClosed);

    // The stand-in portal with `standIn`'s arguments, and the application with its keyboard granted
    // on the user's click in the settings.
    void startGrantedByStandIn(const QStringList& standIn) {
        startStandIn(standIn);
        if (HasFatalFailure()) return;
        ASSERT_NE(startParlandio({"--settings"}), nullptr);
        ASSERT_TRUE(waitUntil(
            [&] { return session.log("parlandio").contains("RemoteDesktop portal: offers a keyboard"); }, 30000))
            << session.log("parlandio").toStdString();
        ASSERT_TRUE(allowThePortalsKeyboard()) << session.log("parlandio").toStdString();
    }

    // foot in front, its shell writing every byte that arrives into `written`; keys typed on the
    // seat's keyboard show that it has the focus. `probes`: what they wrote.
    void startFootAndProbe(const QString& written, QString& probes) {
        QProcessEnvironment native;
        native.insert("GDK_BACKEND", "wayland");
        ASSERT_NE(session.start("foot", {"sh", "-c", "stty raw -echo; exec cat > " + written}, "foot", native),
                  nullptr);
        probes = typeFocusProbe(keyboard, [&] { return fileText(written); });
        ASSERT_TRUE(QRegularExpression("^a+$").match(probes).hasMatch()) << probes.toStdString();
    }

    // No key is held and nothing repeats: after `before`, a key typed next comes out as typed (an
    // "a", not upper-case).
    void expectTypedKeyAlone(const QString& written, const QString& before) {
        waitUntil([] { return false; }, 1500);
        ASSERT_TRUE(pressOnSeat(keyboard, {30})) << session.log("keyboard").toStdString();
        const QString expected = before + "a";
        EXPECT_TRUE(waitUntil([&] { return fileText(written).size() >= expected.size(); }, 10000));
        waitUntil([] { return false; }, 1000);
        EXPECT_EQ(fileText(written).toUtf8().toStdString(), expected.toUtf8().toStdString())
            << session.log("parlandio").toStdString();
    }

    QProcess* keyboard = nullptr;
    QProcess* portal = nullptr;
    QProcess* clipboardReader = nullptr;
};

// The last processor this process may run on.
int lastProcessor() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 0;
    int last = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &allowed)) last = cpu;
    return last;
}

TEST_F(MutterDictationE2E, TheToggleCommandDictatesIntoANativeWindow) {
    ASSERT_NE(startParlandio(), nullptr);
    ASSERT_TRUE(waitUntil([&] { return session.log("parlandio").contains("[Parlandio] Session:"); }, 30000))
        << session.log("parlandio").toStdString();
    // mousepad maps after the application's own small window (there is no tray) and takes the focus.
    dictateIntoMousepad([&] { return toggle(); });
}

TEST_F(MutterDictationE2E, ThePortalsKeyboardIsAskedForOnTheUsersClickAndPastesIntoANativeWindow) {
    if (!QFile::exists("/usr/libexec/xdg-desktop-portal"))
        PARLANDIO_SKIP_OR_FAIL("missing: /usr/libexec/xdg-desktop-portal");
    QProcess* parlandio = startGranted();
    if (!parlandio) return;

    // A native GTK window that is not on the accessibility bus, whose user copied something before.
    const QString written = session.home() + "/gtk.txt";
    QProcessEnvironment native;
    native.insert("GDK_BACKEND", "wayland");
    native.insert("NO_AT_BRIDGE", "1");
    ASSERT_NE(session.start("/usr/bin/python3", {PARLANDIO_GTK_WINDOW, written, "CLIP-G1"}, "gtk", native),
              nullptr);
    ASSERT_TRUE(waitUntil([&] { return session.log("gtk").contains("copied"); }, 30000))
        << session.log("gtk").toStdString();
    // XWayland's bridge brings the copy over on mutter's time.
    ASSERT_TRUE(waitUntil([&] { return xClipboard() == "CLIP-G1"; }, 60000)) << xClipboard().toStdString();
    dictate([&] { return toggle(); });
    if (HasFatalFailure()) return;
    // The dictation arrives, never the old clipboard, which comes back afterwards.
    EXPECT_TRUE(waitUntil([&] { return fileText(written) == spokenText; }, 30000))
        << fileText(written).toStdString() << "\n"
        << session.log("parlandio").toStdString();
    EXPECT_TRUE(waitUntil(
        [&] {
            return session.log("parlandio").contains("Text inserted via clipboard (RemoteDesktop portal)");
        },
        10000))
        << session.log("parlandio").toStdString();
    EXPECT_TRUE(waitUntil([&] { return xClipboard() == "CLIP-G1"; }, 10000)) << xClipboard().toStdString();

    // A logout's SIGTERM with nothing pending: the portal session closes without a key to release,
    // and the quit waits for nothing but a status check that may be under way on a worker and our
    // clipboard holder, which keeps the old clipboard that came back after the paste. The time is
    // printed, not bounded: checked are which waits the quit made and that it ends.
    waitUntil([] { return false; }, 1000);
    const auto waits = quitWaits(parlandio);
    ASSERT_TRUE(waits.has_value());
    EXPECT_EQ(waits->join("; ").toStdString(), "the clipboard holder taking what we hold");
    EXPECT_EQ(xClipboard(), "CLIP-G1");

    // The next start asks nothing by itself.
    ASSERT_NE(startParlandio(), nullptr);
    ASSERT_TRUE(waitUntil(
        [&] { return session.log("parlandio").count("RemoteDesktop portal: offers a keyboard") == 2; },
        30000))
        << session.log("parlandio").toStdString();
    EXPECT_EQ(session.log("backend").count("asked"), 1) << session.log("backend").toStdString();
    // Debian 12's portal (version 1) remembers no grant: nothing to keep.
    EXPECT_EQ(keptToken(), "");
}

// The portal's frontend hands key calls under way at the same time to its threads: a chord whose
// keys did not wait for each other's answers arrived as Insert without Shift, or left Insert down
// to repeat until the application quit. Dictations in a row into a native terminal, each pasted
// whole, and no key left down after the last. foot cannot be named and does not show its text, so
// what went into it last decides the spacing: the first dictation follows the typed key directly
// (nothing was dictated there yet), every later one comes one space after the one before.
TEST_F(MutterDictationE2E, DictationsInARowPasteWholeIntoANativeTerminalAndLeaveNoKeyDown) {
    if (!QFile::exists("/usr/libexec/xdg-desktop-portal"))
        PARLANDIO_SKIP_OR_FAIL("missing: /usr/libexec/xdg-desktop-portal");
    if (auto missing = missingPrograms({"foot"}); !missing.isEmpty())
        PARLANDIO_SKIP_OR_FAIL("missing: foot");
    QProcess* parlandio = startGranted();
    if (!parlandio) return;
    // The frontend's threads share one processor with two busy processes, as on a loaded machine:
    // calls under way at the same time are then passed on out of order.
    const QString processor = QString::number(lastProcessor());
    ASSERT_EQ(session.run("taskset", {"-a", "-c", "-p", processor, QString::number(portal->processId())}), 0);
    for (int i = 0; i < 2; ++i)
        ASSERT_NE(session.start("taskset", {"-c", processor, "sh", "-c", "exec yes > /dev/null"}, "busy"), nullptr);

    // foot, whose shell writes every byte that arrives into a file, as it arrives.
    const QString written = session.home() + "/foot.txt";
    QProcessEnvironment native;
    native.insert("GDK_BACKEND", "wayland");
    ASSERT_NE(session.start("foot", {"sh", "-c", "stty raw -echo; exec cat > " + written}, "foot", native),
              nullptr);
    // A key typed on the seat's keyboard shows that foot has the focus.
    const QString probes = typeFocusProbe(keyboard, [&] { return fileText(written); });
    ASSERT_TRUE(QRegularExpression("^a+$").match(probes).hasMatch())
        << probes.toStdString() << session.log("foot").toStdString();

    constexpr int dictations = 20;
    QString expected = probes;
    for (int i = 1; i <= dictations; ++i) {
        SCOPED_TRACE(i);
        dictate([&] { return toggle(); });
        if (HasFatalFailure()) return;
        expected += (i == 1 ? "" : " ") + spokenText;
        // The text, exactly: no Insert without Shift (ESC[2~), no repeats of a key left down.
        ASSERT_TRUE(waitUntil([&] { return fileText(written).size() >= expected.size(); }, 30000))
            << fileText(written).toStdString() << "\n"
            << session.log("parlandio").toStdString();
        ASSERT_EQ(fileText(written).toUtf8().toStdString(), expected.toUtf8().toStdString())
            << session.log("parlandio").toStdString();
        ASSERT_TRUE(waitUntil(
            [&] {
                return session.log("parlandio").count("Text inserted via clipboard (RemoteDesktop portal)") == i;
            },
            10000))
            << session.log("parlandio").toStdString();
    }
    std::printf("%d runs of parlandio --toggle, the slowest %lld ms\n", toggles,
                static_cast<long long>(slowestToggle));
    // Nothing follows the last text: no key stayed down.
    waitUntil([] { return false; }, 2000);
    EXPECT_EQ(fileText(written).toUtf8().toStdString(), expected.toUtf8().toStdString());
    EXPECT_FALSE(session.log("parlandio").contains("could not be sent")) << session.log("parlandio").toStdString();
}

// The portal refuses releases of the paste chord (`standIn`: the stand-in's arguments). No key of
// ours stays down long enough for the compositor to repeat it: nothing repeats in the terminal (no
// text twice, no Insert without Shift, ESC[2~), a key typed next comes out as typed (not
// upper-case), and the paste counts as inserted. A release refused once is sent again at once; one
// refused for longer is ended with the session, and the portal, which remembers the grant, gives
// a new one without asking.
void MutterDictationE2E::dictateWithRefusedReleases(const QStringList& standIn, int refusals, bool sessionClosed) {
    if (auto missing = missingPrograms({"foot"}); !missing.isEmpty()) PARLANDIO_SKIP_OR_FAIL("missing: foot");
    startGrantedByStandIn(QStringList{"portal", "refuse-release"} + standIn);
    if (HasFatalFailure()) return;
    const QString written = session.home() + "/foot.txt";
    QString probes;
    startFootAndProbe(written, probes);
    if (HasFatalFailure()) return;
    // A loaded mutter can take seconds over the first key of a new session, the Shift that opens
    // it: the application then ends that session and restores another, before any dictation. What
    // is checked here is what the refused releases cost.
    const int closedBefore = session.log("backend").count("closed");
    const int restoredBefore = session.log("parlandio").count("RemoteDesktop portal: keyboard granted (restoring)");
    dictate([&] { return toggle(); });
    if (HasFatalFailure()) return;
    ASSERT_TRUE(waitUntil([&] { return session.log("backend").count("refused release") >= refusals; }, 30000))
        << session.log("backend").toStdString() << session.log("parlandio").toStdString();
    EXPECT_TRUE(waitUntil(
        [&] {
            return session.log("parlandio").contains("Text inserted via clipboard (RemoteDesktop portal)");
        },
        10000))
        << session.log("parlandio").toStdString();
    EXPECT_FALSE(session.log("parlandio").contains("could not be sent"))
        << session.log("parlandio").toStdString();
    if (sessionClosed) {
        EXPECT_TRUE(waitUntil(
            [&] {
                return session.log("backend").count("closed") > closedBefore &&
                       session.log("parlandio").count("RemoteDesktop portal: keyboard granted (restoring)") >
                           restoredBefore;
            },
            10000))
            << session.log("backend").toStdString() << session.log("parlandio").toStdString();
        EXPECT_EQ(session.log("backend").count("asked"), 1) << session.log("backend").toStdString();
    } else {
        EXPECT_EQ(session.log("backend").count("closed"), closedBefore) << session.log("backend").toStdString();
        // Nor is the user told of one with the paste.
        EXPECT_FALSE(session.log("parlandio").contains("Tastatur-Sitzung beendet"))
            << session.log("parlandio").toStdString();
    }
    expectTypedKeyAlone(written, probes + spokenText);
}

TEST_F(MutterDictationE2E, RefusedLastReleasesLeaveNoKeyDownAndThePasteCountsAsInserted) {
    dictateWithRefusedReleases({"110,42"}, 2, false); // Insert, Shift: once each
}

TEST_F(MutterDictationE2E, AnInsertReleaseRefusedFor2sLeavesNoKeyDown) {
    dictateWithRefusedReleases({"110", "2"}, 2, true);
}

TEST_F(MutterDictationE2E, AnInsertReleaseRefusedForGoodLeavesNoKeyDown) {
    dictateWithRefusedReleases({"110", "forever"}, 2, true);
}

// The portal passes the paste's Insert press on to mutter and never answers it. The session closed
// to release the key lets it up in time: foot gets the text once, nothing repeats, the user is not
// told it failed (the message names the press, not a release), and the old clipboard comes back.
TEST_F(MutterDictationE2E, APressWhoseAnswerIsWithheldPastesOnceAndIsNotToldFailed) {
    if (auto missing = missingPrograms({"foot"}); !missing.isEmpty()) PARLANDIO_SKIP_OR_FAIL("missing: foot");
    startGrantedByStandIn({"portal", "withhold-press", "110"});
    if (HasFatalFailure()) return;
    // The user copied something before, in a native window.
    QProcessEnvironment native;
    native.insert("GDK_BACKEND", "wayland");
    native.insert("NO_AT_BRIDGE", "1");
    ASSERT_NE(session.start("/usr/bin/python3", {PARLANDIO_GTK_WINDOW, session.home() + "/gtk.txt", "CLIP-W1"},
                            "gtk", native),
              nullptr);
    ASSERT_TRUE(waitUntil([&] { return session.log("gtk").contains("copied"); }, 30000))
        << session.log("gtk").toStdString();
    ASSERT_TRUE(waitUntil([&] { return xClipboard() == "CLIP-W1"; }, 10000)) << xClipboard().toStdString();
    const QString written = session.home() + "/foot.txt";
    QString probes;
    startFootAndProbe(written, probes);
    if (HasFatalFailure()) return;
    dictate([&] { return toggle(); });
    if (HasFatalFailure()) return;
    ASSERT_TRUE(waitUntil([&] { return session.log("backend").contains("withheld press 110"); }, 30000))
        << session.log("backend").toStdString() << session.log("parlandio").toStdString();
    EXPECT_TRUE(waitUntil([&] { return session.log("parlandio").contains("[Parlandio] Message: "); }, 15000))
        << session.log("parlandio").toStdString();
    const QString log = session.log("parlandio");
    EXPECT_TRUE(log.contains("Text inserted via clipboard (RemoteDesktop portal)")) << log.toStdString();
    EXPECT_TRUE(log.contains("[Parlandio] Message: Text eingefügt. Das Desktop-Portal hat einen Tastendruck "
                             "nicht beantwortet."))
        << log.toStdString();
    EXPECT_FALSE(log.contains("Text konnte nicht eingefügt werden")) << log.toStdString();
    EXPECT_FALSE(log.contains("Loslassen")) << log.toStdString();
    EXPECT_TRUE(waitUntil([&] { return xClipboard() == "CLIP-W1"; }, 10000)) << xClipboard().toStdString();
    // Once, and nothing repeats.
    expectTypedKeyAlone(written, probes + spokenText);
}

// The same with a portal that remembers no grant: the session closed to release the key stays
// closed, and the message names the press. The next dictation into the native terminal has no road
// there (XTest reaches X11 windows only): it says at once that the keyboard must be allowed again,
// without first waiting for a fetch that cannot come.
TEST_F(MutterDictationE2E, AfterASessionClosedForAnUnansweredPressTheNextDictationSaysAtOnceToAllowAgain) {
    if (auto missing = missingPrograms({"foot"}); !missing.isEmpty()) PARLANDIO_SKIP_OR_FAIL("missing: foot");
    startGrantedByStandIn({"portal", "withhold-press", "110", "version-1"});
    if (HasFatalFailure()) return;
    // A loaded mutter can take so long over the Shift that opens a session that the session is
    // closed before any dictation; this portal restores none, so the user allows it again.
    const auto count = [&](const char* line) { return session.log("parlandio").count(line); };
    for (int grants = 1; grants <= 3; ++grants) {
        ASSERT_TRUE(waitUntil([&] { return count("RemoteDesktop portal: keyboard granted") == grants; }, 10000))
            << session.log("parlandio").toStdString();
        const int closed = count("session closed to release a key");
        waitUntil([] { return false; }, 2000);
        if (count("session closed to release a key") == closed) break;
        ASSERT_TRUE(allowThePortalsKeyboard()) << session.log("parlandio").toStdString();
    }
    const int closedBefore = count("session closed to release a key");
    const QString written = session.home() + "/foot.txt";
    QString probes;
    startFootAndProbe(written, probes);
    if (HasFatalFailure()) return;
    dictate([&] { return toggle(); });
    if (HasFatalFailure()) return;
    ASSERT_TRUE(waitUntil([&] { return count("[Parlandio] Message: ") == 1; }, 30000))
        << session.log("backend").toStdString() << session.log("parlandio").toStdString();
    ASSERT_EQ(count("session closed to release a key"), closedBefore + 1) << session.log("parlandio").toStdString();
    ASSERT_TRUE(session.log("parlandio").contains(
        "Das Desktop-Portal hat einen Tastendruck nicht beantwortet. Damit die Taste nicht gedrückt bleibt, "
        "hat Parlandio die Tastatur-Sitzung beendet. Bitte die Tastatur"))
        << session.log("parlandio").toStdString();
    EXPECT_TRUE(waitUntil([&] { return fileText(written) == probes + spokenText; }, 10000))
        << fileText(written).toStdString();

    dictate([&] { return toggle(); });
    if (HasFatalFailure()) return;
    ASSERT_TRUE(waitUntil([&] { return session.log("parlandio").count("[Parlandio] Message: ") == 2; }, 30000))
        << session.log("parlandio").toStdString();
    const QString log = session.log("parlandio");
    const QString second = log.mid(log.lastIndexOf("[Parlandio] Message: "));
    EXPECT_TRUE(second.startsWith("[Parlandio] Message: Text konnte nicht eingefügt werden. Er liegt in der "
                                  "Zwischenablage. Die Tastatur über das Desktop-Portal ist nicht mehr erlaubt: "
                                  "Bitte in den Einstellungen erneut erlauben."))
        << log.toStdString();
    EXPECT_TRUE(log.contains("No paste keys reach the focused window")) << log.toStdString();
    EXPECT_FALSE(log.contains("not fetched")) << log.toStdString();
    EXPECT_EQ(fileText(written), probes + spokenText);
}

// A portal of version 2 (xdg-desktop-portal from 1.17 on) remembers the grant: its restore token is
// kept in the settings, and the next start is granted with it, without asking.
TEST_F(MutterDictationE2E, APortalThatRemembersTheGrantIsAskedOnceAndRestoredAtTheNextStart) {
    startStandIn({"portal"});
    if (HasFatalFailure()) return;
    QProcess* parlandio = startParlandio({"--settings"});
    ASSERT_NE(parlandio, nullptr);
    ASSERT_TRUE(waitUntil(
        [&] {
            return session.log("parlandio").contains("RemoteDesktop portal: offers a keyboard (version 2)");
        },
        30000))
        << session.log("parlandio").toStdString();
    ASSERT_TRUE(allowThePortalsKeyboard()) << session.log("parlandio").toStdString();
    QString first;
    ASSERT_TRUE(waitUntil([&] { return !(first = keptToken()).isEmpty(); }, 10000))
        << session.log("parlandio").toStdString();

    session.stop(parlandio);
    ASSERT_NE(startParlandio(), nullptr);
    ASSERT_TRUE(waitUntil(
        [&] {
            return session.log("parlandio").contains("RemoteDesktop portal: keyboard granted (restoring)");
        },
        30000))
        << session.log("parlandio").toStdString();
    EXPECT_EQ(session.log("backend").count("asked"), 1) << session.log("backend").toStdString();
    EXPECT_EQ(session.log("backend").count("restored"), 1) << session.log("backend").toStdString();
    // A token serves one start: the new one replaces it.
    EXPECT_TRUE(waitUntil([&] { return !keptToken().isEmpty() && keptToken() != first; }, 10000))
        << keptToken().toStdString();
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
