/*
 * Starts sway as the session's user and lets tests drive it. The constructor writes the
 * configuration, starts the compositor, waits for its sockets and only then sets the variables
 * that lead programs to it; a step that fails calls fail() and skips the rest. The other methods
 * build on those sockets, through swaymsg, wl-paste or a direct question over IPC.
 */
#include "SwaySession.h"

#include "DesktopTestTools/EventLoop.h"
#include "Platform/Desktop/Wayland/WlrSwayIpc.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <memory>
#include <optional>

namespace ParlandioTest {

namespace {

// The display of the XWayland that runs as the user in this session's runtime folder (":N" on its
// command line). The compositor starts it through a double fork, so it is found by its owner and
// environment, not its parent; an earlier session's may still be on its way out.
QString xwaylandDisplay(int uid, const QString& runtimeDir) {
    // Entries that are not processes have no status file, and a process may end between two reads;
    // both are passed over when a file does not open.
    for (const QString& entry : QDir("/proc").entryList(QDir::Dirs)) {
        QFile status("/proc/" + entry + "/status");
        if (!status.open(QIODevice::ReadOnly)) continue;
        const QString text = QString::fromLatin1(status.readAll());
        if (!text.startsWith("Name:\tXwayland")) continue;
        // The offset of 6 skips the line break, "Uid:" and the tab. The first of the numbers that
        // follow is the real user id.
        const int at = text.indexOf("\nUid:\t");
        if (at < 0 || text.mid(at + 6).section('\t', 0, 0).toInt() != uid) continue;
        QFile environ("/proc/" + entry + "/environ");
        // The entries are separated by zero bytes and compared whole, so a runtime folder whose
        // path merely begins with this one does not match.
        if (!environ.open(QIODevice::ReadOnly) ||
            !environ.readAll().split('\0').contains("XDG_RUNTIME_DIR=" + runtimeDir.toLocal8Bit()))
            continue;
        QFile command("/proc/" + entry + "/cmdline");
        if (!command.open(QIODevice::ReadOnly)) continue;
        for (const QByteArray& argument : command.readAll().split('\0'))
            if (argument.startsWith(':')) return QString::fromLatin1(argument);
    }
    return {};
}

} // namespace

SwaySession::SwaySession(const QString& configExtra, bool xwayland, const QString& user) : UserSession(user) {
    if (!ready()) return;
    // "force" starts XWayland at once; otherwise sway waits for a first X client, and the wait for
    // the display below would have nothing to find.
    const QByteArray config = "output HEADLESS-1 resolution 1280x720\n" +
                              QByteArray(xwayland ? "xwayland force\n" : "xwayland disable\n") +
                              configExtra.toUtf8() + "\n";
    if (!writeFile(root() + "/sway.conf", config)) {
        fail("cannot write the compositor's configuration");
        return;
    }

    QProcessEnvironment compositor;
    compositor.insert("WLR_BACKENDS", "headless");
    compositor.insert("WLR_LIBINPUT_NO_DEVICES", "1");
    compositor.insert("WLR_RENDERER", "pixman");
    compositor_ = start("sway", {"-c", root() + "/sway.conf"}, "sway", compositor);
    if (!compositor_) {
        fail("sway did not start");
        return;
    }
    const bool up = waitUntil(
        [&] {
            // Sway picks the names of its sockets, so the folder is searched for them. Qt lists
            // sockets only with QDir::System; the ".lock" file beside the Wayland socket is not
            // one.
            for (const QString& name : QDir(runtimeDir()).entryList(QDir::System | QDir::Files)) {
                if (name.startsWith("wayland-") && !name.endsWith(".lock"))
                    waylandSocket_ = runtimeDir() + "/" + name;
                if (name.startsWith("sway-ipc.")) ipcSocket_ = runtimeDir() + "/" + name;
            }
            return !waylandSocket_.isEmpty() && !ipcSocket_.isEmpty();
        },
        60000);
    if (!up) {
        fail("sway did not open its sockets: " + log("sway"));
        return;
    }
    // The bare name is enough, as Wayland clients look it up in their runtime folder.
    setVariable("WAYLAND_DISPLAY", QFileInfo(waylandSocket_).fileName());
    setVariable("SWAYSOCK", ipcSocket_);
    setVariable("XDG_CURRENT_DESKTOP", "sway");
    if (xwayland) {
        const bool x = waitUntil(
            [&] {
                xDisplay_ = xwaylandDisplay(uid(), runtimeDir());
                return !xDisplay_.isEmpty();
            },
            60000);
        if (!x) {
            fail("XWayland did not start: " + log("sway"));
            return;
        }
        setVariable("DISPLAY", xDisplay_);
    }
}

bool SwaySession::command(const QString& command, QString* reply) {
    // sway answers on its own time, which two busy processors can stretch well past a few seconds.
    return run("swaymsg", {command}, reply, 60000) == 0;
}

QString SwaySession::focusedApp() {
    using Window = Platform::Desktop::WlrSwayIpc::Window;
    // Answered within the question's bound, whatever sway does.
    auto answer = std::make_shared<std::optional<std::optional<Window>>>();
    // The answer is shared with the callback, so one that came after the wait had ended would
    // still have a place to write to.
    Platform::Desktop::WlrSwayIpc(ipcSocket_.toStdString()).askFocusedWindow([answer](std::optional<Window> window) {
        *answer = std::move(window);
    });
    waitUntil([&] { return answer->has_value(); }, 60000);
    // Empty when no answer came, when there is no window, and when the window has no app id.
    return *answer && **answer ? QString::fromStdString((*answer)->value().appId) : QString();
}

bool SwaySession::openTerminal(const QString& file, const QString& appId) {
    // With the old file gone, its existence below proves that the new shell has made it.
    QFile::remove(file);
    // Raw mode is set before `cat` opens the file: the terminal would otherwise hold input back
    // until a line ends. So once the file exists, bytes are already passed on as they come.
    if (!start("foot", {"--app-id=" + appId, "sh", "-c", "stty raw -echo; exec cat > " + file}, "foot"))
        return false;
    return waitUntil([&] { return focusedApp() == appId && QFile::exists(file); }, 60000);
}

QString SwaySession::paste(bool primary) {
    QString out;
    // wl-paste would otherwise add a line break of its own to text.
    QStringList arguments{"--no-newline"};
    if (primary) arguments << "--primary";
    run("wl-paste", arguments, &out, 5000);
    return out;
}

QString fileText(const QString& file) {
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

} // namespace ParlandioTest
