// Installing a variant from its public checkpoint against the loopback hub: what a cut-short
// installation leaves, what a checkpoint the converter refuses says, a full disk, a stop, a
// reinstall stopped while the model moves into place, two installations of one model at once, and
// the model tool converting the same model meanwhile.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "DuduvizIze/Core/Cancellation.h"
#include "DuduvizIze/Core/CheckpointInstall.h"
#include "DuduvizIze/Core/Constants.h"
#include "DuduvizIze/Core/DuduvizIze.h"
#include "DuduvizIze/Core/ModelLoading.h"
#include "DuduvizIze/Core/WhisperError.h"
#include "DuduvizIze/Engine/EngineTestSupport.h"
#include "Hub/HubTestEnvironment.h"
#include "ModelTools/TestModelGenerator.h"
#include "Platform/ML/CheckpointConverter.h"
#include "Platform/ML/Model.h"
#include "Platform/ML/ModelError.h"
#include "Platform/ML/ModelFolderWriter.h"
#include "TestSupport/SkipOrFail.h"
#include "TestSupport/SmallDisk.h"
#include "TokenizerTools/WhisperTokenizerFixture.h"
#include "ZuvudiDedi/Logging.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

constexpr const char* checkpointVariant = "openai_whisper-tiny";
constexpr const char* checkpointRepoId = "openai/whisper-tiny";

// Thrown from the progress report: the installation ends there without any clean-up, as when the
// process is killed.
struct Killed {};

void writeCheckpoint(const fs::path& folder) {
    ModelTools::TestModelOptions options;
    options.audioLayers = options.textLayers = 1;
    options.alignmentHeads = {{0, 1}};
    ModelTools::writeTestCheckpoint(folder, options);
    TokenizerTools::writeWhisperTokenizer(folder);
}

// The same weights in two shards with their index, in place of model.safetensors; any further
// shards hold one small tensor each that no model reads.
void shardCheckpoint(const fs::path& folder, std::size_t shards = 2) {
    std::vector<ML::Tensor> tensors;
    {
        const auto weights = ML::SafeTensors::open(folder / "model.safetensors");
        for (const auto& [name, info] : weights.tensors())
            tensors.push_back(ML::makeTensor(name, info.shape, weights.readFloat32(name, info.shape), false));
    }
    fs::remove(folder / "model.safetensors");
    const auto shardName = [&](std::size_t number) {
        char name[64];
        std::snprintf(name, sizeof name, "model-%05zu-of-%05zu.safetensors", number, shards);
        return std::string(name);
    };
    const std::size_t half = tensors.size() / 2;
    ML::writeSafeTensors(folder / shardName(1), {tensors.begin(), tensors.begin() + std::ptrdiff_t(half)});
    ML::writeSafeTensors(folder / shardName(2), {tensors.begin() + std::ptrdiff_t(half), tensors.end()});
    std::ofstream index(folder / "model.safetensors.index.json");
    index << R"({"metadata": {"total_size": 0}, "weight_map": {)";
    for (std::size_t i = 0; i < tensors.size(); ++i)
        index << (i ? ", " : "") << '"' << tensors[i].name << R"(": ")" << shardName(i < half ? 1 : 2) << '"';
    for (std::size_t number = 3; number <= shards; ++number) {
        const std::string unused = "unused." + std::to_string(number);
        ML::writeSafeTensors(folder / shardName(number), {ML::makeTensor(unused, {1}, {0.0f}, false)});
        index << R"(, ")" << unused << R"(": ")" << shardName(number) << '"';
    }
    index << "}}";
}

// The bytes of every file below a folder.
std::uint64_t folderBytes(const fs::path& folder) {
    std::uint64_t bytes = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) bytes += entry.file_size();
    return bytes;
}

// The files of a folder's models (or, with `everyFile`, all its files) with their bytes: two
// folders hold the same model when these are equal.
std::map<std::string, std::string> modelFiles(const fs::path& folder, bool everyFile = false) {
    std::map<std::string, std::string> files;
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const fs::path relative = fs::relative(it->path(), folder);
        if ((everyFile || relative.begin()->extension() == ".mlmodelc") && it->is_regular_file(error))
            files[relative.generic_string()] = HubTest::readFile(it->path());
    }
    return files;
}

// The shared logger's lines, for a test that waits on one thread for a line logged on another.
class LogWatch {
public:
    LogWatch() {
        ZuvudiDedi::Logging::shared().setLogLevel(ZuvudiDedi::Logging::LogLevel::info);
        ZuvudiDedi::Logging::shared().setLoggingCallback([this](const std::string& line) {
            {
                std::lock_guard lock(mutex_);
                lines_.push_back(line);
            }
            logged_.notify_all();
        });
    }
    ~LogWatch() {
        ZuvudiDedi::Logging::shared().setLoggingCallback(nullptr);
        ZuvudiDedi::Logging::shared().setLogLevel(saved_);
    }
    LogWatch(const LogWatch&) = delete;
    LogWatch& operator=(const LogWatch&) = delete;

    // True once a line holding `text` was logged; false after a minute without one.
    bool waitFor(const std::string& text) {
        std::unique_lock lock(mutex_);
        return logged_.wait_for(lock, std::chrono::minutes(1), [&] {
            return std::any_of(lines_.begin(), lines_.end(),
                               [&](const std::string& line) { return line.find(text) != std::string::npos; });
        });
    }

private:
    ZuvudiDedi::Logging::LogLevel saved_ = ZuvudiDedi::Logging::shared().logLevel();
    std::mutex mutex_;
    std::condition_variable logged_;
    std::vector<std::string> lines_;
};

// A program in a process of its own (with this process's HOME and hub), its standard input on a
// pipe, its standard output and error together on another: parlandio-install-child, or the model
// tool.
class Child {
public:
    Child(const std::string& program, const std::vector<std::string>& arguments) {
        int input[2], output[2];
        if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0)
            throw std::runtime_error("no pipes");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, output[1], STDERR_FILENO);
        std::vector<std::string> all{program};
        all.insert(all.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& argument : all) argv.push_back(argument.data());
        argv.push_back(nullptr);
        const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(input[0]);
        ::close(output[1]);
        input_ = input[1];
        output_ = output[0];
        if (spawned != 0) {
            pid_ = -1;
            throw std::runtime_error("cannot start " + all.front());
        }
    }
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            wait();
        }
        ::close(input_);
        ::close(output_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // The next line it printed other than a progress report or the token line that the hub
    // client prints under the test hub's CI switch; empty at its end, or after a minute of silence.
    std::string nextLine() {
        for (;;) {
            const std::size_t end = buffer_.find('\n');
            if (end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                if (line.starts_with("downloading ") || line.starts_with("converting ")) continue;
                if (line == "\u2705 got token" || line == "\U0001F534 NO TOKEN **") continue;
                return line;
            }
            pollfd ready{output_, POLLIN, 0};
            if (::poll(&ready, 1, 60'000) <= 0) return {};
            char block[4096];
            const ssize_t got = ::read(output_, block, sizeof block);
            if (got <= 0) return {};
            buffer_.append(block, std::size_t(got));
        }
    }
    void resume() { (void)!::write(input_, "\n", 1); }
    void kill() { ::kill(pid_, SIGKILL); }
    // Its wait status.
    int wait() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return status;
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string buffer_;
};

// An installation in this process, on a thread of its own, while another one holds the model.
class WaitingInstall {
public:
    explicit WaitingInstall(std::function<fs::path()> install)
        : thread_([this, install = std::move(install)] {
              try {
                  result_ = "installed " + install().string();
              } catch (const std::exception& error) {
                  result_ = std::string("failed ") + error.what();
              }
          }) {}
    ~WaitingInstall() {
        if (thread_.joinable()) thread_.join();
    }
    WaitingInstall(const WaitingInstall&) = delete;
    WaitingInstall& operator=(const WaitingInstall&) = delete;

    // True once it says that it waits for the other.
    bool waits() {
        return log_.waitFor(std::string("Another installation of ") + checkpointVariant + " is running");
    }
    // "installed <folder>" or "failed <message>", once it has ended.
    std::string result() {
        thread_.join();
        return result_;
    }

private:
    LogWatch log_;
    std::string result_;
    std::thread thread_;
};

class CheckpointInstall : public ::testing::Test {
protected:
    void SetUp() override { writeCheckpoint(hub.served(checkpointRepoId)); }
    void TearDown() override { dz::setInstallFaultsForTesting({}); }

    fs::path install(const dz::InstallProgressCallback& progress = {}, std::stop_token stop = {}) {
        return dz::installFromCheckpoint(checkpointVariant, store, std::nullopt, std::nullopt,
                                         dz::Constants::defaultRemoteEndpoint(), progress, stop);
    }
    std::string failure(const dz::InstallProgressCallback& progress = {},
                        const std::string& name = checkpointVariant) {
        try {
            dz::installFromCheckpoint(name, store, std::nullopt, std::nullopt,
                                      dz::Constants::defaultRemoteEndpoint(), progress);
        } catch (const std::exception& error) {
            return error.what();
        }
        return "installed";
    }
    // The store holds nothing that counts, and no folder a user would take for a model.
    void expectNothingInstalled() {
        EXPECT_FALSE(dz::findLocalVariantFolder(store, checkpointVariant));
        std::error_code error;
        for (fs::directory_iterator it(store, error), end; !error && it != end; it.increment(error))
            EXPECT_EQ(it->path().filename().string().front(), '.') << it->path();
    }

    // The store's entries by name.
    std::vector<std::string> storeEntries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(store)) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
    // The model is in place, whole, and nothing else of an installation is left in the store.
    void expectInstalledAlone() {
        EXPECT_TRUE(ML::Model::load(store / checkpointVariant / "TextDecoder.mlmodelc"));
        EXPECT_TRUE(fs::exists(store / checkpointVariant / "tokenizer.json"));
        EXPECT_EQ(storeEntries(), (std::vector<std::string>{".cache", ".locks", checkpointVariant}));
    }
    // The untouched checkpoint on the hub, and nothing of it in the cache.
    void serveAfresh() {
        std::error_code error;
        fs::remove_all(hub.served(checkpointRepoId), error);
        fs::remove_all(hub.cached(checkpointRepoId), error);
        writeCheckpoint(hub.served(checkpointRepoId));
    }
    // GET requests for file content.
    std::size_t contentTransfers() {
        const auto requests = hub.server().requests();
        return std::size_t(
            std::count_if(requests.begin(), requests.end(),
                          [](const HubTest::LoggedRequest& request) { return request.isContentGet(); }));
    }
    // GET requests for the weights.
    std::size_t weightTransfers() {
        std::size_t count = 0;
        for (const auto& request : hub.server().requests())
            if (request.method == "GET" && request.target.ends_with("/model.safetensors")) ++count;
        return count;
    }

    // Why the variant in the store would not start as the application starts it (found in the store,
    // its models and its own tokenizer read), or empty when it would.
    std::string startFailure() {
        try {
            dz::DuduvizIzeConfig config;
            config.model = checkpointVariant;
            config.load = false;
            dz::DuduvizIze::make(config)->checkModels();
            return {};
        } catch (const std::exception& error) {
            return error.what();
        }
    }

    HubTest::HubEnvironment hub;
    fs::path store = dz::convertedModelStore(Hub::HubApi::defaultDownloadBase());
};

TEST_F(CheckpointInstall, InstallsTheConvertedModelAndDropsTheWeightsFromTheHubCache) {
    std::vector<std::pair<dz::InstallPhase, double>> reports;
    const fs::path folder =
        install([&](dz::InstallPhase phase, double fraction) { reports.emplace_back(phase, fraction); });
    EXPECT_EQ(folder, store / checkpointVariant);
    EXPECT_EQ(dz::findLocalVariantFolder(store, checkpointVariant), folder);
    EXPECT_TRUE(ML::Model::load(folder / "TextDecoder.mlmodelc"));
    EXPECT_TRUE(fs::exists(folder / "tokenizer.json"));
    EXPECT_FALSE(fs::exists(hub.cached(checkpointRepoId) / "model.safetensors"));
    EXPECT_TRUE(fs::exists(hub.cached(checkpointRepoId) / "tokenizer.json"));
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back(), std::make_pair(dz::InstallPhase::converting, 1.0));
    // The download's reports come first, then the conversion's, each phase rising.
    for (std::size_t i = 1; i < reports.size(); ++i) {
        EXPECT_LE(int(reports[i - 1].first), int(reports[i].first));
        if (reports[i - 1].first == reports[i].first) {
            EXPECT_LE(reports[i - 1].second, reports[i].second);
        }
    }
}

