// Installing a variant from its public checkpoint against the loopback hub: what a cut-short
// installation leaves, what a checkpoint the converter refuses says, a full disk, a stop.
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <fstream>
#include <optional>

#include "DuduvizIze/Core/Cancellation.h"
#include "DuduvizIze/Core/CheckpointInstall.h"
#include "DuduvizIze/Core/Constants.h"
#include "DuduvizIze/Core/ModelLoading.h"
#include "DuduvizIze/Core/WhisperError.h"
#include "Hub/HubTestEnvironment.h"
#include "ModelTools/TestModelGenerator.h"
#include "Platform/ML/Model.h"
#include "Platform/ML/ModelFolderWriter.h"
#include "TokenizerTools/WhisperTokenizerFixture.h"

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

class CheckpointInstall : public ::testing::Test {
protected:
    void SetUp() override { writeCheckpoint(hub.served(checkpointRepoId)); }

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
        std::error_code error;
        fs::remove_all(served, error);
        fs::remove_all(hub.cached(checkpointRepoId), error);
        writeCheckpoint(served);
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
    fs::create_directories(store);
    if (::mount("tmpfs", store.c_str(), "tmpfs", 0, "size=4m") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here";
    std::string said = failure();
    ::umount(store.c_str());
    EXPECT_NE(said.find("Not enough free disk space to install openai_whisper-tiny: it needs"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find(store.string()), std::string::npos) << said;
    EXPECT_FALSE(
        fs::exists(hub.cached(checkpointRepoId) / "model.safetensors")); // nothing of the weights fetched

    ASSERT_EQ(::mount("tmpfs", store.c_str(), "tmpfs", 0, "size=48m"), 0);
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
    ::umount(store.c_str());
    EXPECT_NE(said.find("The disk is full"), std::string::npos) << said;
    EXPECT_NE(said.find("No space left on device"), std::string::npos) << said;
}

} // namespace
