/*
 * Lets a later start of the program pass one line of text to the running one, through a lock file
 * that tells whether anyone runs and a Unix socket that carries the line. Both paths come from one
 * folder and one display name, so both sides must derive them from the same environment to meet.
 * The sender connects, writes and closes without reading a reply, and asks the lock only when it
 * cannot connect. The receiver takes a Lock before it listens and cuts the arriving bytes into
 * requests with takeRequests.
 */
#include "App/InstanceChannel.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace Parlandio::InstanceChannel {

namespace {

// Works byte by byte: ":0" becomes "_0", and a slash becomes "_" too, so the name cannot lead into
// another folder.
std::string fileSafe(std::string text) {
    for (char& c : text) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '.' || c == '-';
        if (!plain) c = '_';
    }
    return text;
}

bool isFolder(const char* path) {
    struct stat info{};
    // The null test comes first because getenv answers null for an unset variable.
    return path && *path && ::stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

// Writes all of `bytes` to the connected socket; the error number where it could not.
int writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // May accept only part of the bytes, hence the loop. MSG_NOSIGNAL turns a peer that has
        // closed into EPIPE, where SIGPIPE would end this process.
        const ssize_t written = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        bytes.remove_prefix(std::size_t(written));
    }
    return 0;
}

} // namespace

std::string defaultFolder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (isFolder(runtime)) return runtime;
    const char* temp = std::getenv("TMPDIR");
    // The user id keeps users of a shared folder apart: user 1000 gets /tmp/parlandio-1000.
    std::string folder = std::string(isFolder(temp) ? temp : "/tmp") + "/parlandio-" + std::to_string(::getuid());
    ::mkdir(folder.c_str(), 0700);
    ::chmod(folder.c_str(), 0700);
    return folder;
}

Paths paths(const std::string& folder, const std::string& display) {
    // Folder /run/user/1000 and display ":0" give /run/user/1000/parlandio-_0.lock and
    // parlandio-_0.socket beside it.
    const std::string base = folder + "/parlandio-" + fileSafe(display);
    return {base + ".lock", base + ".socket"};
}

Paths defaultPaths() {
    const char* display = std::getenv("DISPLAY");
    return paths(defaultFolder(), display ? display : "");
}

std::string frame(std::string_view request) {
    std::string line(request);
    line += '\n';
    return line;
}

// A read may end in mid-line: " toggle \r\n\nset" yields "toggle", drops the blank line and leaves
// "set" to be completed by the next bytes.
std::vector<std::string> takeRequests(std::string& received) {
    std::vector<std::string> requests;
    std::size_t start = 0;
    for (std::size_t end; (end = received.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string_view line(received.data() + start, end - start);
        const auto first = line.find_first_not_of(" \t\r");
        if (first == std::string_view::npos) continue;
        line = line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
        requests.emplace_back(line);
    }
    // Erased once, after the loop, because the offsets and views above refer to the unshortened
    // text. Without a newline start is 0 and nothing goes.
    received.erase(0, start);
    return requests;
}

bool Lock::take(const std::string& path) {
    // One object holds at most one lock; the earlier one is gone even if taking the new one fails.
    release();
    // The holder removes the file as it lets go: a lock taken on a file that was removed meanwhile
    // holds nothing, and the file that is there now is tried instead.
    for (;;) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        // False also stands for a file that cannot be opened or created, not just for a lock held
        // elsewhere.
        if (fd < 0) return false;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            return false;
        }
        struct stat held{}, there{};
        // Device and inode together identify a file, so equal pairs mean that the path still names
        // the locked one.
        if (::fstat(fd, &held) == 0 && ::stat(path.c_str(), &there) == 0 && held.st_dev == there.st_dev &&
            held.st_ino == there.st_ino) {
            fd_ = fd;
            path_ = path;
            return true;
        }
        ::close(fd);
    }
}

void Lock::release() {
    if (fd_ < 0) return;
    // Removed while still held, so nobody takes the lock on a file that is gone.
    ::unlink(path_.c_str());
    ::close(fd_);
    fd_ = -1;
}

bool Lock::heldByAnyone(const std::string& path) {
    // Opened without O_CREAT: asking leaves no file behind, and a missing file means no holder.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // A shared lock fails against the holder's exclusive one but not against another asker's
    // shared one.
    const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

Delivery send(const Paths& paths, std::string_view request, std::chrono::milliseconds patience, std::string* why) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The terminating zero needs room too: with Linux's 108 bytes the longest path that fits has
    // 107.
    if (paths.socket.size() >= sizeof(address.sun_path)) {
        if (why) *why = "the socket's path is too long: " + paths.socket;
        return Lock::heldByAnyone(paths.lock) ? Delivery::noAnswer : Delivery::notRunning;
    }
    std::memcpy(address.sun_path, paths.socket.c_str(), paths.socket.size() + 1);
    const std::string line = frame(request);
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            if (why) *why = std::string("no socket: ") + std::strerror(errno);
            return Delivery::noAnswer;
        }
        int error = 0;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
            error = writeAll(fd, line);
            ::close(fd);
            if (error == 0) return Delivery::sent;
            // Connected, so the application was there: the line is not written twice.
            if (why) *why = std::string("the line was not taken: ") + std::strerror(error);
            return Delivery::noAnswer;
        }
        // Kept before close and the lock test, which may both change errno.
        error = errno;
        ::close(fd);
        // Nobody listens: either nothing runs, or the application is still starting (it takes the
        // lock before it listens).
        if (!Lock::heldByAnyone(paths.lock)) return Delivery::notRunning;
        if (why) *why = std::string("no connection: ") + std::strerror(error);
        // Checked after the attempt, so even a patience of zero tries once. With 3000 ms and
        // pauses of 50 ms there are about 60 tries at most.
        if (std::chrono::steady_clock::now() >= deadline) return Delivery::noAnswer;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

int handOver(std::string_view request) {
    std::string why;
    switch (send(defaultPaths(), request, std::chrono::milliseconds(3000), &why)) {
    case Delivery::sent:
        std::printf("[Parlandio] Parlandio läuft bereits; die Anfrage ging an das laufende Programm.\n");
        return 0;
    case Delivery::notRunning:
        std::fprintf(stderr, "Parlandio läuft nicht. Bitte zuerst Parlandio starten.\n");
        return 1;
    case Delivery::noAnswer:
        break;
    }
    std::fprintf(stderr, "Parlandio läuft bereits, antwortet aber nicht (%s).\n", why.c_str());
    return 1;
}

std::optional<int> handOverCommandLine(int argc, char* argv[]) {
    // argc counts the program's name, so this asks for exactly one argument. The launcher takes
    // nullopt as the sign to start the application itself.
    if (argc != 2) return std::nullopt;
    const std::string_view argument = argv[1];
    if (argument == "--toggle") return handOver(toggleRequest);
    if (argument == "--correct") return handOver(correctRequest);
    return std::nullopt;
}

} // namespace Parlandio::InstanceChannel
