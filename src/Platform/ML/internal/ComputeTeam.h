#pragma once

// The compute threads of the model runtime. All predictions of the process draw from one budget
// of threads (computeThreadLimit()) and from one pool of worker threads, so predictions running at
// the same time share the machine instead of each starting a full team of its own.

#include <algorithm>
#include <memory>

namespace ML::internal {

struct TeamState;

// A share of the process's compute threads, held for one prediction: the calling thread and up to
// `wanted` - 1 pool threads.
class ComputeTeam {
public:
    // Takes what the budget has free (its share of it while other callers wait too), up to
    // `wanted` and at least the calling thread; waits while nothing is free. A thread that already holds a team gets a team of itself alone (it is
    // counted already), so nesting cannot wait for itself.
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

private:
    using Thunk = void (*)(void*, int, int);
    void run(int tasks, Thunk thunk, void* context);

    int size_ = 1;
    bool nested_ = false;
    std::shared_ptr<TeamState> state_; // shared with the pool threads that joined
};

// Callers waiting for places of the budget at this moment (for tests).
int callersWaitingForThreads();

} // namespace ML::internal
