// The windows on a real X server: the overlay never takes the focus, the setup window keeps its
// fixed size and offers only a close button.

#include "DesktopTestTools/XvfbEnvironment.h"
#include "ViewTestSupport.h"

#include "App/OverlayWindow.h"
#include "TestSupport/SkipOrFail.h"
#include "Views/OnboardingView.h"
#include "Views/OverlayView.h"
#include "Views/SettingsView.h"

#include <QApplication>
#include <QtTest/QTest>

#include <gtest/gtest.h>

using namespace Parlandio;
using namespace Parlandio::Views;
using namespace ViewsTest;

namespace {

using ParlandioTest::XvfbEnvironment;
// GoogleTest takes ownership of the environment and deletes it, so the pointer must not be freed
// here. The namespace-scope initialiser registers it before the tests start.
[[maybe_unused]] auto* environment = ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);

class XvfbWindows : public ::testing::Test {
protected:
    void SetUp() override {
        if (!XvfbEnvironment::server()) PARLANDIO_SKIP_OR_FAIL("Xvfb is not available");
        env = std::make_unique<Environment>();
    }
    // Built afresh for each test. As a fixture member it outlives the windows that the test bodies
    // declare as locals and hand *env->state to.
    std::unique_ptr<Environment> env;
};

TEST_F(XvfbWindows, OverlayNeverTakesTheFocus) {
    SettingsView settings(*env->state, *env->models, {});
    settings.present();
    // The settings window has to be active first; without that, the later check could not show
    // that the overlay left the focus alone.
    ASSERT_TRUE(waitUntil([&] { return QApplication::activeWindow() == &settings; }));

    OverlayWindow overlay;
    env->state->setState(TranscriptionState::recording);
    overlay.setContentView(new OverlayView(*env->state));
    overlay.show();
    overlay.raise();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&overlay));
    // A change of focus arrives as an event, so the event loop runs for 200 ms before the active
    // window is compared; an immediate check could miss it.
    QTest::qWait(200);
    EXPECT_EQ(QApplication::activeWindow(), &settings);
    EXPECT_EQ(overlay.size(), QSize(280, 60));
    EXPECT_TRUE(overlay.windowFlags() & Qt::WindowDoesNotAcceptFocus);
    EXPECT_TRUE(overlay.windowFlags() & Qt::WindowTransparentForInput);
    screenshot(overlay, "xvfb-overlay");
}

TEST_F(XvfbWindows, SetupWindowHasAFixedSizeAndOnlyACloseButton) {
    OnboardingWindowController controller;
    controller.showOnboarding(*env->state, *env->models);
    QWidget* window = controller.window();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    EXPECT_EQ(window->size(), QSize(520, 480));
    // Equal minimum and maximum sizes are what stops a resize; the size check above would also
    // pass for a window that merely opens at 520 by 480.
    EXPECT_EQ(window->minimumSize(), window->maximumSize());
    Qt::WindowFlags flags = window->windowFlags();
    EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
    EXPECT_EQ(window->windowTitle(), "Parlandio Einrichtung");
    screenshot(*window, "xvfb-setup");
}

} // namespace
