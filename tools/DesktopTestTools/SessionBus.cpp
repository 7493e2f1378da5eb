/*
 * Writes a bus configuration into a folder, runs dbus-daemon on it and keeps the address the
 * daemon prints. That address is the sign of success: the constructor returns early on a failure
 * and leaves it empty, which running() reports as false. offer() adds a service while the daemon
 * runs, and environment() and useInThisProcess() pass the address on to clients. stop() ends the
 * daemon and clears the address.
 */
#include "DesktopTestTools/SessionBus.h"

#include "DesktopTestTools/Process.h"

#include <QDBusMessage>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>

#include <cstdlib>

namespace ParlandioTest {

// folder_ is made from own_, which therefore has to be declared before it.
SessionBus::SessionBus(const QString& folder, const QStringList& installed)
    : folder_(folder.isEmpty() ? own_.path() : folder) {
    if (folder.isEmpty() && !own_.isValid()) return;
    configuration_ = std::make_unique<BusConfiguration>(
        QDir(folder_).filePath("bus-configuration").toStdString(),
        "unix:path=" + QDir(folder_).filePath("session-bus").toStdString());
    if (!configuration_->ok()) return;
    for (const QString& name : installed)
        if (!configuration_->bringInstalled(name.toStdString())) return;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "AT_SPI_BUS_ADDRESS", "DBUS_SESSION_BUS_ADDRESS"})
        env.remove(name);
    env.insert("GSETTINGS_BACKEND", "memory");
    env.insert("XDG_RUNTIME_DIR", folder_);
    daemon_.setProcessEnvironment(env);
    leadOwnGroup(daemon_);
    daemon_.start("dbus-daemon", {"--config-file=" + QString::fromStdString(configuration_->file()),
                                  "--nofork", "--nopidfile", "--print-address=1"});
    if (!daemon_.waitForStarted(5000)) return;
    // The daemon prints its address once it listens. Waited for without an event loop: a test may
    // make its bus before its application.
    QDeadlineTimer deadline(10000);
    // Waits in steps of 200 ms, so that a daemon that ends early, for example over its
    // configuration, is noticed long before the 10 s are over.
    while (!daemon_.canReadLine() && daemon_.state() == QProcess::Running && !deadline.hasExpired())
        daemon_.waitForReadyRead(200);
    if (daemon_.canReadLine()) address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
}

SessionBus::~SessionBus() {
    stop();
}

void SessionBus::stop() {
    endProcess(daemon_, 5000);
    // From here running() is false and offer() refuses.
    address_.clear();
    // The accessibility bus leaves folders without write permission, which would keep the
    // temporary folder from being removed.
    if (!folder_.isEmpty()) {
        // Hidden folders are included, since one without write permission would block the removal
        // just as well.
        QDirIterator entries(folder_, QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden,
                             QDirIterator::Subdirectories);
        while (entries.hasNext())
            QFile::setPermissions(entries.next(),
                                  QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
}

QDBusConnection SessionBus::connect(const QString& name) const {
    return QDBusConnection::connectToBus(address_, name);
}

bool SessionBus::offer(const QString& name, const QString& command) {
    // running() is asked first: after an early return in the constructor configuration_ may be
    // null.
    if (!running() || !configuration_->offer(name.toStdString(), command.toStdString())) return false;
    // The daemon reads its service folder again before it answers.
    QDBusConnection bus = connect(QStringLiteral("offering"));
    const QDBusMessage reply = bus.call(QDBusMessage::createMethodCall(
        "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReloadConfig"));
    // Qt keeps named connections, and connecting again under a kept name returns the old one.
    // Dropping it gives the next offer() a fresh connection.
    QDBusConnection::disconnectFromBus(QStringLiteral("offering"));
    // An error or a missing answer comes back as an error message, and so as false.
    return reply.type() == QDBusMessage::ReplyMessage;
}

QProcessEnvironment SessionBus::environment(QProcessEnvironment base) const {
    base.remove("AT_SPI_BUS_ADDRESS");
    base.insert("DBUS_SESSION_BUS_ADDRESS", address_);
    return base;
}

// Qt keeps the connection that QDBusConnection::sessionBus() first makes, so this has to come
// before its first use in the process.
void SessionBus::useInThisProcess() const {
    unsetenv("AT_SPI_BUS_ADDRESS");
    setenv("DBUS_SESSION_BUS_ADDRESS", address_.toLocal8Bit().constData(), 1);
}

} // namespace ParlandioTest
