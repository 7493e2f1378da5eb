#pragma once

#include <QProcess>

namespace ParlandioTest {

// Asks the process to end and waits for it; kills it when it has not gone within `graceMs`.
// Nothing happens when it does not run.
void endProcess(QProcess& process, int graceMs = 3000);

} // namespace ParlandioTest