TEST_F(CheckpointInstall, KilledAtAnyMomentItLeavesNothingInstalledAndTheNextTrySucceeds) {
    struct Moment {
        const char* name;
        dz::InstallPhase phase;
        double from; // the first report at or past this fraction
    };
    const Moment moments[] = {
        {"while the weights download", dz::InstallPhase::downloading, 0.01},
        {"as the conversion starts", dz::InstallPhase::converting, 0.0},
        {"half-way through the conversion", dz::InstallPhase::converting, 0.5},
        {"with every tensor written", dz::InstallPhase::converting, 0.99},
    };
    for (const Moment& moment : moments) {
        SCOPED_TRACE(moment.name);
        std::error_code error;
        fs::remove_all(store, error);
        fs::remove_all(hub.cached(checkpointRepoId), error);
        // Small pieces, so the download reports progress before its end.
        hub.server().configure([](HubTest::Faults& faults) {
            faults.stallAfterBytes = 1u << 20;
            faults.stallFor = std::chrono::milliseconds(50);
        });
        bool killed = false;
        try {
            install([&](dz::InstallPhase phase, double fraction) {
                if (phase == moment.phase && fraction >= moment.from &&
                    fraction < 1.0 + (moment.from > 0.9)) {
                    killed = true;
                    throw Killed{};
                }
            });
        } catch (const Killed&) {
        }
        hub.server().clearFaults();
        ASSERT_TRUE(killed);
        expectNothingInstalled();

        EXPECT_EQ(install(), store / checkpointVariant);
        EXPECT_TRUE(dz::findLocalVariantFolder(store, checkpointVariant));
        EXPECT_FALSE(fs::exists(store / (std::string(".converting-") + checkpointVariant)));
    }
}

TEST_F(CheckpointInstall, AStopEndsItWithNothingInstalled) {
    for (const auto phase : {dz::InstallPhase::downloading, dz::InstallPhase::converting}) {
        std::stop_source stop;
        EXPECT_THROW(install(
                         [&](dz::InstallPhase at, double) {
                             if (at == phase) stop.request_stop();
                         },
                         stop.get_token()),
                     dz::CancellationError);
        expectNothingInstalled();
    }
}

TEST_F(CheckpointInstall, WhatCannotBeInstalledIsNamed) {
    const fs::path served = hub.served(checkpointRepoId);
    const auto rewriteWeights = [&](const std::function<void(std::vector<ML::Tensor>&)>& change) {
        std::vector<ML::Tensor> tensors;
        {
            const auto weights = ML::SafeTensors::open(served / "model.safetensors");
            for (const auto& [name, info] : weights.tensors())
                tensors.push_back(
                    ML::makeTensor(name, info.shape, weights.readFloat32(name, info.shape), false));
        }
        change(tensors);
        ML::writeSafeTensors(served / "model.safetensors", tensors);
    };
    const std::string tensor = "model.decoder.layers.0.fc1.weight";
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::vector<std::string> said;
        std::string variant = "openai_whisper-tiny";
    };
    const Case cases[] = {
        {"a missing tensor",
         [&] {
             rewriteWeights([&](auto& tensors) {
                 std::erase_if(tensors, [&](const ML::Tensor& t) { return t.name == tensor; });
             });
         },
         {"cannot be converted", "model.safetensors", "\"" + tensor + "\" is missing"}},
        {"a tensor of another shape",
         [&] {
             rewriteWeights([&](auto& tensors) {
                 for (auto& t : tensors)
                     if (t.name == tensor) t = ML::makeTensor(tensor, {2, 2}, {1, 2, 3, 4}, false);
             });
         },
         {"\"" + tensor + "\" has shape"}},
        {"a field missing from the configuration",
         [&] { std::ofstream(served / "config.json") << R"({"num_mel_bins": 80})"; },
         {"config.json", "\"max_source_positions\" is missing"}},
        {"an alignment head the decoder does not have",
         [&] { std::ofstream(served / "generation_config.json") << R"({"alignment_heads": [[3, 0]]})"; },
         {"generation_config.json", "\"alignment_heads\": alignment head (3, 0) does not exist"}},
        {"weights in another format only",
         [&] {
             fs::remove(served / "model.safetensors");
             std::ofstream(served / "pytorch_model.bin") << "weights";
         },
         {"openai/whisper-tiny", "model.safetensors missing", "pytorch_model.bin"}},
        {"a repository the hub does not have",
         [] {},
         {"The model hub has no openai/whisper-base"},
         "openai_whisper-base"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        serveAfresh();
        c.arrange();
        const std::string said = failure({}, c.variant);
        for (const auto& part : c.said) EXPECT_NE(said.find(part), std::string::npos) << said;
        expectNothingInstalled();
    }

    // A hub that cannot be reached says so.
    try {
        dz::installFromCheckpoint(checkpointVariant, store, std::nullopt, std::nullopt, "http://127.0.0.1:1",
                                  {});
        ADD_FAILURE() << "installed";
    } catch (const dz::WhisperError& error) {
        EXPECT_NE(std::string(error.what()).find("The model hub at http://127.0.0.1:1 cannot be reached"),
                  std::string::npos)
            << error.what();
    }
}

