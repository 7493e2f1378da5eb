#pragma once

#include "DesktopTestTools/SessionBus.h"

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <memory>

namespace ParlandioTest {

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
