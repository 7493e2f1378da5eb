#include "DesktopTestTools/AccessibilitySession.h"

#include "DesktopTestTools/EventLoop.h"
#include "DesktopTestTools/Process.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <cstdlib>

namespace ParlandioTest {

bool accessibilityBusAvailable() {
    return !QStandardPaths::findExecutable("dbus-daemon").isEmpty() &&
           QFileInfo::exists("/usr/share/dbus-1/services/org.a11y.Bus.service");
}

PrivateSessionBus::PrivateSessionBus() {
    if (!runtime_.isValid() || QStandardPaths::findExecutable("dbus-daemon").isEmpty()) return;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "AT_SPI_BUS_ADDRESS", "DBUS_SESSION_BUS_ADDRESS"})
        env.remove(name);
    env.insert("GSETTINGS_BACKEND", "memory");
    env.insert("XDG_RUNTIME_DIR", runtime_.path());
    daemon_.setProcessEnvironment(env);
    leadOwnGroup(daemon_);
    daemon_.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
    if (!daemon_.waitForStarted()) return;
    if (!waitUntil([&] { return daemon_.canReadLine(); }, 10000)) return;
    address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
}

PrivateSessionBus::~PrivateSessionBus() { stop(); }

void PrivateSessionBus::stop() {
    endProcess(daemon_, 5000);
    address_.clear();
    // The accessibility bus leaves folders without write permission, which would keep the
    // runtime folder from being removed.
    if (runtime_.isValid()) {
        QDirIterator entries(runtime_.path(), QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden,
                             QDirIterator::Subdirectories);
        while (entries.hasNext())
            QFile::setPermissions(entries.next(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                      QFileDevice::ExeOwner);
    }
}

QProcessEnvironment PrivateSessionBus::environment(QProcessEnvironment base) const {
    base.remove("AT_SPI_BUS_ADDRESS");
    base.insert("DBUS_SESSION_BUS_ADDRESS", address_);
    return base;
}

void PrivateSessionBus::useInThisProcess() const {
    unsetenv("AT_SPI_BUS_ADDRESS");
    setenv("DBUS_SESSION_BUS_ADDRESS", address_.toLocal8Bit().constData(), 1);
}

} // namespace ParlandioTest
