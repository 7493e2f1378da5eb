#pragma once

#include <sys/types.h>

#include <atomic>
#include <thread>

namespace ParlandioTest {

// Kills a child of `parent` that still runs the parent's own program 10 s after it was first seen:
// a fork that never reached its exec. gnome-shell 43 spawns ibus-daemon at its start with a
// child-setup function written in JavaScript; run in the forked child, it can wait for ever on a
// lock another of the shell's threads held at the fork (more often the busier the machine), and the
// shell waits for ever for that child, answering nothing. Killed, the spawn fails as it does where
// ibus-daemon is not installed, and the shell goes on. A fork on its way to an exec takes
// milliseconds, not seconds. Says on standard error what it killed.
class StuckSpawnReaper {
public:
    explicit StuckSpawnReaper(pid_t parent);
    ~StuckSpawnReaper();
    StuckSpawnReaper(const StuckSpawnReaper&) = delete;
    StuckSpawnReaper& operator=(const StuckSpawnReaper&) = delete;

private:
    void watch();

    pid_t parent_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

} // namespace ParlandioTest
