/*
 * Subscribes to two kinds of session bus signal and runs one stored callback for both: a new owner
 * of the launcher's bus name, and a PropertiesChanged signal from the launcher's path. Both end in
 * propertiesChanged(), which passes on no detail, so the callback has to read the state afresh.
 */
#include "App/AccessibilityWatch.h"

#include "App/DesktopNotifications.h"

#include <QDBusConnection>
#include <QDBusServiceWatcher>

namespace Parlandio {

namespace {
constexpr const char* launcher = "org.a11y.Bus";
constexpr const char* launcherPath = "/org/a11y/bus";
} // namespace

AccessibilityWatch::AccessibilityWatch(QObject* parent) : QObject(parent) {}

bool AccessibilityWatch::start(std::function<void()> changed) {
    changed_ = std::move(changed);
    // Once started, a later call only replaces the callback; a second subscription would report
    // each change twice.
    if (started_) return true;
    // Without a configured bus, asking for one would let the bus library launch a private one.
    if (!DesktopNotifications::sessionBusConfigured()) return false;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return false;
    auto* owner = new QDBusServiceWatcher(QString::fromLatin1(launcher), bus,
                                          QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(owner, &QDBusServiceWatcher::serviceOwnerChanged, this, [this] { propertiesChanged(); });
    if (!bus.connect(QString(), QString::fromLatin1(launcherPath),
                     QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("PropertiesChanged"),
                     this, SLOT(propertiesChanged())))
        return false;
    started_ = true;
    return true;
}

void AccessibilityWatch::propertiesChanged() {
    if (changed_) changed_();
}

} // namespace Parlandio
