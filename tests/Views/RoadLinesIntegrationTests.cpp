// The menu's and the settings' road lines follow what the desktop really does: the GNOME
// shortcuts written again on the free key by the settings' one button, and a shortcut portal that
// refuses to bind. The session's roads are chosen as at a start, on a session bus of the test's own
// and with the desktop settings in this process's memory.
#include "DesktopTestTools/GnomeSettings.h"
#include "DesktopTestTools/Process.h"
#include "ViewTestSupport.h"

#include "Platform/Desktop/DesktopBackends.h"
#include "Platform/Desktop/KeyMapping.h"
#include "Platform/Desktop/Wayland/GnomeCustomShortcuts.h"
#include "TestSupport/SkipOrFail.h"
#include "Views/DesktopRoadTexts.h"
#include "Views/Presentation.h"
#include "Views/SettingsView.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVirtualObject>
#include <QFile>
#include <QPushButton>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <sys/prctl.h>

#include <csignal>
#include <cstdlib>
#include <memory>

using namespace Parlandio::Views;
using Platform::Desktop::DesktopBackends;
using Platform::Desktop::DesktopRoads;
using Platform::Desktop::DesktopSession;
using Platform::Desktop::GnomeCustomShortcuts;
using Platform::Desktop::HotkeySource;

namespace {

// Before anything opens the desktop settings: the user's own are never touched.
const bool memoryBackend = ParlandioTest::useMemorySettings();

DesktopSession gnomeWayland() {
    DesktopSession session;
    session.kind = DesktopSession::Kind::wayland;
    session.family = DesktopSession::Family::gnome;
    session.desktopName = "GNOME";
    session.waylandDisplay = "parlandio-road-lines-none"; // no compositor: the Wayland roads stay away
    return session;
}

// The lines as main puts them into the menu and the settings, at start and at every change.
void followLines(DesktopBackends& backends) {
    auto show = [](const DesktopRoads& roads) {
        const auto texts = describeRoads(roads);
        setDesktopRoads(QString::fromStdString(texts.hotkeys), QString::fromStdString(texts.insertion),
                        QString::fromStdString(texts.advice));
    };
    show(backends.roads);
    ASSERT_TRUE(backends.followRoads);
    backends.followRoads(show);
}

QStringList menuLines(Parlandio::AppState& state) {
    QStringList lines;
    for (const auto& item : menuItems(MenuInputs::from(state))) lines << item.text;
    return lines;
}

// A desktop portal whose GlobalShortcuts interface opens sessions but refuses every bind, as
// xdg-desktop-portal-kde does in a GNOME session. It answers from a thread of its own, since the
// caller waits for the answer.
class RefusingPortal : public QDBusVirtualObject {
public:
    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        const auto arguments = message.arguments();
        if (message.member() == "Get") {
            if (arguments.value(0).toString() != "org.freedesktop.portal.GlobalShortcuts") {
                connection.send(message.createErrorReply(QDBusError::UnknownInterface, "no such interface"));
            } else {
                connection.send(message.createReply(QVariant::fromValue(QDBusVariant(uint(1)))));
            }
            return true;
        }
        if (message.interface() != "org.freedesktop.portal.GlobalShortcuts") return false;
        const QVariantMap options = qdbus_cast<QVariantMap>(arguments.last());
        QString sender = message.service().mid(1);
        sender.replace('.', '_');
        const QString request = QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2")
                                    .arg(sender, options.value("handle_token").toString());
        connection.send(message.createReply(QVariant::fromValue(QDBusObjectPath(request))));
        QVariantMap results;
        uint response = 1; // refused
        if (message.member() == "CreateSession") {
            response = 0;
            results.insert("session_handle", QStringLiteral("/org/freedesktop/portal/desktop/session/%1/%2")
                                                 .arg(sender, options.value("session_handle_token").toString()));
        }
        auto signal = QDBusMessage::createSignal(request, "org.freedesktop.portal.Request", "Response");
        signal << response << results;
        connection.send(signal);
        return true;
    }
};

class PortalThread {
public:
    PortalThread() {
        thread_.start();
        portal_.moveToThread(&thread_); // its calls are answered there
        QMetaObject::invokeMethod(
            anchor(),
            [this] {
                QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "refusing-portal");
                bus.registerVirtualObject("/org/freedesktop/portal/desktop", &portal_);
                registered_ = bus.registerService("org.freedesktop.portal.Desktop");
            },
            Qt::BlockingQueuedConnection);
    }
    ~PortalThread() {
        QMetaObject::invokeMethod(
            anchor(), [] { QDBusConnection::disconnectFromBus("refusing-portal"); }, Qt::BlockingQueuedConnection);
        anchor_.reset();
        thread_.quit();
        thread_.wait();
    }
    bool registered() const { return registered_; }

private:
    QObject* anchor() {
        if (!anchor_) {
            anchor_ = std::make_unique<QObject>();
            anchor_->moveToThread(&thread_);
        }
        return anchor_.get();
    }
    QThread thread_;
    std::unique_ptr<QObject> anchor_;
    RefusingPortal portal_;
    bool registered_ = false;
};

