#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "ModelTools/TestModelGenerator.h"
#include "Platform/ML/Model.h"
#include "Platform/ML/internal/ComputeTeam.h"
#include "TestModels.h"

namespace {

namespace mi = ML::internal;
using namespace std::chrono_literals;

// Sets the process's compute thread budget for one test.
struct Limit {
    explicit Limit(int threads) { ML::setComputeThreadLimit(threads); }
    ~Limit() { ML::setComputeThreadLimit(0); }
};

void raise(std::atomic<int>& peak, int value) {
    int seen = peak.load();
    while (value > seen && !peak.compare_exchange_weak(seen, value)) {
    }
}

// Several callers at once, each asking for more threads than the budget has: the bodies running
// at any moment never outnumber the budget, every task runs once, and the members running at the
// same moment in one team are distinct and below its size.
TEST(ComputeTeam, ConcurrentTeamsTogetherStayWithinTheBudget) {
    const Limit limit(3);
    constexpr int callers = 4, rounds = 20, tasks = 24;
    std::atomic<int> live{0}, peak{0};
    std::atomic<bool> wrongMember{false};
    std::vector<std::vector<std::atomic<int>>> runs(callers);
    for (auto& caller : runs) caller = std::vector<std::atomic<int>>(rounds * tasks);
    ML::resetPeakComputeThreads();
    {
        std::vector<std::jthread> threads;
        for (int c = 0; c < callers; ++c)
            threads.emplace_back([&, c] {
                for (int round = 0; round < rounds; ++round) {
                    mi::ComputeTeam team(3);
                    std::vector<std::atomic<int>> inside(std::size_t(team.size()));
                    team.forEach(tasks, [&](int task, int member) {
                        if (member < 0 || member >= team.size() || inside[std::size_t(member)]++ != 0)
                            wrongMember = true;
                        raise(peak, ++live);
                        const auto until = std::chrono::steady_clock::now() + 20us;
                        while (std::chrono::steady_clock::now() < until) {
                        }
                        ++runs[std::size_t(c)][std::size_t(round * tasks + task)];
                        --live;
                        --inside[std::size_t(member)];
                    });
                }
            });
    }
    EXPECT_LE(peak.load(), 3);
    EXPECT_LE(ML::peakComputeThreads(), 3);
    EXPECT_FALSE(wrongMember.load());
    for (const auto& caller : runs)
        for (const auto& count : caller) ASSERT_EQ(count.load(), 1);
}

// A team takes what is free, at least its own thread, and waits while nothing is free; a team
// opened inside another is its leader alone, instead of waiting for itself.
TEST(ComputeTeam, TeamsTakeWhatIsFreeAndWaitWhenNothingIs) {
    const Limit limit(4);
    // A team takes what the budget has free. Pool threads of ended teams give their places back
    // as they leave, so the largest team is found by trying again for a moment.
    const auto largest = [](std::optional<mi::ComputeTeam>& team, int wanted, int expected) {
        for (int i = 0; i < 500; ++i) {
            team.emplace(wanted);
            EXPECT_LE(team->size(), expected);
            if (team->size() == expected) break;
            team.reset();
            std::this_thread::sleep_for(2ms);
        }
        EXPECT_EQ(team->size(), expected);
    };
    {
        std::optional<mi::ComputeTeam> team;
        largest(team, 10, 4);
        mi::ComputeTeam nested(3);
        EXPECT_EQ(nested.size(), 1);
    }
    std::optional<mi::ComputeTeam> own;
    largest(own, 1, 1);
    std::atomic<bool> released{false}, lateBeforeRelease{false};
    std::atomic<int> lateSize{0};
    std::jthread late;
    std::jthread holder([&] {
        std::optional<mi::ComputeTeam> team;
        largest(team, 10, 3);
        late = std::jthread([&] {
            mi::ComputeTeam waiting(2); // nothing is free until the holder's team ends
            lateBeforeRelease = !released.load();
            lateSize = waiting.size();
        });
        std::this_thread::sleep_for(30ms);
        released = true;
    });
    holder.join();
    late.join();
    EXPECT_FALSE(lateBeforeRelease.load());
    EXPECT_GE(lateSize.load(), 1);
    EXPECT_LE(lateSize.load(), 2);
}

// Callers that wait together for the budget share what an ending team gives back: each gets a
// team while the others hold theirs, where the first to wake had taken it all and the others
// waited for it (steps of windows decoded together then ran one by one).
TEST(ComputeTeam, CallersWaitingTogetherShareTheFreedPlaces) {
    const Limit limit(4);
    constexpr int callers = 3;
    std::optional<mi::ComputeTeam> all;
    // Pool threads of ended teams give their places back as they leave.
    for (int i = 0; i < 5000 && (!all || all->size() < 4); ++i) {
        all.reset();
        all.emplace(4);
        if (all->size() < 4) std::this_thread::sleep_for(2ms);
    }
    ASSERT_EQ(all->size(), 4);
    std::mutex mutex;
    std::condition_variable changed;
    int holding = 0, places = 0;
    std::atomic<int> sawAll{0};
    std::vector<std::jthread> threads;
    for (int c = 0; c < callers; ++c)
        threads.emplace_back([&] {
            mi::ComputeTeam team(4);
            std::unique_lock lock(mutex);
            ++holding;
            places += team.size();
            changed.notify_all();
            // A hang guard: the teams end only once all three are held.
            if (changed.wait_for(lock, 30s, [&] { return holding == callers; })) ++sawAll;
        });
    for (int i = 0; i < 30000 && mi::callersWaitingForThreads() < callers; ++i)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(mi::callersWaitingForThreads(), callers);
    all.reset();
    threads.clear();
    EXPECT_EQ(sawAll.load(), callers);
    EXPECT_LE(places, 4);
}

// A task's error reaches the caller, and only once every other task of the job is done with the
// caller's data.
TEST(ComputeTeam, ATaskErrorReachesTheCallerAfterTheOtherTasks) {
    const Limit limit(3);
    mi::ComputeTeam team(3);
    for (const int failing : {0, 7}) {
        std::atomic<int> finished{0};
        EXPECT_THROW(team.forEach(40,
                                  [&](int task, int) {
                                      if (task == failing) throw std::runtime_error("task failed");
                                      std::this_thread::sleep_for(200us);
                                      ++finished;
                                  }),
                     std::runtime_error);
        EXPECT_EQ(finished.load(), 39);
    }
    std::atomic<int> runs{0};
    team.forEach(5, [&](int, int) { ++runs; }); // the team goes on working
    EXPECT_EQ(runs.load(), 5);
}

// A staged job on teams of one to eight threads, with stages of no, one and many tasks: every
// task of a stage starts after all tasks of the stage before and its finish, each finish runs
// once after its own stage's tasks, and the memory a task names to fetch is the task's own. A
// task that fails reaches the caller, with nothing run out of order before.
TEST(ComputeTeam, StagesRunInOrderEachFinishedOnceBeforeTheNext) {
    const Limit limit(8);
    const std::vector<int> stages{3, 0, 8, 1, 17, 2, 40};
    for (const int threads : {1, 2, 8})
        for (int round = 0; round < 50; ++round) {
            mi::ComputeTeam team(threads);
            std::vector<std::atomic<int>> ran(stages.size()), finished(stages.size());
            std::vector<std::vector<char>> data(stages.size());
            for (std::size_t s = 0; s < stages.size(); ++s) data[s].resize(std::size_t(stages[s]) * 100000);
            std::atomic<int> outOfOrder{0}, strangeFetches{0};
            const int failing = round % 2 == 0 ? -1 : 4; // a task of stage 4 throws in odd rounds
            const auto run = [&] {
                team.forStages(
                    stages,
                    [&](int stage, int task, int) {
                        if (stage > 0 &&
                            (ran[std::size_t(stage) - 1].load() != stages[std::size_t(stage) - 1] ||
                             finished[std::size_t(stage) - 1].load() != 1))
                            ++outOfOrder;
                        ++ran[std::size_t(stage)];
                        if (stage == failing && task == 3) throw std::runtime_error("task failed");
                    },
                    [&](int stage) {
                        if (ran[std::size_t(stage)].load() != stages[std::size_t(stage)]) ++outOfOrder;
                        ++finished[std::size_t(stage)];
                    },
                    [&](int stage, int task, auto&& fetch) {
                        if (task >= stages[std::size_t(stage)]) ++strangeFetches;
                        fetch(data[std::size_t(stage)].data() + std::size_t(task) * 100000, 100000);
                    });
            };
            if (failing < 0)
                run();
            else
                EXPECT_THROW(run(), std::runtime_error);
            EXPECT_EQ(outOfOrder.load(), 0) << threads << " threads";
            EXPECT_EQ(strangeFetches.load(), 0);
            if (failing >= 0) continue;
            for (std::size_t s = 0; s < stages.size(); ++s) {
                EXPECT_EQ(ran[s].load(), stages[s]) << "stage " << s;
                EXPECT_EQ(finished[s].load(), 1) << "stage " << s;
            }
        }
}

// Predictions of the real model kinds, several at once under a small budget, stay within it
// and give the same bytes as one prediction alone, whatever share of threads each one got, at
// every instruction-set level the machine offers.
TEST(ComputeTeam, ConcurrentPredictionsStayWithinTheBudgetWithUnchangedResults) {
    const MLTest::TemporaryFolder folder("compute-team");
    ModelTools::TestModelOptions o;
    o.seed = 5;
    o.sampleCount = 96000; // 300 encoder frames: products of several tiles
    o.audioWidth = 96;
    o.audioHeads = 3;
    o.audioLayers = 2;
    o.textWidth = 64;
    o.textHeads = 4;
    o.textLayers = 2;
    o.vocabulary = 600;
    ModelTools::writeTestVariant(folder.path(), o);
    const auto load = [&](const char* name, int threads) {
        return ML::Model::load(folder.path() / name, {ML::ComputeUnits::cpuOnly, threads});
    };
    const auto bytes = [](const ML::MultiArray& array) {
        const auto* data = static_cast<const unsigned char*>(array.dataPointer());
        return std::vector<unsigned char>(data, data + array.count() * 2);
    };
    ML::MultiArray audio({o.sampleCount}, ML::MultiArrayDataType::Float32);
    for (int i = 0; i < o.sampleCount; ++i) audio.data<float>()[i] = float((i * 7919) % 613) / 613.0f - 0.5f;
    const auto run = [&](int threads) {
        const auto mel = load("MelSpectrogram.mlmodelc", threads)
                             ->prediction(ML::DictionaryFeatureProvider({{"audio", audio}}))
                             .multiArray("melspectrogram_features");
        const auto encoded =
            load("AudioEncoder.mlmodelc", threads)
                ->prediction(ML::DictionaryFeatureProvider({{"melspectrogram_features", *mel}}))
                .multiArray("encoder_output_embeds");
        return std::pair(bytes(*mel), bytes(*encoded));
    };
    for (const auto level : MLTest::instructionSets()) {
        const MLTest::InstructionSetLevel held(level);
        SCOPED_TRACE(mi::instructionSetName(level));
        const auto alone = run(1);
        EXPECT_EQ(run(3), alone);
        EXPECT_EQ(run(8), alone);

        const Limit limit(3);
        ML::resetPeakComputeThreads();
        std::vector<std::pair<std::vector<unsigned char>, std::vector<unsigned char>>> together(4);
        {
            std::vector<std::jthread> threads;
            for (std::size_t i = 0; i < together.size(); ++i)
                threads.emplace_back([&, i] { together[i] = run(3); });
        }
        EXPECT_LE(ML::peakComputeThreads(), 3);
        for (const auto& result : together) EXPECT_EQ(result, alone);
    }
}

} // namespace
