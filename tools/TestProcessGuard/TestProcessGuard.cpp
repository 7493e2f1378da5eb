// Every test executable runs its tests in a child of its first process, which stays behind as a
// guard: a child subreaper, so every process the test starts, however it detaches (a compositor's
// XWayland, a bus-activated service, a daemon that forks into its own session), stays below it.
// When the test ends (passed, failed, crashed or killed) the guard ends all of them, asking first
// and killing what does not go, names each on stderr (a leak shows in the test's output), then ends
// as the test did; a test whose end it could not learn counts as failed. CTest's kill at a timeout
// walks the process tree from the guard down, and so reaches them too.
// Before the test starts, the guard also takes the caller's desktop out of its environment (display,
// Wayland socket, buses, sound server, session) and gives it a home, configuration and runtime
// folders of its own, removed after the test: a test run from a terminal on the user's desktop is
// the same as one without a desktop, and neither it nor what it starts reaches the user's.
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

pid_t guardedTest = 0;

// Set in the environment of a guarded test: what it starts (another test executable, a death test's
// child) keeps the environment the test gave it.
constexpr const char* kTestFolderVariable = "PARLANDIO_TEST_FOLDER";

// What points a program at the caller's desktop, its session or its settings. Left out, a test's
// program finds no display, bus, sound server, compositor or session unless the test starts one.
constexpr const char* kDesktopVariables[] = {"DISPLAY",
                                             "XAUTHORITY",
                                             "WAYLAND_DISPLAY",
                                             "WAYLAND_SOCKET",
                                             "SWAYSOCK",
                                             "I3SOCK",
                                             "HYPRLAND_INSTANCE_SIGNATURE",
                                             "DBUS_SESSION_BUS_ADDRESS",
                                             "DBUS_STARTER_ADDRESS",
                                             "DBUS_STARTER_BUS_TYPE",
                                             "AT_SPI_BUS_ADDRESS",
                                             "PULSE_SERVER",
                                             "PULSE_SINK",
                                             "PULSE_SOURCE",
                                             "PULSE_COOKIE",
                                             "PULSE_RUNTIME_PATH",
                                             "PULSE_STATE_PATH",
                                             "PULSE_CLIENTCONFIG",
                                             "PIPEWIRE_REMOTE",
                                             "PIPEWIRE_RUNTIME_DIR",
                                             "SESSION_MANAGER",
                                             "XDG_SESSION_TYPE",
                                             "XDG_CURRENT_DESKTOP",
                                             "XDG_SESSION_DESKTOP",
                                             "XDG_SESSION_ID",
                                             "XDG_SESSION_CLASS",
                                             "XDG_SEAT",
                                             "XDG_VTNR",
                                             "XDG_ACTIVATION_TOKEN",
                                             "DESKTOP_STARTUP_ID",
                                             "DESKTOP_SESSION",
                                             "KDE_FULL_SESSION",
                                             "KDE_SESSION_VERSION",
                                             "KDE_SESSION_UID",
                                             "GNOME_DESKTOP_SESSION_ID",
                                             "GNOME_SETUP_DISPLAY",
                                             "XDG_DATA_DIRS",
                                             "XDG_CONFIG_DIRS",
                                             "XDG_MENU_PREFIX",
                                             "GSETTINGS_BACKEND",
                                             "GTK_MODULES",
                                             "GTK_IM_MODULE",
                                             "QT_IM_MODULE",
                                             "XMODIFIERS",
                                             "QT_QPA_PLATFORM",
                                             "QT_QPA_PLATFORMTHEME",
                                             "QT_ACCESSIBILITY",
                                             "NO_AT_BRIDGE",
                                             "GDK_BACKEND"};

