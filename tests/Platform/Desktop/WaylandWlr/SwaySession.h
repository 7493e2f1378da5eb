#pragma once

#include "DesktopTestTools/UserSession.h"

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

    // swaymsg COMMAND; answers whether sway took it.
    bool command(const QString& command);
    // The app id (or X11 class) of the focused window, empty when none.
    QString focusedApp();

private:
    QString waylandSocket_, ipcSocket_, xDisplay_;
};

} // namespace ParlandioTest
