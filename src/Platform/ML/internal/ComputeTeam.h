#pragma once

// The compute threads of the model runtime. All predictions of the process draw from one budget
// of threads (computeThreadLimit()) and from one pool of worker threads, so predictions running at
// the same time share the machine instead of each starting a full team of its own.

#include <algorithm>
#include <atomic>
#include <memory>
#include <span>
#include <vector>

namespace ML::internal {

struct TeamState;

// A share of the process's compute threads, held for one prediction: the calling thread and up to
// `wanted` - 1 pool threads.
class ComputeTeam {
public:
    // Takes what the budget has free (its share of it while other callers wait too), up to
    // `wanted` and at least the calling thread; waits while nothing is free. A thread that already holds a
    // team gets a team of itself alone (it is counted already), so nesting cannot wait for itself.
    explicit ComputeTeam(int wanted);
    ~ComputeTeam();
    ComputeTeam(const ComputeTeam&) = delete;
    ComputeTeam& operator=(const ComputeTeam&) = delete;

    int size() const noexcept { return size_; }

    // Runs body(task, member) once for every task in [0, tasks) and returns when all have run.
    // Whichever threads of the team are running claim the tasks one by one, so a thread that the
    // system holds back delays only a task it has claimed, never the others' start or the end.
    // `member` (0 is the calling thread, always below size()) tells apart the threads running
    // tasks at the same time, for per-thread buffers.
    template <class Body> void forEach(int tasks, Body&& body) {
        if (tasks <= 0) return;
        run(
            tasks, [](void* context, int task, int member) { (*static_cast<Body*>(context))(task, member); },
            &body);
    }

    // Splits [0, total) into `blocks` nearly equal blocks and runs body(begin, end, member) on each.
    template <class Body> void forBlocks(int total, int blocks, Body&& body) {
        blocks = std::clamp(blocks, 1, std::max(1, total));
        forEach(blocks, [&](int i, int member) {
            const int size = total / blocks, extra = total % blocks;
            const int begin = i * size + std::min(i, extra);
            body(begin, begin + size + (i < extra ? 1 : 0), member);
        });
    }
    // The same with a few blocks per thread, for loops whose split does not matter.
    template <class Body> void forBlocks(int total, Body&& body) {
        forBlocks(total, size_ == 1 ? 1 : 4 * size_, std::forward<Body>(body));
    }

    // Runs stages one after another as one job: body(stage, task, member) for every task in
    // [0, tasks[stage]), then finish(stage) on the thread that ran the stage's last task, before any
    // task of the next stage starts. A job per stage would cost a gathering of the team each (about
    // 4 microseconds at eight threads), where a stage of a decoder step may do little more work.
    // Tasks are claimed in order, so a thread waiting for a stage to end waits only for tasks that
    // running threads hold, never for one it would have to run itself.
    //
    // A thread that has to wait for the stage before fetches into its cache, meanwhile, the memory
    // its task will read: prepare(stage, task, fetch) names it, calling fetch(data, bytes) for each
    // range, which returns false once the wait is over. A decoder step's threads waited a quarter of
    // their time at the ends of stages, and memory that is read once is where its time goes.
    template <class Body, class Finish, class Prepare>
    void forStages(std::span<const int> tasks, Body&& body, Finish&& finish, Prepare&& prepare) {
        const int stages = int(tasks.size());
        std::vector<int> first(std::size_t(stages) + 1, 0); // a stage without tasks still has its finish
        for (int s = 0; s < stages; ++s)
            first[std::size_t(s) + 1] = first[std::size_t(s)] + std::max(1, tasks[s]);
        const std::unique_ptr<std::atomic<int>[]> unfinished(new std::atomic<int>[std::size_t(stages)]);
        for (int s = 0; s < stages; ++s) unfinished[std::size_t(s)].store(std::max(1, tasks[s]));
        StageProgress progress;
        forEach(first.back(), [&](int task, int member) {
            const int stage = int(std::upper_bound(first.begin(), first.end(), task) - first.begin()) - 1;
            const int index = task - first[std::size_t(stage)];
            // Naming memory cannot fail; were it to throw, the stage would never end and the
            // team would wait for ever, so it ends the process instead.
            const auto fetchAhead = [&]() noexcept {
                prepare(stage, index, [&](const void* data, std::size_t bytes) {
                    return progress.fetchWhileWaiting(stage, data, bytes);
                });
            };
            if (!progress.hasEnded(stage)) {
                if (index < tasks[std::size_t(stage)]) fetchAhead();
                progress.awaitEnded(stage);
            }
            const auto taskDone = [&] {
                if (unfinished[std::size_t(stage)].fetch_sub(1, std::memory_order_acq_rel) != 1) return;
                struct End {
                    StageProgress& progress;
                    int stage;
                    ~End() { progress.end(stage); }
                } end{progress, stage};
                finish(stage);
            };
            try {
                if (index < tasks[std::size_t(stage)]) body(stage, index, member);
            } catch (...) {
                taskDone();
                throw;
            }
            taskDone();
        });
    }

private:
    // How many stages of a staged job have ended; threads wait on it for the stage before theirs.
    struct StageProgress {
        alignas(64) std::atomic<int> ended{0};
        std::atomic<int> sleepers{0};
        bool hasEnded(int stages) const { return ended.load(std::memory_order_acquire) >= stages; }
        bool fetchWhileWaiting(int stages, const void* data, std::size_t bytes) const;
        void awaitEnded(int stages);
        void end(int stage);
    };

    using Thunk = void (*)(void*, int, int);
    void run(int tasks, Thunk thunk, void* context);

    int size_ = 1;
    bool nested_ = false;
    std::shared_ptr<TeamState> state_; // shared with the pool threads that joined
};

// Callers waiting for places of the budget at this moment (for tests).
int callersWaitingForThreads();

} // namespace ML::internal
