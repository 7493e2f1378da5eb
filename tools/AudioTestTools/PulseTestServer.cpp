#include "PulseTestServer.h"

#include "TestSupport/BusConfiguration.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace ParlandioTest {

namespace {

// Runs a program with the environment given as "NAME=value" entries and waits for it; the child
// dies with this process. With a `realTimePriority`, its main thread runs at that real-time
// priority where this process may grant it, else as it would have.
pid_t spawn(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
            int output = -1, int errorOutput = -1, int input = -1, int realTimePriority = 0) {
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
        if (input >= 0) ::dup2(input, STDIN_FILENO);
        if (output >= 0) ::dup2(output, STDOUT_FILENO);
        if (errorOutput >= 0) ::dup2(errorOutput, STDERR_FILENO);
        if (realTimePriority > 0) {
            const sched_param priority{realTimePriority};
            ::sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &priority);
        }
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

bool onPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::istringstream folders(path ? path : "/usr/bin:/bin");
    for (std::string folder; std::getline(folders, folder, ':');)
        if (!folder.empty() && ::access((folder + "/" + program).c_str(), X_OK) == 0) return true;
    return false;
}

// Waits until `done` holds; false after `limit` or when one of `pids` has ended (its entry is
// then -1: it has been waited for).
bool waitUntil(const std::function<bool()>& done, std::vector<pid_t>& pids, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        for (pid_t& pid : pids) {
            int status = 0;
            if (pid > 0 && ::waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return false;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

bool writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path);
    out << content;
    return bool(out);
}

// The PipeWire daemon with nothing but what a pipe source and its clients need: no device
// monitors, no portal.
// A graph cycle that one of its nodes misses is played as silence in place of what the pipe's
// feeder sent, and the rest keeps its time. On a loaded machine (a load of 30 on eight cores) the
// servers' threads missed 5-12 cycles in 8 s of a tone at normal priority, 1-2 with the daemon's
// and the PulseAudio server's data threads at real-time priority (the real-time module, as on a
// desktop; directly where we may, else through RealtimeKit), and none in 48 s once the
// PulseAudio server's main thread, which moves its streams' data, is real-time as well (see
// startPipeWire). Cycles of 2048 frames (43 ms at 48 kHz) instead of 1024 let a thread be held
// up twice as long; longer cycles would hold back more of a capture that stops.
constexpr int cycleFrames = 2048, graphRate = 48000;
// What a starvable source's player (pacat) asks the server to hold ahead of what it plays.
constexpr int feederLatencyMs = 300;
// The latency the server's own recording asks for: on PulseAudio the block a starvable source's
// null output renders in (pactl shows it as the output's configured latency).
constexpr int recordingLatencyMs = 20;
constexpr const char* pipeWireConfig = R"(context.properties = {
    core.daemon = true
    core.name = pipewire-0
    default.clock.rate = 48000
    default.clock.quantum = @cycle@
    default.clock.min-quantum = @cycle@
    default.clock.max-quantum = @cycle@
}
context.spa-libs = {
    audio.convert.* = audioconvert/libspa-audioconvert
    support.*       = support/libspa-support
}
context.modules = [
    { name = libpipewire-module-rt flags = [ ifexists nofail ]
      args = { nice.level = -11 rt.prio = 88 rt.time.soft = -1 rt.time.hard = -1 } }
    { name = libpipewire-module-protocol-native }
    { name = libpipewire-module-metadata }
    { name = libpipewire-module-spa-node-factory }
    { name = libpipewire-module-client-node }
    { name = libpipewire-module-client-device }
    { name = libpipewire-module-access }
    { name = libpipewire-module-adapter }
    { name = libpipewire-module-link-factory }
    { name = libpipewire-module-session-manager }
]
context.objects = [
    { factory = spa-node-factory
      args = { factory.name = support.node.driver node.name = Dummy-Driver node.group = pipewire.dummy
               priority.driver = 20000 } }
]
)";

