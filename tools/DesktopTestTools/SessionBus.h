#pragma once

#include "TestSupport/BusConfiguration.h"

#include <QDBusConnection>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace ParlandioTest {

// A D-Bus daemon of the test's own, as a desktop session's bus. It starts only the services the
// test brings (see BusConfiguration), never the machine's others; everything else answers only
// when the test registers it. It runs without the test's display, so what it starts announces
// itself nowhere but on this bus, and its sockets and settings stay in its own folder (settings in
// memory). Stopped when destroyed, with whatever it started.
class SessionBus {
public:
    // Its socket and runtime folder go into `folder` (a temporary folder of its own when empty);
    // `installed` names the machine's services it may start.
    explicit SessionBus(const QString& folder = {}, const QStringList& installed = {});
    ~SessionBus();
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    bool running() const { return !address_.isEmpty(); }
    // For a client's DBUS_SESSION_BUS_ADDRESS.
    const QString& address() const { return address_; }
    // A connection of this process to the bus, under its own name.
    QDBusConnection connect(const QString& name) const;
    // From now on the bus starts `name` by running `command` when a message asks for it.
    bool offer(const QString& name, const QString& command);

    // `base` pointed at this bus, without any announced accessibility bus.
    QProcessEnvironment
    environment(QProcessEnvironment base = QProcessEnvironment::systemEnvironment()) const;
    // Points this process at the bus (DBUS_SESSION_BUS_ADDRESS) and forgets any announced one.
    void useInThisProcess() const;
    void stop();

private:
    QTemporaryDir own_;
    QString folder_;
    std::unique_ptr<BusConfiguration> configuration_;
    QProcess daemon_;
    QString address_;
};

} // namespace ParlandioTest
