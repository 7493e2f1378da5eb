/*
 * Drives ModelManager through its states with a scripted loader, so that downloads, loads and
 * failures are counters and flags and need neither network nor model files. A Fixture joins
 * loader, downloader and manager and records every reported change as a pair of old and new state.
 * Tests call the manager and then compare those pairs, the loader's counters and the error texts.
 * One test reads the shared log instead, and the last sends eight threads into the same load to
 * see that they share its outcome.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "ZuvudiDedi/Logging.h"
#include "ZuvudiDedi/ModelManager.h"
#include "ZuvudiDedi/ZuvudiDediError.h"

using namespace ZuvudiDedi;
using State = ModelState;

namespace {

// A loader that counts its calls, can be told to fail, and can hold a load until released.
class ScriptedLoader : public ModelLoader {
public:
    // When set, the loader already knows where its models are and the manager takes this folder;
    // when unset, a download has to provide the path.
    std::optional<std::string> folder;
    // Atomic because in the concurrent test the loader may be called from whichever thread gets
    // there first.
    std::atomic<int> downloads{0}, loads{0}, prewarms{0}, unloads{0};
    std::atomic<bool> failDownload{false}, failLoad{false};
    std::chrono::milliseconds loadTime{0};
    std::atomic<int>* waitForCallers = nullptr; // a load starts once this many callers are in
    int callers = 0;

    std::optional<std::string> modelFolder() const override { return folder; }
    // Uses neither the downloader nor the progress callback, so no network is involved; a
    // successful download is just this fixed path.
    std::string downloadModels(const ModelDownloader&, const ModelDownloader::ProgressCallback&) override {
        // Counted before the failure check, so a failed attempt shows in the number too.
        ++downloads;
        if (failDownload) throw std::runtime_error("hub unreachable");
        return "/models/downloaded";
    }
    void loadModels(const std::string&, bool prewarmMode) override {
        // Both modes arrive through this one method, and the flag picks the counter, so a prewarm
        // does not count as a load.
        ++(prewarmMode ? prewarms : loads);
        // The null test comes first, so tests that leave waitForCallers unset go straight on.
        while (waitForCallers && *waitForCallers < callers)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(loadTime);
        // Thrown after both waits, so that callers can gather on the running load before it fails.
        if (failLoad) throw std::runtime_error("weights corrupt");
    }
    void unloadModels() noexcept override { ++unloads; }
};

// Adds nothing to its base; it gives the log test a dynamic type whose name differs from
// ModelManager.
class CustomManager : public ModelManager {
public:
    using ModelManager::ModelManager;
};

struct Fixture {
    std::shared_ptr<ScriptedLoader> loader = std::make_shared<ScriptedLoader>();
    // The manager needs a downloader to be built with, but ScriptedLoader ignores the one it is
    // handed.
    std::shared_ptr<ModelDownloader> downloader =
        std::make_shared<ModelDownloader>("http://127.0.0.1:9", "org/models", std::nullopt, "main", false);
    std::vector<std::pair<State, State>> changes;
    // Declared last and therefore destroyed first, while the changes list that its callback writes
    // to still exists.
    std::unique_ptr<ModelManager> manager;

    explicit Fixture(bool custom = false) {
        manager = custom ? std::make_unique<CustomManager>(loader, downloader)
                         : std::make_unique<ModelManager>(loader, downloader);
        // The callback keeps the address of this Fixture, so the object must stay where it was
        // built and not be moved.
        manager->setModelStateCallback([this](State from, State to) { changes.emplace_back(from, to); });
    }
};

class LogCapture {
public:
    LogCapture() {
        Logging::shared().setLogLevel(Logging::LogLevel::debug);
        Logging::shared().setLoggingCallback([this](const std::string& line) {
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
        });
    }
    ~LogCapture() {
        // Removed before the members are destroyed, since the callback uses the mutex and the
        // list. The level goes back to none because the logger is shared with the other tests of
        // the process.
        Logging::shared().setLoggingCallback({});
        Logging::shared().setLogLevel(Logging::LogLevel::none);
    }
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

std::string messageOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "(no error)";
}

} // namespace

TEST(ModelManager, FirstEnsureDownloadsThenLoadsWithEveryStateReported) {
    Fixture f;
    f.manager->ensureModelsLoaded();
    // Every pair starts with the state the previous one ended in, so a skipped or repeated step
    // breaks the comparison.
    const std::vector<std::pair<State, State>> expected = {{State::unloaded, State::downloading},
                                                           {State::downloading, State::downloaded},
                                                           {State::downloaded, State::loading},
                                                           {State::loading, State::loaded}};
    EXPECT_EQ(f.changes, expected);
    EXPECT_EQ(f.manager->modelPath(), std::filesystem::path("/models/downloaded"));
    f.manager->ensureModelsLoaded(); // loaded: returns at once
    EXPECT_EQ(f.loader->loads, 1);
    EXPECT_TRUE(f.manager->isLoaded());
}

TEST(ModelManager, PrewarmThenLoadAndUnloadWithoutDownloadingAgain) {
    Fixture f;
    f.manager->prewarmModels();
    EXPECT_EQ(f.manager->modelState(), State::prewarmed);
    // Prewarmed models do not count as available, although merely downloaded ones do in the loader
    // folder test below.
    EXPECT_FALSE(f.manager->isAvailable());
    f.manager->loadModels();
    EXPECT_EQ(f.loader->prewarms, 1);
    EXPECT_EQ(f.loader->loads, 1);
    f.manager->unloadModels();
    EXPECT_EQ(f.manager->modelState(), State::unloaded);
    EXPECT_EQ(f.loader->unloads, 1);
    // The models are still on disk: loading again needs no second download.
    f.changes.clear();
    f.manager->loadModels();
    EXPECT_EQ(f.loader->downloads, 1);
    // Unloading keeps the model path, so the second load steps from unloaded directly to
    // downloaded and never enters downloading.
    const std::vector<std::pair<State, State>> expected = {{State::unloaded, State::downloaded},
                                                           {State::downloaded, State::loading},
                                                           {State::loading, State::loaded}};
    EXPECT_EQ(f.changes, expected);
}

TEST(ModelManager, FailuresDropToUnloadedAndTheNextLoadDownloadsAgain) {
    Fixture f;
    f.loader->failLoad = true;
    EXPECT_EQ(messageOf([&] { f.manager->loadModels(); }), "weights corrupt");
    EXPECT_EQ(f.manager->modelState(), State::unloaded);
    f.loader->failLoad = false;
    f.manager->loadModels();
    // Unlike an unload, a failed load does not leave a folder to be reused: the first attempt
    // downloaded once and the retry downloads again, which makes 2.
    EXPECT_EQ(f.loader->downloads, 2);

    Fixture g;
    g.loader->failDownload = true;
    EXPECT_EQ(messageOf([&] { g.manager->prewarmModels(); }), "hub unreachable");
    EXPECT_EQ(g.manager->modelState(), State::unloaded);
    // The failed download ends the call before the loader is asked to prewarm.
    EXPECT_EQ(g.loader->prewarms, 0);
}

TEST(ModelManager, RefusalsNameTheStateAndLeaveItUnchanged) {
    struct Case {
        State state;
        bool withPath;
        bool prewarm;
        std::string message;
    };
    // The first four rows have a path and are refused for their state. The last row could be
    // refused on both counts, as loaded models cannot be prewarmed either, yet it expects the path
    // message: the path is checked before the state.
    const std::vector<Case> cases = {
        {State::loaded, true, true, "Cannot prewarm in state: Loaded"},
        {State::loading, true, true, "Cannot prewarm in state: Loading"},
        {State::prewarming, true, false, "Cannot load in state: Specializing"},
        {State::downloading, true, false, "Cannot load in state: Downloading"},
        {State::downloaded, false, false,
         "No model path available. Call downloadModels() first, or provide modelFolder."},
        {State::loaded, false, true,
         "No model path available. Call downloadModels() first, or provide modelFolder."},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.manager->setModelState(c.state);
        if (c.withPath) f.manager->setModelPath("/models/here");
        // Putting the manager into the starting state is itself reported, so the list is emptied
        // to leave only what the refused call might add.
        f.changes.clear();
        const auto message =
            messageOf([&] { c.prewarm ? f.manager->prewarmModels() : f.manager->loadModels(); });
        EXPECT_EQ(message, c.message) << description(c.state);
        EXPECT_EQ(f.manager->modelState(), c.state);
        EXPECT_TRUE(f.changes.empty());
    }
}

TEST(ModelManager, LoaderFolderSkipsTheDownloadAndSameStateIsNotReported) {
    Fixture f;
    f.loader->folder = "/opt/models";
    f.manager->downloadModels();
    EXPECT_EQ(f.loader->downloads, 0);
    EXPECT_EQ(f.manager->modelPath(), std::filesystem::path("/opt/models"));
    EXPECT_EQ(f.manager->modelFolder(), std::filesystem::path("/opt/models"));
    f.manager->setModelState(State::downloaded);
    // The one entry comes from downloadModels; setting downloaded a second time adds nothing.
    EXPECT_EQ(f.changes.size(), 1u);
    f.manager->unloadModels(); // only prewarmed or loaded models unload
    EXPECT_EQ(f.loader->unloads, 0);
    EXPECT_TRUE(f.manager->isAvailable());
}

TEST(ModelManager, LogLinesBeginWithTheDynamicTypeName) {
    LogCapture log;
    Fixture f(true);
    // Set by hand so that downloadModels takes its early exit and logs the reason under the
    // subclass name.
    f.manager->setModelState(State::loaded);
    f.manager->downloadModels();
    Fixture g;
    g.manager->prewarmModels();
    const auto lines = log.lines();
    // Looks for a part of a line, so the test does not depend on the order of the lines or on
    // further debug output.
    auto has = [&](const std::string& text) {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const auto& l) { return l.find(text) != std::string::npos; });
    };
    EXPECT_TRUE(has("[CustomManager] Models already downloaded (state: Loaded), skipping download"));
    EXPECT_TRUE(has("[ModelManager] Starting download process..."));
    EXPECT_TRUE(has("[ModelManager] Models downloaded to /models/downloaded"));
    EXPECT_TRUE(has("[ModelManager] Models prewarmed successfully"));
}

TEST(ModelManager, ConcurrentEnsureCallsShareOneLoadAndItsOutcome) {
    // The same race runs once with a load that succeeds and once with one that fails.
    for (const bool fail : {false, true}) {
        Fixture f;
        std::atomic<int> started{0}, failures{0};
        f.loader->waitForCallers = &started;
        f.loader->callers = 8;
        f.loader->loadTime = std::chrono::milliseconds(200); // time for the last callers to join in
        f.loader->failLoad = fail;
        std::vector<std::thread> callers;
        for (int i = 0; i < 8; ++i) {
            callers.emplace_back([&] {
                // Has to come before the call: the load waits for all eight callers and they wait
                // for the load, so counting afterwards would block for good.
                ++started;
                try {
                    f.manager->ensureModelsLoaded();
                } catch (const std::runtime_error& error) {
                    EXPECT_STREQ(error.what(), "weights corrupt");
                    ++failures;
                }
            });
        }
        for (auto& caller : callers) caller.join();
        EXPECT_EQ(f.loader->downloads, 1);
        EXPECT_EQ(f.loader->loads, 1);
        // All eight callers get the exception, not just the one whose call started the load.
        EXPECT_EQ(failures, fail ? 8 : 0);
        if (fail) { // a later call starts a fresh attempt
            f.loader->failLoad = false;
            f.loader->waitForCallers = nullptr;
            f.manager->ensureModelsLoaded();
            // One shared failure plus one retry make 2, so a failed outcome is not kept for later
            // callers.
            EXPECT_EQ(f.loader->loads, 2);
            EXPECT_TRUE(f.manager->isLoaded());
        }
    }
}
