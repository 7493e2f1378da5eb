#include "DesktopTestTools/NotificationServer.h"
#include "DesktopTestTools/Process.h"

#include <QDir>
#include <QFile>

namespace ParlandioTest {

SessionBus::SessionBus(const QString& folder) {
    const QString socket = QDir(folder).filePath(QStringLiteral("session-bus"));
    const QString config = QDir(folder).filePath(QStringLiteral("session-bus.conf"));
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly)) return;
    file.write(QStringLiteral(R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=%1</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)")
                   .arg(socket)
                   .toUtf8());
    file.close();
    leadOwnGroup(daemon_);
    daemon_.start(QStringLiteral("dbus-daemon"),
                  {QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"),
                   QStringLiteral("--nopidfile"), QStringLiteral("--print-address")});
    if (!daemon_.waitForStarted(5000)) return;
    // The daemon prints its address once it listens.
    QByteArray line;
    while (!line.contains('\n') && daemon_.state() == QProcess::Running) {
        daemon_.waitForReadyRead(200);
        line += daemon_.readAllStandardOutput();
    }
    address_ = QString::fromUtf8(line).trimmed();
}

SessionBus::~SessionBus() {
    endProcess(daemon_);
}

QDBusConnection SessionBus::connect(const QString& name) const {
    return QDBusConnection::connectToBus(address_, name);
}

NotificationServer::NotificationServer(QDBusConnection connection) : connection_(std::move(connection)) {
    registered_ = connection_.isConnected() &&
                  connection_.registerObject(QStringLiteral("/org/freedesktop/Notifications"), this,
                                             QDBusConnection::ExportAllSlots) &&
                  connection_.registerService(QStringLiteral("org.freedesktop.Notifications"));
}

NotificationServer::~NotificationServer() {
    if (!registered_) return;
    connection_.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
    connection_.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
}

QStringList NotificationServer::bodies() const {
    QStringList result;
    for (const auto& notification : received_) result << notification.body;
    return result;
}

uint NotificationServer::Notify(const QString& appName, uint replacesId, const QString&, const QString& summary,
                                const QString& body, const QStringList&, const QVariantMap& hints, int) {
    received_.push_back({appName, replacesId, summary, body, hints});
    return replacesId ? replacesId : nextId_++;
}

QStringList NotificationServer::GetCapabilities() {
    return {QStringLiteral("body")};
}

QString NotificationServer::GetServerInformation(QString& vendor, QString& version, QString& specVersion) {
    vendor = QStringLiteral("Parlandio tests");
    version = QStringLiteral("1");
    specVersion = QStringLiteral("1.2");
    return QStringLiteral("recording notification server");
}

void NotificationServer::CloseNotification(uint) {}

} // namespace ParlandioTest
