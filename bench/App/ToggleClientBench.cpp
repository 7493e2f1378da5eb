// The toggle client's own part of a hot key's dictation: from the start of `parlandio --toggle`
// (the process a desktop's shortcut runs) to its line in the running application's socket, here a
// socket of the benchmark's own where the application's would be. On a quiet machine and beside
// busy processes that the benchmark starts (one spinning loop each).
//
// figure = the median over the rounds in ms, against a fixed target (50 ms quiet, 150 ms beside 6
// busy processes; at most); max_ms the slowest round, load the one-minute load average at the end.

#include "App/InstanceChannel.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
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

namespace {

using Clock = std::chrono::steady_clock;

struct Result {
    std::string problem;
    double medianMs = 0, maxMs = 0;
};

Result measure(int busyProcesses, int rounds) {
    Result result;
    char folder[] = "/tmp/parlandio-toggle-bench-XXXXXX";
    if (!::mkdtemp(folder)) return {"no temporary folder"};
    const auto paths = Parlandio::InstanceChannel::paths(folder, ":97");
    Parlandio::InstanceChannel::Lock lock;
    if (!lock.take(paths.lock)) return {"the lock could not be taken"};
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", paths.socket.c_str());
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 8) != 0)
        return {"the socket could not listen"};

    std::vector<pid_t> busy;
    for (int i = 0; i < busyProcesses; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            for (volatile unsigned long spin = 0;; spin = spin + 1) {
            }
        }
        if (pid > 0) busy.push_back(pid);
    }

    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        const std::string variable = *entry;
        if (variable.rfind("XDG_RUNTIME_DIR=", 0) != 0 && variable.rfind("DISPLAY=", 0) != 0)
            environment.push_back(variable);
    }
    environment.push_back(std::string("XDG_RUNTIME_DIR=") + folder);
    environment.push_back("DISPLAY=:97");
    std::vector<char*> envp;
    for (auto& variable : environment) envp.push_back(variable.data());
    envp.push_back(nullptr);
    std::string program = PARLANDIO_APP, option = "--toggle";
    char* argv[] = {program.data(), option.data(), nullptr};
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);

    std::vector<double> ms;
    for (int round = 0; round < rounds && result.problem.empty(); ++round) {
        pid_t pid = -1;
        const auto started = Clock::now();
        if (::posix_spawn(&pid, program.c_str(), &files, nullptr, argv, envp.data()) != 0) {
            result.problem = "the client did not start";
            break;
        }
        pollfd waiting{listener, POLLIN, 0};
        const int connection = ::poll(&waiting, 1, 10000) == 1 ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
        std::string line;
        char buffer[64];
        auto sent = started;
        for (ssize_t got; connection >= 0 && (got = ::read(connection, buffer, sizeof buffer)) > 0;) {
            line.append(buffer, std::size_t(got));
            sent = Clock::now();
        }
        if (connection >= 0) ::close(connection);
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (line != "toggle\n" || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            result.problem = "the client did not hand its line over";
        ms.push_back(std::chrono::duration<double, std::milli>(sent - started).count());
        // Rounds a moment apart, as key presses are.
        ::usleep(100000);
    }
    posix_spawn_file_actions_destroy(&files);
    for (const pid_t pid : busy) ::kill(pid, SIGKILL);
    for (const pid_t pid : busy) ::waitpid(pid, nullptr, 0);
    ::close(listener);
    ::unlink(paths.socket.c_str());
    lock.release();
    ::rmdir(folder);
    if (!result.problem.empty() || ms.empty()) return result;
    std::sort(ms.begin(), ms.end());
    const std::size_t n = ms.size();
    result.medianMs = n % 2 ? ms[n / 2] : (ms[n / 2 - 1] + ms[n / 2]) / 2;
    result.maxMs = ms.back();
    return result;
}

// range(0): busy processes beside the client (0 or 6).
void BM_ToggleClientStartToLineSent(benchmark::State& state) {
    const int busy = int(state.range(0));
    constexpr int rounds = 20;
    const Result measured = measure(busy, rounds);
    if (!measured.problem.empty()) {
        state.SkipWithError(measured.problem.c_str());
        return;
    }
    for (auto _ : state) state.SetIterationTime(measured.medianMs / 1000);
    state.SetLabel("ms from the client's start to its line sent, median of " + std::to_string(rounds) +
                   " rounds beside " + std::to_string(busy) + " busy processes (at most)");
    state.counters["figure"] = measured.medianMs;
    state.counters["limit"] = busy == 0 ? 50.0 : 150.0;
    state.counters["target"] = 1.0;
    state.counters["ratio"] = measured.medianMs / state.counters["limit"];
    state.counters["max_ms"] = measured.maxMs;
    double load = 0;
    if (::getloadavg(&load, 1) == 1) state.counters["load"] = load;
}

} // namespace

BENCHMARK(BM_ToggleClientStartToLineSent)->Arg(0)->Arg(6)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
