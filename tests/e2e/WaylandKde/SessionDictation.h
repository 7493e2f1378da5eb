#pragma once

#include "DesktopTestTools/Desktop.h"
#include "DesktopTestTools/PulseServer.h"
#include "DesktopTestTools/StuckSpawnReaper.h"
#include "DesktopTestTools/UserSession.h"
#include "E2eDesktop.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <vector>

namespace ParlandioTest {

// What the dictations in a desktop session of an unprivileged user share: the session with its
// bus, a root sound server whose microphone pipe the user's programs reach, the speech model
// installed in the user's home (its decoder says spokenText for up to 1.5 s of speech), the
// application started as the user, and mousepad read back through the accessibility bus. The
// speech comes from spokenWord().
class SessionDictation : public ::testing::Test {
protected:
    static const QString spokenText;

    // Checks the tools, starts the sound server and installs the model; the compositor is the
    // test's own. Returns false (the test skipped or failed) when something is missing.
    void SetUpSession(const QStringList& programs);
    void TearDown() override;

    // Switches accessibility on, as a user does in the desktop's settings.
    bool enableAccessibility();
    // mutter or gnome-shell (`program`) headless with one virtual monitor on the Wayland socket
    // `socketName`: waits until its XWayland runs and `ready` holds, points the session's programs
    // at it, switches accessibility on and keeps a keyboard on its seat (GTK windows become active
    // only on a seat with one); the keyboard presses the chords written to it (mutter-keyboard.py).
    void startMutter(const QString& program, const QString& socketName, const std::function<bool()>& ready,
                     QProcess** keyboard);
    // Presses a chord of Linux key codes on the keyboard startMutter keeps; answers once mutter has
    // taken every key.
    bool pressOnSeat(QProcess* keyboard, std::initializer_list<int> keys);
    // Types "a" on that keyboard until it arrives in the window in front (`text` reads what arrived
    // there), which shows the window has the focus; answers what arrived once it stays the same.
    // A probe typed before the focus came may arrive late: more than one "a" is no fault.
    QString typeFocusProbe(QProcess* keyboard, const std::function<QString()>& text);
    // The application as the user, line-buffered so a failure shows what it said.
    QProcess* startParlandio(const QStringList& arguments = {});
    // mousepad's state through the accessibility bus: "active=1\n<text>", empty when not found.
    QString mousepad();
    // Whether the recording overlay shows (on the session's X display).
    bool overlayVisible();
    // A dictation into mousepad, started as a native Wayland window in front, as a user makes it:
    // `press` starts and stops the recording (the desktop's shortcut, or the toggle command), and
    // the spoken text must arrive in mousepad.
    void dictateIntoMousepad(const std::function<bool()>& press);
    // One dictation once the model is loaded: `press` starts the recording, the speech plays 0.3 s
    // after the press (see PulseServer::pressAndSpeak), `press` stops it. Prints how long after the
    // press the recording took its first sample.
    void dictate(const std::function<bool()>& press);
    // When the application's recordings began (startParlandio tells it where).
    FirstSamples firstSamples() const { return FirstSamples(session.home() + "/first-samples"); }
    // See ParlandioTest::quitWaits.
    std::optional<QStringList> quitWaits(QProcess* parlandio) {
        return ParlandioTest::quitWaits(*parlandio, [this] { return session.log("parlandio"); });
    }

    // Where the presses given to dictate are a key helper program's: the moment it said it sent
    // the key (see keySentAt), which the press sets; the words are timed from it.
    std::optional<std::chrono::steady_clock::time_point> keySent;
    bool pressesSayWhenTheKeyWent = false;

    QTemporaryDir scratch;
    UserSession session;
    std::unique_ptr<PulseServer> pulse;
    // gnome-shell can hang in a spawn of its own at its start (see StuckSpawnReaper).
    std::unique_ptr<StuckSpawnReaper> compositorForks;

private:
    void installModel();
};

} // namespace ParlandioTest
