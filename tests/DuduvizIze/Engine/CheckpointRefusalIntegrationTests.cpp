// Hostile checkpoints on the loopback hub: the installation and the size estimate refuse each from
// its small files with the file and the field or tensor named, as a refused checkpoint (not a
// network or disk failure), without absurd work and with nothing installed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "DuduvizIze/Core/CheckpointInstall.h"
#include "DuduvizIze/Core/Constants.h"
#include "DuduvizIze/Core/ModelLoading.h"
#include "DuduvizIze/Core/WhisperError.h"
#include "Hub/HubTestEnvironment.h"
#include "ModelTools/HostileCheckpoints.h"
#include "Platform/ML/Model.h"
#include "TokenizerTools/WhisperTokenizerFixture.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* refusedVariant = "openai_whisper-tiny";
constexpr const char* refusedRepoId = "openai/whisper-tiny";

TEST(CheckpointRefusal, HostileCheckpointsAreRefusedBeforeAnythingIsInstalled) {
    HubTest::HubEnvironment hub;
    const fs::path store = dz::convertedModelStore(Hub::HubApi::defaultDownloadBase());
    const fs::path served = hub.served(refusedRepoId);
    const fs::path pristine = hub.home() / "pristine";
    // The decoder fits the tokenizer, as an installed model's must: only the damage is refused.
    auto options = ModelTools::hostileCheckpointOptions();
    options.vocabulary = TokenizerTools::WhisperIds::vocabularySize;
    ModelTools::writeTestCheckpoint(pristine, options);
    TokenizerTools::writeWhisperTokenizer(pristine);
    const auto serve = [&] {
        std::error_code error;
        fs::remove_all(served, error);
        fs::remove_all(hub.cached(refusedRepoId), error);
        fs::create_directories(served.parent_path());
        fs::copy(pristine, served, fs::copy_options::recursive);
    };
    const auto install = [&] {
        return dz::installFromCheckpoint(refusedVariant, store, std::nullopt, std::nullopt,
                                         dz::Constants::defaultRemoteEndpoint());
    };

    // Untouched, it installs, and every model of it loads.
    serve();
    const fs::path installed = install();
    for (const char* model : {"MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc", "TextDecoder.mlmodelc"})
        EXPECT_TRUE(ML::Model::load(installed / model)) << model;
    fs::remove_all(installed);

    for (const auto& hostile : ModelTools::hostileCheckpoints()) {
        SCOPED_TRACE(hostile.name);
        serve();
        hostile.arrange(served);

        const ModelTools::ResidentGrowth growth;
        const auto start = std::chrono::steady_clock::now();
        hub.server().clearLog();
        try {
            const dz::CheckpointSize size = dz::checkpointSize(refusedVariant, std::nullopt, std::nullopt,
                                                               dz::Constants::defaultRemoteEndpoint());
            EXPECT_FALSE(hostile.bySize) << "a size for a file the listing makes too large";
            // The size estimate reads the configuration (config.json, generation_config.json) alone.
            EXPECT_EQ(size.convertedBytes.has_value(),
                      hostile.file != "config.json" && hostile.file != "generation_config.json");
        } catch (const dz::CheckpointInstallError& error) {
            // What the listing makes too large, the estimate refuses as the installation does.
            EXPECT_TRUE(hostile.bySize) << error.what();
            EXPECT_EQ(error.details().file, hostile.file) << error.what();
        }
        std::string said = "installed";
        try {
            install();
        } catch (const dz::WhisperError& error) {
            said = error.what();
            EXPECT_EQ(error.kind(), dz::WhisperErrorKind::modelsUnavailable);
            EXPECT_TRUE(dz::isRefusedCheckpoint(error)) << said;
            const auto* refused = dynamic_cast<const dz::CheckpointInstallError*>(&error);
            EXPECT_TRUE(refused) << said;
            if (refused) {
                EXPECT_EQ(refused->failure(), dz::InstallFailureKind::notConvertible);
                EXPECT_EQ(refused->details().file, hostile.file);
            }
        }
        const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (hostile.bySize) {
            const auto requests = hub.server().requests();
            EXPECT_EQ(
                std::count_if(requests.begin(), requests.end(),
                              [](const HubTest::LoggedRequest& request) { return request.isContentGet(); }),
                0)
                << "fetched what the listing made too large";
        }

        EXPECT_NE(said.find("The model openai/whisper-tiny cannot be converted"), std::string::npos) << said;
        EXPECT_NE(said.find(hostile.file + ": "), std::string::npos) << said;
        for (const auto& part : hostile.said) EXPECT_NE(said.find(part), std::string::npos) << said;
        EXPECT_FALSE(dz::findLocalVariantFolder(store, refusedVariant));
        if (growth.measurable()) {
            EXPECT_LT(growth.bytes(), std::int64_t(96) << 20);
        }
        EXPECT_LT(seconds, 30.0) << "a sanity bound only";
    }

    // A failure of the hub is not taken for a refused checkpoint.
    try {
        dz::installFromCheckpoint(refusedVariant, store, std::nullopt, std::nullopt, "http://127.0.0.1:1");
        ADD_FAILURE() << "installed";
    } catch (const dz::WhisperError& error) {
        EXPECT_FALSE(dz::isRefusedCheckpoint(error)) << error.what();
    }
}

} // namespace
