/*
 * Checks in which order the accessibility bus is looked up and how its on/off switch is read and
 * set, against an Xvfb display and a private session bus. The lookup has three sources, all of
 * them state that outlasts a test: two environment variables of this process and a property on the
 * root window. The fixture therefore clears all three before and after each test, and a test then
 * puts back just the ones it needs.
 */
#include "DesktopTestTools/AccessibilitySession.h"
#include "DesktopTestTools/Desktop.h"
#include "DesktopTestTools/XvfbEnvironment.h"
#include "Platform/Desktop/AccessibilityBus.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

using namespace ParlandioTest;
using namespace Platform::Desktop;
using Source = AccessibilityBusLocation::Source;

namespace {

// Registered during static initialisation, so it is in place before the tests run. GoogleTest owns
// and deletes the object.
[[maybe_unused]] auto* environment = ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);

// Sets (or with an empty value deletes) the AT_SPI_BUS property of the root window.
bool setRootProperty(const std::string& value) {
    // Dereferences the server without a check, so callers must first know that Xvfb is there.
    return setRootWindowProperty(XvfbEnvironment::server()->display(), "AT_SPI_BUS", value);
}

class AccessibilityBusTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!XvfbEnvironment::server()) PARLANDIO_SKIP_OR_FAIL("Xvfb is not available");
        if (!accessibilityBusAvailable()) PARLANDIO_SKIP_OR_FAIL("no accessibility bus launcher (at-spi2-core)");
        unsetenv("AT_SPI_BUS_ADDRESS");
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        ASSERT_TRUE(setRootProperty(""));
    }
    // GoogleTest calls this even when SetUp stopped early, hence the second check of the server
    // before the property is touched.
    void TearDown() override {
        unsetenv("AT_SPI_BUS_ADDRESS");
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        if (XvfbEnvironment::server()) {
            EXPECT_TRUE(setRootProperty(""));
        }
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
    // Sources drop out from the strongest down. With variable and root set, the result is the
    // environment's address; that path does not exist, so the bus must not answer.
    const Case cases[] = {
        {"all three", true, true, true, Source::sessionBus},
        {"session bus alone", true, false, false, Source::sessionBus},
        {"variable and root", false, true, true, Source::environment},
        {"root alone", false, false, true, Source::rootWindow},
        {"none", false, false, false, std::nullopt},
    };
    PrivateSessionBus bus;
    ASSERT_TRUE(bus.running());
    // Every case sets or clears each source, because the values of the previous case are still
    // there.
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
        ASSERT_TRUE(setRootProperty(c.rootProperty ? onRoot : ""));
        const auto found = findAccessibilityBus();
        // Fatal on a mismatch, since the lines below dereference both optionals.
        ASSERT_EQ(found.has_value(), c.expected.has_value());
        if (!found) continue;
        EXPECT_EQ(found->source, *c.expected);
        // The launcher chooses its own address, so for the session bus there is no fixed text to
        // compare.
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
    // Found but off, which differs from a switch that could not be read.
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
    // No value rather than false: without a bus the state is unknown.
    EXPECT_EQ(accessibilityEnabled(), std::nullopt);
    EXPECT_FALSE(setAccessibilityEnabled(true));
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    // SetUp cleared the other two sources, so no place to look is left.
    const auto status = accessibilityStatus();
    EXPECT_FALSE(status.bus.has_value());
    EXPECT_FALSE(status.switchFound);
    EXPECT_FALSE(status.trusted());
    EXPECT_FALSE(accessibilityBusAnswers(""));
}

} // namespace
