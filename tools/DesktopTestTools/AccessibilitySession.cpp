/*
 * Looks only at what is installed, the daemon on PATH and the service file; no bus is started.
 */
#include "DesktopTestTools/AccessibilitySession.h"

#include <QFileInfo>
#include <QStandardPaths>

namespace ParlandioTest {

bool accessibilityBusAvailable() {
    return !QStandardPaths::findExecutable("dbus-daemon").isEmpty() &&
           QFileInfo::exists("/usr/share/dbus-1/services/org.a11y.Bus.service");
}

} // namespace ParlandioTest
