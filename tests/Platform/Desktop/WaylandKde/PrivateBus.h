#pragma once

#include <QDBusConnection>
#include <QProcess>
#include <QString>
#include <QThread>

#include <memory>

namespace ParlandioTest {

// A session bus of the test's own (dbus-daemon), ended with the object.
class PrivateBus {
public:
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    bool running() const { return !address_.isEmpty(); }
    const QString& address() const { return address_; }
    // A new connection under its own name.
    QDBusConnection connect(const QString& name) const;

private:
    QProcess daemon_;
    QString address_;
};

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
