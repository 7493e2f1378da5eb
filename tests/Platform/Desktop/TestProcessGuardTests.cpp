// The guard every test executable runs under: a daemon its test started stays below it, and is
// ended and named when the test ends, whether it returned or crashed, and whether the daemon heeds
// SIGTERM; the guard ends as its test did, also when it was started with SIGCHLD ignored; the test
// runs in an environment of its own, whatever desktop the caller's has.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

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
    std::string line, errors;
};

// Variables set (or, without a value, unset) for the guarded program.
using Environment = std::vector<std::pair<const char*, const char*>>;

// Runs the guarded program; with `childSignal` SIG_IGN it starts with SIGCHLD ignored, as a runner
// that ignores it hands it on through exec.
GuardedRun runGuarded(const char* how, const char* daemon, sighandler_t childSignal = SIG_DFL,
                      const Environment& environment = {}) {
    GuardedRun run;
    int out[2], err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) return run;
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        std::signal(SIGCHLD, childSignal);
        for (const auto& [name, value] : environment) value ? ::setenv(name, value, 1) : ::unsetenv(name);
        ::execl(PARLANDIO_GUARDED_PROGRAM, PARLANDIO_GUARDED_PROGRAM, how, daemon, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    std::string& line = run.line;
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

// NAME=value pairs separated by ';' (NAME alone for an absent variable: left out).
std::map<std::string, std::string> variables(const std::string& line) {
    std::map<std::string, std::string> result;
    std::size_t start = 0;
    for (std::size_t end; (end = line.find(';', start)) != std::string::npos; start = end + 1) {
        const std::string entry = line.substr(start, end - start);
        if (const auto equals = entry.find('='); equals != std::string::npos)
            result[entry.substr(0, equals)] = entry.substr(equals + 1);
    }
    return result;
}

// Started from a terminal on the user's desktop, the test sees none of it: no display, compositor,
// bus, accessibility bus or sound server, and a home, configuration and runtime folder of its own,
// which are gone after the test. What the test starts below itself keeps what the test set.
TEST(TestProcessGuard, TheTestRunsInAnEnvironmentOfItsOwnWhateverTheCallersDesktop) {
    namespace fs = std::filesystem;
    const fs::path caller = fs::path(std::getenv("HOME")) / "caller";
    fs::create_directories(caller / "run");
    fs::create_directories(caller / ".config");
    const std::string home = caller.string(), runtime = (caller / "run").string(),
                      config = (caller / ".config").string();
    const Environment desktop{{"DISPLAY", ":0"},
                              {"WAYLAND_DISPLAY", "wayland-0"},
                              {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus"},
                              {"AT_SPI_BUS_ADDRESS", "unix:path=/run/user/1000/at-spi/bus"},
                              {"PULSE_SERVER", "unix:/run/user/1000/pulse/native"},
                              {"XDG_CURRENT_DESKTOP", "KDE"},
                              {"HOME", home.c_str()},
                              {"XDG_CONFIG_HOME", config.c_str()},
                              {"XDG_RUNTIME_DIR", runtime.c_str()},
                              {"PARLANDIO_TEST_FOLDER", nullptr}};
    const GuardedRun run = runGuarded("environment", "", SIG_DFL, desktop);
    ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status << run.errors;
    auto seen = variables(run.line);
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS",
                             "PULSE_SERVER", "XDG_CURRENT_DESKTOP"})
        EXPECT_EQ(seen.count(name), 0u) << name << " reached the test: " << run.line;
    const std::string folder = seen["PARLANDIO_TEST_FOLDER"];
    ASSERT_FALSE(folder.empty()) << run.line;
    EXPECT_NE(folder.rfind(home, 0), 0u) << "inside the caller's home";
    for (const char* name :
         {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"})
        EXPECT_EQ(seen[name].rfind(folder + "/", 0), 0u) << name << "=" << seen[name];
    EXPECT_TRUE(fs::is_empty(caller / "run"));
    EXPECT_TRUE(fs::is_empty(caller / ".config"));
    EXPECT_FALSE(fs::exists(folder)) << "left behind, with what the test wrote there";

    // A program the test starts again below itself (a death test's child) keeps the test's own.
    const GuardedRun nested =
        runGuarded("environment", "", SIG_DFL,
                   {{"HOME", home.c_str()}, {"DISPLAY", ":7"}, {"PARLANDIO_TEST_FOLDER", runtime.c_str()}});
    seen = variables(nested.line);
    EXPECT_EQ(seen["HOME"], home);
    EXPECT_EQ(seen["DISPLAY"], ":7");
    EXPECT_TRUE(fs::exists(caller / "written"));
}

} // namespace
