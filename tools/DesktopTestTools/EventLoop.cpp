/*
 * Polls a condition while Qt events are delivered, so that one which depends on this thread's
 * signals can come true.
 */
#include "DesktopTestTools/EventLoop.h"

#include <QCoreApplication>
#include <QThread>

#include <chrono>

namespace ParlandioTest {

bool waitUntil(const std::function<bool()>& condition, int milliseconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!condition()) {
        // Looked at after the condition, so even a time of 0 tests it once.
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(5);
    }
    return true;
}

} // namespace ParlandioTest
