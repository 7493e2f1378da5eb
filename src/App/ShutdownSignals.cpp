#include "App/ShutdownSignals.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <ctime>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Parlandio {

namespace {

constexpr int handledSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The pipe's ends: the handler writes into [1], the event loop reads [0]. Datagrams: a read
// takes one arrival whole.
int signalPipe[2] = {-1, -1};

struct Arrival {
    int signal = 0;
    std::int64_t nanoseconds = 0; // CLOCK_MONOTONIC, the steady clock's own
};

// Async-signal-safe (clock_gettime and write are): the arrival into a non-blocking pipe, errno
// left as it was.
void writeSignal(int signal) {
    const int saved = errno;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const Arrival arrival{signal, std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec};
    [[maybe_unused]] const auto written = ::write(signalPipe[1], &arrival, sizeof arrival);
    errno = saved;
}

} // namespace

ShutdownSignals::ShutdownSignals(Received received, QObject* parent)
    : QObject(parent), received_(std::move(received)) {
    if (signalPipe[0] < 0 &&
        ::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, signalPipe) != 0)
        return;
    notifier_ = std::make_unique<QSocketNotifier>(signalPipe[0], QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, &ShutdownSignals::readSignals);
    struct sigaction action {};
    action.sa_handler = &writeSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    installed_ = true;
    for (int signal : handledSignals) installed_ = ::sigaction(signal, &action, nullptr) == 0 && installed_;
}

ShutdownSignals::~ShutdownSignals() {
    // From here on a signal ends the process as it would without this object.
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int signal : handledSignals) ::sigaction(signal, &action, nullptr);
    notifier_.reset();
}

const char* ShutdownSignals::name(int signal) {
    switch (signal) {
    case SIGTERM:
        return "SIGTERM";
    case SIGINT:
        return "SIGINT";
    case SIGHUP:
        return "SIGHUP";
    default:
        return "a signal";
    }
}

void ShutdownSignals::readSignals() {
    Arrival arrival;
    while (::read(signalPipe[0], &arrival, sizeof arrival) == ssize_t(sizeof arrival))
        if (received_)
            received_(arrival.signal, std::chrono::steady_clock::time_point(
                                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                              std::chrono::nanoseconds(arrival.nanoseconds))));
}

} // namespace Parlandio
