/*
 * Puts a child process in its own group and ends it, by group where it leads one.
 */
#include "DesktopTestTools/Process.h"

#include <csignal>
#include <unistd.h>

namespace ParlandioTest {

void leadOwnGroup(QProcess& process) {
    process.setChildProcessModifier([] { ::setpgid(0, 0); });
}

void endProcess(QProcess& process, int graceMs) {
    if (process.state() == QProcess::NotRunning) return;
    const pid_t pid = pid_t(process.processId());
    // Decided while the process still runs, since its group can't be looked up by pid once it has
    // been reaped.
    const bool leadsGroup = pid > 0 && ::getpgid(pid) == pid;
    if (leadsGroup) {
        ::kill(-pid, SIGTERM);
    } else {
        process.terminate();
    }
    if (!process.waitForFinished(graceMs)) {
        if (leadsGroup) ::kill(-pid, SIGKILL);
        process.kill();
    }
    process.waitForFinished();
    // The group had its request to end along with its leader.
    if (leadsGroup) ::kill(-pid, SIGKILL);
}

} // namespace ParlandioTest
