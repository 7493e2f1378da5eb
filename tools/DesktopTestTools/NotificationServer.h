#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <memory>

namespace ParlandioTest {

// A D-Bus daemon of the test's own, as a desktop session's bus, with nothing to activate: only
// the services the test itself registers answer. Stopped when destroyed.
class SessionBus {
public:
    // The socket goes into `folder`.
    explicit SessionBus(const QString& folder);
    ~SessionBus();
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    bool running() const { return !address_.isEmpty(); }
    // For a client's DBUS_SESSION_BUS_ADDRESS.
    QString address() const { return address_; }
    // A connection of this process to the bus, under its own name.
    QDBusConnection connect(const QString& name) const;

private:
    QProcess daemon_;
    QString address_;
};

// A desktop notification server (org.freedesktop.Notifications) on the given bus that answers as
// a real one does and keeps every notification it is sent. It answers on this process's event
// loop, so the test must serve that loop while it waits.
class NotificationServer : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    struct Received {
        QString appName;
        uint replacesId = 0;
        QString summary;
        QString body;
        QVariantMap hints;
    };

    explicit NotificationServer(QDBusConnection connection);
    ~NotificationServer() override;
    bool registered() const { return registered_; }

    const std::vector<Received>& received() const { return received_; }
    // The bodies received so far, in order.
    QStringList bodies() const;

public slots:
    uint Notify(const QString& appName, uint replacesId, const QString& appIcon, const QString& summary,
                const QString& body, const QStringList& actions, const QVariantMap& hints, int expireTimeout);
    QStringList GetCapabilities();
    QString GetServerInformation(QString& vendor, QString& version, QString& specVersion);
    void CloseNotification(uint id);

private:
    QDBusConnection connection_;
    bool registered_ = false;
    uint nextId_ = 1;
    std::vector<Received> received_;
};

} // namespace ParlandioTest
