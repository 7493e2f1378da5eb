#include "App/ShutdownSignals.h"

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Parlandio {

namespace {

constexpr int handledSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The pipe's ends: the handler writes into [1], the event loop reads [0].
int signalPipe[2] = {-1, -1};

// Async-signal-safe: one byte into a non-blocking pipe, errno left as it was.
void writeSignal(int signal) {
    const int saved = errno;
    const char byte = char(signal);
    [[maybe_unused]] const auto written = ::write(signalPipe[1], &byte, 1);
    errno = saved;
}

} // namespace

ShutdownSignals::ShutdownSignals(std::function<void(int)> received, QObject* parent)
    : QObject(parent), received_(std::move(received)) {
    if (signalPipe[0] < 0 && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, signalPipe) != 0)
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
    char bytes[16];
    for (ssize_t count; (count = ::read(signalPipe[0], bytes, sizeof bytes)) > 0;)
        for (ssize_t i = 0; i < count; ++i)
            if (received_) received_(int(bytes[i]));
}

} // namespace Parlandio
