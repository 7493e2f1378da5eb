#include "SwaySession.h"

#include "DesktopTestTools/EventLoop.h"
#include "Platform/Desktop/Wayland/WlrSwayIpc.h"

#include <QDir>
#include <QFile>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace ParlandioTest {

namespace {

bool lookUp(const QString& user, int& uid, int& gid) {
    const passwd* entry = ::getpwnam(user.toLocal8Bit().constData());
    if (!entry) return false;
    uid = int(entry->pw_uid);
    gid = int(entry->pw_gid);
    return true;
}

// The display of the XWayland that runs as the user in this session's runtime folder (":N" on its
// command line). The compositor starts it through a double fork, so it is found by its owner and
// environment, not its parent; an earlier session's may still be on its way out.
QString xwaylandDisplay(int uid, const QString& runtimeDir) {
    for (const QString& entry : QDir("/proc").entryList(QDir::Dirs)) {
        QFile status("/proc/" + entry + "/status");
        if (!status.open(QIODevice::ReadOnly)) continue;
        const QString text = QString::fromLatin1(status.readAll());
        if (!text.startsWith("Name:\tXwayland")) continue;
        const int at = text.indexOf("\nUid:\t");
        if (at < 0 || text.mid(at + 6).section('\t', 0, 0).toInt() != uid) continue;
        QFile environ("/proc/" + entry + "/environ");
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

SwaySession::SwaySession(const QString& configExtra, bool xwayland, const QString& user) : user_(user) {
    if (!lookUp(user_, uid_, gid_)) {
        // Another test may create the user at the same time: look again whatever useradd said.
        QProcess::execute("useradd", {"--system", "--no-create-home", "--shell", "/usr/sbin/nologin", user_});
        if (!lookUp(user_, uid_, gid_)) {
            error_ = "cannot create the user " + user_;
            return;
        }
    }
    QByteArray pattern = QDir::tempPath().toLocal8Bit() + "/parlandio-sway-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
        error_ = "no temporary folder";
        return;
    }
    root_ = QString::fromLocal8Bit(pattern);
    QDir().mkpath(runtimeDir());
    QDir().mkpath(home() + "/.config");
    QFile::setPermissions(root_, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                     QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                     QFileDevice::ExeOther);
    QFile::setPermissions(runtimeDir(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    {
        QFile config(root_ + "/sway.conf");
        config.open(QIODevice::WriteOnly);
        config.write("output HEADLESS-1 resolution 1280x720\n");
        config.write(xwayland ? "xwayland force\n" : "xwayland disable\n");
        config.write(configExtra.toUtf8() + "\n");
    }
    giveToUser(root_);

    environment_.insert("HOME", home());
    environment_.insert("USER", user_);
    environment_.insert("LOGNAME", user_);
    environment_.insert("PATH", "/usr/local/bin:/usr/bin:/bin");
    environment_.insert("LANG", "C.UTF-8");
    environment_.insert("XDG_RUNTIME_DIR", runtimeDir());
    environment_.insert("XDG_CONFIG_HOME", home() + "/.config");
    const QString bus = "unix:path=" + runtimeDir() + "/bus";
    environment_.insert("DBUS_SESSION_BUS_ADDRESS", bus);
    if (!start("dbus-daemon", {"--session", "--nofork", "--nopidfile", "--address=" + bus}, "dbus") ||
        !waitUntil([&] { return QFile::exists(runtimeDir() + "/bus"); }, 10000)) {
        error_ = "the session bus did not start";
        return;
    }

    QProcessEnvironment compositor;
    compositor.insert("WLR_BACKENDS", "headless");
    compositor.insert("WLR_LIBINPUT_NO_DEVICES", "1");
    compositor.insert("WLR_RENDERER", "pixman");
    if (!start("sway", {"-c", root_ + "/sway.conf"}, "sway", compositor)) {
        error_ = "sway did not start";
        return;
    }
    QString socket;
    const bool up = waitUntil(
        [&] {
            for (const QString& name : QDir(runtimeDir()).entryList(QDir::System | QDir::Files)) {
                if (name.startsWith("wayland-") && !name.endsWith(".lock")) waylandSocket_ = runtimeDir() + "/" + name;
                if (name.startsWith("sway-ipc.")) ipcSocket_ = runtimeDir() + "/" + name;
            }
            return !waylandSocket_.isEmpty() && !ipcSocket_.isEmpty();
        },
        20000);
    if (!up) {
        error_ = "sway did not open its sockets: " + log("sway");
        return;
    }
    environment_.insert("WAYLAND_DISPLAY", QFileInfo(waylandSocket_).fileName());
    environment_.insert("SWAYSOCK", ipcSocket_);
    environment_.insert("XDG_SESSION_TYPE", "wayland");
    environment_.insert("XDG_CURRENT_DESKTOP", "sway");
    if (xwayland) {
        const bool x = waitUntil(
            [&] {
                xDisplay_ = xwaylandDisplay(uid_, runtimeDir());
                return !xDisplay_.isEmpty();
            },
            20000);
        if (!x) {
            error_ = "XWayland did not start: " + log("sway");
            return;
        }
        environment_.insert("DISPLAY", xDisplay_);
    }
    ready_ = true;
}

SwaySession::~SwaySession() {
    for (auto it = processes_.rbegin(); it != processes_.rend(); ++it) {
        QProcess* process = it->get();
        if (process->state() == QProcess::NotRunning) continue;
        process->terminate();
        if (!process->waitForFinished(5000)) {
            process->kill();
            process->waitForFinished(5000);
        }
    }
    processes_.clear();
    if (!root_.isEmpty()) {
        std::error_code ignored;
        std::filesystem::remove_all(root_.toStdString(), ignored);
    }
}

QStringList SwaySession::asUser(const QString& program, const QStringList& arguments) const {
    // setpriv replaces itself by the program: the recorded pid is the program's own.
    return QStringList{"--reuid=" + QString::number(uid_), "--regid=" + QString::number(gid_), "--clear-groups",
                       "--", program} +
           arguments;
}

QProcess* SwaySession::start(const QString& program, const QStringList& arguments, const QString& logName,
                             const QProcessEnvironment& extra) {
    auto process = std::make_unique<QProcess>();
    QProcessEnvironment environment = environment_;
    for (const QString& key : extra.keys()) environment.insert(key, extra.value(key));
    process->setProcessEnvironment(environment);
    process->setWorkingDirectory(home());
    process->setProcessChannelMode(QProcess::MergedChannels);
    process->setStandardOutputFile(root_ + "/" + logName + ".log", QIODevice::Append);
    process->start("setpriv", asUser(program, arguments));
    if (!process->waitForStarted(10000)) return nullptr;
    processes_.push_back(std::move(process));
    return processes_.back().get();
}

int SwaySession::run(const QString& program, const QStringList& arguments, QString* out, int timeoutMs,
                     const QProcessEnvironment& extra) {
    QProcess process;
    QProcessEnvironment environment = environment_;
    for (const QString& key : extra.keys()) environment.insert(key, extra.value(key));
    process.setProcessEnvironment(environment);
    process.setWorkingDirectory(home());
    process.start("setpriv", asUser(program, arguments));
    if (!process.waitForStarted(10000)) return -1;
    if (!waitUntil([&] { return process.state() == QProcess::NotRunning; }, timeoutMs)) {
        process.kill();
        process.waitForFinished();
        return -1;
    }
    if (out) *out = QString::fromUtf8(process.readAllStandardOutput());
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

bool SwaySession::command(const QString& command) {
    return run("swaymsg", {command}) == 0;
}

QString SwaySession::focusedApp() {
    auto window = Platform::Desktop::WlrSwayIpc(ipcSocket_.toStdString()).focusedWindow();
    return window ? QString::fromStdString(window->appId) : QString();
}

QString SwaySession::log(const QString& logName) const {
    QFile file(root_ + "/" + logName + ".log");
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll());
}

bool SwaySession::giveToUser(const QString& path) const {
    return QProcess::execute("chown", {"-R", QString::number(uid_) + ":" + QString::number(gid_), path}) == 0;
}

} // namespace ParlandioTest
