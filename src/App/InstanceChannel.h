#pragma once

// How a later start of the application reaches the running one: where the lock and the socket are,
// and how a request travels. Plain POSIX, without the toolkit: `parlandio --toggle` hands its line
// over before anything else starts, so a hot key's dictation begins at once.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Parlandio::InstanceChannel {

// The folder for the current user: $XDG_RUNTIME_DIR, else a private folder under $TMPDIR or /tmp.
std::string defaultFolder();

// One running application per user and display: `folder` holds both files; `display` tells the
// sessions of one user apart.
struct Paths {
    std::string lock, socket;
};
Paths paths(const std::string& folder, const std::string& display);
// The paths of the default folder and this process's $DISPLAY.
Paths defaultPaths();

// A request on the wire: its text and the end of its line.
std::string frame(std::string_view request);
// Takes the complete requests off the front of `received` (trimmed, empty ones dropped); what is
// left is the start of a request still on its way.
std::vector<std::string> takeRequests(std::string& received);

// The lock the running application holds for its whole life. The system drops it with the
// process, so a crashed application leaves no lock in the way.
class Lock {
public:
    Lock() = default;
    ~Lock() { release(); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    // False when another process holds it.
    bool take(const std::string& path);
    // Lets go and removes the file.
    void release();
    bool held() const { return fd_ >= 0; }
    // Whether a process holds the lock at `path`.
    static bool heldByAnyone(const std::string& path);

private:
    int fd_ = -1;
    std::string path_;
};

enum class Delivery {
    sent,       // the running application has the line
    notRunning, // no application holds the lock
    noAnswer,   // one holds it but took no line within the patience
};
// Connects to the running application's socket and writes the framed request. While the lock is
// held but nobody listens yet (the application is starting), tries again until `patience` is over.
// `why` learns what went wrong where the line was not sent.
Delivery send(const Paths& paths, std::string_view request,
              std::chrono::milliseconds patience = std::chrono::milliseconds(3000), std::string* why = nullptr);

// A later start's request handed to the running application (default paths), with what the user
// reads of it; the exit code of the process.
int handOver(std::string_view request);
// The command line of a hot key's command, `--toggle` or `--correct` alone: hands its request over
// and answers the exit code. None for any other command line.
std::optional<int> handOverCommandLine(int argc, char* argv[]);

// What a later start asks of the running application.
inline constexpr const char* toggleRequest = "toggle";
inline constexpr const char* correctRequest = "correct";
inline constexpr const char* settingsRequest = "settings";
inline constexpr const char* setupRequest = "setup";

} // namespace Parlandio::InstanceChannel
