/*
 * Scans /proc on a thread of its own, about twice a second, for children of one process that still
 * run that process's program. Each pass carries over the time such a child was first seen, and one
 * that stays past the limit is killed. The thread ends when the destructor asks for it or when the
 * parent's program can no longer be read.
 */
#include "DesktopTestTools/StuckSpawnReaper.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace ParlandioTest {

namespace {

constexpr auto stuckAfter = std::chrono::seconds(10);

// Empty when the process has gone or its link may not be read; the error code keeps this from
// throwing.
std::string programOf(pid_t pid) {
    std::error_code error;
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).string();
}

pid_t parentOf(pid_t pid) {
    // "<pid> (<name>) <state> <ppid> ...": the name may hold spaces and parentheses. Read with
    // plain calls: the process may end while it is read.
    const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char buffer[512];
    const ssize_t count = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    if (count <= 0) return -1;
    const std::string line(buffer, std::size_t(count));
    // The last parenthesis ends the name, whatever the name holds: "42 (a) b) S 7 ..." leaves " S
    // 7 ...", so the parent is 7.
    const auto end = line.rfind(')');
    if (end == std::string::npos) return -1;
    char state = 0;
    int parent = -1;
    return std::sscanf(line.c_str() + end + 1, " %c %d", &state, &parent) == 2 ? pid_t(parent) : -1;
}

} // namespace

// The thread uses parent_ and stopping_ at once, so thread_ has to stay the last member declared.
StuckSpawnReaper::StuckSpawnReaper(pid_t parent) : parent_(parent), thread_([this] { watch(); }) {}

StuckSpawnReaper::~StuckSpawnReaper() {
    stopping_ = true;
    // May wait for the rest of a pass and its sleep of 500 ms.
    thread_.join();
}

void StuckSpawnReaper::watch() {
    std::map<pid_t, std::chrono::steady_clock::time_point> firstSeen;
    while (!stopping_) {
        const std::string program = programOf(parent_);
        if (program.empty()) return; // the parent has gone
        // Built anew in each pass: a child that reached its exec or ended drops out, and a later
        // process with the same pid starts its time afresh.
        std::map<pid_t, std::chrono::steady_clock::time_point> seen;
        DIR* processes = ::opendir("/proc");
        if (!processes) return;
        while (const dirent* entry = ::readdir(processes)) {
            const std::string name = entry->d_name;
            if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
            const pid_t pid = pid_t(std::stol(name));
            // A process that ended during the scan has parent -1 and is passed over.
            if (parentOf(pid) != parent_ || programOf(pid) != program) continue;
            const auto found = firstSeen.find(pid);
            const auto since = found == firstSeen.end() ? std::chrono::steady_clock::now() : found->second;
            // A child first seen at 0 s is kept in the passes before 10 s and killed in the first
            // one after. It is then left out of seen, so one that somehow remained would get
            // another 10 s.
            if (std::chrono::steady_clock::now() - since < stuckAfter) {
                seen[pid] = since;
                continue;
            }
            std::fprintf(stderr, "killed %d, a child of %d that never ran its program (%s)\n", int(pid),
                         int(parent_), program.c_str());
            ::kill(pid, SIGKILL);
        }
        ::closedir(processes);
        firstSeen = std::move(seen);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
}

} // namespace ParlandioTest
