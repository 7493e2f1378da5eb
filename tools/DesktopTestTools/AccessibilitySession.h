#pragma once

#include "DesktopTestTools/SessionBus.h"

namespace ParlandioTest {

// A private session bus as a Debian desktop session has it: the accessibility bus launcher is
// started by the bus's activation when first asked and announces its bus nowhere else (no
// variable, no root window property). Stopping the session bus ends the launcher and its bus.
class PrivateSessionBus : public SessionBus {
public:
    PrivateSessionBus() : SessionBus({}, {QStringLiteral("org.a11y.Bus")}) {}
};

// The accessibility bus launcher is installed (at-spi2-core) and a bus daemon to start it.
bool accessibilityBusAvailable();

} // namespace ParlandioTest
