#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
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
    // The same with a button labelled `action`, which, like a click on the notification itself,
    // runs `invoked`, as long as this message is the one shown.
    void notify(const QString& message, const QString& action, std::function<void()> invoked);
    // The server's id of the notification shown last; 0 before the first answer.
    std::uint32_t shownId() const { return shownId_; }

    // Whether the session bus can be reached without starting one.
    static bool sessionBusConfigured();

private Q_SLOTS:
    void onActionInvoked(uint id, const QString& key);

private:
    std::optional<QDBusConnection> connection();

    std::optional<QDBusConnection> connection_;
    bool connectionTried_ = false;
    // The notification shown last: a new message takes its place instead of piling up.
    std::uint32_t shownId_ = 0;
    // What the button of the message sent last runs; the id the server gave that message.
    std::function<void()> action_;
    std::uint32_t actionId_ = 0;
    bool listening_ = false;
};

} // namespace Parlandio
