/*
 * Sets up a desktop session for another user: the account, a private folder tree, an environment
 * and a D-Bus daemon, in that order, since each step needs the ones before. Programs are run
 * through setpriv with the user's ids, which like useradd and chown needs the rights of root.
 * start() records a process for the destructor to end, while run() waits for its program and keeps
 * nothing. When a step of the constructor fails, error_ says why and ready_ stays false.
 */
#include "DesktopTestTools/UserSession.h"

#include "DesktopTestTools/EventLoop.h"
#include "DesktopTestTools/Process.h"
#include "TestSupport/BusConfiguration.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace ParlandioTest {

namespace {

// How long a program may take to start (fork and exec) on two busy processors.
constexpr int startBoundMs = 60000;

// getpwnam() answers in storage that its next call overwrites, so the ids are copied out at once.
bool lookUp(const QString& user, int& uid, int& gid) {
    const passwd* entry = ::getpwnam(user.toLocal8Bit().constData());
    if (!entry) return false;
    uid = int(entry->pw_uid);
    gid = int(entry->pw_gid);
    return true;
}

} // namespace

UserSession::UserSession(const QString& user) : user_(user) {
    if (!lookUp(user_, uid_, gid_)) {
        // Another test may create the user at the same time: look again whatever useradd said.
        QProcess::execute("useradd", {"--system", "--no-create-home", "--shell", "/usr/sbin/nologin", user_});
        if (!lookUp(user_, uid_, gid_)) {
            error_ = "cannot create the user " + user_;
            return;
        }
    }
    // The folder of X sockets that a system's start-up makes; XWayland gives up without it (a
    // machine where no X server ran since the boot has none).
    if (::mkdir("/tmp/.X11-unix", 01777) == 0) ::chmod("/tmp/.X11-unix", 01777);
    QByteArray pattern = QDir::tempPath().toLocal8Bit() + "/parlandio-session-XXXXXX";
    // mkdtemp() writes the chosen name over the X's in pattern, which is then the real path.
    if (!::mkdtemp(pattern.data())) {
        error_ = "no temporary folder";
        return;
    }
    root_ = QString::fromLocal8Bit(pattern);
    QDir().mkpath(runtimeDir());
    QDir().mkpath(home() + "/.config");
    // mkdtemp() makes the folder with mode 0700; this opens it to 0755, while the runtime folder
    // below it stays at 0700.
    QFile::setPermissions(root_, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                     QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                     QFileDevice::ExeOther);
    QFile::setPermissions(runtimeDir(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // Everything so far was made by the test's own user; the recursive change covers the runtime
    // folder, the home and .config.
    giveToUser(root_);

    // The environment begins empty, so nothing of the test's own, such as its DISPLAY, reaches the
    // user's programs.
    environment_.insert("HOME", home());
    environment_.insert("USER", user_);
    environment_.insert("LOGNAME", user_);
    environment_.insert("PATH", "/usr/local/bin:/usr/bin:/bin");
    environment_.insert("LANG", "C.UTF-8");
    environment_.insert("XDG_RUNTIME_DIR", runtimeDir());
    environment_.insert("XDG_CONFIG_HOME", home() + "/.config");
    environment_.insert("DBUS_SESSION_BUS_ADDRESS", busAddress());
    environment_.insert("XDG_SESSION_TYPE", "wayland");

    // The session's bus starts what a desktop session starts on demand for any program: the
    // accessibility bus, the settings service (writing into this session's home) and the portals'
    // permission store. The desktop's other services come only where a test starts them.
    const BusConfiguration bus(root_.toStdString() + "/bus", busAddress().toStdString());
    for (const char* service :
         {"org.a11y.Bus", "ca.desrt.dconf", "org.freedesktop.impl.portal.PermissionStore"})
        bus.bringInstalled(service);
    // The bus files were written after the first change of owner, and the daemon, which runs as
    // the user, needs them next.
    giveToUser(root_ + "/bus");
    QProcess* daemon =
        start("dbus-daemon",
              {"--config-file=" + QString::fromStdString(bus.file()), "--nofork", "--nopidfile"}, "dbus");
    // The daemon makes its socket file when it listens, so the file's appearance shows that
    // clients can connect.
    if (!bus.ok() || !daemon || !waitUntil([&] { return QFile::exists(runtimeDir() + "/bus"); }, 10000)) {
        error_ = "the session bus did not start";
        return;
    }
    ready_ = true;
}

UserSession::~UserSession() {
    // The bus daemon was started first and so ends last, after the programs that use it.
    for (auto it = processes_.rbegin(); it != processes_.rend(); ++it) stop(it->get());
    processes_.clear();
    // root_ is empty when the constructor gave up before it had a folder.
    if (!root_.isEmpty()) {
        std::error_code ignored;
        std::filesystem::remove_all(root_.toStdString(), ignored);
    }
}

// With uid 998 and gid 997, "ls" with "-l" becomes: --reuid=998 --regid=997 --clear-groups -- ls
// -l. The "--" keeps setpriv from reading what follows as its own options.
QStringList UserSession::asUser(const QString& program, const QStringList& arguments) const {
    // setpriv replaces itself by the program: the recorded pid is the program's own.
    return QStringList{"--reuid=" + QString::number(uid_), "--regid=" + QString::number(gid_), "--clear-groups",
                       "--", program} +
           arguments;
}

QProcessEnvironment UserSession::merged(const QProcessEnvironment& extra) const {
    QProcessEnvironment environment = environment_;
    // A variable in extra replaces the session's one of the same name.
    for (const QString& key : extra.keys()) environment.insert(key, extra.value(key));
    return environment;
}

QProcess* UserSession::start(const QString& program, const QStringList& arguments, const QString& logName,
                             const QProcessEnvironment& extra) {
    auto process = std::make_unique<QProcess>();
    process->setProcessEnvironment(merged(extra));
    process->setWorkingDirectory(home());
    process->setProcessChannelMode(QProcess::MergedChannels);
    // Appending lets several programs, or several starts of one, share a log name without erasing
    // what came before.
    process->setStandardOutputFile(root_ + "/" + logName + ".log", QIODevice::Append);
    leadOwnGroup(*process);
    process->start("setpriv", asUser(program, arguments));
    // Covers the start of setpriv, which runs the program after that: a program that is missing
    // shows as a process that soon ends. On failure the QProcess is destroyed here and not
    // recorded.
    if (!process->waitForStarted(startBoundMs)) return nullptr;
    // The list holds pointers, so the QProcess given to the caller stays where it is as the list
    // grows. It is valid until the session goes, even after stop().
    processes_.push_back(std::move(process));
    return processes_.back().get();
}

int UserSession::run(const QString& program, const QStringList& arguments, QString* out, int timeoutMs,
                     const QProcessEnvironment& extra) {
    QProcess process;
    process.setProcessEnvironment(merged(extra));
    process.setWorkingDirectory(home());
    process.start("setpriv", asUser(program, arguments));
    if (!process.waitForStarted(startBoundMs)) return -1;
    if (!waitUntil([&] { return process.state() == QProcess::NotRunning; }, timeoutMs)) {
        process.kill();
        // Collects the killed program before its QProcess is destroyed. On this path out is left
        // untouched.
        process.waitForFinished();
        return -1;
    }
    if (out) *out = QString::fromUtf8(process.readAllStandardOutput());
    // A program ended by a signal has no exit code of its own and counts as -1.
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

// The folder that holds the file goes to the user with everything in it, so the path belongs
// inside the session's tree: a file directly in /tmp would hand over all of /tmp.
bool UserSession::writeFile(const QString& path, const QByteArray& content) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    file.write(content);
    file.close();
    return ::chown(path.toLocal8Bit().constData(), uid_t(uid_), gid_t(gid_)) == 0 &&
           giveToUser(QFileInfo(path).path());
}

bool UserSession::giveToUser(const QString& path) const {
    return QProcess::execute("chown", {"-R", QString::number(uid_) + ":" + QString::number(gid_), path}) == 0;
}

QString UserSession::log(const QString& logName) const {
    QFile file(root_ + "/" + logName + ".log");
    // A log that does not exist yet reads as empty.
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll());
}

void UserSession::stop(QProcess* process) {
    // Null is accepted, so a result of start() can be passed on unchecked. The process stays in
    // the list.
    if (process) endProcess(*process, 5000);
}

bool UserSession::hasBusName(const QString& name) {
    QString out;
    // dbus-send finds the bus through the session's DBUS_SESSION_BUS_ADDRESS. A bus that does not
    // answer counts as not having the name.
    if (run("dbus-send", {"--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                          "org.freedesktop.DBus.NameHasOwner", "string:" + name},
            &out, 5000) != 0)
        return false;
    return out.contains("boolean true");
}

} // namespace ParlandioTest
