#pragma once

#include "DesktopTestTools/EventLoop.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QObject>
#include <QElapsedTimer>
#include <QSemaphore>

#include <algorithm>
#include <memory>

namespace ParlandioTest {

// Holds the thread of a fake service as a stopped KWin holds its answers: the calls wait in its
// queue and are answered, in order, once the hold ends.
class ServiceHold {
public:
    // `onServiceThread`: an object of the fakes' thread.
    explicit ServiceHold(QObject& onServiceThread) {
        // The semaphores outlive this object: the held thread may wake only after it is gone.
        QMetaObject::invokeMethod(
            &onServiceThread,
            [held = held_, released = released_] {
                held->release();
                released->acquire();
            },
            Qt::QueuedConnection);
        held_->acquire();
    }
    ~ServiceHold() { release(); }
    ServiceHold(const ServiceHold&) = delete;
    ServiceHold& operator=(const ServiceHold&) = delete;

    void release() {
        if (done_) return;
        done_ = true;
        released_->release();
    }

private:
    std::shared_ptr<QSemaphore> held_ = std::make_shared<QSemaphore>();
    std::shared_ptr<QSemaphore> released_ = std::make_shared<QSemaphore>();
    bool done_ = false;
};

// Whether the object at `path` of `service` answers a call from `caller`. The call is answered on
// the thread the object lives on: for the application's objects the main thread, which must be
// serving its event loop to answer.
// `took`, where given, is raised to the time the answer took, in ms.
inline bool answers(QDBusConnection caller, const QString& service, const QString& path, qint64* took = nullptr) {
    QElapsedTimer clock;
    clock.start();
    const QDBusMessage call = QDBusMessage::createMethodCall(
        service, path, QStringLiteral("org.freedesktop.DBus.Introspectable"), QStringLiteral("Introspect"));
    QDBusPendingCallWatcher watcher(caller.asyncCall(call, 5000));
    waitUntil([&] { return watcher.isFinished(); }, 10000);
    if (took) *took = std::max(*took, clock.elapsed());
    return watcher.isFinished() && !watcher.isError();
}

} // namespace ParlandioTest
