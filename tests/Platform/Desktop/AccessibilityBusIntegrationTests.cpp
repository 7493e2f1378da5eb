#include "DesktopTestTools/AccessibilitySession.h"
#include "DesktopTestTools/XvfbServer.h"
#include "Platform/Desktop/AccessibilityBus.h"

#include <gtest/gtest.h>

#include <QApplication>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

using namespace ParlandioTest;
using namespace Platform::Desktop;
using Source = AccessibilityBusLocation::Source;

namespace {

XvfbServer* server = nullptr;
std::unique_ptr<QApplication> application;

class X11Environment : public ::testing::Environment {
public:
    void SetUp() override {
        server = new XvfbServer;
        if (server->running()) application = server->startApplication();
    }
    void TearDown() override {
        application.reset();
        delete server;
        server = nullptr;
    }
};

[[maybe_unused]] auto* environment = ::testing::AddGlobalTestEnvironment(new X11Environment);

// Sets (or with an empty value deletes) the AT_SPI_BUS property of the root window.
void setRootProperty(const std::string& value) {
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    ASSERT_FALSE(xcb_connection_has_error(connection));
    const char* name = "AT_SPI_BUS";
    auto* atom = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, std::uint16_t(std::strlen(name)), name), nullptr);
    ASSERT_NE(atom, nullptr);
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    if (value.empty()) {
        xcb_delete_property(connection, root, atom->atom);
    } else {
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, root, atom->atom, XCB_ATOM_STRING, 8,
                            std::uint32_t(value.size()), value.data());
    }
    std::free(atom);
    std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr)); // a round trip
    xcb_disconnect(connection);
}

class AccessibilityBusTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!application) GTEST_SKIP() << "Xvfb is not available";
        if (!accessibilityBusAvailable()) GTEST_SKIP() << "no accessibility bus launcher (at-spi2-core)";
        unsetenv("AT_SPI_BUS_ADDRESS");
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        setRootProperty("");
    }
    void TearDown() override {
        unsetenv("AT_SPI_BUS_ADDRESS");
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        if (application) setRootProperty("");
    }
};

TEST_F(AccessibilityBusTest, TheSessionBusIsAskedBeforeTheVariableAndTheRootWindow) {
    const std::string announced = "unix:path=/nonexistent/announced";
    const std::string onRoot = "unix:path=/nonexistent/root";
    struct Case {
        const char* name;
        bool sessionBus, variable, rootProperty;
        std::optional<Source> expected;
    };
    const Case cases[] = {
        {"all three", true, true, true, Source::sessionBus},
        {"session bus alone", true, false, false, Source::sessionBus},
        {"variable and root", false, true, true, Source::environment},
        {"root alone", false, false, true, Source::rootWindow},
        {"none", false, false, false, std::nullopt},
    };
    PrivateSessionBus bus;
    ASSERT_TRUE(bus.running());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.sessionBus) {
            bus.useInThisProcess();
        } else {
            unsetenv("DBUS_SESSION_BUS_ADDRESS");
        }
        if (c.variable) {
            setenv("AT_SPI_BUS_ADDRESS", announced.c_str(), 1);
        } else {
            unsetenv("AT_SPI_BUS_ADDRESS");
        }
        setRootProperty(c.rootProperty ? onRoot : "");
        const auto found = findAccessibilityBus();
        ASSERT_EQ(found.has_value(), c.expected.has_value());
        if (!found) continue;
        EXPECT_EQ(found->source, *c.expected);
        if (found->source == Source::environment) {
            EXPECT_EQ(found->address, announced);
        } else if (found->source == Source::rootWindow) {
            EXPECT_EQ(found->address, onRoot);
        }
        // Only the launcher's bus is real here.
        EXPECT_EQ(accessibilityBusAnswers(found->address), found->source == Source::sessionBus);
    }
}

TEST_F(AccessibilityBusTest, TheSwitchIsReadAndTurnedOnThroughTheLauncher) {
    PrivateSessionBus bus;
    ASSERT_TRUE(bus.running());
    bus.useInThisProcess();
    auto status = accessibilityStatus();
    ASSERT_TRUE(status.bus.has_value());
    EXPECT_EQ(status.bus->source, Source::sessionBus);
    EXPECT_TRUE(status.busAnswers);
    EXPECT_TRUE(status.switchFound);
    EXPECT_FALSE(status.enabled);
    EXPECT_FALSE(status.trusted()); // the bus answers, but accessibility is off

    EXPECT_TRUE(setAccessibilityEnabled(true));
    EXPECT_EQ(accessibilityEnabled(), std::optional<bool>(true));
    EXPECT_TRUE(accessibilityStatus().trusted());
    EXPECT_TRUE(setAccessibilityEnabled(false));
    EXPECT_FALSE(accessibilityStatus().trusted());
}

TEST_F(AccessibilityBusTest, WithoutSessionBusNothingIsStartedAndNothingIsTrusted) {
    // An address nobody listens on, and no session bus at all (none is autolaunched).
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/session", 1);
    EXPECT_EQ(accessibilityEnabled(), std::nullopt);
    EXPECT_FALSE(setAccessibilityEnabled(true));
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    const auto status = accessibilityStatus();
    EXPECT_FALSE(status.bus.has_value());
    EXPECT_FALSE(status.switchFound);
    EXPECT_FALSE(status.trusted());
    EXPECT_FALSE(accessibilityBusAnswers(""));
}

} // namespace
