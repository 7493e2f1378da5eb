#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ParlandioTest {

// Watches a process's main thread from outside, through /proc/PID/task/PID/syscall, every 2 ms:
// whether it sleeps in its event loop's poll, or is anywhere else (running, or waiting in any other
// call, a blocking poll of its own included). The loop's poll is told by the system call and the
// stack pointer it sleeps at, which stay the same for every turn of the loop and differ for a poll
// made deeper down (a blocking read, a nested loop). Needs the right to trace the process (root).
class MainThreadWatch {
public:
    explicit MainThreadWatch(pid_t pid) : pid_(pid) {}
    ~MainThreadWatch() { stop(); }
    MainThreadWatch(const MainThreadWatch&) = delete;
    MainThreadWatch& operator=(const MainThreadWatch&) = delete;

    // Learns where the loop sleeps from `idle` of the process idling: the poll it is seen in most
    // often. False where it was never seen sleeping in a poll.
    bool learnLoop(std::chrono::milliseconds idle);
    // Samples until stop(); a new start() forgets what was sampled before.
    void start();
    void stop();

    // A stretch outside the loop: from the first sample outside to the last one before the thread
    // was seen in the loop again, counted from the first time it is seen in the loop after start().
    // Only a sample in the loop ends a stretch: a pause of the sampler itself (a busy machine's
    // lateness) is counted into it, and its longest such pause is told with it, so a long hold
    // never reads as short ones.
    struct Stretch {
        std::chrono::milliseconds length{0};
        std::string seen;                    // the first sample's line, as /proc gave it
        std::chrono::milliseconds at{0};     // its start, from start()
        std::chrono::milliseconds unseen{0}; // the longest pause of the sampler inside it
        // Of its length, the time the thread stood runnable, waiting for a processor (the kernel's
        // schedstat): the machine's load, not the application's own hold.
        std::chrono::milliseconds waiting{0};
        std::chrono::milliseconds held() const { return length - waiting; }
    };
    Stretch longestOutside() const;
    // The stretch the application itself held longest (see Stretch::held).
    Stretch longestHeld() const;
    // The longest pause between two samples, for the report.
    std::chrono::milliseconds longestSamplerGap() const;
    // Samples taken, and of them in the loop.
    std::size_t samples() const;
    std::size_t inLoop() const;
    const std::string& loop() const { return loop_; }

private:
    struct Sample {
        std::chrono::steady_clock::time_point at;
        bool inLoop = false;
        std::string line;
        std::chrono::nanoseconds waited{0}; // the thread's whole wait for a processor so far
    };
    std::string read() const;
    std::chrono::nanoseconds waited() const;
    Stretch longest(const std::function<std::chrono::milliseconds(const Stretch&)>& measure) const;
    // The key a sleeping poll is known by ("NR SP"), or empty for anything else.
    static std::string pollKey(const std::string& line);

    pid_t pid_;
    std::string loop_;
    std::atomic<bool> running_{false};
    std::chrono::steady_clock::time_point started_;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<Sample> samples_;
};

} // namespace ParlandioTest
