#pragma once

#include "DesktopTestTools/UserSession.h"

#include <QProcess>
#include <QString>

namespace ParlandioTest {

// A headless sway (pixman renderer, no input devices) in a session of an unprivileged user (see
// UserSession). Programs started through it run as that user inside the compositor's session.
class SwaySession : public UserSession {
public:
    // `configExtra` is appended to the compositor's configuration; `xwayland` starts XWayland too.
    explicit SwaySession(const QString& configExtra = {}, bool xwayland = false,
                         const QString& user = QStringLiteral("parlandio-wlr"));

    // The compositor's Wayland socket, as a path (usable by this process too), and its IPC socket.
    QString waylandSocket() const { return waylandSocket_; }
    QString ipcSocket() const { return ipcSocket_; }
    // The XWayland display (":N"); empty without XWayland.
    QString xDisplay() const { return xDisplay_; }
    // The compositor's process id.
    qint64 compositorPid() const { return compositor_ ? compositor_->processId() : 0; }

    // swaymsg COMMAND; answers whether sway took it. `reply` gets what swaymsg printed.
    bool command(const QString& command, QString* reply = nullptr);
    // The app id (or X11 class) of the focused window, empty when none.
    QString focusedApp();

    // Opens a foot terminal with the app id whose shell copies every byte typed or pasted into
    // `file` (made anew) as it arrives, and waits until it has the focus; false when it never did
    // (its output is in the log "foot").
    bool openTerminal(const QString& file, const QString& appId = QStringLiteral("foot"));
    // The clipboard's text (the primary selection's with `primary`), as a native program pastes it.
    QString paste(bool primary = false);

private:
    QString waylandSocket_, ipcSocket_, xDisplay_;
    QProcess* compositor_ = nullptr;
};

// The text of a file, empty when it cannot be read.
QString fileText(const QString& file);

} // namespace ParlandioTest
