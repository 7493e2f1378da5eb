// The guard every test executable runs under: a daemon its test started stays below it, and is
// ended and named when the test ends, whether it returned or crashed, and whether the daemon heeds
// SIGTERM; the guard ends as its test did, also when it was started with SIGCHLD ignored.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>

namespace {

// Whether the process runs (a zombie has ended).
bool running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

struct GuardedRun {
    pid_t daemon = 0, daemonsParent = 0, guard = 0;
    int status = 0;
    std::string errors;
};

// Runs the guarded program; with `childSignal` SIG_IGN it starts with SIGCHLD ignored, as a runner
// that ignores it hands it on through exec.
GuardedRun runGuarded(const char* how, const char* daemon, sighandler_t childSignal = SIG_DFL) {
    GuardedRun run;
    int out[2], err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) return run;
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        std::signal(SIGCHLD, childSignal);
        ::execl(PARLANDIO_GUARDED_PROGRAM, PARLANDIO_GUARDED_PROGRAM, how, daemon, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    ::waitpid(child, &run.status, 0);
    // A daemon the guard failed to end would hold the pipe open: take what is there.
    ::fcntl(err[0], F_SETFL, O_NONBLOCK);
    char chunk[4096];
    for (ssize_t n; (n = ::read(err[0], chunk, sizeof chunk)) > 0;) run.errors.append(chunk, std::size_t(n));
    ::close(err[0]);
    long pids[3] = {};
    if (std::sscanf(line.c_str(), "%ld %ld %ld", &pids[0], &pids[1], &pids[2]) == 3) {
        run.daemon = pid_t(pids[0]);
        run.daemonsParent = pid_t(pids[1]);
        run.guard = pid_t(pids[2]);
    }
    return run;
}

TEST(TestProcessGuard, EndsAndNamesWhatTheTestLeftRunningHoweverTheTestEnded) {
    struct Case {
        const char* how;
        const char* daemon;
        bool crashed;
    };
    for (const Case& c : {Case{"exit", "", false}, Case{"abort", "stubborn", true}}) {
        SCOPED_TRACE(std::string(c.how) + " " + c.daemon);
        const GuardedRun run = runGuarded(c.how, c.daemon);
        ASSERT_GT(run.daemon, 0);
        // Detached from its session and its parent, the daemon was still below the guard, where a
        // kill of the guard's process tree (CTest's at a timeout) finds it.
        EXPECT_EQ(run.daemonsParent, run.guard);
        // The guard ends as the test did.
        if (c.crashed) {
            EXPECT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGABRT) << run.status;
        } else {
            EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 3) << run.status;
        }
        EXPECT_FALSE(running(run.daemon));
        if (running(run.daemon)) ::kill(run.daemon, SIGKILL);
        // The leak shows in the test's output: the pid and the command name (as the kernel keeps it,
        // cut to 15 characters).
        const std::string named = std::to_string(run.daemon) + " (parlandio-guar";
        EXPECT_NE(run.errors.find("ending what the test left running: " + named), std::string::npos) << run.errors;
        EXPECT_EQ(run.errors.find("killing, still running 3 s after SIGTERM: " + named) != std::string::npos,
                  std::string(c.daemon) == "stubborn")
            << run.errors;
    }
}

TEST(TestProcessGuard, EndsAsTheTestDidAlsoWhenStartedWithChildSignalsIgnored) {
    struct Case {
        const char* how;
        int exitCode; // -1: killed by SIGKILL
    };
    for (const sighandler_t childSignal : {SIG_IGN, SIG_DFL}) {
        for (const Case& c : {Case{"pass", 0}, Case{"fail", 1}, Case{"kill", -1}}) {
            SCOPED_TRACE(std::string(c.how) + (childSignal == SIG_IGN ? ", SIGCHLD ignored" : ""));
            const GuardedRun run = runGuarded(c.how, "", childSignal);
            if (c.exitCode < 0) {
                EXPECT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGKILL) << run.status;
            } else {
                EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == c.exitCode) << run.status;
            }
            EXPECT_EQ(run.errors, "");
        }
    }
}

} // namespace
