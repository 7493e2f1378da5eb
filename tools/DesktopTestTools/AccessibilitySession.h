#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>

namespace ParlandioTest {

// A private session bus as a Debian desktop session has it: the accessibility bus launcher is
// started by the bus's activation when first asked and announces its bus nowhere else (no
// variable, no root window property). Its settings stay in memory and its sockets in a private
// runtime folder, so tests neither touch the user's settings nor meet each other's buses.
// Stopping the session bus ends the launcher and its bus.
class PrivateSessionBus {
public:
    PrivateSessionBus();
    ~PrivateSessionBus();
    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

    bool running() const { return !address_.isEmpty(); }
    const QString& address() const { return address_; }
    // `base` pointed at this bus, without any announced accessibility bus.
    QProcessEnvironment environment(QProcessEnvironment base = QProcessEnvironment::systemEnvironment()) const;
    // Points this process at the bus (DBUS_SESSION_BUS_ADDRESS) and forgets any announced one.
    void useInThisProcess() const;
    void stop();

private:
    QTemporaryDir runtime_;
    QProcess daemon_;
    QString address_;
};

// The accessibility bus launcher is installed (at-spi2-core) and a bus daemon to start it.
bool accessibilityBusAvailable();

} // namespace ParlandioTest
