/*
 * Forks an Xvfb that picks a free display and reports its number through a pipe, then makes the
 * QApplication on it. Without a number display_ stays empty and running() is false, yet the
 * destructor still ends a child that was forked.
 */
#include "DesktopTestTools/XvfbServer.h"

#include <QApplication>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace ParlandioTest {

XvfbServer::XvfbServer() {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
        // A group of its own, ended with the server.
        setpgid(0, 0);
        close(fds[0]);
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 1);
        dup2(devnull, 2);
        // The pipe's write end stays open across the exec, and Xvfb is told its number.
        std::string fd = std::to_string(fds[1]);
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24", "-nolisten", "tcp",
               "-noreset", static_cast<char*>(nullptr));
        // Reached when Xvfb cannot be run; _exit() skips the exit handlers copied from the test
        // process.
        _exit(127);
    }
    // With this copy open, read() would never see the end of the pipe when the child dies.
    close(fds[1]);
    if (pid_ < 0) {
        close(fds[0]);
        return;
    }
    // Xvfb writes the display number it chose once it accepts connections.
    std::string number;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char c;
        ssize_t n = read(fds[0], &c, 1);
        if (n <= 0) break;
        if (c == '\n') break;
        number += c;
    }
    close(fds[0]);
    // "99" and a newline give ":99".
    if (!number.empty()) display_ = ":" + number;
}

XvfbServer::~XvfbServer() {
    if (pid_ > 0) {
        kill(-pid_, SIGTERM);
        // Reaches the child even if it has not made its group yet.
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        // Ends what is left of the group after the server itself is gone.
        kill(-pid_, SIGKILL);
    }
}

namespace {

std::unique_ptr<QApplication> makeApplication() {
    // QApplication keeps references to argc and argv, so both must outlive it.
    static int argc = 1;
    static char name[] = "parlandio-tests";
    static char* argv[] = {name, nullptr};
    return std::make_unique<QApplication>(argc, argv);
}

} // namespace

std::unique_ptr<QApplication> XvfbServer::startApplication() const {
    // Qt reads both variables while the application is constructed, so they are set first.
    setenv("DISPLAY", display_.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    return makeApplication();
}

std::unique_ptr<QApplication> startOffscreenApplication() {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    return makeApplication();
}

} // namespace ParlandioTest
