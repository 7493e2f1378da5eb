#include "Platform/ML/internal/ComputeTeam.h"
#include "Platform/ML/internal/Intrinsics.h"

#include <cblas.h>
#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "Platform/ML/ModelConfiguration.h"

namespace ML::internal {

namespace {

using Clock = std::chrono::steady_clock;

void futexWait(std::atomic<int>& word, int expected) {
    static_assert(sizeof(std::atomic<int>) == sizeof(int));
    ::syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futexWake(std::atomic<int>& word, int count) {
    ::syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

// Waits until ready() holds: spinning for a moment (the next stage of a job usually comes within
// microseconds), then giving the processor away between looks, so that a team-mate the system had
// preempted, or another process, can run, and at last sleeping on `word` while it still reads
// `seen`. `sleepers` counts the threads asleep on `word`, so that wakers skip the system call when
// none is.
//
// The looks go on for two milliseconds before the thread sleeps: a decoding loop samples its
// token between steps, some 0.3 ms, and threads woken from sleep for every step made base's steps
// 15-20 % slower on a virtual machine (a sleeping processor is handed back to the host).
constexpr std::chrono::microseconds spinning{50}, lookingBeforeSleep{2000};
template <class Ready>
void await(Ready&& ready, std::atomic<int>& word, int seen, std::atomic<int>& sleepers) {
    const auto start = Clock::now();
    for (int i = 1;; ++i) {
        if (ready()) return;
        _mm_pause();
        if (i % 64 == 0 && Clock::now() - start > spinning) break;
    }
    while (Clock::now() - start < lookingBeforeSleep) {
        if (ready()) return;
        sched_yield();
    }
    while (!ready()) {
        sleepers.fetch_add(1);
        if (word.load() == seen && !ready()) futexWait(word, seen);
        sleepers.fetch_sub(1);
        seen = word.load();
    }
}

// A job word: generation (20 bits), task count (22 bits), next task to claim (22 bits). One word,
// so that a claim can never mix one job's count with another job's tasks.
constexpr int taskBits = 22;
constexpr std::uint64_t taskMask = (std::uint64_t(1) << taskBits) - 1;
constexpr std::uint32_t generationMask = (1u << 20) - 1;
constexpr int maximumTasks = int(taskMask);

std::uint32_t generationOf(std::uint64_t word) {
    return std::uint32_t(word >> (2 * taskBits));
}
int tasksOf(std::uint64_t word) {
    return int((word >> taskBits) & taskMask);
}
int nextOf(std::uint64_t word) {
    return int(word & taskMask);
}
std::uint64_t jobWord(std::uint32_t generation, int tasks) {
    return (std::uint64_t(generation) << (2 * taskBits)) | (std::uint64_t(tasks) << taskBits);
}

// Compute threads inside a job at this moment, and the most there were.
std::atomic<int> activeThreads{0};
std::atomic<int> peakThreads{0};

struct Active {
    Active() {
        const int now = activeThreads.fetch_add(1) + 1;
        int peak = peakThreads.load(std::memory_order_relaxed);
        while (now > peak && !peakThreads.compare_exchange_weak(peak, now)) {
        }
    }
    ~Active() { activeThreads.fetch_sub(1); }
    Active(const Active&) = delete;
    Active& operator=(const Active&) = delete;
};

thread_local bool leadsTeam = false;

// The pool's lock, tried for a moment before sleeping on it. It is held for a few hundred
// nanoseconds, but every pool thread takes it to join a team and to leave it, all at once: with
// the system's lock alone they queued up asleep, each woken in turn by the one before, and the
// last of eight joined a team some 50 microseconds after it opened.
std::unique_lock<std::mutex> lockSoon(std::mutex& mutex) {
    for (int i = 0; i < 2000; ++i) {
        if (mutex.try_lock()) return std::unique_lock<std::mutex>(mutex, std::adopt_lock);
        _mm_pause();
    }
    return std::unique_lock<std::mutex>(mutex);
}

} // namespace

// The words every thread of a team writes sit on cache lines of their own.
struct TeamState {
    alignas(64) std::atomic<std::uint64_t> job{0};
    std::atomic<void (*)(void*, int, int)> thunk{nullptr};
    std::atomic<void*> context{nullptr};
    alignas(64) std::atomic<int> done{0};   // tasks of the current job finished
    std::atomic<int> leaderWaiting{0};      // the calling thread sleeps on `done`
    alignas(64) std::atomic<int> signal{0}; // bumped for every new job and at the end
    std::atomic<int> sleepers{0};
    std::atomic<bool> closed{false};
    std::atomic<int> present{0}; // pool threads in the team
    std::mutex errorMutex;
    std::exception_ptr error; // the first error a task of the current job threw
    // Under the pool's mutex:
    int quota = 0;         // pool threads it may take
    int joined = 0;        // pool threads that took a place
    int left = 0;          // pool threads that left before the leader gave the places back
    bool released = false; // the leader gave its places back; later leavers give their own

    // The next task of job `generation`, or -1 when it has none left (or is over).
    int claim(std::uint32_t generation) {
        std::uint64_t word = job.load(std::memory_order_acquire);
        for (;;) {
            if (generationOf(word) != generation || nextOf(word) >= tasksOf(word)) return -1;
            if (job.compare_exchange_weak(word, word + 1, std::memory_order_acq_rel,
                                          std::memory_order_acquire))
                return nextOf(word);
        }
    }

    // Runs the tasks of job `generation` it can claim, then reports them done at once: a count
    // that every thread bumped for every task cost a staged job of small tasks a fifth of its
    // time. The first error of a task is kept for the leader; the job still runs to its end,
    // since its tasks share data.
    void work(std::uint32_t generation, int member, bool leader) {
        const auto body = thunk.load(std::memory_order_relaxed);
        void* data = context.load(std::memory_order_relaxed);
        int finished = 0;
        for (int task; (task = claim(generation)) >= 0; ++finished) {
            try {
                body(data, task, member);
            } catch (...) {
                std::lock_guard lock(errorMutex);
                if (!error) error = std::current_exception();
            }
        }
        if (finished == 0) return;
        const int tasks = tasksOf(job.load(std::memory_order_relaxed));
        if (done.fetch_add(finished) + finished == tasks && !leader && leaderWaiting.load())
            futexWake(done, 1);
    }
};

namespace {

class Pool {
public:
    static Pool& instance() {
        static Pool* pool = new Pool; // never destroyed: its threads outlive static destruction
        return *pool;
    }

    int limit() {
        const auto lock = lockSoon(mutex_);
        return limit_;
    }
    int waiting() {
        const auto lock = lockSoon(mutex_);
        return waiting_;
    }
    void setLimit(int threads) {
        const auto lock = lockSoon(mutex_);
        limit_ = threads > 0 ? threads : resolvedThreadCount(ModelConfiguration{});
        freed_.notify_all();
    }

    // Takes up to `wanted` places of the budget, at least one, and offers the extra ones to the
    // pool's threads. While other callers wait for places too, it takes only its share of those
    // free: predictions that come one after another on several threads (the steps of windows
    // decoded together) then run side by side on a few threads each, instead of each taking the
    // whole budget in turn and the rest waiting for it, which made every step wait for a waiting
    // thread to wake up and for the pool's threads to join again.
    int acquire(int wanted, std::shared_ptr<TeamState>& state) {
        auto lock = lockSoon(mutex_);
        ++waiting_;
        freed_.wait(lock, [&] { return inUse_ < limit_; });
        --waiting_;
        const int free = limit_ - inUse_;
        const int size = std::clamp(wanted, 1, waiting_ > 0 ? std::max(1, free / (waiting_ + 1)) : free);
        inUse_ += size;
        if (size > 1) {
            state = std::make_shared<TeamState>();
            state->quota = size - 1;
            open_.push_back(state);
            while (int(workers_.size()) < limit_ - 1) workers_.emplace_back([this] { serve(); });
            signal_.fetch_add(1);
            if (sleepers_.load() > 0) futexWake(signal_, size - 1);
        }
        return size;
    }

    // The leader's own place, the places no pool thread took and those of the pool threads that
    // have left, at once, so that a team waiting for places finds them together.
    void release(TeamState* state) {
        const auto lock = lockSoon(mutex_);
        int places = 1;
        if (state) {
            std::erase_if(open_, [&](const auto& open) { return open.get() == state; });
            places += state->quota - state->joined + state->left;
            state->released = true;
        }
        inUse_ -= places;
        freed_.notify_all();
    }

private:
    Pool() : limit_(resolvedThreadCount(ModelConfiguration{})) {}

    void serve() {
        leadsTeam = true; // a team opened inside a task is its thread alone: its place is counted
        openblas_set_num_threads(1);
        for (;;) {
            const int seen = signal_.load();
            std::shared_ptr<TeamState> team;
            int member = 0;
            {
                const auto lock = lockSoon(mutex_);
                if (!open_.empty()) {
                    team = open_.front();
                    member = ++team->joined;
                    team->present.fetch_add(1);
                    if (team->joined == team->quota) open_.erase(open_.begin());
                }
            }
            if (!team) {
                await([&] { return signal_.load() != seen; }, signal_, seen, sleepers_);
                continue;
            }
            helpTeam(*team, member);
            {
                const auto lock = lockSoon(mutex_);
                if (team->released) {
                    --inUse_;
                    freed_.notify_all();
                } else {
                    ++team->left;
                }
                team->present.fetch_sub(1);
            }
        }
    }

    // Works on each job of the team as it comes, until the team ends.
    static void helpTeam(TeamState& team, int member) {
        std::uint32_t handled = 0;
        for (;;) {
            const int seen = team.signal.load();
            const std::uint32_t generation = generationOf(team.job.load(std::memory_order_acquire));
            if (generation != handled) {
                handled = generation;
                Active active;
                team.work(generation, member, false);
                continue;
            }
            if (team.closed.load()) return;
            await(
                [&] {
                    return team.closed.load() ||
                           generationOf(team.job.load(std::memory_order_relaxed)) != handled;
                },
                team.signal, seen, team.sleepers);
        }
    }

    std::mutex mutex_;
    std::condition_variable freed_;
    int limit_;
    int inUse_ = 0;
    int waiting_ = 0;                              // callers in acquire()
    std::vector<std::shared_ptr<TeamState>> open_; // teams with places left for pool threads
    std::vector<std::jthread> workers_;
    std::atomic<int> signal_{0}; // bumped when a team opens
    std::atomic<int> sleepers_{0};
};

} // namespace

ComputeTeam::ComputeTeam(int wanted) {
    if (leadsTeam) {
        nested_ = true;
        return;
    }
    // OpenBLAS runs inside our tasks: its own threads would only compete with them.
    if (openblas_get_num_threads() != 1) openblas_set_num_threads(1);
    size_ = Pool::instance().acquire(wanted, state_);
    leadsTeam = true;
}

ComputeTeam::~ComputeTeam() {
    if (nested_) return;
    leadsTeam = false;
    if (state_) {
        state_->closed.store(true);
        state_->signal.fetch_add(1);
        if (state_->sleepers.load() > 0) futexWake(state_->signal, INT_MAX);
        // The pool threads leave at once when they are running; one the system holds back gives
        // its place back itself when it gets to run.
        const auto start = Clock::now();
        for (int i = 1; state_->present.load() > 0; ++i) {
            if (i < 256)
                _mm_pause();
            else
                sched_yield();
            if (i % 16 == 0 && Clock::now() - start > std::chrono::microseconds(200)) break;
        }
    }
    Pool::instance().release(state_.get());
}

void ComputeTeam::run(int tasks, Thunk thunk, void* context) {
    Active active;
    if (!state_ || tasks == 1) {
        for (int task = 0; task < tasks; ++task) thunk(context, task, 0);
        return;
    }
    TeamState& team = *state_;
    if (tasks > maximumTasks) {
        // Far more tasks than any product here has: run them as blocks.
        struct Blocks {
            Thunk thunk;
            void* context;
            int tasks;
        } blocks{thunk, context, tasks};
        run(
            maximumTasks,
            [](void* data, int block, int member) {
                auto& b = *static_cast<Blocks*>(data);
                const long begin = long(block) * b.tasks / maximumTasks,
                           end = long(block + 1) * b.tasks / maximumTasks;
                for (long task = begin; task < end; ++task) b.thunk(b.context, int(task), member);
            },
            &blocks);
        return;
    }
    team.thunk.store(thunk, std::memory_order_relaxed);
    team.context.store(context, std::memory_order_relaxed);
    team.done.store(0, std::memory_order_relaxed);
    std::uint32_t generation = (generationOf(team.job.load(std::memory_order_relaxed)) + 1) & generationMask;
    if (generation == 0) generation = 1;
    team.job.store(jobWord(generation, tasks), std::memory_order_release);
    team.signal.fetch_add(1);
    if (team.sleepers.load() > 0) futexWake(team.signal, INT_MAX);

    team.work(generation, 0, true);

    // Only tasks some thread has claimed are waited for: a pool thread that has not come yet
    // holds nothing up.
    await([&] { return team.done.load() == tasks; }, team.done, team.done.load(), team.leaderWaiting);
    if (team.error) std::rethrow_exception(std::exchange(team.error, nullptr));
}

bool ComputeTeam::StageProgress::fetchWhileWaiting(int stages, const void* data, std::size_t bytes) const {
    // A piece at a time, looking between pieces whether the wait is over; no more than half a
    // second-level cache in all, which is what the task will read first.
    constexpr std::size_t piece = 4096, most = std::size_t(512) << 10;
    const char* at = static_cast<const char*>(data);
    const char* end = at + std::min(bytes, most);
    for (; at < end; at += piece) {
        if (hasEnded(stages)) return false;
        for (const char* line = at; line < std::min(end, at + piece); line += 64)
            _mm_prefetch(line, _MM_HINT_T1);
    }
    return !hasEnded(stages);
}

void ComputeTeam::StageProgress::awaitEnded(int stages) {
    const auto over = [&] { return hasEnded(stages); };
    if (!over()) await(over, ended, ended.load(), sleepers);
}

void ComputeTeam::StageProgress::end(int stage) {
    ended.store(stage + 1); // before the look at the sleepers, as they look at it after counting in
    if (sleepers.load() > 0) futexWake(ended, INT_MAX);
}

int callersWaitingForThreads() {
    return Pool::instance().waiting();
}

} // namespace ML::internal

namespace ML {

int computeThreadLimit() {
    return internal::Pool::instance().limit();
}

void setComputeThreadLimit(int threads) {
    internal::Pool::instance().setLimit(threads);
}

int peakComputeThreads() {
    return internal::peakThreads.load();
}

void resetPeakComputeThreads() {
    internal::peakThreads.store(internal::activeThreads.load());
}

} // namespace ML
