// The tests' own session buses start only the services a test brings, never the machine's others:
// the desktop's shortcut service, its notification server, its settings service or its portals
// would otherwise start from the system's activation files and act on the user's desktop and
// settings (a shortcut service with a display at hand takes the keys it is given).
#include "DesktopTestTools/AccessibilitySession.h"
#include "DesktopTestTools/Desktop.h"
#include "DesktopTestTools/UserSession.h"
#include "TestSupport/SkipOrFail.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDir>
#include <QStandardPaths>

#include <unistd.h>

using namespace ParlandioTest;

namespace {

// The services the machine can start on a session bus of the standard configuration.
QStringList installedServices() {
    QStringList names;
    for (const char* folder : {"/usr/local/share/dbus-1/services", "/usr/share/dbus-1/services"})
        for (const QString& file : QDir(folder).entryList({"*.service"}, QDir::Files))
            names << file.chopped(int(sizeof ".service" - 1));
    return names;
}

// A method call that asks the bus to start its destination when nobody owns the name.
QDBusMessage callStarting(const QString& name) {
    return QDBusMessage::createMethodCall(name, "/", "org.freedesktop.DBus.Peer", "Ping");
}

const QStringList unbrought{"org.kde.kglobalaccel", "org.freedesktop.Notifications", "ca.desrt.dconf",
                            "org.freedesktop.portal.Desktop", "org.freedesktop.impl.portal.PermissionStore"};

TEST(PrivateBus, StartsOnlyTheServicesTheTestBrought) {
    if (QStandardPaths::findExecutable("dbus-daemon").isEmpty())
        PARLANDIO_SKIP_OR_FAIL("dbus-daemon is missing");
    struct Case {
        const char* bus;
        std::unique_ptr<SessionBus> (*make)();
        QStringList brought;
    };
    const Case cases[] = {
        {"plain", [] { return std::make_unique<SessionBus>(); }, {}},
        {"with the accessibility bus",
         []() -> std::unique_ptr<SessionBus> { return std::make_unique<PrivateSessionBus>(); },
         {"org.a11y.Bus"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bus);
        const auto bus = c.make();
        ASSERT_TRUE(bus->running());
        QDBusConnection connection = bus->connect("client");
        QStringList activatable = connection.interface()->activatableServiceNames().value();
        activatable.removeAll("org.freedesktop.DBus");
        activatable.sort();
        EXPECT_EQ(activatable, c.brought)
            << "installed here: " << installedServices().join(' ').toStdString();
        for (const QString& name : unbrought) {
            const QDBusMessage reply = connection.call(callStarting(name));
            EXPECT_EQ(reply.errorName(), "org.freedesktop.DBus.Error.ServiceUnknown") << name.toStdString();
        }
        QDBusConnection::disconnectFromBus("client");
    }
}

// A compositor's session: its bus starts the accessibility bus, the settings service and the
// portals' permission store, as a desktop session does for any program, and nothing else.
TEST(PrivateBus, AUserSessionStartsOnlyWhatADesktopSessionStartsForAnyProgram) {
    if (::geteuid() != 0) GTEST_SKIP() << "starts a session as another user: needs root";
    if (auto missing = missingPrograms({"dbus-daemon", "dbus-send", "setpriv"}); !missing.isEmpty())
        PARLANDIO_SKIP_OR_FAIL("missing: " + missing.join(' ').toStdString());
    UserSession session;
    ASSERT_TRUE(session.ready()) << session.error().toStdString();
    QString out;
    ASSERT_EQ(session.run("dbus-send",
                          {"--session", "--print-reply", "--dest=org.freedesktop.DBus",
                           "/org/freedesktop/DBus", "org.freedesktop.DBus.ListActivatableNames"},
                          &out),
              0);
    for (const QString& name : installedServices()) {
        const bool brought =
            QStringList{"org.a11y.Bus", "ca.desrt.dconf", "org.freedesktop.impl.portal.PermissionStore"}
                .contains(name);
        EXPECT_EQ(out.contains('"' + name + '"'), brought) << name.toStdString();
    }
    for (const QString name : {"org.kde.kglobalaccel", "org.freedesktop.Notifications"}) {
        QString answer;
        session.run("sh",
                    {"-c", "dbus-send --session --print-reply --dest=" + name +
                               " / org.freedesktop.DBus.Peer.Ping 2>&1"},
                    &answer);
        EXPECT_TRUE(answer.contains("org.freedesktop.DBus.Error.ServiceUnknown")) << answer.toStdString();
    }
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
