// The hot key in a GNOME session as a user meets it: gnome-shell (headless, one virtual monitor)
// with the settings daemon's media-keys plugin, which runs GNOME's custom shortcuts, in a session
// of an unprivileged user. The stored toggle key is Alt+Space, GNOME's own window-menu key: the
// settings' desktop row says so and proposes a free key; the user records it and writes the
// custom shortcuts; that key, pressed on the seat's keyboard, then starts and stops a dictation
// whose text arrives in a native Wayland window (mousepad).
#include "SessionDictation.h"

#include "HeardFromThePress.h"

#include "DesktopTestTools/EventLoop.h"

#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>

#include <linux/input-event-codes.h>

#include <chrono>
#include <optional>
#include <utility>

#include <signal.h>

using namespace ParlandioTest;

namespace {

const QString socketName = QStringLiteral("parlandio-gnome-shell");
const QString mediaKeys = QStringLiteral("/usr/libexec/gsd-media-keys");

class GnomeShellKeysE2E : public SessionDictation {
protected:
    void SetUp() override {
        SetUpSession({"gnome-shell", "Xwayland", "gsettings"});
        if (IsSkipped() || HasFatalFailure()) return;
        if (!QFile::exists(mediaKeys)) PARLANDIO_SKIP_OR_FAIL("gnome-settings-daemon is missing");
        // gnome-shell wants a system bus: a private one of the session's user.
        const QString systemBus = session.runtimeDir() + "/system_bus";
        const QString config = QStringLiteral(
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig><type>system</type><listen>unix:path=%1</listen><auth>EXTERNAL</auth>\n"
            "<policy context=\"default\"><allow send_destination=\"*\"/><allow receive_sender=\"*\"/>"
            "<allow own=\"*\"/><allow user=\"*\"/></policy></busconfig>\n");
        ASSERT_TRUE(session.writeFile(session.root() + "/system-bus.conf", config.arg(systemBus).toUtf8()));
        ASSERT_NE(
            session.start("dbus-daemon",
                          {"--config-file=" + session.root() + "/system-bus.conf", "--nofork", "--nopidfile"},
                          "system-bus"),
            nullptr);
        ASSERT_TRUE(waitUntil([&] { return QFile::exists(systemBus); }, 10000))
            << session.log("system-bus").toStdString();
        session.setVariable("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + systemBus);
        startMutter(
            "gnome-shell", socketName,
            [&] {
                return session.hasBusName("org.gnome.Shell") &&
                       session.hasBusName("org.gnome.Mutter.RemoteDesktop");
            },
            &keyboard);
        if (HasFatalFailure()) return;
        // gnome-shell starts in the overview, which Escape leaves; an Escape during its start-up
        // animation (long on a busy machine) is lost, and a window opened over the overview is never
        // activated. The shell answers on the bus before that animation begins, saying no overview
        // shows: the overview is first awaited, then Escaped until the shell says it is gone.
        // A shell starting on busy processors may leave a call unanswered for a while.
        ASSERT_TRUE(waitUntil([&] { return overviewActive().value_or(false); }, 60000))
            << "gnome-shell does not show its overview";
        for (int attempt = 0; attempt < 10 && overviewActive().value_or(true); ++attempt) {
            ASSERT_TRUE(press({KEY_ESC}));
            waitUntil([&] { return !overviewActive().value_or(true); }, 3000);
        }
        ASSERT_FALSE(overviewActive().value_or(true)) << session.log("gnome-shell").toStdString();

        // The settings daemon's plugin that grabs GNOME's custom shortcuts through the shell.
        ASSERT_NE(session.start(mediaKeys, {}, "media-keys"), nullptr);
        ASSERT_TRUE(
            waitUntil([&] { return session.hasBusName("org.gnome.SettingsDaemon.MediaKeys"); }, 60000))
            << session.log("media-keys").toStdString();
    }

    // A chord on the seat's keyboard, as a user's fingers press it.
    bool press(std::initializer_list<int> keys) { return pressOnSeat(keyboard, keys); }

    // Whether the shell shows its overview; nothing when it does not answer.
    std::optional<bool> overviewActive() {
        QString out;
        if (session.run("gdbus",
                        {"call", "--session", "--dest", "org.gnome.Shell", "--object-path",
                         "/org/gnome/Shell", "--method", "org.freedesktop.DBus.Properties.Get",
                         "org.gnome.Shell", "OverviewActive"},
                        &out, 20000) != 0)
            return std::nullopt;
        if (out.contains("true")) return true;
        if (out.contains("false")) return false;
        return std::nullopt;
    }

    // The name of the X11 window GNOME has activated.
    QString activeWindowName() {
        QString out;
        session.run("xdotool", {"getactivewindow", "getwindowname"}, &out, 5000);
        return out.trimmed();
    }
    static QString fileText(const QString& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    QString toggleBinding() {
        QString out;
        session.run(
            "gsettings",
            {"get",
             "org.gnome.settings-daemon.plugins.media-keys.custom-keybinding:/org/gnome/settings-daemon/"
             "plugins/media-keys/custom-keybindings/parlandio-toggle/",
             "binding"},
            &out, 5000);
        return out.trimmed();
    }

    QProcess* keyboard = nullptr;
};

TEST_F(GnomeShellKeysE2E, TheWindowMenusKeyIsShownTakenAndAFreeKeyWrittenInTheRowDictates) {
    QProcess* parlandio = startParlandio({"--settings"});
    ASSERT_NE(parlandio, nullptr);
    // The row names the owner of Alt+Space and proposes a free key; the hot key shows taken.
    ASSERT_TRUE(waitUntil(
        [&] {
            const QString log = session.log("parlandio");
            return log.contains("„<Alt>space“ ist in GNOME schon belegt (org.gnome.desktop.wm.keybindings "
                                "activate-window-menu)") &&
                   log.contains("Frei ist zum Beispiel „<Control><Alt>space“") &&
                   log.contains(
                       "Hotkey Alt+Leertaste could not be registered: the desktop holds it (in GNOME "
                       "belegt (org.gnome.desktop.wm.keybindings activate-window-menu))");
        },
        60000))
        << session.log("parlandio").toStdString();
    EXPECT_TRUE(session.log("parlandio").contains("hot keys: X11-Tastenkürzel (nur in X11-Fenstern)"));

    // The settings open with the focus on the taken key's recorder: the user clicks it (Space), presses
    // the free key there, then writes GNOME's shortcuts with the row's button (its key, Alt+A).
    ASSERT_TRUE(waitUntil([&] { return activeWindowName() == "Parlandio Einstellungen"; }, 30000))
        << activeWindowName().toStdString();
    const QString settings = session.home() + "/.config/Parlandio/Parlandio.conf";
    const QString ctrlAlt = QStringLiteral("toggleHotkeyModifiers=786432");
    for (int attempt = 0; attempt < 3 && !fileText(settings).contains(ctrlAlt); ++attempt) {
        // A recorder already listening takes a key without a modifier for nothing.
        ASSERT_TRUE(press({KEY_SPACE}));
        ASSERT_TRUE(press({KEY_LEFTCTRL, KEY_LEFTALT, KEY_SPACE}));
        waitUntil([&] { return fileText(settings).contains(ctrlAlt); }, 5000);
    }
    ASSERT_TRUE(fileText(settings).contains(ctrlAlt)) << fileText(settings).toStdString();
    ASSERT_TRUE(press({KEY_LEFTALT, KEY_A}));
    ASSERT_TRUE(waitUntil([&] { return toggleBinding() == "'<Control><Alt>space'"; }, 10000))
        << toggleBinding().toStdString() << session.log("parlandio").toStdString();
    // The road line follows the written shortcuts without a restart.
    EXPECT_TRUE(waitUntil(
        [&] {
            return session.log("parlandio")
                .contains("[Parlandio] Roads changed; hot keys: GNOME-Tastenkürzel (parlandio --toggle)");
        },
        10000))
        << session.log("parlandio").toStdString();

    // The key reaches GNOME's settings daemon, which runs `parlandio --toggle`, from any window.
    dictateIntoMousepad([&] { return press({KEY_LEFTCTRL, KEY_LEFTALT, KEY_SPACE}); });
    EXPECT_FALSE(session.log("media-keys").contains("parlandio-toggle"))
        << session.log("media-keys").toStdString();

    // A logout with nothing pending waits for nothing but a status check that may be under way on
    // a worker. The time is printed, not bounded: checked are which waits the quit made and that it
    // ends.
    const auto waits = quitWaits(parlandio);
    ASSERT_TRUE(waits.has_value());
    EXPECT_EQ(waits->join("; ").toStdString(), "");
}

// Words begun 0.3 s after GNOME's custom shortcut, as a person says them, are heard in the first
// dictation after each start of the application and in one that keeps running; the text arrives in
// the user's window. Printed beside: the press to the toggle process's start, which is
// GNOME's own part (the shell takes the key, the settings daemon runs the command).
TEST_F(GnomeShellKeysE2E,
       WordsSaidThreeTenthsOfASecondAfterTheCustomShortcutAreHeardAfterAStartAndWhileRunning) {
    // The shortcuts as the settings' row writes them, on a key GNOME leaves free.
    ASSERT_TRUE(session.writeFile(session.home() + "/.config/Parlandio/Parlandio.conf",
                                  "[General]\nhasCompletedOnboarding=true\ntoggleHotkeyModifiers=786432\n"));
    const QString entry = QStringLiteral("org.gnome.settings-daemon.plugins.media-keys.custom-keybinding:"
                                         "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/"
                                         "parlandio-toggle/");
    for (const auto& [key, value] : {std::pair{"name", QStringLiteral("Parlandio")},
                                     {"command", QStringLiteral(PARLANDIO_BINARY " --toggle")},
                                     {"binding", QStringLiteral("<Control><Alt>space")}})
        ASSERT_EQ(session.run("gsettings", {"set", entry, key, value}), 0);
    ASSERT_EQ(
        session.run("gsettings", {"set", "org.gnome.settings-daemon.plugins.media-keys", "custom-keybindings",
                                  "['/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/"
                                  "parlandio-toggle/']"}),
        0);
    const auto pressShortcut = [&] { return press({KEY_LEFTCTRL, KEY_LEFTALT, KEY_SPACE}); };
    // The settings daemon grabs the key on its own time: once a press starts a toggle process (which,
    // with nothing running, only says so), the shortcut is in place.
    const FirstSamples began = firstSamples();
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto pressed = std::chrono::steady_clock::now();
            return pressShortcut() && waitUntil([&] { return began.startAfter(pressed).has_value(); }, 3000);
        },
        60000))
        << session.log("media-keys").toStdString();