// The PulseAudio server's main thread (it moves the streams' data) and, on the PulseAudio daemon,
// every thread it starts: at a load of 60 on two cores a daemon at normal priority left a starvable
// source's player without data for up to 0.3 s, a gap every recorder had.
constexpr int pulseMainThreadPriority = 40;
// A microphone's sound is never late; the pacat that plays a pipe source's sound into the server
// may be, on a loaded machine, by more than the server holds of it: below the server's threads.
constexpr int feederPriority = 30;

// Its PulseAudio server, a client of the daemon, on <runtime dir>/pulse/native and on the sockets
// that follow it.
constexpr const char* pipeWirePulseConfig = R"(context.spa-libs = {
    audio.convert.* = audioconvert/libspa-audioconvert
    support.*       = support/libspa-support
}
context.modules = [
    { name = libpipewire-module-rt flags = [ ifexists nofail ]
      args = { nice.level = -11 rt.prio = 88 rt.time.soft = -1 rt.time.hard = -1 } }
    { name = libpipewire-module-protocol-native }
    { name = libpipewire-module-client-node }
    { name = libpipewire-module-adapter }
    { name = libpipewire-module-metadata }
    { name = libpipewire-module-protocol-pulse }
]
pulse.properties = {
    server.address = [ "unix:native" %s]
}
)";

// The words of a command line.
std::vector<std::string> words(const std::string& line) {
    std::istringstream stream(line);
    return {std::istream_iterator<std::string>(stream), {}};
}

} // namespace

PulseTestServer::Kind PulseTestServer::installedKind() {
    const char* chosen = std::getenv("PARLANDIO_TEST_SOUND_SERVER");
    if (chosen && std::string(chosen) == "pipewire") return Kind::pipeWire;
    if (chosen && std::string(chosen) == "pulseaudio") return Kind::pulseAudio;
    return onPath("pulseaudio") || !onPath("pipewire") ? Kind::pulseAudio : Kind::pipeWire;
}

PulseTestServer::PulseTestServer(int rate, int channels, const std::string& extraScript,
                                 const std::string& root)
    : root_(root), rate_(rate), channels_(channels), kind_(installedKind()) {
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
    ready_ = kind_ == Kind::pulseAudio ? startPulseAudio(extraScript) : startPipeWire(extraScript);
}

double PulseTestServer::cycleSeconds(const std::string& source) const {
    if (kind_ == Kind::pipeWire) return double(cycleFrames) / graphRate;
    const bool starvable = std::any_of(pipeSources_.begin(), pipeSources_.end(), [&](const PipeSource& fed) {
        return fed.name == source && fed.feeder > 0;
    });
    return starvable ? recordingLatencyMs / 1000.0 : 0.0;
}

std::string PulseTestServer::pipeSourceArguments() const {
    return "source_name=testmic file=" + fifo_ + " format=s16le rate=" + std::to_string(rate_) +
           " channels=" + std::to_string(channels_);
}

bool PulseTestServer::startPulseAudio(const std::string& extraScript) {
    const std::string script = root_ + "/pulse.pa";
    const std::string commands = "load-module module-native-protocol-unix\nload-module module-pipe-source " +
                                 pipeSourceArguments() + "\nset-default-source testmic\n" + extraScript;
    if (!writeFile(script, commands)) return false;
    std::istringstream lines(commands);
    for (std::string line; std::getline(lines, line);) {
        const auto command = words(line);
        if (command.size() >= 2 && command[0] == "load-module" && command[1] == "module-pipe-source")
            if (auto source = pipeSource({command.begin() + 2, command.end()}))
                pipeSources_.push_back(*source);
    }
    // The server writes to a log file of its own, never to the test's output: a server that
    // outlived its test (a test process killed by a sanitizer, say) would otherwise hold the test
    // runner's pipes open, and the runner would wait for it for ever.
    const int log =
        ::open((root_ + "/pulseaudio.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const pid_t pid =
        spawn({"pulseaudio", "-n", "-F", script, "--daemonize=no", "--exit-idle-time=-1", "--disable-shm=yes",
               "--log-target=stderr", "--log-level=0"},
              environmentWith({{"XDG_RUNTIME_DIR", runtimeDir_}, {"HOME", homeDir_}}), log, log);
    if (log >= 0) ::close(log);
    if (pid < 0) return false;
    pids_.push_back(pid);
    const std::string socket = runtimeDir_ + "/pulse/native";
    // The server answers only once its whole start script has run.
    const bool started = waitUntil(
        [&] { return std::filesystem::exists(socket) && std::filesystem::exists(fifo_) && pactl({"info"}); },
        pids_, std::chrono::seconds(10));
    if (started) makeRealTime(pid);
    return started;
}

void PulseTestServer::makeRealTime(pid_t pid) {
    // The daemon sets its own scheduling as it starts, so its threads are raised once they run.
    std::error_code ignored;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored)) {
        const sched_param priority{pulseMainThreadPriority};
        ::sched_setscheduler(pid_t(std::atoi(task.path().filename().c_str())), SCHED_FIFO, &priority);
    }
}

