#include "PulseTestServer.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace ParlandioTest {

namespace {

// Runs a program with the environment given as "NAME=value" entries and waits for it; the child
// dies with this process.
pid_t spawn(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
            int output = -1, int errorOutput = -1) {
    std::vector<char*> argv, envp;
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) ::_exit(127);
        if (output >= 0) ::dup2(output, STDOUT_FILENO);
        if (errorOutput >= 0) ::dup2(errorOutput, STDERR_FILENO);
        ::execvpe(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    return pid;
}

// This process's environment with the given entries replaced.
std::vector<std::string> environmentWith(const std::vector<std::pair<std::string, std::string>>& changes) {
    std::vector<std::string> result;
    for (char** entry = environ; *entry; ++entry) {
        std::string text = *entry;
        const bool replaced = std::any_of(changes.begin(), changes.end(), [&](const auto& change) {
            return text.rfind(change.first + "=", 0) == 0;
        });
        if (!replaced) result.push_back(text);
    }
    for (const auto& [name, value] : changes) result.push_back(name + "=" + value);
    return result;
}

bool waitForExit(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        if (::waitpid(pid, &status, WNOHANG) == pid) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

} // namespace

PulseTestServer::PulseTestServer(int rate, int channels, const std::string& extraScript,
                                 const std::string& root)
    : root_(root), rate_(rate), channels_(channels) {
    if (root_.empty()) {
        std::string pattern = (std::filesystem::temp_directory_path() / "parlandio-pulse-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) return;
        root_ = pattern;
        ownsRoot_ = true;
    }
    runtimeDir_ = root_ + "/run";
    homeDir_ = root_ + "/home";
    fifo_ = runtimeDir_ + "/mic.fifo";
    std::filesystem::create_directories(runtimeDir_);
    std::filesystem::create_directories(homeDir_);
    ::chmod(runtimeDir_.c_str(), 0700);
    const std::string script = root_ + "/pulse.pa";
    {
        std::ofstream out(script);
        out << "load-module module-native-protocol-unix\n"
            << "load-module module-pipe-source source_name=testmic file=" << fifo_
            << " format=s16le rate=" << rate << " channels=" << channels << "\n"
            << "set-default-source testmic\n"
            << extraScript;
        if (!out) return;
    }
    // The server writes to a log file of its own, never to the test's output: a server that
    // outlived its test (a test process killed by a sanitizer, say) would otherwise hold the test
    // runner's pipes open, and the runner would wait for it for ever.
    const int log =
        ::open((root_ + "/pulseaudio.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = spawn({"pulseaudio", "-n", "-F", script, "--daemonize=no", "--exit-idle-time=-1",
                  "--disable-shm=yes", "--log-target=stderr", "--log-level=0"},
                 environmentWith({{"XDG_RUNTIME_DIR", runtimeDir_}, {"HOME", homeDir_}}), log, log);
    if (log >= 0) ::close(log);
    if (pid_ < 0) return;
    const std::string socket = runtimeDir_ + "/pulse/native";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        // The server answers only once its whole start script has run.
        if (std::filesystem::exists(socket) && std::filesystem::exists(fifo_) && pactl({"info"})) {
            ready_ = true;
            break;
        }
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

PulseTestServer::~PulseTestServer() {
    stop();
    if (ownsRoot_) {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
}

void PulseTestServer::stop() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        if (!waitForExit(pid_, std::chrono::seconds(3))) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_ = -1;
    ready_ = false;
}

void PulseTestServer::useFromThisProcess() const {
    ::setenv("PULSE_SERVER", address().c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtimeDir_.c_str(), 1);
    ::setenv("HOME", homeDir_.c_str(), 1);
}

bool PulseTestServer::play(const std::vector<std::int16_t>& interleaved, bool realTime,
                           const std::string& fifo) const {
    // Without a reader (the server has gone) a plain open would wait for ever; this one fails.
    const int fd = ::open((fifo.empty() ? fifo_ : fifo).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    const std::size_t chunk = std::size_t(rate_ / 20) * std::size_t(channels_);
    auto next = std::chrono::steady_clock::now();
    bool written = true;
    for (std::size_t offset = 0; written && offset < interleaved.size(); offset += chunk) {
        const std::size_t count = std::min(chunk, interleaved.size() - offset);
        written = ::write(fd, interleaved.data() + offset, count * 2) == ssize_t(count * 2);
        if (realTime) {
            next += std::chrono::milliseconds(50);
            std::this_thread::sleep_until(next);
        }
    }
    ::close(fd);
    return written;
}

std::optional<std::string> PulseTestServer::pactl(const std::vector<std::string>& arguments) const {
    std::vector<std::string> command{"pactl", "--server=" + address()};
    command.insert(command.end(), arguments.begin(), arguments.end());
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) return std::nullopt;
    const pid_t pid =
        spawn(command, environmentWith({{"HOME", homeDir_}, {"XDG_RUNTIME_DIR", runtimeDir_}}), pipe[1]);
    ::close(pipe[1]);
    std::string output;
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof buffer)) > 0;) output.append(buffer, std::size_t(n));
    ::close(pipe[0]);
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return std::nullopt;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return output;
}

std::map<std::string, std::uint32_t> PulseTestServer::sourceIndices() const {
    std::map<std::string, std::uint32_t> result;
    std::istringstream lines(pactl({"list", "short", "sources"}).value_or(""));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::uint32_t index;
        std::string name;
        if (fields >> index >> name) result[name] = index;
    }
    return result;
}

bool PulseTestServer::removePipeSource(const std::string& sourceName) const {
    std::istringstream modules(pactl({"list", "short", "modules"}).value_or(""));
    for (std::string line; std::getline(modules, line);)
        if (line.find("module-pipe-source") != std::string::npos &&
            (line + " ").find("source_name=" + sourceName + " ") != std::string::npos)
            return pactl({"unload-module", line.substr(0, line.find('\t'))}).has_value();
    return false;
}

} // namespace ParlandioTest
