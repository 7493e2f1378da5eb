#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace Platform::Desktop {

// Finding the accessibility (AT-SPI) bus and the desktop's accessibility switch. Every call here
// may wait on D-Bus up to its time limit: call them off the UI thread. All are safe from any thread.

struct AccessibilityBusLocation {
    enum class Source {
        sessionBus,  // org.a11y.Bus GetAddress on the session bus
        environment, // $AT_SPI_BUS_ADDRESS
        rootWindow,  // the AT_SPI_BUS property of the X root window
    };
    std::string address;
    Source source = Source::sessionBus;
};

// The accessibility bus's address, asked in this order: the session bus's org.a11y.Bus (which
// starts the bus on demand), $AT_SPI_BUS_ADDRESS, the X root window's AT_SPI_BUS property.
// Without $DBUS_SESSION_BUS_ADDRESS or $XDG_RUNTIME_DIR/bus no session bus is started for the ask.
std::optional<AccessibilityBusLocation>
findAccessibilityBus(std::chrono::milliseconds timeout = std::chrono::milliseconds(1500));

// The bus announced without asking the session bus: $AT_SPI_BUS_ADDRESS, else the X root window's
// AT_SPI_BUS property. The accessibility library (libatspi) takes this one, where there is one,
// before it asks the session bus itself.
std::optional<AccessibilityBusLocation> announcedAccessibilityBus();

// Whether a bus daemon answers at the address (connects, registers and is pinged).
bool accessibilityBusAnswers(const std::string& address,
                             std::chrono::milliseconds timeout = std::chrono::milliseconds(1500));

// The desktop's accessibility switch: the IsEnabled property of org.a11y.Status on the session
// bus's org.a11y.Bus. Absent when there is no session bus or nobody owns org.a11y.Bus there.
std::optional<bool> accessibilityEnabled(std::chrono::milliseconds timeout = std::chrono::milliseconds(1500));

// Sets that property, as the desktop's own accessibility setting does; applications that start
// their accessibility support only when it is on (Qt's, for one) follow it. Answers whether the
// property now has the value.
bool setAccessibilityEnabled(bool enabled,
                             std::chrono::milliseconds timeout = std::chrono::milliseconds(1500));

// Everything the accessibility row of the settings needs, in one look.
struct AccessibilityStatus {
    std::optional<AccessibilityBusLocation> bus; // found, whether or not it answers
    bool busAnswers = false;
    bool switchFound = false; // org.a11y.Status is there to ask and to switch
    bool enabled = false;     // ... and says accessibility is on
    // Insertion and correction through accessibility can work.
    bool trusted() const { return busAnswers && enabled; }
};
AccessibilityStatus accessibilityStatus(std::chrono::milliseconds timeout = std::chrono::milliseconds(1500));

} // namespace Platform::Desktop