bool PulseTestServer::startPipeWire(const std::string& extraScript) {
    const std::string config = root_ + "/config", bus = runtimeDir_ + "/bus";
    std::filesystem::create_directories(config + "/wireplumber/main.lua.d");
    std::filesystem::create_directories(config + "/wireplumber/bluetooth.lua.d");
    std::filesystem::create_directories(root_ + "/state");
    // PipeWire's PulseAudio server loads no module-native-protocol-unix: a socket of the start
    // script is one more address of the server, open to every user as PulseAudio's would be.
    std::string script, addresses;
    std::vector<std::string> sockets;
    std::istringstream scriptLines(extraScript);
    for (std::string line; std::getline(scriptLines, line);) {
        const auto command = words(line);
        if (command.size() >= 2 && command[0] == "load-module" &&
            command[1] == "module-native-protocol-unix") {
            for (const auto& argument : command)
                if (argument.rfind("socket=", 0) == 0) sockets.push_back(argument.substr(7));
        } else {
            script += line + "\n";
        }
    }
    for (const auto& socket : sockets) addresses += "\"unix:" + socket + "\" ";
    std::string pulseConfig = pipeWirePulseConfig;
    pulseConfig.replace(pulseConfig.find("%s"), 2, addresses);
    // WirePlumber links the clients' streams to the pipe source; it must never open the machine's
    // own sound cards, cameras or Bluetooth devices (the desktop's sound server holds them).
    std::string daemonConfig = pipeWireConfig;
    for (std::size_t at; (at = daemonConfig.find("@cycle@")) != std::string::npos;)
        daemonConfig.replace(at, 7, std::to_string(cycleFrames));
    if (!writeFile(root_ + "/pipewire.conf", daemonConfig) ||
        !writeFile(root_ + "/pipewire-pulse.conf", pulseConfig) ||
        !writeFile(config + "/wireplumber/main.lua.d/51-private.lua",
                   "alsa_monitor.enabled = false\nv4l2_monitor.enabled = false\n"
                   "libcamera_monitor.enabled = false\n") ||
        !writeFile(config + "/wireplumber/bluetooth.lua.d/51-private.lua", "bluez_monitor.enabled = false\n"))
        return false;
    const auto environment = environmentWith({{"XDG_RUNTIME_DIR", runtimeDir_},
                                              {"PIPEWIRE_RUNTIME_DIR", runtimeDir_},
                                              {"PIPEWIRE_REMOTE", "pipewire-0"},
                                              {"HOME", homeDir_},
                                              {"XDG_CONFIG_HOME", config},
                                              {"XDG_STATE_HOME", root_ + "/state"},
                                              {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + bus}});
    // See startPulseAudio: the servers write to a log file of their own.
    const int log = ::open((root_ + "/pipewire.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const auto start = [&](const std::vector<std::string>& arguments, int realTimePriority = 0) {
        const pid_t pid = spawn(arguments, environment, log, log, -1, realTimePriority);
        if (pid > 0) pids_.push_back(pid);
        return pid > 0;
    };
    bool started =
        start({"pipewire", "-c", root_ + "/pipewire.conf"}) &&
        // WirePlumber does not run without a session bus; it gets one of its own, which starts
        // none of the desktop's services (a portal's permission store, say).
        start({"dbus-daemon", "--config-file=" + BusConfiguration(root_ + "/bus", "unix:path=" + bus).file(),
               "--nofork", "--nopidfile"});
    started = started && waitUntil(
                             [&] {
                                 return std::filesystem::exists(runtimeDir_ + "/pipewire-0") &&
                                        std::filesystem::exists(bus);
                             },
                             pids_, std::chrono::seconds(10));
    // The PulseAudio server moves its streams' data on its main thread: a late one is a missed
    // cycle (see pipeWireConfig). Below the data threads' priority.
    started = started && start({"wireplumber"}) &&
              start({"pipewire", "-c", root_ + "/pipewire-pulse.conf"}, pulseMainThreadPriority);
    if (log >= 0) ::close(log);
    if (!started || !waitUntil([&] { return pactl({"info"}).has_value(); }, pids_, std::chrono::seconds(10)))
        return false;
    for (const auto& socket : sockets) ::chmod(socket.c_str(), 0777);
    // The start script's commands, through the PulseAudio server.
    std::istringstream lines("load-module module-pipe-source " + pipeSourceArguments() + "\n" + script);
    for (std::string line; std::getline(lines, line);) {
        const auto command = words(line);
        if (!command.empty() && command.front()[0] != '#' && !pactl(command)) return false;
    }
    // The default source needs WirePlumber's settings, which may come a little after the server.
    return waitUntil(
        [&] {
            return std::filesystem::exists(fifo_) && pactl({"set-default-source", "testmic"}) &&
                   pactl({"get-default-source"}).value_or("") == "testmic\n";
        },
        pids_, std::chrono::seconds(10));
}

PulseTestServer::~PulseTestServer() {
    stop();
    if (ownsRoot_) {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
}

void PulseTestServer::stop() {
    for (const PipeSource& source : pipeSources_) endFeeder(source);
    pipeSources_.clear();
    for (pid_t pid : pids_)
        if (pid > 0) ::kill(pid, SIGTERM);
    for (pid_t pid : pids_) {
        if (pid > 0 && !waitForExit(pid, std::chrono::seconds(3))) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    pids_.clear();
    ready_ = false;
}

void PulseTestServer::useFromThisProcess() const {
    ::setenv("PULSE_SERVER", address().c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtimeDir_.c_str(), 1);
    ::setenv("HOME", homeDir_.c_str(), 1);
}

int PulseTestServer::waitDrained(const std::string& fifo) const {
    const int pipe = ::open((fifo.empty() ? fifo_ : fifo).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (pipe < 0) return -1;
    int unread = 0;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (::ioctl(pipe, FIONREAD, &unread) == 0 && unread > 0 && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ::close(pipe);
    return unread;
}

bool PulseTestServer::play(const std::vector<std::int16_t>& interleaved, bool realTime,
                           const std::string& fifo) const {
    const std::string path = fifo.empty() ? fifo_ : fifo;
    // Without a reader (the server has gone) a plain open would wait for ever; this one fails.
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    int rate = rate_, channels = channels_;
    const auto source = std::find_if(pipeSources_.begin(), pipeSources_.end(),
                                     [&](const PipeSource& candidate) { return candidate.fifo == path; });
    if (source != pipeSources_.end()) {
        rate = source->rate;
        channels = source->channels;
    }
    const auto write = [&](std::size_t offset, std::size_t count) {
        return ::write(fd, interleaved.data() + offset, count * 2) == ssize_t(count * 2);
    };
    // PipeWire's source plays on its own clock, which paces the feeder: what comes late is a gap
    // of silence in the middle of the speech. The whole sound goes into the pipe at once (it holds
    // seconds of it, see addPipeWirePipeSource), so that only the feeder, at its real-time priority,
    // must keep up with the server; this thread, late on a loaded machine, never starves it.
    const bool ahead = kind_ == Kind::pipeWire && realTime;
    std::size_t offset = ahead ? interleaved.size() : 0;
    const auto start = std::chrono::steady_clock::now();
    bool written = write(0, offset);
    const std::size_t chunk = std::size_t(rate / 20) * std::size_t(channels);
    auto next = start;
    for (; written && offset < interleaved.size(); offset += chunk) {
        written = write(offset, std::min(chunk, interleaved.size() - offset));
        if (realTime) {
            next += std::chrono::milliseconds(50);
            std::this_thread::sleep_until(next);
        }
    }
    // The feeder plays a rest shorter than a graph cycle only once more follows it: 0.1 s of
    // silence after the sound (which the source delivers anyway) brings out its end.
    if (written && ahead) {
        const std::vector<std::int16_t> silence(std::size_t(rate / 10) * std::size_t(channels), 0);
        written = ::write(fd, silence.data(), silence.size() * 2) == ssize_t(silence.size() * 2);
    }
    ::close(fd);
    // As with PulseAudio's pipe source, the sound has been played when this returns.
    if (written && ahead)
        std::this_thread::sleep_until(
            start + std::chrono::microseconds(std::int64_t(interleaved.size() / std::size_t(channels)) *
                                              1000000 / rate));
    return written;
}

std::optional<std::string> PulseTestServer::pactl(const std::vector<std::string>& arguments) const {
    const bool loadsPipe =
        arguments.size() >= 2 && arguments[0] == "load-module" && arguments[1] == "module-pipe-source";
    if (loadsPipe && kind_ == Kind::pipeWire)
        return addPipeWirePipeSource({arguments.begin() + 2, arguments.end()});
    if (arguments.size() == 2 && arguments[0] == "unload-module") {
        const auto found =
            std::find_if(pipeSources_.begin(), pipeSources_.end(),
                         [&](const PipeSource& source) { return source.module == arguments[1]; });
        if (found != pipeSources_.end()) {
            if (kind_ == Kind::pipeWire)
                return removePipeWirePipeSource(std::size_t(found - pipeSources_.begin()))
                           ? std::optional<std::string>("")
                           : std::nullopt;
            pipeSources_.erase(found);
        }
    }
    std::vector<std::string> command{"pactl", "--server=" + address()};
    command.insert(command.end(), arguments.begin(), arguments.end());
    auto output = runClient(command);
    if (loadsPipe && output)
        if (auto source = pipeSource({arguments.begin() + 2, arguments.end()})) {
            source->module = output->substr(0, output->find_last_not_of('\n') + 1);
            pipeSources_.push_back(*source);
        }
    return output;
}

std::optional<PulseTestServer::PipeSource>
PulseTestServer::pipeSource(const std::vector<std::string>& arguments) {
    // PulseAudio's defaults.
    std::map<std::string, std::string> options{{"format", "s16le"}, {"rate", "44100"}, {"channels", "2"}};
    for (const auto& argument : arguments)
        if (const auto equals = argument.find('='); equals != std::string::npos)
            options[argument.substr(0, equals)] = argument.substr(equals + 1);
    PipeSource source;
    source.name = options["source_name"];
    source.fifo = options["file"];
    source.format = options["format"];
    source.rate = std::atoi(options["rate"].c_str());
    source.channels = std::atoi(options["channels"].c_str());
    if (source.name.empty() || source.fifo.empty() || source.rate <= 0 || source.channels <= 0)
        return std::nullopt;
    return source;
}

std::optional<std::string> PulseTestServer::runClient(const std::vector<std::string>& command) const {
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) return std::nullopt;
    const pid_t pid = spawn(command, clientEnvironment(), pipe[1]);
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

std::vector<std::string> PulseTestServer::clientEnvironment() const {
    return environmentWith({{"HOME", homeDir_},
                            {"XDG_RUNTIME_DIR", runtimeDir_},
                            {"PIPEWIRE_RUNTIME_DIR", runtimeDir_},
                            {"PIPEWIRE_REMOTE", "pipewire-0"}});
}

std::optional<std::string>
PulseTestServer::addPipeWirePipeSource(const std::vector<std::string>& arguments) const {
    const auto made = pipeSource(arguments);
    if (!made) return std::nullopt;
    if (::mkfifo(made->fifo.c_str(), 0600) != 0 && errno != EEXIST) return std::nullopt;
    pipeSources_.push_back(*made);
    const std::size_t at = pipeSources_.size() - 1;
    PipeSource& source = pipeSources_[at];
    const std::string rate = "rate=" + std::to_string(source.rate),
                      channels = "channels=" + std::to_string(source.channels);
    const auto index = [](const std::optional<std::string>& output) {
        return output ? output->substr(0, output->find_last_not_of('\n') + 1) : std::string();
    };
    // The microphone: a source of its own, not the monitor of an output.
    source.module =
        index(runClient({"pactl", "--server=" + address(), "load-module", "module-null-sink",
                         "sink_name=" + source.name, "media.class=Audio/Source/Virtual", rate, channels}));
    // What is played into the output comes out of the microphone.
    source.feedModule = index(runClient({"pactl", "--server=" + address(), "load-module", "module-null-sink",
                                         "sink_name=" + source.name + ".feed", rate, channels}));
    if (source.module.empty() || source.feedModule.empty() ||
        !linkPorts(source.name + ".feed:monitor_", source.name + ":input_", source.channels)) {
        removePipeWirePipeSource(at);
        return std::nullopt;
    }
    // The feeder holds the pipe open for writing too, so a writer that closes it is no end of input.
    const int fifo = ::open(source.fifo.c_str(), O_RDWR | O_CLOEXEC);
    // Room for seconds of sound (5.9 s at 44.1 kHz in stereo): a writer hands over a whole sound
    // at once (see play).
    if (fifo >= 0) ::fcntl(fifo, F_SETPIPE_SZ, 1 << 20);
    // See startPulseAudio: it writes to a log file of its own.
    const int log = ::open((root_ + "/feeders.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fifo >= 0)
        source.feeder =
            spawn({"pacat", "--server=" + address(), "--playback", "--device=" + source.name + ".feed",
                   "--raw", "--format=" + source.format, "--" + rate, "--" + channels, "--latency-msec=300",
                   "--client-name=" + source.name + " feeder"},
                  clientEnvironment(), log, log, fifo, feederPriority);
    if (fifo >= 0) ::close(fifo);
    if (log >= 0) ::close(log);
    if (source.feeder <= 0) {
        removePipeWirePipeSource(at);
        return std::nullopt;
    }
    return source.module + "\n";
}

std::unique_ptr<PulseTestServer::Recording> PulseTestServer::record(const std::string& source) const {
    const auto streams = [&] {
        const std::string outputs = pactl({"list", "short", "source-outputs"}).value_or("");
        return std::count(outputs.begin(), outputs.end(), '\n');
    };
    const auto before = streams();
    static int made = 0;
    auto recording = std::unique_ptr<Recording>(new Recording);
    recording->file_ = root_ + "/server-recording-" + std::to_string(++made) + ".raw";
    const int output = ::open(recording->file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (output < 0) return nullptr;
    std::vector<std::string> command{"parec",
                                     "--server=" + address(),
                                     "--raw",
                                     "--format=float32le",
                                     "--rate=16000",
                                     "--channels=1",
                                     "--latency-msec=" + std::to_string(recordingLatencyMs),
                                     "--client-name=server recording"};
    if (!source.empty()) command.push_back("--device=" + source);
    recording->pid_ = spawn(command, clientEnvironment(), output);
    ::close(output);
    std::vector<pid_t> pids{recording->pid_};
    if (recording->pid_ <= 0 ||
        !waitUntil([&] { return streams() > before; }, pids, std::chrono::seconds(10)))
        return nullptr;
    return recording;
}

std::vector<float> PulseTestServer::Recording::samples() const {
    std::ifstream in(file_, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> values(bytes.size() / sizeof(float));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
    return values;
}

std::vector<float>
PulseTestServer::Recording::stop(const std::function<bool(const std::vector<float>&)>& holdsAll) {
    std::vector<pid_t> pids{pid_};
    std::vector<float> recorded;
    const bool held = waitUntil(
        [&] {
            recorded = samples();
            return holdsAll(recorded);
        },
        pids, std::chrono::seconds(20));
    if (pid_ > 0 && pids.front() > 0) {
        ::kill(pid_, SIGINT);
        if (!waitForExit(pid_, std::chrono::seconds(3))) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_ = -1;
    if (held) return recorded;
    std::cerr << "The server's recording never held the whole sound (" << recorded.size() << " samples"
              << (pids.front() > 0 ? " in 20 s" : ", the recorder ended") << ")." << std::endl;
    return {};
}

PulseTestServer::Recording::~Recording() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    std::filesystem::remove(file_, ignored);
}

bool PulseTestServer::addStarvableSource(const std::string& name, int rate, int channels) const {
    const std::string fifo = runtimeDir_ + "/" + name + ".fifo";
    const std::vector<std::string> arguments{"source_name=" + name, "file=" + fifo, "format=s16le",
                                             "rate=" + std::to_string(rate),
                                             "channels=" + std::to_string(channels)};
    if (kind_ == Kind::pipeWire) {
        std::vector<std::string> command{"load-module", "module-pipe-source"};
        command.insert(command.end(), arguments.begin(), arguments.end());
        return pactl(command).has_value();
    }
    auto source = pipeSource(arguments);
    if (!source || (::mkfifo(fifo.c_str(), 0600) != 0 && errno != EEXIST)) return false;
    const auto index = [](const std::optional<std::string>& output) {
        return output ? output->substr(0, output->find_last_not_of('\n') + 1) : std::string();
    };
    source->feedModule = index(pactl({"load-module", "module-null-sink", "sink_name=" + name + ".feed",
                                      "format=s16le", arguments[3], arguments[4]}));
    // A monitor is no microphone to the application; the same sound through a filter is.
    source->module = index(pactl(
        {"load-module", "module-remap-source", "master=" + name + ".feed.monitor", "source_name=" + name}));
    if (source->feedModule.empty() || source->module.empty()) return false;
    // The player holds the pipe open for writing too, so a writer that closes it is no end of input.
    // The pipe holds seconds of sound (5.9 s at 44.1 kHz in stereo): see playStarving.
    const int input = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    if (input >= 0) ::fcntl(input, F_SETPIPE_SZ, 1 << 20);
    const int log = ::open((root_ + "/feeders.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (input >= 0)
        source->feeder = spawn({"pacat", "--server=" + address(), "--playback", "--device=" + name + ".feed",
                                "--raw", "--format=s16le", "--" + arguments[3], "--" + arguments[4],
                                "--latency-msec=" + std::to_string(feederLatencyMs), "--client-name=" + name + " feeder"},
                               clientEnvironment(), log, log, input, feederPriority);
    if (input >= 0) ::close(input);
    if (log >= 0) ::close(log);
    if (source->feeder <= 0) return false;
    pipeSources_.push_back(*source);
    // The output's thread, started by the module.
    makeRealTime(pids_.front());
    return true;
}

std::optional<PulseTestServer::Hold>
PulseTestServer::playStarving(const std::vector<std::int16_t>& interleaved, const std::string& fifo,
                              double at, double seconds) const {
    const auto source = std::find_if(pipeSources_.begin(), pipeSources_.end(),
                                     [&](const PipeSource& candidate) { return candidate.fifo == fifo; });
    if (source == pipeSources_.end()) return std::nullopt;
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    const auto channels = std::size_t(source->channels);
    const auto lasting = [&](std::size_t samples) {
        return std::chrono::microseconds(std::int64_t(samples / channels) * 1000000 / source->rate);
    };
    const auto write = [&](std::size_t from, std::size_t to) {
        return ::write(fd, interleaved.data() + from, (to - from) * 2) == ssize_t((to - from) * 2);
    };
    const auto split = seconds > 0 ? std::min(interleaved.size(), std::size_t(at * source->rate) * channels)
                                   : interleaved.size();
    const auto starved = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::duration<double>(split < interleaved.size() ? seconds : 0));
    // The player runs dry once the first part has played, and resumes with the rest; each write
    // lands somewhere between the clock taken before it and the one after (this thread may be held
    // on a loaded machine), a writer that wakes late holds the rest back longer.
    const auto start = std::chrono::steady_clock::now();
    bool written = write(0, split);
    const auto started = std::chrono::steady_clock::now();
    std::this_thread::sleep_until(start + lasting(split) + starved);
    const auto resuming = std::chrono::steady_clock::now();
    written = written && write(split, interleaved.size());
    const auto resumed = std::chrono::steady_clock::now();
    ::close(fd);
    std::this_thread::sleep_until(resumed + lasting(interleaved.size() - split));
    if (!written) return std::nullopt;
    if (starved.count() == 0) return Hold{};
    const auto inSeconds = [](auto duration) { return std::chrono::duration<double>(duration).count(); };
    // The player starts the first part a little after it was written and plays it to its end
    // later by as much: the silence may be shorter than the hold by what the player held ahead, at
    // most the latency it asked the server for.
    const double ahead = feederLatencyMs / 1000.0;
    return Hold{std::max(0.0, inSeconds(resuming - started - lasting(split)) - ahead),
                inSeconds(resumed - start - lasting(split))};
}

bool PulseTestServer::linkPorts(const std::string& outputPrefix, const std::string& inputPrefix,
                                int channels) const {
    const auto ports = [&](const std::string& which, const std::string& prefix) {
        std::vector<std::string> result;
        std::istringstream lines(runClient({"pw-link", which}).value_or(""));
        for (std::string line; std::getline(lines, line);)
            if (line.rfind(prefix, 0) == 0) result.push_back(line.substr(prefix.size()));
        return result;
    };
    // The nodes' ports come a little after the modules.
    std::vector<std::string> outputs, inputs;
    std::vector<pid_t> none;
    if (!waitUntil(
            [&] {
                outputs = ports("--output", outputPrefix);
                inputs = ports("--input", inputPrefix);
                return int(outputs.size()) == channels && int(inputs.size()) == channels;
            },
            none, std::chrono::seconds(10)))
        return false;
    for (const auto& position : outputs)
        if (!runClient({"pw-link", outputPrefix + position, inputPrefix + position})) return false;
    return true;
}

bool PulseTestServer::removePipeWirePipeSource(std::size_t at) const {
    const PipeSource source = pipeSources_[at];
    pipeSources_.erase(pipeSources_.begin() + std::ptrdiff_t(at));
    const auto unload = [&](const std::string& module) {
        return !module.empty() && runClient({"pactl", "--server=" + address(), "unload-module", module});
    };
    // The microphone goes first, as an unplugged one does.
    const bool removed = unload(source.module);
    endFeeder(source);
    unload(source.feedModule);
    ::unlink(source.fifo.c_str());
    return removed;
}

void PulseTestServer::endFeeder(const PipeSource& source) {
    if (source.feeder <= 0) return;
    ::kill(source.feeder, SIGTERM);
    if (!waitForExit(source.feeder, std::chrono::seconds(3))) {
        ::kill(source.feeder, SIGKILL);
        ::waitpid(source.feeder, nullptr, 0);
    }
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
    const auto found = std::find_if(pipeSources_.begin(), pipeSources_.end(),
                                    [&](const PipeSource& source) { return source.name == sourceName; });
    // A source fed by a player (every pipe source on PipeWire, a starvable one anywhere).
    if (kind_ == Kind::pipeWire || (found != pipeSources_.end() && found->feeder > 0))
        return found != pipeSources_.end() &&
               removePipeWirePipeSource(std::size_t(found - pipeSources_.begin()));
    if (found != pipeSources_.end()) pipeSources_.erase(found);
    std::istringstream modules(pactl({"list", "short", "modules"}).value_or(""));
    for (std::string line; std::getline(modules, line);)
        if (line.find("module-pipe-source") != std::string::npos &&
            (line + " ").find("source_name=" + sourceName + " ") != std::string::npos)
            return pactl({"unload-module", line.substr(0, line.find('\t'))}).has_value();
    return false;
}

} // namespace ParlandioTest
