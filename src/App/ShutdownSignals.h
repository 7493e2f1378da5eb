#pragma once

#include <QObject>
#include <QSocketNotifier>

#include <chrono>
#include <functional>
#include <memory>

namespace Parlandio {

// Turns SIGTERM, SIGINT and SIGHUP (a logout, `systemctl --user stop`, `kill`, Ctrl+C) into a call
// on the event loop, so the application ends the way its quit entry ends it. The handler itself
// only notes the signal's number and the moment it arrived, into a pipe that the event loop
// watches. One object per process; while it lives the signals no longer end the process at once.
class ShutdownSignals : public QObject {
    Q_OBJECT
public:
    // `received` runs on the event loop with the signal's number and the moment it arrived (on the
    // steady clock), once per signal: the quit is late by however long the loop took to get to it.
    using Received = std::function<void(int signal, std::chrono::steady_clock::time_point arrived)>;
    explicit ShutdownSignals(Received received, QObject* parent = nullptr);
    ~ShutdownSignals() override;
    ShutdownSignals(const ShutdownSignals&) = delete;
    ShutdownSignals& operator=(const ShutdownSignals&) = delete;

    // Whether the handlers are in place.
    bool installed() const { return installed_; }
    // "SIGTERM" and the like.
    static const char* name(int signal);

private:
    void readSignals();

    Received received_;
    std::unique_ptr<QSocketNotifier> notifier_;
    bool installed_ = false;
};

} // namespace Parlandio