// Gives the test an environment of its own: none of the caller's desktop, and a new folder with its
// home, configuration, data, cache and state folders and a runtime folder (mode 700) that holds no
// sockets. Answers the folder, empty when it could not be made.
std::string ownEnvironment() {
    for (const char* name : kDesktopVariables) ::unsetenv(name);
    const char* temporary = std::getenv("TMPDIR");
    std::string folder = std::string(temporary && *temporary ? temporary : "/tmp") + "/parlandio-test-XXXXXX";
    if (!::mkdtemp(folder.data())) return {};
    const std::string home = folder + "/home";
    const std::pair<const char*, std::string> folders[] = {{"HOME", home},
                                                           {"XDG_CONFIG_HOME", home + "/.config"},
                                                           {"XDG_DATA_HOME", home + "/.local/share"},
                                                           {"XDG_CACHE_HOME", home + "/.cache"},
                                                           {"XDG_STATE_HOME", home + "/.local/state"},
                                                           {"XDG_RUNTIME_DIR", folder + "/runtime"}};
    for (const std::string& path : {home, home + "/.local"})
        if (::mkdir(path.c_str(), 0700) != 0) return {};
    for (const auto& [name, path] : folders) {
        if (path != home && ::mkdir(path.c_str(), 0700) != 0) return {};
        ::setenv(name, path.c_str(), 1);
    }
    ::setenv(kTestFolderVariable, folder.c_str(), 1);
    return folder;
}

int openUp(const char* path, const struct stat*, int type, FTW*) {
    if (type == FTW_D || type == FTW_DNR) ::chmod(path, 0700);
    return 0;
}

int removeEntry(const char* path, const struct stat*, int type, FTW*) {
    (type == FTW_DP ? ::rmdir : ::unlink)(path);
    return 0;
}

