#include "App/DesktopNotifications.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QFileInfo>
#include <QMetaObject>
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
    notify(message, {}, {});
}

void DesktopNotifications::notify(const QString& message, const QString& action, std::function<void()> invoked) {
    if (message.isEmpty()) return;
    auto bus = connection();
    if (!bus) return;
    // This message takes the place of the last, and so does its button.
    action_ = invoked ? std::move(invoked) : std::function<void()>();
    actionId_ = 0;
    QStringList actions;
    if (action_) {
        if (!listening_)
            listening_ = bus->connect(service, path, interface, QStringLiteral("ActionInvoked"), this,
                                      SLOT(onActionInvoked(uint, QString)));
        // "default" is the click on the notification itself.
        actions << QStringLiteral("default") << action << QStringLiteral("allow") << action;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(service, path, interface, QStringLiteral("Notify"));
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("parlandio"));
    call << QStringLiteral("Parlandio") << uint(shownId_) << QStringLiteral("parlandio")
         << QStringLiteral("Parlandio") << message << actions << hints << int(-1);
    auto* watcher = new QDBusPendingCallWatcher(bus->asyncCall(call), this);
    const bool withAction = bool(action_);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, withAction](QDBusPendingCallWatcher* done) {
        QDBusPendingReply<uint> reply = *done;
        if (reply.isValid()) {
            shownId_ = reply.value();
            if (withAction && action_) actionId_ = shownId_;
        } else if (reply.error().type() != QDBusError::ServiceUnknown) {
            // No server is normal on a bare desktop; anything else is worth a line in the log.
            std::printf("[Parlandio] Desktop notification not shown: %s\n",
                        reply.error().message().toUtf8().constData());
        }
        done->deleteLater();
    });
}

void DesktopNotifications::onActionInvoked(uint id, const QString& key) {
    (void)key;
    if (id == 0 || id != actionId_ || !action_) return;
    // Later: the action may show a window, or send another message.
    QMetaObject::invokeMethod(this, [action = action_] { action(); }, Qt::QueuedConnection);
}

} // namespace Parlandio
