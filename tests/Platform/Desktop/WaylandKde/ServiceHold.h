#pragma once

#include "DesktopTestTools/EventLoop.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QObject>
#include <QSemaphore>

namespace ParlandioTest {

// Holds the thread of a fake service as a stopped KWin holds its answers: the calls wait in its
// queue and are answered, in order, once the hold ends.
class ServiceHold {
public:
    // `onServiceThread`: an object of the fakes' thread.
    explicit ServiceHold(QObject& onServiceThread) {
        QMetaObject::invokeMethod(
            &onServiceThread,
            [this] {
                held_.release();
                released_.acquire();
            },
            Qt::QueuedConnection);
        held_.acquire();
    }
    ~ServiceHold() { release(); }
    ServiceHold(const ServiceHold&) = delete;
    ServiceHold& operator=(const ServiceHold&) = delete;

    void release() {
        if (done_) return;
        done_ = true;
        released_.release();
    }

private:
    QSemaphore held_;
    QSemaphore released_;
    bool done_ = false;
};

// Whether the object at `path` of `service` answers a call from `caller`. The call is answered on
// the thread the object lives on: for the application's objects the main thread, which must be
// serving its event loop to answer.
inline bool answers(QDBusConnection caller, const QString& service, const QString& path) {
    const QDBusMessage call = QDBusMessage::createMethodCall(
        service, path, QStringLiteral("org.freedesktop.DBus.Introspectable"), QStringLiteral("Introspect"));
    QDBusPendingCallWatcher watcher(caller.asyncCall(call, 5000));
    waitUntil([&] { return watcher.isFinished(); }, 10000);
    return watcher.isFinished() && !watcher.isError();
}

} // namespace ParlandioTest
