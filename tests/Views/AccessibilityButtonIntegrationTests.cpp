// The settings' accessibility button on a real X server and a private session bus whose
// accessibility is switched off: a click switches it on for the whole desktop, and the
// application's poll turns the row to granted.

#include "DesktopTestTools/AccessibilitySession.h"
#include "DesktopTestTools/PlatformStandIns.h"
#include "DesktopTestTools/XvfbEnvironment.h"
#include "ViewTestSupport.h"

#include "App/AppDelegate.h"
#include "Platform/Desktop/AccessibilityBus.h"
#include "TestSupport/SkipOrFail.h"
#include "Views/SettingsView.h"
#include "Views/ViewServices.h"

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>

using namespace Parlandio;
using namespace Parlandio::Views;
using namespace ViewsTest;

namespace {

using ParlandioTest::NoClipboard;
using ParlandioTest::NoKeys;
using ParlandioTest::XvfbEnvironment;
[[maybe_unused]] auto* environment = ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);

// The platform pieces this test does not exercise.
class NoHotkeys : public Platform::Desktop::HotkeySource {
public:
    GrabStatus grab(std::uint32_t, std::uint32_t, std::uint32_t) override { return GrabStatus::ok; }
    void ungrab(std::uint32_t) override {}
    void setPressedHandler(std::function<void(std::uint32_t)>) override {}
};

class NoRecording : public Platform::Audio::AudioCaptureSource {
public:
    Platform::Audio::CaptureAccess access() override { return Platform::Audio::CaptureAccess::granted; }
    std::vector<Platform::Audio::CaptureDevice> devices() override { return {}; }
    Platform::Audio::CaptureFormat start(std::optional<std::uint32_t>, std::uint32_t, Callbacks) override {
        throw Platform::Audio::AudioCaptureError("not in this test");
    }
    void pause() override {}
    void resume() override {}
    void stop() override {}
};

bool anAdviceBoxIsShown() {
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (qobject_cast<QMessageBox*>(widget) && widget->isVisible()) return true;
    return false;
}

TEST(AccessibilityButton, AClickSwitchesAccessibilityOnAndThePollShowsItGranted) {
    if (!XvfbEnvironment::server()) PARLANDIO_SKIP_OR_FAIL("Xvfb is not available");
    if (!ParlandioTest::accessibilityBusAvailable())
        PARLANDIO_SKIP_OR_FAIL("no accessibility bus launcher (at-spi2-core)");
    ParlandioTest::PrivateSessionBus bus;
    ASSERT_TRUE(bus.running());
    bus.useInThisProcess();
    ASSERT_EQ(Platform::Desktop::accessibilityEnabled(), std::optional<bool>(false));

    {
        Environment env;
        NoHotkeys hotkeys;
        NoKeys keys;
        NoClipboard clipboard;
        // Wired as the application is: the permission is the bus answering with accessibility on.
        PlatformServices platform{hotkeys, keys, clipboard};
        platform.microphone = std::make_shared<NoRecording>();
        platform.speechPipeline = env.provider;
        platform.isAccessibilityTrusted = [] { return true; };
        platform.isAccessibilityGranted = [] { return Platform::Desktop::accessibilityStatus().trusted(); };
        platform.modelFolder = env.modelFolder;
        platform.notificationCenter = &env.center;
        AppDelegate delegate(platform);
        delegate.setOnboardingPresenter([](AppState&, ModelManager&) {});
        delegate.configure(*env.state);

        ViewServices services;
        services.isAccessibilityTrusted = platform.isAccessibilityGranted;
        GeneralSettingsView view(*env.state, services.withDefaults());
        view.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));

        // The poll's first answer: off, so the row says so and offers the button.
        settle();
        ASSERT_TRUE(waitUntil([&] { return view.accessibilityButton()->isVisible(); }, 10000));
        EXPECT_EQ(view.accessibilityStatus()->text(), "Nicht erteilt");
        EXPECT_FALSE(env.state->hasAccessibilityPermission());

        QTest::mouseClick(view.accessibilityButton(), Qt::LeftButton);
        EXPECT_TRUE(waitUntil(
            [] { return Platform::Desktop::accessibilityEnabled() == std::optional<bool>(true); }, 10000));
        // The poll runs every second; generous room on a loaded machine.
        EXPECT_TRUE(waitUntil([&] { return view.accessibilityStatus()->text() == "Erteilt"; }, 15000))
            << view.accessibilityStatus()->text().toStdString();
        EXPECT_TRUE(env.state->hasAccessibilityPermission());
        EXPECT_FALSE(view.accessibilityButton()->isVisible());
        // Nothing was left for the user to do.
        EXPECT_FALSE(anAdviceBoxIsShown());
    }
    // The switch's worker may still hold the bus for a moment.
    settle();
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

} // namespace
