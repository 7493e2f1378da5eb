#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

namespace ParlandioTest {

// A headless sway (pixman renderer, no input devices) of an unprivileged user (created when
// missing), on a private runtime folder. Programs started through it run as that user inside the
// session; every one is recorded, and only those are ended when the object goes.
class SwaySession {
public:
    // `configExtra` is appended to the compositor's configuration; `xwayland` starts XWayland too.
    explicit SwaySession(const QString& configExtra = {}, bool xwayland = false,
                         const QString& user = QStringLiteral("parlandio-wlr"));
    ~SwaySession();
    SwaySession(const SwaySession&) = delete;
    SwaySession& operator=(const SwaySession&) = delete;

    bool ready() const { return ready_; }
    const QString& error() const { return error_; }
    const QString& root() const { return root_; }
    QString runtimeDir() const { return root_ + "/run"; }
    QString home() const { return root_ + "/home"; }
    // The compositor's Wayland socket, as a path (usable by this process too), and its IPC socket.
    QString waylandSocket() const { return waylandSocket_; }
    QString ipcSocket() const { return ipcSocket_; }
    // The XWayland display (":N"); empty without XWayland.
    QString xDisplay() const { return xDisplay_; }
    QProcessEnvironment environment() const { return environment_; }

    // Starts a program as the user inside the session; its output goes to <root>/<logName>.log.
    QProcess* start(const QString& program, const QStringList& arguments, const QString& logName,
                    const QProcessEnvironment& extra = {});
    // Runs a program as the user to its end; its exit code, -1 when it failed or took too long.
    int run(const QString& program, const QStringList& arguments, QString* out = nullptr, int timeoutMs = 15000,
            const QProcessEnvironment& extra = {});
    // swaymsg COMMAND; answers whether sway took it.
    bool command(const QString& command);
    // The app id (or X11 class) of the focused window, empty when none.
    QString focusedApp();
    QString log(const QString& logName) const;
    // Hands a file or folder (recursively) to the user.
    bool giveToUser(const QString& path) const;

private:
    QStringList asUser(const QString& program, const QStringList& arguments) const;

    QString user_, root_, error_, waylandSocket_, ipcSocket_, xDisplay_;
    int uid_ = -1, gid_ = -1;
    bool ready_ = false;
    QProcessEnvironment environment_;
    std::vector<std::unique_ptr<QProcess>> processes_;
};

} // namespace ParlandioTest