// The store on a small file system of its own: too small is refused before anything is fetched; a
// disk that fills up during the conversion is reported as full.
TEST_F(CheckpointInstall, DiskSpaceIsCheckedFirstAndAFullDiskIsReported) {
    ParlandioTest::SmallDisk disk;
    if (const std::string why = disk.mount(store, 4u << 20); !why.empty()) PARLANDIO_SKIP_OR_FAIL(why);
    std::string said = failure();
    disk.unmount();
    EXPECT_NE(said.find("Not enough free disk space to install openai_whisper-tiny: it needs"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find(store.string()), std::string::npos) << said;
    EXPECT_FALSE(
        fs::exists(hub.cached(checkpointRepoId) / "model.safetensors")); // nothing of the weights fetched

    ASSERT_EQ(disk.mount(store, 48u << 20), "");
    said = failure([&](dz::InstallPhase phase, double fraction) {
        // Someone else fills the disk as the conversion starts.
        if (phase == dz::InstallPhase::converting && fraction == 0.0) {
            std::ofstream filler(store / ".filler", std::ios::binary);
            const std::string block(1 << 20, 'x');
            while (filler.write(block.data(), std::streamsize(block.size()))) {
            }
        }
    });
    expectNothingInstalled();
    disk.unmount();
    EXPECT_NE(said.find("The disk is full"), std::string::npos) << said;
    EXPECT_NE(said.find("No space left on device"), std::string::npos) << said;
}

TEST_F(CheckpointInstall, AReinstallStoppedWhileTheModelMovesInLeavesTheOldOrTheNew) {
    struct Moment {
        const char* name;
        bool withoutExchange;
        dz::InstallStep step;
        bool newInPlace;
    };
    const Moment moments[] = {
        {"swapping, before the swap", false, dz::InstallStep::replacing, false},
        {"swapping, after the swap", false, dz::InstallStep::replaced, true},
        {"renaming, before the old copy steps aside", true, dz::InstallStep::replacing, false},
        {"renaming, between the two renames", true, dz::InstallStep::betweenRenames, false},
        {"renaming, after the new copy moved in", true, dz::InstallStep::replaced, true},
    };
    install();
    for (const Moment& moment : moments) {
        SCOPED_TRACE(moment.name);
        // The old copy carries a mark the new one lacks.
        std::ofstream(store / checkpointVariant / "old-copy") << "old";
        dz::setInstallFaultsForTesting({moment.withoutExchange, [&](dz::InstallStep step) {
                                            if (step == moment.step) throw Killed{};
                                        }});
        EXPECT_THROW(install(), Killed);
        dz::setInstallFaultsForTesting({});
        if (moment.step == dz::InstallStep::betweenRenames) {
            EXPECT_FALSE(fs::exists(store / checkpointVariant));
        }

        // What the next start finds: the variant's folder, whole.
        const auto found = dz::findInstalledVariant(store, checkpointVariant);
        ASSERT_EQ(found, store / checkpointVariant);
        EXPECT_TRUE(ML::Model::load(*found / "TextDecoder.mlmodelc"));
        EXPECT_TRUE(fs::exists(*found / "tokenizer.json"));
        EXPECT_EQ(fs::exists(*found / "old-copy"), !moment.newInPlace);

        // The next installation removes what the stopped one left.
        install();
        expectInstalledAlone();
    }
}

TEST_F(CheckpointInstall, LeftoversOfKilledInstallationsGoWithTheNextInstallationOfAnyModel) {
    const auto folder = [&](const std::string& name) {
        fs::create_directories(store / name);
        std::ofstream(store / name / "weights.safetensors") << name;
    };
    folder(".converting-openai_whisper-base"); // a conversion cut short
    folder("openai_whisper-small");            // killed after the new copy moved in
    folder(".replaced-openai_whisper-small");
    folder(".replaced-openai_whisper-medium");  // killed between the renames: the old copy is needed
    folder(".converting-openai_whisper-large"); // another process converts it right now
    fs::create_directories(store / ".locks");
    const int held =
        ::open((store / ".locks" / "openai_whisper-large.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

    install();
    ::close(held);
    EXPECT_EQ(storeEntries(),
              (std::vector<std::string>{".cache", ".converting-openai_whisper-large", ".locks",
                                        "openai_whisper-medium", "openai_whisper-small", checkpointVariant}));
    EXPECT_EQ(HubTest::readFile(store / "openai_whisper-medium" / "weights.safetensors"),
              ".replaced-openai_whisper-medium");
    EXPECT_EQ(HubTest::readFile(store / "openai_whisper-small" / "weights.safetensors"),
              "openai_whisper-small");
}

// Two installations of one model, the first in a process of its own that stops just before its
// model moves into place: the second waits for it and never touches its files.
TEST_F(CheckpointInstall, ASecondInstallationWaitsForTheFirstAndTakesItsModel) {
    Child first(PARLANDIO_INSTALL_CHILD, {checkpointVariant, store.string(), "--pause-at", "replacing"});
    ASSERT_EQ(first.nextLine(), "paused replacing");
    const fs::path converting = store / (std::string(".converting-") + checkpointVariant);
    ASSERT_TRUE(dz::holdsRequiredModels(converting));

    WaitingInstall second([&] { return install(); });
    EXPECT_TRUE(second.waits());
    EXPECT_TRUE(dz::holdsRequiredModels(converting));
    first.resume();
    EXPECT_EQ(first.nextLine(), "installed " + (store / checkpointVariant).string());
    const int status = first.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(second.result(), "installed " + (store / checkpointVariant).string());
    EXPECT_EQ(weightTransfers(), 1u) << "the second installation fetched the weights again";
    expectInstalledAlone();
}

// A reinstall in a process of its own is killed between its renames (on a file system that cannot
// swap two folders) while a second one waits: nothing reads the older copy back while the first
// still runs, and once it is killed the second installs the model.
TEST_F(CheckpointInstall, WhenTheFirstInstallationIsKilledTheWaitingOneInstalls) {
    install();
    std::ofstream(store / checkpointVariant / "old-copy") << "old";
    Child first(PARLANDIO_INSTALL_CHILD,
                {checkpointVariant, store.string(), "--without-exchange", "--pause-at", "betweenRenames"});
    ASSERT_EQ(first.nextLine(), "paused betweenRenames");
    EXPECT_FALSE(dz::findInstalledVariant(store, checkpointVariant));
    EXPECT_TRUE(fs::exists(store / (std::string(".replaced-") + checkpointVariant) / "old-copy"));

    WaitingInstall second([&] { return install(); });
    EXPECT_TRUE(second.waits());
    first.kill();
    const int status = first.wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_EQ(second.result(), "installed " + (store / checkpointVariant).string());
    EXPECT_FALSE(fs::exists(store / checkpointVariant / "old-copy"));
    expectInstalledAlone();
}

// A reinstall over a copy cut short waits for a holder of the model's lock that puts nothing in
// place (here a program that holds the lock file; another model's installation clearing this one's
// leftovers holds it the same way). The copy was placed before the wait: by an installation that
// ended, or by one killed right after its swap, whose record still says it was placing. Either way
// the reinstall installs anew rather than take the cut copy, and the copy in place then starts.
TEST_F(CheckpointInstall, AReinstallThatWaitedForAHolderThatPlacedNothingInstallsAnew) {
    const fs::path lockFile = store / ".locks" / (std::string(checkpointVariant) + ".lock");
    for (const bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "placed by an installation killed after its swap"
                            : "placed by an installation");
        std::error_code error;
        fs::remove_all(store, error);
        serveAfresh();
        if (killed) {
            Child child(PARLANDIO_INSTALL_CHILD,
                        {checkpointVariant, store.string(), "--pause-at", "replaced"});
            ASSERT_EQ(child.nextLine(), "paused replaced");
            child.kill();
            child.wait();
            ASSERT_NE(HubTest::readFile(lockFile).find("placing"), std::string::npos);
        } else {
            install();
        }
        ASSERT_EQ(startFailure(), "");
        const fs::path weights = store / checkpointVariant / "TextDecoder.mlmodelc" / "weights.safetensors";
        fs::resize_file(weights, fs::file_size(weights) / 2);
        ASSERT_EQ(dz::findInstalledVariant(store, checkpointVariant), store / checkpointVariant);
        ASSERT_NE(startFailure(), "");
        const std::size_t transfers = weightTransfers();

        const int held = ::open(lockFile.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(held, 0);
        ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
        WaitingInstall reinstall([&] { return install(); });
        EXPECT_TRUE(reinstall.waits());
        ::close(held);
        EXPECT_EQ(reinstall.result(), "installed " + (store / checkpointVariant).string());
        // The killed installation left the weights in the hub's cache.
        if (!killed) {
            EXPECT_EQ(weightTransfers(), transfers + 1) << "the reinstall took the cut copy for a new one";
        }
        EXPECT_EQ(startFailure(), "") << "installed over the cut copy";
        expectInstalledAlone();
    }
}

// A folder that cannot be removed, as another user's unreadable folder is for this one: for root,
// whom no permission stops, a file in it is made immutable; otherwise the folder is made
// unreadable. Undone by its destructor, wherever the folder has moved to.
class Unremovable {
public:
    // Empty when done, otherwise why not.
    std::string make(const fs::path& folder, const fs::path& file) {
        if (::geteuid() != 0) {
            fs::permissions(folder, fs::perms::none);
            folder_ = folder;
            return {};
        }
        if (!setImmutable(folder / file, true))
            return std::string("cannot make a file immutable: ") + std::strerror(errno);
        file_ = file;
        folder_ = folder;
        return {};
    }
    void moved(const fs::path& to) { folder_ = to; }
    void undo() {
        if (folder_.empty()) return;
        std::error_code error;
        if (file_.empty())
            fs::permissions(folder_, fs::perms::owner_all, error);
        else
            setImmutable(folder_ / file_, false);
        folder_.clear();
    }
    ~Unremovable() { undo(); }
    Unremovable() = default;
    Unremovable(const Unremovable&) = delete;
    Unremovable& operator=(const Unremovable&) = delete;

private:
    static bool setImmutable(const fs::path& path, bool on) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        int flags = 0;
        bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        ::close(fd);
        return done;
    }
    fs::path folder_;
    fs::path file_;
};

// A model folder that cannot be removed (another user's, unreadable) is replaced by a reinstall,
// and the older copy, which then cannot be removed either, moves aside under a new name that the
// log names as one to remove: every later reinstall works, and the first one after the folder can
// be removed takes it away.
TEST_F(CheckpointInstall, AnUnremovableLeftoverIsMovedAsideSoThatEveryLaterReinstallWorks) {
    install();
    Unremovable unremovable;
    if (const std::string why = unremovable.make(store / checkpointVariant,
                                                 fs::path("TextDecoder.mlmodelc") / "weights.safetensors");
        !why.empty())
        PARLANDIO_SKIP_OR_FAIL(why);
    LogWatch log;
    for (int reinstall = 1; reinstall <= 2; ++reinstall) {
        SCOPED_TRACE(reinstall);
        EXPECT_EQ(failure(), "installed");
        EXPECT_EQ(startFailure(), "");
    }
    EXPECT_TRUE(log.waitFor("cannot be removed"));
    std::vector<std::string> aside;
    for (const auto& name : storeEntries())
        if (name.starts_with(".leftover")) aside.push_back(name);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_TRUE(log.waitFor("moved aside to " + (store / aside.front()).string() + ": remove it"));
    unremovable.moved(store / aside.front());
    unremovable.undo();
    install();
    expectInstalledAlone();
}

// Where every old copy cannot be removed (each model put in place is made unremovable in turn), the
// leftovers stay bounded, however often the user reinstalls: one copy aside under the model's
// leftover name, one more in the way, and then each installation is refused before it fetches
// anything, naming that copy with its size. The model in place starts all along; once both can be
// removed, the next installation leaves the store clean.
TEST_F(CheckpointInstall, LeftoversThatCannotBeRemovedStayBoundedAndAreNamedWithTheirSize) {
    install();
    const fs::path decoderWeights = fs::path("TextDecoder.mlmodelc") / "weights.safetensors";
    const fs::path aside = store / (std::string(".leftover-") + checkpointVariant);
    const fs::path inTheWay = store / (std::string(".converting-") + checkpointVariant);
    Unremovable first, second;
    if (const std::string why = first.make(store / checkpointVariant, decoderWeights); !why.empty())
        PARLANDIO_SKIP_OR_FAIL(why);
    EXPECT_EQ(failure(), "installed");
    first.moved(aside);
    ASSERT_EQ(second.make(store / checkpointVariant, decoderWeights), "");
    EXPECT_EQ(failure(), "installed");
    second.moved(inTheWay);
    EXPECT_EQ(startFailure(), "");

    const auto entries = storeEntries();
    const std::size_t transfers = contentTransfers();
    for (int attempt = 1; attempt <= 3; ++attempt) {
        SCOPED_TRACE(attempt);
        try {
            install();
            ADD_FAILURE() << "installed";
        } catch (const dz::CheckpointInstallError& error) {
            EXPECT_EQ(error.failure(), dz::InstallFailureKind::leftoverInTheWay);
            EXPECT_EQ(error.details().folder, inTheWay);
            EXPECT_NE(std::string(error.what()).find(inTheWay.string() + " ("), std::string::npos) << error.what();
            // Root reads all of it; otherwise the folder is closed, and its size unknown.
            if (::geteuid() == 0) {
                EXPECT_EQ(error.details().neededBytes, folderBytes(inTheWay));
                EXPECT_GT(error.details().neededBytes, 0u);
            } else {
                EXPECT_EQ(error.details().neededBytes, std::nullopt);
                EXPECT_NE(std::string(error.what()).find(inTheWay.string() + " (size unreadable)"),
                          std::string::npos)
                    << error.what();
            }
        }
        EXPECT_EQ(storeEntries(), entries);
        EXPECT_EQ(contentTransfers(), transfers);
        EXPECT_EQ(startFailure(), "");
    }
    EXPECT_EQ(entries, (std::vector<std::string>{".cache", inTheWay.filename().string(),
                                                 aside.filename().string(), ".locks", checkpointVariant}));
    const auto leftovers = dz::storeLeftovers(store);
    ASSERT_EQ(leftovers.size(), 1u);
    EXPECT_EQ(leftovers.front().folder, aside);
    if (::geteuid() == 0) {
        EXPECT_EQ(leftovers.front().bytes, folderBytes(aside));
        EXPECT_GE(leftovers.front().bytes, fs::file_size(aside / decoderWeights));
    } else {
        EXPECT_EQ(leftovers.front().bytes, std::nullopt);
    }

    first.undo();
    second.undo();
    install();
    expectInstalledAlone();
}

// A file where the store keeps a folder of its own (.cache, .locks, or a folder below them) is found
// before anything is fetched, and named.
TEST_F(CheckpointInstall, AFileWhereTheStoreKeepsAFolderIsRefusedBeforeTheDownload) {
    for (const char* blocked : {".cache", ".locks", ".cache/modelhub"}) {
        SCOPED_TRACE(blocked);
        std::error_code error;
        fs::remove_all(store, error);
        fs::create_directories((store / blocked).parent_path());
        std::ofstream(store / blocked) << "not a folder";
        const std::size_t transfers = contentTransfers();
        try {
            install();
            ADD_FAILURE() << "installed";
        } catch (const dz::CheckpointInstallError& refused) {
            EXPECT_EQ(refused.failure(), dz::InstallFailureKind::storeBlocked);
            EXPECT_EQ(refused.details().folder, store / blocked);
            EXPECT_NE(std::string(refused.what()).find((store / blocked).string() + " is a file"), std::string::npos)
                << refused.what();
        }
        EXPECT_EQ(contentTransfers(), transfers);
        EXPECT_FALSE(fs::exists(hub.cached(checkpointRepoId) / "config.json"));
    }
    std::error_code error;
    fs::remove_all(store, error);
    install();
    expectInstalledAlone();
}

// A folder of the store's own that the installing user cannot write, read-only or another user's, is
// found before any request for content and named: the deepest one there is on the way to where the
// list of the installed files goes (.cache/duduvizize, or .cache where that is missing). The model in
// place stays and starts; once the folder can be written again, the installation works. The
// installation runs as an unprivileged user (root writes anywhere); another user's folders need root.
TEST_F(CheckpointInstall, AStoreFolderThatCannotBeWrittenIsRefusedBeforeAnyDownload) {
    const bool root = ::geteuid() == 0;
    constexpr uid_t user = 65534;
    const auto chownTree = [](const fs::path& folder, uid_t owner) {
        ASSERT_EQ(::lchown(folder.c_str(), owner, owner), 0) << folder;
        for (const auto& entry : fs::recursive_directory_iterator(folder))
            ASSERT_EQ(::lchown(entry.path().c_str(), owner, owner), 0) << entry.path();
    };
    const auto writableTree = [](const fs::path& folder, bool writable) {
        const auto mode = [&](const fs::path& path) {
            const auto read = fs::is_directory(path)
                                  ? fs::perms::all & ~fs::perms::group_write & ~fs::perms::others_write
                                  : fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
            fs::permissions(path, writable ? read | fs::perms::owner_write : read & ~fs::perms::owner_write);
        };
        for (const auto& entry : fs::recursive_directory_iterator(folder)) mode(entry.path());
        mode(folder);
    };
    if (root) chownTree(hub.home(), user);
    const auto installAsUser = [&] {
        std::string program = PARLANDIO_INSTALL_CHILD;
        std::vector<std::string> arguments{checkpointVariant, store.string()};
        if (root) {
            arguments.insert(arguments.begin(),
                             {"--reuid=" + std::to_string(user), "--regid=" + std::to_string(user),
                              "--clear-groups", "--", program});
            program = "/usr/bin/setpriv";
        }
        Child child(program, arguments);
        std::string said;
        for (std::string line = child.nextLine(); !line.empty(); line = child.nextLine()) said = line;
        child.wait();
        return said;
    };
    const std::string installed = "installed " + (store / checkpointVariant).string();
    ASSERT_EQ(installAsUser(), installed);
    const fs::path cache = store / ".cache";
    const fs::path lists = cache / "duduvizize";
    ASSERT_TRUE(fs::is_directory(lists));
    const auto model = modelFiles(store / checkpointVariant, true);

    struct Case {
        const char* name;
        fs::path closed;   // with all below it
        bool anotherUsers; // else read-only
        fs::path named;
    };
    const Case cases[] = {
        {"a read-only .cache", cache, false, lists},
        {"a read-only .cache/duduvizize", lists, false, lists},
        {"another user's .cache", cache, true, lists},
        {"another user's .cache/duduvizize", lists, true, lists},
        {"a read-only .cache without duduvizize", cache, false, cache}, // the model counts by its models
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.anotherUsers && !root) continue;
        if (c.named == cache) fs::remove_all(lists);
        if (c.anotherUsers)
            chownTree(c.closed, 0);
        else
            writableTree(c.closed, false);
        const std::size_t transfers = contentTransfers();
        const std::string said = installAsUser();
        if (c.anotherUsers)
            chownTree(c.closed, user);
        else
            writableTree(c.closed, true);
        EXPECT_NE(said.find("failed " + c.named.string() + " cannot be written (Permission denied)"),
                  std::string::npos)
            << said;
        EXPECT_EQ(contentTransfers(), transfers) << "fetched before the refusal";
        EXPECT_TRUE(modelFiles(store / checkpointVariant, true) == model) << "the model in place changed";
        EXPECT_EQ(startFailure(), "");
    }
    EXPECT_EQ(installAsUser(), installed);
    EXPECT_EQ(startFailure(), "");
    if (!root) GTEST_SKIP() << "another user's folders need root; the read-only ones passed";
}

// Once the model is in place, the installation answers it, whatever fails after that: a list of its
// files that cannot be written (a file stands where the list goes, put there the moment the model
// moved in) is logged, and the model counts and starts, with no word of a model not put in place.
TEST_F(CheckpointInstall, AFailureAfterTheModelIsInPlaceLeavesItInstalled) {
    install();
    const fs::path lists = store / ".cache" / "duduvizize";
    dz::InstallFaults faults;
    faults.at = [&](dz::InstallStep step) {
        if (step != dz::InstallStep::replaced) return;
        fs::remove_all(lists);
        std::ofstream(lists) << "not a folder";
    };
    dz::setInstallFaultsForTesting(faults);
    LogWatch log;
    EXPECT_EQ(failure(), "installed");
    dz::setInstallFaultsForTesting({});
    EXPECT_TRUE(log.waitFor("The model is in place in " + (store / checkpointVariant).string() + ", but: "));
    EXPECT_EQ(dz::findInstalledVariant(store, checkpointVariant), store / checkpointVariant);
    EXPECT_EQ(startFailure(), "");
    fs::remove(lists);
    install();
    expectInstalledAlone();
}

// An installation into a store reached through a symbolic link that is pointed at another store
// while the installation is about to put its model in place, and that other store's own
// installation: each puts a whole model into the store whose lock it holds, and neither leaves
// anything behind.
TEST_F(CheckpointInstall, AStoreLinkRePointedDuringAnInstallationLeavesEachStoreItsOwnModel) {
    fs::create_directories(hub.home() / "store-a");
    fs::create_directories(hub.home() / "store-b");
    const fs::path storeA = fs::canonical(hub.home() / "store-a");
    const fs::path storeB = fs::canonical(hub.home() / "store-b");
    const fs::path link = hub.home() / "models";
    fs::create_directory_symlink(storeA, link);

    Child throughLink(PARLANDIO_INSTALL_CHILD, {checkpointVariant, link.string(), "--pause-at", "replacing"});
    ASSERT_EQ(throughLink.nextLine(), "paused replacing");
    fs::remove(link);
    fs::create_directory_symlink(storeB, link);
    Child intoB(PARLANDIO_INSTALL_CHILD, {checkpointVariant, storeB.string(), "--pause-at", "replacing"});
    ASSERT_EQ(intoB.nextLine(), "paused replacing");

    throughLink.resume();
    EXPECT_EQ(throughLink.nextLine(), "installed " + (storeA / checkpointVariant).string());
    int status = throughLink.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    intoB.resume();
    EXPECT_EQ(intoB.nextLine(), "installed " + (storeB / checkpointVariant).string());
    status = intoB.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    for (const fs::path& each : {storeA, storeB}) {
        SCOPED_TRACE(each.string());
        EXPECT_EQ(dz::findInstalledVariant(each, checkpointVariant), each / checkpointVariant);
        EXPECT_TRUE(ML::Model::load(each / checkpointVariant / "TextDecoder.mlmodelc"));
        for (const auto& entry : fs::directory_iterator(each))
            EXPECT_TRUE(entry.path().filename() == checkpointVariant ||
                        entry.path().filename() == ".locks" || entry.path().filename() == ".cache")
                << entry.path();
    }
}

// The download's bar moves at least every hundredth, by the bytes of all weights files; the size
// shown before the installation holds every file it writes.
TEST_F(CheckpointInstall, TheBarMovesEveryHundredthAndTheSizeShownIsWhatIsWritten) {
    for (const bool sharded : {false, true}) {
        SCOPED_TRACE(sharded ? "two shards and their index" : "one weights file");
        std::error_code error;
        fs::remove_all(store, error);
        fs::remove_all(hub.cached(checkpointRepoId), error);
        if (sharded) shardCheckpoint(hub.served(checkpointRepoId));

        const auto size = dz::checkpointSize(checkpointVariant, std::nullopt, std::nullopt,
                                             dz::Constants::defaultRemoteEndpoint());
        // Each file counts by its bytes: the bar stands at the first shard's share once it is in.
        const fs::path firstShard = hub.cached(checkpointRepoId) / "model-00001-of-00002.safetensors";
        std::optional<double> atFirstShard;
        std::vector<double> fractions;
        install([&](dz::InstallPhase phase, double fraction) {
            if (phase != dz::InstallPhase::downloading) return;
            fractions.push_back(fraction);
            if (!atFirstShard && fs::exists(firstShard)) atFirstShard = fraction;
        });
        if (sharded) {
            std::uint64_t weights = 0;
            for (const auto& entry : fs::directory_iterator(hub.served(checkpointRepoId)))
                if (entry.path().filename().string().starts_with("model")) weights += entry.file_size();
            ASSERT_TRUE(atFirstShard);
            EXPECT_NEAR(*atFirstShard,
                        double(fs::file_size(hub.served(checkpointRepoId) / firstShard.filename())) /
                            double(weights),
                        0.011);
        }
        ASSERT_GE(fractions.size(), 2u);
        EXPECT_EQ(fractions.front(), 0.0);
        EXPECT_EQ(fractions.back(), 1.0);
        for (std::size_t i = 1; i < fractions.size(); ++i) {
            EXPECT_GE(fractions[i], fractions[i - 1]) << i;
            EXPECT_LE(fractions[i] - fractions[i - 1], 0.01 + 1e-9) << i << ": " << fractions[i - 1];
        }

        const std::uint64_t written = folderBytes(store / checkpointVariant);
        ASSERT_TRUE(size.convertedBytes);
        EXPECT_GE(*size.convertedBytes, written);
        EXPECT_LE(*size.convertedBytes, written + 256'000);
    }
}

// What the listing says of each file is checked before anything is fetched, and every fetch is held
// to it: a tokenizer file larger than the runtime reads at a start is refused from the listing, as
// is one listed larger than it is; one that brings more than its listed size is cut off.
TEST_F(CheckpointInstall, EachFileIsHeldToItsBoundAndItsListedSize) {
    const fs::path served = hub.served(checkpointRepoId);
    const std::uint64_t tokenizerBytes = fs::file_size(served / "tokenizer.json");
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::vector<std::string> said;
        std::string refusedFile; // where the checkpoint is refused, not the hub's answer
    };
    const Case cases[] = {
        {"a tokenizer.json larger than the runtime reads",
         [&] { fs::resize_file(served / "tokenizer.json", (std::uint64_t(128) << 20) + 1); },
         {"tokenizer.json: 134217729 bytes is more than the 134217728 bytes such a file may have"},
         "tokenizer.json"},
        {"a tokenizer_config.json listed at 500 GB",
         [&] {
             hub.server().configure(
                 [](HubTest::Faults& faults) { faults.headSize["tokenizer_config.json"] = 500'000'000'000; });
         },
         {"tokenizer_config.json: 500000000000 bytes is more than the 134217728 bytes"},
         "tokenizer_config.json"},
        {"a tokenizer.json that brings more than its listed 1000 bytes",
         [&] {
             hub.server().configure(
                 [](HubTest::Faults& faults) { faults.headSize["tokenizer.json"] = 1000; });
         },
         {"tokenizer.json", "more than the 1000 bytes"},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hub.server().clearFaults();
        serveAfresh();
        c.arrange();
        hub.server().clearLog();

        std::optional<dz::CheckpointInstallError> refused;
        bool refusedCheckpoint = false;
        try {
            install();
        } catch (const dz::CheckpointInstallError& failure) {
            refused = failure;
            refusedCheckpoint = dz::isRefusedCheckpoint(failure);
        }
        ASSERT_TRUE(refused) << "installed";
        const std::string said = refused->what();
        for (const auto& part : c.said) EXPECT_NE(said.find(part), std::string::npos) << said;
        expectNothingInstalled();
        if (!c.refusedFile.empty()) {
            EXPECT_EQ(refused->failure(), dz::InstallFailureKind::notConvertible) << said;
            EXPECT_EQ(refused->details().file, c.refusedFile);
            EXPECT_TRUE(refusedCheckpoint);
            EXPECT_EQ(contentTransfers(), 0u) << "fetched before the refusal";
            // The size estimate refuses it too, from the listing.
            try {
                dz::checkpointSize(checkpointVariant, std::nullopt, std::nullopt,
                                   dz::Constants::defaultRemoteEndpoint());
                ADD_FAILURE() << "a size for a refused checkpoint";
            } catch (const dz::CheckpointInstallError& sized) {
                EXPECT_EQ(sized.details().file, c.refusedFile) << sized.what();
            }
            EXPECT_EQ(contentTransfers(), 0u) << "the size estimate fetched";
        } else {
            EXPECT_NE(refused->failure(), dz::InstallFailureKind::notConvertible) << said;
            // Cut off: nothing of it stays in the cache, and no weights were fetched after it.
            EXPECT_LT(folderBytes(hub.cached(checkpointRepoId)), tokenizerBytes);
            EXPECT_FALSE(fs::exists(hub.cached(checkpointRepoId) / "tokenizer.json"));
            EXPECT_EQ(weightTransfers(), 0u);
        }
    }
}

// On a small disk (the download base on a file system of its own), what the listing names is
// refused before anything is fetched, and the disk is left as it was: here the tokenizer alone is
// larger than the whole file system.
TEST_F(CheckpointInstall, ASmallDiskIsRefusedBeforeAnythingIsFetched) {
    const fs::path served = hub.served(checkpointRepoId);
    // A real tokenizer.json with room to spare: 6 MB of blanks inside it.
    std::string tokenizer = HubTest::readFile(served / "tokenizer.json");
    tokenizer.insert(tokenizer.rfind('}'), std::string(6'000'000, ' '));
    HubTest::writeTextFile(served / "tokenizer.json", tokenizer);

    const fs::path base = Hub::HubApi::defaultDownloadBase();
    ParlandioTest::SmallDisk disk;
    if (const std::string why = disk.mount(base, 4u << 20); !why.empty()) PARLANDIO_SKIP_OR_FAIL(why);
    const std::uintmax_t freeBefore = fs::space(base).available;
    hub.server().clearLog();

    const std::string said = failure();
    EXPECT_NE(said.find("Not enough free disk space to install openai_whisper-tiny: it needs"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find(base.string()), std::string::npos) << said;
    EXPECT_EQ(contentTransfers(), 0u) << "fetched before the refusal";
    EXPECT_EQ(fs::space(base).available, freeBefore);
    std::error_code error;
    EXPECT_FALSE(fs::exists(hub.cached(checkpointRepoId), error) &&
                 folderBytes(hub.cached(checkpointRepoId)) > 0);
    expectNothingInstalled();
}

// A disk with room for every file the listing names, but not for the converted model beside them:
// the size of the converted model comes from the configuration read into memory, so the refusal
// comes before anything is stored (no tokenizer or configuration file is left in the cache).
TEST_F(CheckpointInstall, ADiskTooSmallForTheConvertedModelIsRefusedBeforeAnythingIsStored) {
    const fs::path served = hub.served(checkpointRepoId);
    const auto sizes = dz::checkpointSize(checkpointVariant, std::nullopt, std::nullopt,
                                          dz::Constants::defaultRemoteEndpoint());
    ASSERT_TRUE(sizes.convertedBytes);
    std::error_code error;
    fs::remove_all(hub.cached(checkpointRepoId), error);
    std::uint64_t copied = 0; // the configuration and tokenizer files, fetched and copied
    for (const char* name :
         {"config.json", "generation_config.json", "preprocessor_config.json", "tokenizer.json",
          "tokenizer_config.json", "added_tokens.json", "special_tokens_map.json", "normalizer.json"})
        if (fs::exists(served / name)) copied += fs::file_size(served / name);
    ASSERT_GT(*sizes.convertedBytes, copied + 1'000'000);
    // Half-way between what the listing alone asks for and what the converted model asks for.
    const std::uint64_t margin = 8'000'000;
    const std::uint64_t bytes = sizes.downloadBytes + margin + (copied + *sizes.convertedBytes) / 2;

    const fs::path base = Hub::HubApi::defaultDownloadBase();
    ParlandioTest::SmallDisk disk;
    if (const std::string why = disk.mount(base, bytes); !why.empty()) PARLANDIO_SKIP_OR_FAIL(why);
    const std::uintmax_t freeBefore = fs::space(base).available;
    hub.server().clearLog();

    std::optional<dz::CheckpointInstallError> refused;
    try {
        install();
    } catch (const dz::CheckpointInstallError& failure) {
        refused = failure;
    }
    ASSERT_TRUE(refused) << "installed";
    EXPECT_EQ(refused->failure(), dz::InstallFailureKind::diskShort) << refused->what();
    EXPECT_EQ(fs::space(base).available, freeBefore);
    EXPECT_FALSE(fs::exists(hub.cached(checkpointRepoId), error) &&
                 folderBytes(hub.cached(checkpointRepoId)) > 0);
    for (const auto& request : hub.server().requests())
        if (request.isContentGet()) {
            EXPECT_TRUE(request.target.ends_with("/config.json") ||
                        request.target.ends_with("/generation_config.json"))
                << request.target;
        }
    expectNothingInstalled();
}

// A checkpoint split into more shards than the bound is refused naming its shard count: the
// installation from the listing (before anything of it is asked for), the conversion from the index
// (before any shard is opened).
TEST_F(CheckpointInstall, TooManyShardsAreRefusedNamingTheirCount) {
    const fs::path served = hub.served(checkpointRepoId);
    shardCheckpoint(served, 300);
    const auto sayOfShards = [](const std::string& said) {
        EXPECT_NE(said.find("split into 300 shards, more than the 256"), std::string::npos) << said;
    };

    hub.server().clearLog();
    std::optional<dz::CheckpointInstallError> refused;
    try {
        install();
    } catch (const dz::CheckpointInstallError& failure) {
        refused = failure;
        EXPECT_TRUE(dz::isRefusedCheckpoint(failure));
    }
    ASSERT_TRUE(refused) << "installed";
    sayOfShards(refused->what());
    EXPECT_NE(std::string(refused->what()).find(checkpointRepoId), std::string::npos) << refused->what();
    EXPECT_EQ(refused->failure(), dz::InstallFailureKind::notConvertible);
    for (const auto& request : hub.server().requests())
        EXPECT_EQ(request.target.find("/resolve/"), std::string::npos)
            << request.method << " " << request.target;
    expectNothingInstalled();

    try {
        ML::convertCheckpoint(served, hub.home() / "converted-shards");
        ADD_FAILURE() << "converted";
    } catch (const ML::ModelError& error) {
        sayOfShards(error.what());
        EXPECT_NE(std::string(error.what()).find(served.string()), std::string::npos) << error.what();
        EXPECT_EQ(error.file(), "model.safetensors.index.json");
    }
    // At the bound it still converts.
    serveAfresh();
    shardCheckpoint(served, 256);
    EXPECT_NO_THROW(ML::convertCheckpoint(served, hub.home() / "converted-shards"));
}

// ---- The model tool beside an installation of the same model

class ToolBesideAnInstallation : public CheckpointInstall {
protected:
    enum class Program { tool, installation };

    void SetUp() override {
        CheckpointInstall::SetUp();
        // The tool's checkpoint has other widths than the hub's: a folder that mixed the two would
        // not load.
        ModelTools::TestModelOptions options;
        options.seed = 2;
        options.audioWidth = options.textWidth = 128;
        options.audioLayers = options.textLayers = 1;
        options.alignmentHeads = {{0, 1}};
        ModelTools::writeTestCheckpoint(toolCheckpoint, options);
        TokenizerTools::writeWhisperTokenizer(toolCheckpoint);
        ML::convertCheckpoint(toolCheckpoint, hub.home() / "reference-tool");
        ML::convertCheckpoint(hub.served(checkpointRepoId), hub.home() / "reference-installation");
        toolModel = modelFiles(hub.home() / "reference-tool");
        installationModel = modelFiles(hub.home() / "reference-installation");
        ASSERT_FALSE(toolModel.empty());
        ASSERT_NE(toolModel, installationModel);
    }

    fs::path target() const { return store / checkpointVariant; }

    // Whose model the variant's folder holds, all of it.
    std::string whoseModel() const {
        const auto files = modelFiles(target());
        if (files == toolModel) return "the tool's";
        if (files == installationModel) return "the installation's";
        return files.empty() ? "none" : "a mix";
    }
    static std::string modelOf(Program program) {
        return program == Program::tool ? "the tool's" : "the installation's";
    }

    // The model in place counts as installed, loads, and nothing else of a conversion is left.
    void expectOneWholeModel() {
        EXPECT_EQ(dz::findInstalledVariant(store, checkpointVariant), target());
        for (const char* model : {dz::melModelName, dz::encoderModelName, dz::decoderModelName})
            EXPECT_TRUE(ML::Model::load(target() / (std::string(model) + ".mlmodelc"))) << model;
        expectInstalledAlone();
    }

    // The program started with its arguments; the paused build of the tool with a moment to stop.
    std::unique_ptr<Child> start(Program program, const std::optional<std::string>& pauseAt) {
        std::vector<std::string> arguments;
        if (program == Program::tool) {
            if (pauseAt) arguments = {"--pause-at", *pauseAt};
            arguments.insert(arguments.end(), {"convert", toolCheckpoint.string(), target().string()});
            return std::make_unique<Child>(pauseAt ? PARLANDIO_MODEL_TOOL_CHILD : PARLANDIO_MODEL_TOOL,
                                           arguments);
        }
        arguments = {checkpointVariant, store.string()};
        if (pauseAt) arguments.insert(arguments.end(), {"--pause-at", *pauseAt});
        if (pauseAt == "betweenRenames") arguments.emplace_back("--without-exchange");
        return std::make_unique<Child>(PARLANDIO_INSTALL_CHILD, arguments);
    }
    std::string succeeded(Program program) const {
        return program == Program::tool
                   ? "parlandio-model-tool: the converted model is in " + target().string()
                   : "installed " + target().string();
    }
    static bool saysItWaits(Program program, const std::string& line) {
        return program == Program::tool ? line.find("waiting for it to end") != std::string::npos
                                        : line == "waiting 0";
    }
    static void expectExitedWell(Child& child) {
        const int status = child.wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }

    fs::path toolCheckpoint = hub.home() / "checkpoint";
    std::map<std::string, std::string> toolModel;
    std::map<std::string, std::string> installationModel;
};

// One of the two stops at a moment of putting its model in place while the other starts: the
// other waits for it; whoever says it succeeded has its model in place, whole, at that moment; the
// last to put a model in place has it there at the end. An installation that waited for the tool
// takes its model (and fetches nothing), also when the tool's model was already in place as it began.
TEST_F(ToolBesideAnInstallation, WhicheverGoesFirstTheOtherWaitsAndEachSuccessHolds) {
    using enum Program;
    struct Round {
        const char* name;
        Program first;
        const char* pauseAt; // of the first, while the second starts
        bool reinstall;      // the installation's model is in place before
        bool takesTheModel;  // the second ends with the first's model
    };
    const Round rounds[] = {
        {"the tool first, stopped before its swap", tool, "replacing", false, true},
        {"the tool first, stopped between its renames", tool, "betweenRenames", true, true},
        {"the tool first, stopped with its model in place, still holding the lock", tool, "replaced", true,
         true},
        {"the installation first, stopped before its swap", installation, "replacing", false, false},
        {"the installation first, stopped between its renames", installation, "betweenRenames", true, false},
    };
    for (const Round& round : rounds) {
        SCOPED_TRACE(round.name);
        std::error_code error;
        fs::remove_all(store, error);
        if (round.reinstall) install();
        const Program second = round.first == tool ? installation : tool;
        const std::size_t transfers = weightTransfers();

        auto first = start(round.first, round.pauseAt);
        ASSERT_EQ(first->nextLine(), std::string("paused ") + round.pauseAt);
        auto other = start(second, "replacing");
        const std::string waits = other->nextLine();
        EXPECT_TRUE(saysItWaits(second, waits)) << waits;

        first->resume();
        EXPECT_EQ(first->nextLine(), succeeded(round.first));
        expectExitedWell(*first);
        EXPECT_EQ(whoseModel(), modelOf(round.first));
        if (!round.takesTheModel) {
            ASSERT_EQ(other->nextLine(), "paused replacing");
            EXPECT_EQ(whoseModel(), modelOf(round.first));
            other->resume();
        }
        // Anything else, and it may be waiting for a line: the test ends, which ends it too.
        ASSERT_EQ(other->nextLine(), succeeded(second));
        expectExitedWell(*other);
        EXPECT_EQ(whoseModel(), modelOf(round.takesTheModel ? round.first : second));
        if (round.takesTheModel) {
            EXPECT_EQ(weightTransfers(), transfers) << "the installation fetched the weights after all";
        }
        expectOneWholeModel();
    }
}

// The tool as a user runs it and an installation, started a moment apart, either first, with
// nothing stopped: both succeed, the folder in place is one whole model, and where one had to wait
// for the other the tool's model is the one in place (the installation that waited took it, or the
// tool replaced what the installation had put in place).
TEST_F(ToolBesideAnInstallation, StartedAMomentApartBothSucceedAndOneWholeModelStands) {
    using enum Program;
    for (const Program first : {tool, installation})
        for (const int gap : {0, 40, 120, 300}) {
            SCOPED_TRACE(std::string(first == tool ? "the tool" : "the installation") + " first, then " +
                         std::to_string(gap) + " ms later the other");
            std::error_code error;
            fs::remove_all(store, error);
            const Program second = first == tool ? installation : tool;
            auto earlier = start(first, std::nullopt);
            std::this_thread::sleep_for(std::chrono::milliseconds(gap));
            auto later = start(second, std::nullopt);

            bool waited = false;
            for (auto [child, program] : {std::pair{earlier.get(), first}, std::pair{later.get(), second}}) {
                std::vector<std::string> lines;
                for (std::string line = child->nextLine(); !line.empty(); line = child->nextLine()) {
                    waited = waited || saysItWaits(program, line);
                    lines.push_back(line);
                }
                ASSERT_FALSE(lines.empty());
                EXPECT_EQ(lines.back(), succeeded(program));
                expectExitedWell(*child);
            }
            const std::string whose = whoseModel();
            EXPECT_TRUE(whose == "the tool's" || whose == "the installation's") << whose;
            if (waited) {
                EXPECT_EQ(whose, "the tool's");
            }
            expectOneWholeModel();
        }
}

// Outside a model store the tool converts beside the folder and then puts the model in its place;
// it replaces only a model folder.
TEST_F(ToolBesideAnInstallation, OutsideAStoreTheToolReplacesOnlyAModelFolder) {
    const fs::path folder = hub.home() / "elsewhere" / "my-model";
    const auto runTool = [&] {
        Child tool(PARLANDIO_MODEL_TOOL, {"convert", toolCheckpoint.string(), folder.string()});
        std::string said;
        for (std::string line = tool.nextLine(); !line.empty(); line = tool.nextLine()) said += line;
        const int status = tool.wait();
        return std::make_pair(WIFEXITED(status) ? WEXITSTATUS(status) : -1, said);
    };
    const auto beside = [&] {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder.parent_path()))
            names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    };
    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool converts;
        std::string said;
    };
    const Case cases[] = {
        {"a new folder", [] {}, true, "the converted model is in " + folder.string()},
        {"an empty folder", [&] { fs::create_directories(folder); }, true, "the converted model is in"},
        {"a model folder",
         [&] {
             ML::convertCheckpoint(hub.served(checkpointRepoId), folder);
             std::ofstream(folder / "old-copy") << "old";
         },
         true, "the converted model is in"},
        {"a folder holding something else",
         [&] {
             fs::create_directories(folder);
             std::ofstream(folder / "notes.txt") << "mine";
         },
         false, "is not empty and holds no model"},
        {"a file", [&] { std::ofstream(folder) << "mine"; }, false, "is a file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code error;
        fs::remove_all(folder.parent_path(), error);
        fs::create_directories(folder.parent_path());
        c.arrange();
        const auto [status, said] = runTool();
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
        EXPECT_EQ(beside(), std::vector<std::string>{"my-model"}) << "nothing else is left beside it";
        if (c.converts) {
            EXPECT_EQ(status, 0);
            EXPECT_EQ(modelFiles(folder), toolModel);
            EXPECT_FALSE(fs::exists(folder / "old-copy"));
        } else {
            EXPECT_EQ(status, 1);
            EXPECT_TRUE(fs::exists(folder / "notes.txt") || fs::is_regular_file(folder));
        }
    }

    // What a killed conversion left beside the folder goes with the next one; a conversion that
    // still runs (its working folder locked) keeps its own.
    fs::remove_all(folder.parent_path());
    fs::create_directories(folder.parent_path());
    const fs::path left = folder.parent_path() / ".my-model.converting-Kd81Qz";
    const fs::path running = folder.parent_path() / ".my-model.converting-r7Tq2w";
    for (const fs::path& working : {left, running}) {
        fs::create_directories(working / "TextDecoder.mlmodelc");
        std::ofstream(working / "TextDecoder.mlmodelc" / "weights.safetensors") << "half a model";
    }
    const int held = ::open(running.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(runTool().first, 0);
    ::close(held);
    EXPECT_EQ(beside(), (std::vector<std::string>{".my-model.converting-r7Tq2w", "my-model"}));
    EXPECT_TRUE(modelFiles(folder) == toolModel);
    std::error_code error;
    fs::remove_all(running, error);

    // A checkpoint the converter refuses leaves the model in place as it was.
    fs::remove_all(folder, error);
    ASSERT_EQ(runTool().first, 0);
    fs::remove(toolCheckpoint / "config.json");
    const auto [status, said] = runTool();
    EXPECT_EQ(status, 1);
    EXPECT_NE(said.find("config.json"), std::string::npos) << said;
    EXPECT_EQ(beside(), std::vector<std::string>{"my-model"});
    EXPECT_EQ(modelFiles(folder), toolModel);
}

// Into a store reached through a symbolic link, before any installation made its locks, the tool
// still takes the model's lock: an installation started meanwhile waits and takes the tool's model.
// A checkpoint without tokenizer.json, whose model would not load without network, is refused there
// and leaves the model in place as it was.
TEST_F(ToolBesideAnInstallation, IntoAStoreTheToolPutsOnlyAModelThatLoadsOfflineAlsoThroughALink) {
    fs::create_directories(store);
    ASSERT_FALSE(fs::exists(store / ".locks"));
    const fs::path link = hub.home() / "my-models";
    fs::create_directory_symlink(store, link);
    const fs::path throughLink = link / checkpointVariant;

    auto tool = std::make_unique<Child>(
        PARLANDIO_MODEL_TOOL_CHILD, std::vector<std::string>{"--pause-at", "replacing", "convert",
                                                             toolCheckpoint.string(), throughLink.string()});
    ASSERT_EQ(tool->nextLine(), "paused replacing");
    auto installation = start(Program::installation, std::nullopt);
    const std::string waits = installation->nextLine();
    EXPECT_TRUE(saysItWaits(Program::installation, waits)) << waits;
    tool->resume();
    EXPECT_NE(tool->nextLine().find("the converted model is in"), std::string::npos);
    expectExitedWell(*tool);
    EXPECT_EQ(installation->nextLine(), succeeded(Program::installation));
    expectExitedWell(*installation);
    EXPECT_EQ(whoseModel(), "the tool's");
    EXPECT_EQ(weightTransfers(), 0u);

    const fs::path withoutTokenizer = hub.home() / "without-tokenizer";
    fs::copy(toolCheckpoint, withoutTokenizer, fs::copy_options::recursive);
    fs::remove(withoutTokenizer / "tokenizer.json");
    for (const fs::path& into : {target(), throughLink}) {
        SCOPED_TRACE(into.string());
        Child refused(PARLANDIO_MODEL_TOOL, {"convert", withoutTokenizer.string(), into.string()});
        std::string said;
        for (std::string line = refused.nextLine(); !line.empty(); line = refused.nextLine()) said += line;
        const int status = refused.wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
        EXPECT_NE(said.find("has no tokenizer.json"), std::string::npos) << said;
        EXPECT_EQ(whoseModel(), "the tool's");
        expectOneWholeModel();
    }
}

// The fixture's tokenizer.json with its added tokens changed: one more after the last timestamp,
// the last timestamp gone (51864 ids, as an English-only tokenizer has), or every timestamp gone.
std::string withAddedTokens(std::string tokenizer, int keepBelow, bool oneMore) {
    const std::string first = ",{\"id\":" + std::to_string(keepBelow) + ",";
    const std::size_t end = tokenizer.find("],\"normalizer\"");
    const std::size_t cut = tokenizer.find(first);
    if (end == std::string::npos ||
        (keepBelow < TokenizerTools::WhisperIds::vocabularySize && cut == std::string::npos))
        throw std::runtime_error("the fixture's tokenizer.json has another shape");
    if (cut != std::string::npos && cut < end) tokenizer.erase(cut, end - cut);
    if (oneMore)
        tokenizer.insert(tokenizer.find("],\"normalizer\""),
                         ",{\"id\":51865,\"content\":\"<|30.02|>\",\"single_word\":false,\"lstrip\":false,"
                         "\"rstrip\":false,\"normalized\":false,\"special\":true}");
    return tokenizer;
}

// A JSON object's text with `member` (a "key": value) added first.
std::string withMember(std::string object, const std::string& member) {
    return object.insert(object.find('{') + 1, member + ", ");
}

// Files that a start of the model would refuse are refused, naming the file at fault, before
// anything is written: by the tool into the store and by the installation from the hub (before the
// weights are fetched, where the tokenizer itself is at fault), whether they do not load (an empty or
// cut file) or load and do not fit the checkpoint's 51865 logits: one id too many or too few, a
// special token renumbered beyond the logits or onto another's id, generation_config.json naming an
// id beyond them. A config.json whose vocab_size the weights contradict is config.json's fault, not
// the tokenizer's; the installation knows it once the weights are there. The working model in place
// stays as it was, byte for byte, and starts.
TEST_F(ToolBesideAnInstallation, TokenizerFilesThatAStartWouldRefuseAreRefusedAndTheModelInPlaceStays) {
    install();
    const auto before = modelFiles(target(), true);
    ASSERT_EQ(startFailure(), "");
    const fs::path served = hub.served(checkpointRepoId);
    constexpr int all = TokenizerTools::WhisperIds::vocabularySize;
    using Change = std::function<std::string(const std::string&)>;
    const auto replacedBy = [](std::string content) -> Change { return [content](const std::string&) { return content; }; };
    struct Case {
        std::string name;
        const char* file;
        Change change; // of the file as the checkpoint has it
        const char* why;
        bool weightsDecide = false; // the installation fetches the weights to tell who is wrong
    };
    std::vector<Case> cases = {
        {"an empty tokenizer.json", "tokenizer.json", replacedBy(""), "cannot be loaded"},
        {"a tokenizer.json that is not JSON", "tokenizer.json", replacedBy("{\"model\": [1, 2"), "cannot be loaded"},
        {"one id over", "tokenizer.json", [&](const std::string& t) { return withAddedTokens(t, all, true); },
         "does not fit the model's 51865 logits"},
        {"one id short (English only)", "tokenizer.json",
         [&](const std::string& t) { return withAddedTokens(t, all - 1, false); },
         "does not fit the model's 51865 logits"},
        {"much smaller (no timestamps)", "tokenizer.json",
         [&](const std::string& t) {
             return withAddedTokens(t, TokenizerTools::WhisperIds::firstTimestamp, false);
         },
         "does not fit the model's 51865 logits"},
        {"a tokenizer_config.json cut short", "tokenizer_config.json",
         replacedBy("{\"model_max_length\": 448, \"eos"), ""},
        {"a decoder start beyond the logits", "generation_config.json",
         [](const std::string& g) { return withMember(g, "\"decoder_start_token_id\": 60000"); },
         "\"decoder_start_token_id\" names the id 60000, beyond the model's last logit 51864"},
        {"a vocab_size the weights contradict", "config.json",
         [](const std::string& c) {
             const std::string was = "\"vocab_size\": 51865";
             return std::string(c).replace(c.find(was), was.size(), "\"vocab_size\": 51866");
         },
         "\"vocab_size\" is 51866, but the weights hold 51865 token embeddings", true},
    };
    for (const auto& renumbered : TokenizerTools::renumberedTokens)
        cases.push_back({std::string(renumbered.token) + " at " + std::to_string(renumbered.id), "tokenizer.json",
                         [renumbered](const std::string& t) {
                             return TokenizerTools::renumberedToken(t, renumbered.token, renumbered.id);
                         },
                         renumbered.fault});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path broken = hub.home() / "broken-tokenizer";
        std::error_code error;
        fs::remove_all(broken, error);
        fs::copy(toolCheckpoint, broken, fs::copy_options::recursive);
        HubTest::writeTextFile(broken / c.file, c.change(HubTest::readFile(broken / c.file)));
        Child tool(PARLANDIO_MODEL_TOOL, {"convert", broken.string(), target().string()});
        std::string said;
        for (std::string line = tool.nextLine(); !line.empty(); line = tool.nextLine()) said += line;
        const int status = tool.wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
        EXPECT_NE(said.find((broken / c.file).string() + " does not"), std::string::npos) << said;
        EXPECT_NE(said.find(c.why), std::string::npos) << said;
        EXPECT_TRUE(modelFiles(target(), true) == before) << "the tool's model replaced the working one";

        // Each change of the hub's files is a commit of its own, as on a real hub: a file of the same
        // size is fetched again.
        int commits = 0;
        const auto commit = [&] {
            const std::string id = std::to_string(++commits) + "f" + std::to_string(&c - cases.data());
            hub.server().setCommit(checkpointRepoId, id + std::string(40 - id.size(), 'e'));
        };
        const std::string servedBefore = HubTest::readFile(served / c.file);
        HubTest::writeTextFile(served / c.file, c.change(servedBefore));
        commit();
        const std::size_t transfers = weightTransfers();
        std::string refused = "installed";
        try {
            install();
        } catch (const dz::CheckpointInstallError& error) {
            refused = error.what();
            EXPECT_EQ(error.failure(), dz::InstallFailureKind::notConvertible);
            EXPECT_EQ(error.details().file, c.file);
        }
        HubTest::writeTextFile(served / c.file, servedBefore);
        commit();
        EXPECT_NE(refused.find(std::string(c.file) + " does not"), std::string::npos) << refused;
        EXPECT_NE(refused.find(c.why), std::string::npos) << refused;
        if (c.weightsDecide) {
            EXPECT_GT(weightTransfers(), transfers);
        } else {
            EXPECT_EQ(weightTransfers(), transfers) << "the weights were fetched before the refusal";
        }
        EXPECT_TRUE(modelFiles(target(), true) == before) << "the hub's model replaced the working one";
        EXPECT_EQ(startFailure(), "");
    }
}

// A model's entry in the store that is a symbolic link keeps the tool in the store, where it takes
// the model's lock and refuses the link; the folder the link points to stays as it was.
TEST_F(ToolBesideAnInstallation, AModelEntryThatIsALinkIsRefusedInTheStore) {
    const fs::path elsewhere = hub.home() / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directories(store / ".locks");
    fs::create_directory_symlink(elsewhere, target());
    Child tool(PARLANDIO_MODEL_TOOL, {"convert", toolCheckpoint.string(), target().string()});
    std::string said;
    for (std::string line = tool.nextLine(); !line.empty(); line = tool.nextLine()) said += line;
    const int status = tool.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_NE(said.find("is a symbolic link"), std::string::npos) << said;
    EXPECT_TRUE(fs::is_symlink(target()));
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

} // namespace
