#include "DesktopTestTools/Process.h"

namespace ParlandioTest {

void endProcess(QProcess& process, int graceMs) {
    if (process.state() == QProcess::NotRunning) return;
    process.terminate();
    if (!process.waitForFinished(graceMs)) process.kill();
    process.waitForFinished();
}

} // namespace ParlandioTest
