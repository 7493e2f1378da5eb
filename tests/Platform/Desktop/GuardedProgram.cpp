// A program under the test guard that starts a daemon (a process that leaves its parent and its
// session) and then ends: `guarded-program exit|abort [stubborn]`. It prints the daemon's pid, the
// daemon's parent once its first parent has gone, and its own parent (the guard). A stubborn daemon
// ignores SIGTERM. `guarded-program pass|fail|kill` ends at once as a test that passed, failed or
// was killed. `guarded-program environment` prints on one line, separated by ';', the variables
// that point a program at a desktop, its home and its runtime folder, as NAME=value (absent ones as
// NAME), and leaves a file in each folder (in the runtime folder one without write permission).
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    if (std::strcmp(argv[1], "pass") == 0) return 0;
    if (std::strcmp(argv[1], "fail") == 0) return 1;
    if (std::strcmp(argv[1], "kill") == 0) ::raise(SIGKILL);
    if (std::strcmp(argv[1], "environment") == 0) {
        std::string line;
        for (const char* name :
             {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS", "PULSE_SERVER",
              "XDG_CURRENT_DESKTOP", "HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",
              "XDG_STATE_HOME", "XDG_RUNTIME_DIR", "PARLANDIO_TEST_FOLDER"}) {
            const char* value = std::getenv(name);
            line += std::string(name) + (value ? std::string("=") + value : "") + ";";
        }
        for (const char* folder : {"HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"})
            if (const char* path = std::getenv(folder)) std::ofstream(std::string(path) + "/written") << "x";
        if (const char* runtime = std::getenv("XDG_RUNTIME_DIR")) {
            const std::string locked = std::string(runtime) + "/locked";
            ::mkdir(locked.c_str(), 0700);
            std::ofstream(locked + "/inside") << "x";
            ::chmod(locked.c_str(), 0500);
        }
        std::printf("%s\n", line.c_str());
        return 0;
    }
    const bool stubborn = argc > 2 && std::strcmp(argv[2], "stubborn") == 0;
    int channel[2];
    if (::pipe(channel) != 0) return 2;
    const pid_t first = ::fork();
    if (first == 0) {
        ::setsid();
        if (::fork() == 0) {
            if (stubborn) std::signal(SIGTERM, SIG_IGN);
            const pid_t self = ::getpid();
            (void)::write(channel[1], &self, sizeof self);
            for (;;) ::pause();
        }
        ::_exit(0);
    }
    ::close(channel[1]);
    ::waitpid(first, nullptr, 0);
    pid_t daemon = 0;
    if (::read(channel[0], &daemon, sizeof daemon) != sizeof daemon) return 2;
    std::ifstream stat("/proc/" + std::to_string(daemon) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    long parent = 0;
    if (const auto close = text.rfind(')'); close != std::string::npos)
        std::sscanf(text.c_str() + close + 1, " %*c %ld", &parent);
    std::printf("%d %ld %d\n", int(daemon), parent, int(::getppid()));
    std::fflush(stdout);
    if (std::strcmp(argv[1], "abort") == 0) std::abort();
    return 3;
}
