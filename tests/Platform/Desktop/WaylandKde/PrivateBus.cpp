/*
 * Runs a dbus-daemon for the object's lifetime and keeps the address it prints, which connect()
 * uses for named connections.
 */
#include "PrivateBus.h"

#include "DesktopTestTools/Process.h"

namespace ParlandioTest {

PrivateBus::PrivateBus() {
    leadOwnGroup(daemon_);
    daemon_.start("dbus-daemon", {"--session", "--nofork", "--nopidfile", "--address=unix:tmpdir=/tmp",
                                  "--print-address=1"});
    if (!daemon_.waitForStarted(5000)) return;
    while (daemon_.state() == QProcess::Running && !daemon_.canReadLine()) daemon_.waitForReadyRead(10000);
    // The loop waited for a whole line, so a running daemon's address is not cut short; trimmed()
    // drops the newline.
    address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
}

PrivateBus::~PrivateBus() {
    endProcess(daemon_);
}

QDBusConnection PrivateBus::connect(const QString& name) const {
    return QDBusConnection::connectToBus(address_, name);
}

} // namespace ParlandioTest
