// `parlandio --toggle` and `--correct`, the command a desktop's shortcut runs: the real binary hands
// its line to the running application before it starts anything else. Its display names no X
// server, so a client that still built the toolkit would fail here.
#include "App/InstanceChannel.h"
#include "App/SingleInstance.h"

#include "Fakes.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

using namespace Parlandio;
using Clock = std::chrono::steady_clock;

namespace {

const std::string display = ":97";

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The running application's side as the test holds it: the lock, and (unless told otherwise) a
// socket listening where the application's would.
struct RunningApplication {
    QTemporaryDir dir;
    InstanceChannel::Paths paths = InstanceChannel::paths(dir.path().toStdString(), display);
    InstanceChannel::Lock lock;
    int listener = -1;

    explicit RunningApplication(bool holdLock = true, bool listen = true) {
        if (holdLock) {
            EXPECT_TRUE(lock.take(paths.lock));
        }
        if (!listen) return;
        listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", paths.socket.c_str());
        EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listener, 8), 0);
    }
    ~RunningApplication() { crash(); }
    // Ends listening as a crash does: the socket's file stays behind.
    void crash() {
        if (listener >= 0) ::close(listener);
        listener = -1;
    }

    // One connection's bytes until the client closed it, and when the last of them came; none
    // where nobody connected within 10 s (a hang guard).
    struct Line {
        std::string bytes;
        Clock::time_point at;
    };
    std::optional<Line> take() const {
        pollfd waiting{listener, POLLIN, 0};
        if (::poll(&waiting, 1, 10000) != 1) return std::nullopt;
        const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) return std::nullopt;
        Line line;
        char buffer[256];
        for (ssize_t got; (got = ::read(connection, buffer, sizeof buffer)) > 0;) {
            line.bytes.append(buffer, std::size_t(got));
            line.at = Clock::now();
        }
        ::close(connection);
        return line;
    }
};

// The real binary, run as a shortcut runs it: its exit code, its output, when it was started.
struct ClientRun {
    int exitCode = -1;
    std::string out, err;
    Clock::time_point started;
    double seconds = 0; // until it ended
};

ClientRun runClient(const std::string& argument, const std::string& runtimeDir) {
    ClientRun run;
    const std::string outPath = runtimeDir + "/client.out", errPath = runtimeDir + "/client.err";
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&files, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        const std::string variable = *entry;
        if (variable.rfind("XDG_RUNTIME_DIR=", 0) != 0 && variable.rfind("DISPLAY=", 0) != 0)
            environment.push_back(variable);
    }
    environment.push_back("XDG_RUNTIME_DIR=" + runtimeDir);
    environment.push_back("DISPLAY=" + display);
    std::vector<char*> envp;
    for (auto& variable : environment) envp.push_back(variable.data());
    envp.push_back(nullptr);
    std::string program = PARLANDIO_APP_BINARY, option = argument;
    char* argv[] = {program.data(), option.data(), nullptr};
    pid_t pid = -1;
    run.started = Clock::now();
    const int spawned = ::posix_spawn(&pid, program.c_str(), &files, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&files);
    if (spawned != 0) return run;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.seconds = std::chrono::duration<double>(Clock::now() - run.started).count();
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = readFile(outPath);
    run.err = readFile(errPath);
    return run;
}

} // namespace

TEST(ToggleClientIntegrationTest, HandsItsLineToTheRunningApplication) {
    for (const auto& [argument, line] : {std::pair{"--toggle", "toggle\n"}, std::pair{"--correct", "correct\n"}}) {
        SCOPED_TRACE(argument);
        RunningApplication application;
        const ClientRun run = runClient(argument, application.dir.path().toStdString());
        const auto taken = application.take();
        ASSERT_TRUE(taken) << run.err;
        EXPECT_EQ(taken->bytes, line);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.out, "[Parlandio] Parlandio läuft bereits; die Anfrage ging an das laufende Programm.\n");
        EXPECT_EQ(run.err, "");
    }
}

// No application: the lock is free, whether a crashed one left its socket behind or not. The
// client says so at once (it does not wait for an application that may still be starting).
TEST(ToggleClientIntegrationTest, WithNothingRunningItSaysSoAndFails) {
    for (const bool leftSocket : {false, true}) {
        SCOPED_TRACE(leftSocket ? "a socket left behind" : "nothing there");
        RunningApplication nothing(false, leftSocket);
        nothing.crash();
        const ClientRun run = runClient("--toggle", nothing.dir.path().toStdString());
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "Parlandio läuft nicht. Bitte zuerst Parlandio starten.\n");
        EXPECT_LT(run.seconds, 2.5) << "it waited as for a starting application";
    }
}

// An application that holds the lock but never listens (stuck in its start): the client tries for
// three seconds, then says why the line did not go.
TEST(ToggleClientIntegrationTest, AnApplicationThatNeverListensIsNamedWithTheReason) {
    RunningApplication stuck(true, false);
    const ClientRun run = runClient("--toggle", stuck.dir.path().toStdString());
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err.rfind("Parlandio läuft bereits, antwortet aber nicht (no connection: ", 0), 0u) << run.err;
    EXPECT_GE(run.seconds, 2.9);
}

// The application's own server takes what the client sends, and its lock keeps a second one out
// until it is released.
TEST(ToggleClientIntegrationTest, TheApplicationsServerTakesTheClientsLine) {
    ensureApplication();
    QTemporaryDir dir;
    const auto paths = InstanceChannel::paths(dir.path().toStdString(), display);
    SingleInstance primary(paths);
    ASSERT_TRUE(primary.becomePrimary());
    std::vector<QString> requests;
    primary.setRequestHandler([&](const QString& request) { requests.push_back(request); });
    {
        SingleInstance second(paths);
        EXPECT_FALSE(second.becomePrimary());
    }
    for (const char* argument : {"--toggle", "--correct"}) {
        const ClientRun run = runClient(argument, dir.path().toStdString());
        EXPECT_EQ(run.exitCode, 0) << run.err;
    }
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (requests.size() < 2 && Clock::now() < deadline)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_EQ(requests, (std::vector<QString>{InstanceChannel::toggleRequest, InstanceChannel::correctRequest}));
    primary.release();
    SingleInstance next(paths);
    EXPECT_TRUE(next.becomePrimary());
}

// The client's own part of a hot key's dictation, from its process's start to its line in the
// socket, over rounds: printed for the README (the figures are held to their targets in
// bench/App/ToggleClientBench.cpp, a test's bound here is a hang guard only).
TEST(ToggleClientIntegrationTest, ReportsItsTimeFromStartToTheLineSent) {
    constexpr int rounds = 10;
    std::vector<double> seconds;
    RunningApplication application;
    for (int round = 0; round < rounds; ++round) {
        const ClientRun run = runClient("--toggle", application.dir.path().toStdString());
        const auto taken = application.take();
        ASSERT_TRUE(taken);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        seconds.push_back(std::chrono::duration<double>(taken->at - run.started).count());
    }
    std::sort(seconds.begin(), seconds.end());
    const double median = (seconds[rounds / 2 - 1] + seconds[rounds / 2]) / 2;
    std::printf("toggle client, start -> line sent over %d rounds: median %.1f ms, max %.1f ms\n", rounds,
                median * 1000, seconds.back() * 1000);
    EXPECT_LT(seconds.back(), 10.0);
}