class RoadLines : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(memoryBackend);
        if (!QDBusConnection::sessionBus().isConnected()) PARLANDIO_SKIP_OR_FAIL("no session bus (dbus-daemon)");
        if (!GnomeCustomShortcuts::isAvailable()) PARLANDIO_SKIP_OR_FAIL("GNOME's media-keys schema is not installed");
        ParlandioTest::setCustomShortcutPaths({ParlandioTest::userShortcutPath});
        services.center = &env.center;
        services.desktopSession = "Wayland (GNOME)";
    }
    void TearDown() override { GnomeCustomShortcuts::remove(); }

    ViewsTest::Environment env;
    ViewServices services;
};

TEST_F(RoadLines, TheButtonThatTakesTheFreeKeyRefreshesTheLinesAsWritingTheShortcutsDoes) {
    // Shortcuts written earlier on Alt+Space, GNOME's window menu: they never fire.
    ASSERT_TRUE(GnomeCustomShortcuts("parlandio", ' ', Platform::Desktop::modifierAlt, 'z',
                                     Platform::Desktop::modifierAlt)
                    .install());
    env.state->setToggleHotkeyKeyCode(49); // Alt+Space
    env.state->setToggleHotkeyModifiers(0x80000);
    env.state->setCorrectionHotkeyKeyCode(6); // Alt+Z
    env.state->setCorrectionHotkeyModifiers(0x80000);
    auto backends = DesktopBackends::choose(gnomeWayland());
    followLines(backends);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(menuLines(*env.state).contains("Tastenkürzel über: X11-Tastenkürzel (nur in X11-Fenstern)"))
        << menuLines(*env.state).join('\n').toStdString();
    EXPECT_TRUE(menuLines(*env.state).join('\n').contains("belegt GNOME schon selbst"));

    GeneralSettingsView view(*env.state, services);
    view.show();
    ASSERT_NE(view.adoptFreeKeyButton(), nullptr);
    ASSERT_TRUE(view.adoptFreeKeyButton()->isVisible());
    QTest::mouseClick(view.adoptFreeKeyButton(), Qt::LeftButton);
    ASSERT_EQ(GnomeCustomShortcuts::installedToggleBinding(), "<Control><Alt>space");
    EXPECT_TRUE(ViewsTest::waitUntil(
        [&] { return menuLines(*env.state).contains("Tastenkürzel über: GNOME-Tastenkürzel (parlandio --toggle)"); },
        5000))
        << menuLines(*env.state).join('\n').toStdString();
    EXPECT_FALSE(menuLines(*env.state).join('\n').contains("belegt GNOME schon selbst"))
        << menuLines(*env.state).join('\n').toStdString();
    EXPECT_EQ(desktopRoadLines().first, QStringLiteral("GNOME-Tastenkürzel (parlandio --toggle)"));

    // Taken out again: the lines say so as well.
    GnomeCustomShortcuts::remove();
    EXPECT_TRUE(ViewsTest::waitUntil(
        [&] {
            return menuLines(*env.state).contains("Tastenkürzel über: X11-Tastenkürzel (nur in X11-Fenstern)");
        },
        5000))
        << menuLines(*env.state).join('\n').toStdString();
}

TEST_F(RoadLines, AShortcutPortalThatRefusesToBindIsNotNamedAsServing) {
    PortalThread portal;
    ASSERT_TRUE(portal.registered());
    auto backends = DesktopBackends::choose(gnomeWayland());
    ASSERT_TRUE(backends.roads.shortcutPortal);
    const std::string before = describeRoads(backends.roads).hotkeys;
    EXPECT_NE(before.find("Desktop-Portal (GlobalShortcuts)"), std::string::npos) << before;

    // The application registers its keys before it follows the roads, as at a start.
    backends.hotkeys->setAction(1, HotkeySource::Action::toggleDictation);
    backends.hotkeys->grab(1, ' ', Platform::Desktop::modifierControl | Platform::Desktop::modifierAlt);
    followLines(backends);
    if (HasFatalFailure()) return;
    EXPECT_EQ(desktopRoadLines().first, QStringLiteral("X11-Tastenkürzel (nur in X11-Fenstern)"));
    for (const QString& line : menuLines(*env.state))
        EXPECT_FALSE(line.contains("Portal (GlobalShortcuts)")) << line.toStdString();
}

} // namespace

int main(int argc, char** argv) {
    // A session bus of the test's own, ended with the test (also when the test is killed). It starts
    // no services on demand: the real desktop portal must not answer in the fake's place.
    QTemporaryDir folder;
    QFile config(folder.filePath("bus.conf"));
    if (!config.open(QIODevice::WriteOnly)) return 1;
    config.write(R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)");
    config.close();
    QProcess bus;
    bus.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    bus.start("dbus-daemon", {"--config-file=" + config.fileName(), "--nofork", "--nopidfile", "--print-address=1"});
    if (bus.waitForStarted(5000)) {
        while (bus.state() == QProcess::Running && !bus.canReadLine()) bus.waitForReadyRead(10000);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.readLine().trimmed().constData(), 1);
    } else {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
    }
    // A GNOME session without a compositor or X server: the Wayland and X11 roads answer that they
    // cannot serve.
    ::setenv("XDG_SESSION_TYPE", "wayland", 1);
    ::setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
    ::setenv("WAYLAND_DISPLAY", "parlandio-road-lines-none", 1);
    ::unsetenv("DISPLAY");
    ::unsetenv("AT_SPI_BUS_ADDRESS");
    ::testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    ParlandioTest::endProcess(bus);
    return status;
}
