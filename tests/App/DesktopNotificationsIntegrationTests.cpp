// Messages as desktop notifications, sent to a recording notification server on a private bus.
#include "App/DesktopNotifications.h"
#include "Models/AppState.h"

#include "DesktopTestTools/EventLoop.h"
#include "DesktopTestTools/NotificationServer.h"
#include "Fakes.h"
#include "TestSupport/SkipOrFail.h"

#include <gtest/gtest.h>

#include <QDBusMessage>
#include <QTemporaryDir>

#include <cstdlib>

using namespace Parlandio;
using namespace ParlandioTest;

namespace {

class DesktopNotificationsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ensureApplication();
        if (!bus.running()) PARLANDIO_SKIP_OR_FAIL("dbus-daemon could not be started");
    }

    QTemporaryDir dir;
    SessionBus bus{dir.path()};
};

TEST_F(DesktopNotificationsTest, EachMessageArrivesAndTakesThePlaceOfTheLast) {
    NotificationServer server(bus.connect("server"));
    ASSERT_TRUE(server.registered());
    DesktopNotifications notifications(bus.connect("app"));
    notifications.notify("Keine Sprache erkannt.");
    ASSERT_TRUE(waitUntil([&] { return server.received().size() == 1; }));
    // The id the server handed out is what the next message replaces.
    ASSERT_TRUE(waitUntil([&] { return notifications.shownId() == 1; }));
    notifications.notify("Keine Sprache erkannt.");
    notifications.notify("Text konnte nicht eingefügt werden. Er liegt in der Zwischenablage.");
    ASSERT_TRUE(waitUntil([&] { return server.received().size() == 3; }));
    EXPECT_EQ(server.bodies(), (QStringList{"Keine Sprache erkannt.", "Keine Sprache erkannt.",
                                            "Text konnte nicht eingefügt werden. Er liegt in der Zwischenablage."}));
    const auto& first = server.received().front();
    EXPECT_EQ(first.appName, "Parlandio");
    EXPECT_EQ(first.summary, "Parlandio");
    EXPECT_EQ(first.replacesId, 0u);
    EXPECT_EQ(server.received().back().replacesId, 1u);
    EXPECT_EQ(first.hints.value("desktop-entry").toString(), "parlandio");
}

TEST_F(DesktopNotificationsTest, NoServerOrNoBusIsNoError) {
    // A bus without a notification server: the call fails, quietly, and nothing waits for it.
    DesktopNotifications withoutServer(bus.connect("lonely"));
    const std::string out = captureStdout([&] {
        withoutServer.notify("Keine Sprache erkannt.");
        waitUntil([] { return false; }, 300);
    });
    EXPECT_EQ(out, "");

    // No bus announced at all: none is started for the message.
    const QByteArray address = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    setenv("XDG_RUNTIME_DIR", dir.path().toLocal8Bit().constData(), 1);
    EXPECT_FALSE(DesktopNotifications::sessionBusConfigured());
    DesktopNotifications withoutBus;
    withoutBus.notify("Keine Sprache erkannt.");
    if (!address.isEmpty()) setenv("DBUS_SESSION_BUS_ADDRESS", address.constData(), 1);
    if (runtime.isEmpty()) unsetenv("XDG_RUNTIME_DIR");
    else setenv("XDG_RUNTIME_DIR", runtime.constData(), 1);
}

// A message that leads somewhere: the click on the notification (or its button) takes the user
// there, in one step, as long as that message is the one shown; one that leads nowhere takes no click.
TEST_F(DesktopNotificationsTest, AMessagesActionRunsOnTheUsersClickWhileItIsShown) {
    QDBusConnection serverBus = bus.connect("action-server");
    NotificationServer server(serverBus);
    ASSERT_TRUE(server.registered());
    DesktopNotifications notifications(bus.connect("action-app"));
    int opened = 0;
    const auto click = [&](uint id, const char* key) {
        auto invoked = QDBusMessage::createSignal("/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                                  "ActionInvoked");
        invoked << id << QString(key);
        serverBus.send(invoked);
    };
    notifications.notify("Die Tastatur über das Desktop-Portal ist nicht mehr erlaubt.", "Tastatur erneut erlauben …",
                         [&] { ++opened; });
    ASSERT_TRUE(waitUntil([&] { return notifications.shownId() == 1; }));
    click(1, "default");
    ASSERT_TRUE(waitUntil([&] { return opened == 1; }));
    click(1, "allow");
    ASSERT_TRUE(waitUntil([&] { return opened == 2; }));
    // Another application's notification, or a click meant for no action of ours.
    click(7, "default");
    waitUntil([] { return false; }, 300);
    EXPECT_EQ(opened, 2);

    notifications.notify("Keine Sprache erkannt.");
    ASSERT_TRUE(waitUntil([&] { return server.received().size() == 2; }));
    click(1, "default");
    waitUntil([] { return false; }, 300);
    EXPECT_EQ(opened, 2);
}

// Every message the menu shows is posted, a repeated one too; clearing the message posts nothing.
TEST_F(DesktopNotificationsTest, TheStatePostsEveryMessageOfTheMenu) {
    NotificationCenter center;
    AppState state(dir.filePath("settings.conf"), center);
    QStringList posted;
    QObject::connect(&state, &AppState::messagePosted, [&](const QString& message) { posted << message; });
    state.setErrorMessage("Korrektur nicht möglich: Dieses Programm zeigt seinen Text nicht über die Barrierefreiheit.");
    state.setErrorMessage("Korrektur nicht möglich: Dieses Programm zeigt seinen Text nicht über die Barrierefreiheit.");
    state.setErrorMessage(std::nullopt);
    state.setErrorMessage("Keine Sprache erkannt.");
    EXPECT_EQ(posted, (QStringList{
                          "Korrektur nicht möglich: Dieses Programm zeigt seinen Text nicht über die Barrierefreiheit.",
                          "Korrektur nicht möglich: Dieses Programm zeigt seinen Text nicht über die Barrierefreiheit.",
                          "Keine Sprache erkannt."}));
}

} // namespace
