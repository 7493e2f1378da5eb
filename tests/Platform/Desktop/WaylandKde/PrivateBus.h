#pragma once

#include "DesktopTestTools/SessionBus.h"

#include <QThread>

#include <memory>

namespace ParlandioTest {

// A session bus of the test's own, which starts none of the machine's services: a fake answers
// where a test registers it, and nothing else does.
using PrivateBus = SessionBus;

// Runs fake services on a thread of their own, so a blocking call from the test's thread gets its
// answer. The objects are created on that thread and destroyed with it.
class ServiceThread {
public:
    ServiceThread() { thread_.start(); }
    ~ServiceThread() {
        thread_.quit();
        thread_.wait();
    }
    QThread* thread() { return &thread_; }

    // Runs `function` on the service thread and waits for it.
    template <typename Function> void run(Function function) {
        QMetaObject::invokeMethod(&anchor(), function, Qt::BlockingQueuedConnection);
    }

private:
    QObject& anchor() {
        if (!anchor_) {
            anchor_ = std::make_unique<QObject>();
            anchor_->moveToThread(&thread_);
        }
        return *anchor_;
    }
    QThread thread_;
    std::unique_ptr<QObject> anchor_;
};

} // namespace ParlandioTest
