#pragma once

#include <QProcess>

namespace ParlandioTest {

// Makes the process, once started, the leader of a process group of its own, which whatever it
// starts joins (a compositor's XWayland, the services a bus starts): endProcess then ends them all.
void leadOwnGroup(QProcess& process);

// Asks the process to end and waits for it; kills it when it has not gone within `graceMs`.
// A process that leads its own group (see leadOwnGroup) is ended with its group: what is left of
// the group once the process has gone is killed. Nothing happens when it does not run.
void endProcess(QProcess& process, int graceMs = 3000);

} // namespace ParlandioTest