    // The user's window, an X11 one that a click (xdotool) brings back to the front.
    QProcessEnvironment x11;
    x11.insert("GDK_BACKEND", "x11");
    ASSERT_NE(session.start("mousepad", {"--disable-server"}, "mousepad", x11), nullptr);
    ASSERT_TRUE(waitUntil([&] { return mousepad().startsWith("active=1"); }, 60000))
        << "mousepad never became the active window: " << mousepad().toStdString() << "\n"
        << session.log("mousepad").toStdString();

    QProcess* parlandio = nullptr;
    heardAfterAStartAndWhileRunning(
        "GNOME's custom shortcut", *pulse, began,
        {pressShortcut,
         {},
         [&] { return session.log("parlandio"); },
         [&] { return mousepad().count(spokenText); }},
        [&] {
            const qsizetype started = session.log("parlandio").size();
            parlandio = startParlandio();
            ASSERT_NE(parlandio, nullptr);
            const QRegularExpression ready(QStringLiteral("\\[Parlandio\\] Model [^\\n]+ loaded\n"));
            ASSERT_TRUE(waitUntil(
                [&] {
                    const QString log = session.log("parlandio");
                    return log.indexOf("GNOME-Tastenkürzel (parlandio --toggle)", started) >= 0 &&
                           log.indexOf(ready, started) >= 0;
                },
                120000))
                << session.log("parlandio").mid(started).toStdString();
            // Without a tray the application shows its window at the start; the user clicks back
            // into theirs.
            ASSERT_TRUE(waitUntil(
                [&] {
                    return session.run(
                               "xdotool",
                               {"search", "--onlyvisible", "--name", "Mousepad", "windowactivate", "--sync"},
                               nullptr, 10000) == 0 &&
                           mousepad().startsWith("active=1");
                },
                30000))
                << activeWindowName().toStdString();
        },
        [&] {
            ASSERT_EQ(::kill(pid_t(parlandio->processId()), SIGTERM), 0);
            ASSERT_TRUE(waitUntil([&] { return parlandio->state() == QProcess::NotRunning; }, 20000))
                << session.log("parlandio").toStdString();
        });
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
