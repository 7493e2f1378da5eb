/*
 * Claims the notification service on a bus and records what is sent to it. Qt delivers incoming
 * D-Bus calls to the exported slots, where Notify appends to the list that bodies reads.
 */
#include "DesktopTestTools/NotificationServer.h"

namespace ParlandioTest {

NotificationServer::NotificationServer(QDBusConnection connection) : connection_(std::move(connection)) {
    // The object is exported before the name is claimed, so a client that sees the name finds the
    // object. A name already owned leaves registered_ false.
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
    // New notifications get 1, then 2; one that replaces 1 returns 1 and uses up no number, yet is
    // still stored as a further entry.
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
