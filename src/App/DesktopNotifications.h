#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>

#include <cstdint>
#include <optional>

namespace Parlandio {

// Shows messages as desktop notifications through the session bus's notification server
// (org.freedesktop.Notifications). Without a session bus or a server the message is dropped
// quietly: the menu still shows it. The bus is reached only on the first message, and a call
// never waits for the server's answer.
class DesktopNotifications : public QObject {
    Q_OBJECT
public:
    explicit DesktopNotifications(QObject* parent = nullptr);
    // Sends to the given connection instead of the session bus.
    explicit DesktopNotifications(QDBusConnection connection, QObject* parent = nullptr);
    ~DesktopNotifications() override;

    void notify(const QString& message);
    // The server's id of the notification shown last; 0 before the first answer.
    std::uint32_t shownId() const { return shownId_; }

    // Whether the session bus can be reached without starting one.
    static bool sessionBusConfigured();

private:
    std::optional<QDBusConnection> connection();

    std::optional<QDBusConnection> connection_;
    bool connectionTried_ = false;
    // The notification shown last: a new message takes its place instead of piling up.
    std::uint32_t shownId_ = 0;
};

} // namespace Parlandio
