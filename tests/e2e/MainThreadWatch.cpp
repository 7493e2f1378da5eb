/*
 * Reads a process's main thread state from /proc and turns the readings into stretches spent away
 * from its event loop. learnLoop() has to succeed before start(), because the sampler compares
 * each reading's key with loop_, and an empty loop_ would equal the key of a running thread. The
 * sampler thread appends to samples_ under the mutex; the query methods take the same mutex and
 * work out their figures from the stored samples.
 */
#include "MainThreadWatch.h"

#include "TestSupport/ProcessorWait.h"

#include <fstream>
#include <map>
#include <pthread.h>
#include <sched.h>
#include <sstream>

namespace ParlandioTest {

namespace {
// x86-64 and arm64 numbers of poll and ppoll, which Qt's event dispatchers sleep in.
bool isPoll(long number) {
#if defined(__x86_64__)
    return number == 7 || number == 271;
#else
    return number == 73; // ppoll; arm64 has no poll
#endif
}
} // namespace

// The main thread's id equals the process id, hence the pid twice. A file that can't be read gives
// an empty line, which has no poll key.
std::string MainThreadWatch::read() const {
    const std::string path = "/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/syscall";
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

std::chrono::nanoseconds MainThreadWatch::waited() const {
    return waitedForAProcessor("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_));
}

std::string MainThreadWatch::pollKey(const std::string& line) {
    // "NR ARG1 .. ARG6 SP PC" while in a system call; "running", or "-1 SP PC" otherwise.
    std::istringstream fields(line);
    std::vector<std::string> parts;
    for (std::string part; fields >> part;) parts.push_back(part);
    // A system call gives nine fields: the number, six arguments, SP and PC. "running" gives one
    // and "-1 SP PC" three, so both end here; parts[7] below is the stack pointer.
    if (parts.size() != 9) return {};
    long number = -1;
    try {
        number = std::stol(parts[0]);
    } catch (...) {
        return {};
    }
    if (!isPoll(number)) return {};
    return parts[0] + " " + parts[7];
}

bool MainThreadWatch::learnLoop(std::chrono::milliseconds idle) {
    std::map<std::string, int> seen;
    const auto until = std::chrono::steady_clock::now() + idle;
    while (std::chrono::steady_clock::now() < until) {
        if (auto key = pollKey(read()); !key.empty()) ++seen[key];
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    int most = 0;
    for (const auto& [key, count] : seen)
        if (count > most) {
            most = count;
            loop_ = key;
        }
    return most > 0;
}

void MainThreadWatch::start() {
    // Joining an earlier sampler first lets samples_ be cleared without the lock, and assigning to
    // a thread that is still joinable would end the program.
    stop();
    samples_.clear();
    running_ = true;
    started_ = std::chrono::steady_clock::now();
    thread_ = std::thread([this] {
        // Where the process may, the sampler runs ahead of the busy processes, so its own pauses
        // stay short; elsewhere it runs as it is.
        const sched_param priority{.sched_priority = 50};
        ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &priority);
        while (running_) {
            std::string line = read();
            // Braces evaluate from left to right, so the key is taken from the line before the
            // line is moved away.
            Sample sample{std::chrono::steady_clock::now(), pollKey(line) == loop_, std::move(line), waited()};
            {
                std::lock_guard lock(mutex_);
                samples_.push_back(std::move(sample));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
}

void MainThreadWatch::stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
}

MainThreadWatch::Stretch MainThreadWatch::longestOutside() const {
    return longest([](const Stretch& stretch) { return stretch.length; });
}

MainThreadWatch::Stretch MainThreadWatch::longestHeld() const {
    // A 100 ms stretch with 70 ms of waiting counts as 30 and loses to one of 40 ms without
    // waiting.
    return longest([](const Stretch& stretch) { return stretch.held(); });
}

MainThreadWatch::Stretch
MainThreadWatch::longest(const std::function<std::chrono::milliseconds(const Stretch&)>& measure) const {
    std::lock_guard lock(mutex_);
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    Stretch best;
    const Sample* first = nullptr;
    const Sample* last = nullptr;
    std::chrono::steady_clock::duration unseen{0};
    bool seenInLoop = false;
    auto close = [&] {
        // The pointers refer into samples_, which the lock held by this method keeps from growing
        // meanwhile.
        if (!first) return;
        Stretch stretch{duration_cast<milliseconds>(last->at - first->at), first->line,
                        duration_cast<milliseconds>(first->at - started_), duration_cast<milliseconds>(unseen),
                        duration_cast<milliseconds>(last->waited - first->waited)};
        // A stretch of one sample measures zero and never replaces the empty default.
        if (measure(stretch) > measure(best)) best = std::move(stretch);
        first = last = nullptr;
        unseen = {};
    };
    for (const Sample& sample : samples_) {
        if (sample.inLoop) {
            close();
            seenInLoop = true;
            continue;
        }
        if (!seenInLoop) continue;
        if (!first) first = &sample;
        // Outside samples at 0, 2, 40 and 42 ms give a length of 42 and an unseen of 38.
        if (last) unseen = std::max(unseen, sample.at - last->at);
        last = &sample;
    }
    // Counts a stretch that no sample in the loop has ended yet.
    close();
    return best;
}

std::chrono::milliseconds MainThreadWatch::longestSamplerGap() const {
    std::lock_guard lock(mutex_);
    std::chrono::steady_clock::duration longest{0};
    for (std::size_t i = 1; i < samples_.size(); ++i)
        longest = std::max(longest, samples_[i].at - samples_[i - 1].at);
    return std::chrono::duration_cast<std::chrono::milliseconds>(longest);
}

std::size_t MainThreadWatch::samples() const {
    std::lock_guard lock(mutex_);
    return samples_.size();
}

std::size_t MainThreadWatch::inLoop() const {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (const Sample& sample : samples_) count += sample.inLoop;
    return count;
}

} // namespace ParlandioTest
