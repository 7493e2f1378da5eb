// The guard every test executable runs under: a daemon its test started stays below it, and is
// ended when the test ends, whether it returned or crashed, and whether the daemon heeds SIGTERM.
#include <gtest/gtest.h>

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
};

GuardedRun runGuarded(const char* how, const char* daemon) {
    GuardedRun run;
    int out[2];
    if (::pipe(out) != 0) return run;
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::execl(PARLANDIO_GUARDED_PROGRAM, PARLANDIO_GUARDED_PROGRAM, how, daemon, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    ::waitpid(child, &run.status, 0);
    long pids[3] = {};
    if (std::sscanf(line.c_str(), "%ld %ld %ld", &pids[0], &pids[1], &pids[2]) == 3) {
        run.daemon = pid_t(pids[0]);
        run.daemonsParent = pid_t(pids[1]);
        run.guard = pid_t(pids[2]);
    }
    return run;
}

TEST(TestProcessGuard, EndsWhatTheTestLeftRunningHoweverTheTestEnded) {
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
    }
}

} // namespace