// Removes the test's folder, also where a program left an entry without write permission; a file
// system mounted inside it is left alone.
void removeFolder(const std::string& folder) {
    ::nftw(folder.c_str(), openUp, 32, FTW_PHYS | FTW_MOUNT);
    ::nftw(folder.c_str(), removeEntry, 32, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

void forwardToTest(int signal) {
    if (guardedTest > 0) ::kill(guardedTest, signal);
}

// The parent of every process, read from /proc/<pid>/stat; zombies are left out.
std::map<pid_t, pid_t> livingParents() {
    std::map<pid_t, pid_t> parents;
    DIR* folder = ::opendir("/proc");
    if (!folder) return parents;
    while (const dirent* entry = ::readdir(folder)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
        const int file = ::open(path, O_RDONLY | O_CLOEXEC);
        if (file < 0) continue;
        char stat[512];
        const ssize_t length = ::read(file, stat, sizeof stat - 1);
        ::close(file);
        if (length <= 0) continue;
        stat[length] = '\0';
        // "pid (name) state ppid ...": the name may hold anything, up to the last ')'.
        const char* close = std::strrchr(stat, ')');
        char state = 0;
        long parent = 0;
        if (!close || std::sscanf(close + 1, " %c %ld", &state, &parent) != 2 || state == 'Z') continue;
        parents[pid_t(pid)] = pid_t(parent);
    }
    ::closedir(folder);
    return parents;
}

std::vector<pid_t> descendantsOf(pid_t root) {
    const auto parents = livingParents();
    std::vector<pid_t> found{root};
    for (std::size_t i = 0; i < found.size(); ++i)
        for (const auto& [pid, parent] : parents)
            if (parent == found[i]) found.push_back(pid);
    found.erase(found.begin());
    return found;
}

// The command name of the process, as /proc/<pid>/comm holds it.
std::string commandName(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/comm", int(pid));
    const int file = ::open(path, O_RDONLY | O_CLOEXEC);
    if (file < 0) return "?";
    char name[64];
    const ssize_t length = ::read(file, name, sizeof name - 1);
    ::close(file);
    if (length <= 0) return "?";
    std::string result(name, std::size_t(length));
    while (!result.empty() && result.back() == '\n') result.pop_back();
    return result;
}

void sleepMs(long ms) {
    timespec pause{ms / 1000, (ms % 1000) * 1000000L};
    while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

long long nowMs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

// SIGTERM to each one left, SIGKILL to whatever still runs 3 s after its SIGTERM; the guard's own
// children are reaped as they go. Gives up after 15 s (a process stuck in the kernel).
void endDescendants() {
    const auto tell = [](const char* what, pid_t pid) {
        std::fprintf(stderr, "Test guard: %s %d (%s)\n", what, int(pid), commandName(pid).c_str());
    };
    const pid_t self = ::getpid();
    std::map<pid_t, long long> askedAt;
    std::set<pid_t> killed;
    const long long start = nowMs();
    while (nowMs() - start < 15000) {
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        const auto living = descendantsOf(self);
        if (living.empty()) return;
        const long long now = nowMs();
        for (const pid_t pid : living) {
            auto asked = askedAt.find(pid);
            if (asked == askedAt.end()) {
                tell("ending what the test left running:", pid);
                ::kill(pid, SIGTERM);
                askedAt[pid] = now;
            } else if (now - asked->second >= 3000) {
                if (killed.insert(pid).second) tell("killing, still running 3 s after SIGTERM:", pid);
                ::kill(pid, SIGKILL);
            }
        }
        sleepMs(20);
    }
    for (const pid_t pid : descendantsOf(self)) tell("gave up on, still running 15 s after the test:", pid);
}

[[noreturn]] void guard(pid_t test, const std::string& folder) {
    guardedTest = test;
    // A terminal's Ctrl+C reaches both; a TERM meant for the test (a runner's) is passed on. The
    // guard itself ends only after the test.
    struct sigaction forwarding {};
    forwarding.sa_handler = forwardToTest;
    sigemptyset(&forwarding.sa_mask);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) ::sigaction(signal, &forwarding, nullptr);
    // Orphans that end while the test runs are reaped here too.
    int status = 0;
    bool received = false;
    for (;;) {
        int reaped = 0;
        const pid_t pid = ::waitpid(-1, &reaped, 0);
        if (pid == test) {
            status = reaped;
            received = true;
            break;
        }
        if (pid < 0 && errno != EINTR) {
            std::fprintf(stderr, "Test guard: the test's end was not learnt (waitpid: %s); counted as failed\n",
                         std::strerror(errno));
            break;
        }
    }
    endDescendants();
    if (!folder.empty()) removeFolder(folder);
    if (!received) ::_exit(1);
    if (WIFSIGNALED(status)) {
        // The test's own core dump is the one to read.
        const rlimit noCore{0, 0};
        ::setrlimit(RLIMIT_CORE, &noCore);
        const int signal = WTERMSIG(status);
        std::signal(signal, SIG_DFL);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, signal);
        ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
        ::kill(::getpid(), signal);
    }
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

// Whether a debugger follows this process: it would stay with the guard, so the test runs unguarded.
bool traced() {
    const int file = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (file < 0) return false;
    char status[4096];
    const ssize_t length = ::read(file, status, sizeof status - 1);
    ::close(file);
    if (length <= 0) return false;
    status[length] = '\0';
    const char* tracer = std::strstr(status, "TracerPid:");
    return tracer && std::strtol(tracer + 10, nullptr, 10) != 0;
}

// Before any other initialisation of the executable, while it runs one thread.
__attribute__((constructor(101))) void startUnderGuard() {
    // SIGCHLD set to ignored crosses exec (a runner may start the tests so): children would then
    // vanish unreported, and the guard would never learn how the test ended.
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    ::sigaction(SIGCHLD, &byDefault, nullptr);
    // A test's own program started again below it (a death test's child) is already set apart.
    // Without a guard (under a debugger) the folder stays behind.
    std::string folder;
    if (!std::getenv(kTestFolderVariable)) {
        folder = ownEnvironment();
        if (folder.empty()) {
            std::fprintf(stderr, "Test guard: no folder of the test's own (%s)\n", std::strerror(errno));
            ::_exit(1);
        }
    }
    if (traced() || ::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return;
    const pid_t guardPid = ::getpid();
    std::fflush(nullptr);
    const pid_t test = ::fork();
    if (test < 0) {
        ::prctl(PR_SET_CHILD_SUBREAPER, 0);
        return;
    }
    if (test == 0) {
        // Should the guard itself be killed, the test goes with it.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != guardPid) ::_exit(1);
        return;
    }
    guard(test, folder);
}

} // namespace
