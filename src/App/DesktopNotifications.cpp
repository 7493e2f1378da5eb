#include "App/DesktopNotifications.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QFileInfo>
#include <QPointer>
#include <QStringList>
#include <QVariantMap>

#include <cstdio>

namespace Parlandio {

namespace {
constexpr const char* service = "org.freedesktop.Notifications";
constexpr const char* path = "/org/freedesktop/Notifications";
constexpr const char* interface = "org.freedesktop.Notifications";
} // namespace

DesktopNotifications::DesktopNotifications(QObject* parent) : QObject(parent) {}

DesktopNotifications::DesktopNotifications(QDBusConnection connection, QObject* parent)
    : QObject(parent), connection_(std::move(connection)), connectionTried_(true) {}

DesktopNotifications::~DesktopNotifications() = default;

bool DesktopNotifications::sessionBusConfigured() {
    // Asking for the session bus without either would let the bus library launch a bus of its
    // own for this process, which no notification server listens on.
    if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) return true;
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    return !runtime.isEmpty() && QFileInfo(runtime + QStringLiteral("/bus")).exists();
}

std::optional<QDBusConnection> DesktopNotifications::connection() {
    if (!connectionTried_) {
        connectionTried_ = true;
        if (sessionBusConfigured()) {
            QDBusConnection bus = QDBusConnection::sessionBus();
            if (bus.isConnected()) connection_ = bus;
        }
    }
    if (connection_ && !connection_->isConnected()) return std::nullopt;
    return connection_;
}

void DesktopNotifications::notify(const QString& message) {
    if (message.isEmpty()) return;
    auto bus = connection();
    if (!bus) return;
    QDBusMessage call = QDBusMessage::createMethodCall(service, path, interface, QStringLiteral("Notify"));
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("parlandio"));
    call << QStringLiteral("Parlandio") << uint(shownId_) << QStringLiteral("parlandio")
         << QStringLiteral("Parlandio") << message << QStringList() << hints << int(-1);
    auto* watcher = new QDBusPendingCallWatcher(bus->asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* done) {
        QDBusPendingReply<uint> reply = *done;
        if (reply.isValid()) {
            shownId_ = reply.value();
        } else if (reply.error().type() != QDBusError::ServiceUnknown) {
            // No server is normal on a bare desktop; anything else is worth a line in the log.
            std::printf("[Parlandio] Desktop notification not shown: %s\n",
                        reply.error().message().toUtf8().constData());
        }
        done->deleteLater();
    });
}

} // namespace Parlandio
