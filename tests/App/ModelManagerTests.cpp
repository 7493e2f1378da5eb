#include "Services/ModelManager.h"

#include "Fakes.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <fstream>

using namespace Parlandio;
using namespace ParlandioTest;
namespace fs = std::filesystem;

namespace {

class ModelManagerTest : public ::testing::Test {
protected:
    ModelManagerTest() {
        ensureApplication();
        folder = fs::path(dir.path().toStdString()) / "Documents/modelhub/models/parlandio/duduvizize-coreml";
        provider = std::make_shared<FakeProvider>();
        provider->downloadRoot = folder;
    }
    void makeVariant(const std::string& name, bool withEncoder = true) {
        fs::create_directories(folder / name);
        if (withEncoder) fs::create_directories(folder / name / "AudioEncoder.mlmodelc");
    }
    std::unique_ptr<ModelManager> make() { return std::make_unique<ModelManager>(provider, folder, center); }

    QTemporaryDir dir;
    fs::path folder;
    NotificationCenter center;
    std::shared_ptr<FakeProvider> provider;
};

TEST_F(ModelManagerTest, TheStoreLivesInTheDocumentsFolderOfHome) {
    EXPECT_EQ(ModelManager::defaultModelFolder(),
              fs::path(std::getenv("HOME")) / "Documents/modelhub/models/parlandio/duduvizize-coreml");
}

TEST_F(ModelManagerTest, ScanCountsExactVariantFoldersHoldingTheEncoder) {
    EXPECT_TRUE(make()->downloadedModels().empty()); // no folder at all

    makeVariant("openai_whisper-small", false);
    makeVariant("openai_whisper-base.en");
    makeVariant("distil-openai_whisper-tiny");
    std::ofstream(folder / "openai_whisper-tiny") << "a file, not a variant folder";
    auto store = make();
    EXPECT_TRUE(store->downloadedModels().empty());

    fs::create_directories(folder / "openai_whisper-small/AudioEncoder.mlmodelc");
    makeVariant("openai_whisper-large-v3_turbo");
    store->refreshAvailableModels();
    EXPECT_EQ(store->downloadedModels(),
              (std::set<std::string>{"openai_whisper-small", "openai_whisper-large-v3_turbo"}));
    EXPECT_TRUE(store->isModelAvailable(WhisperModel::small));
    EXPECT_FALSE(store->isModelAvailable(WhisperModel::base));
}

TEST_F(ModelManagerTest, DeleteRemovesOnlyTheExactVariantFolder) {
    makeVariant("openai_whisper-base");
    makeVariant("openai_whisper-base.en");
    makeVariant("openai_whisper-base_custom");
    auto store = make();
    store->deleteModel(WhisperModel::base);
    EXPECT_FALSE(fs::exists(folder / "openai_whisper-base"));
    EXPECT_TRUE(fs::exists(folder / "openai_whisper-base.en/AudioEncoder.mlmodelc"));
    EXPECT_TRUE(fs::exists(folder / "openai_whisper-base_custom/AudioEncoder.mlmodelc"));
    EXPECT_FALSE(store->isModelAvailable(WhisperModel::base));

    store->deleteModel(WhisperModel::tiny); // not on disk: still fine
    EXPECT_TRUE(store->downloadedModels().empty());
}

TEST_F(ModelManagerTest, SuccessfulDownloadPublishesProgressAndPostsOnce) {
    auto store = make();
    int posts = 0;
    auto token = center.addObserver(Notifications::modelDownloadCompleted, [&] { ++posts; });
    std::string out = captureStdout([&] { waitFor(store->downloadModel(WhisperModel::tiny)); });
    EXPECT_EQ(provider->downloadRequests,
              std::vector<std::string>{"openai_whisper-tiny@parlandio/duduvizize-coreml"});
    EXPECT_EQ(
        out,
        "[Parlandio] Starting download of model: openai_whisper-tiny\n[Parlandio] Model downloaded to: " +
            (folder / "openai_whisper-tiny").string() + "\n");
    EXPECT_DOUBLE_EQ(store->downloadProgress(), 1.0);
    EXPECT_FALSE(store->isDownloading());
    EXPECT_FALSE(store->currentlyDownloadingModel().has_value());
    EXPECT_TRUE(store->isModelAvailable(WhisperModel::tiny));
    QCoreApplication::processEvents(); // late progress reports must not move the bar back
    EXPECT_DOUBLE_EQ(store->downloadProgress(), 1.0);
    EXPECT_EQ(posts, 1);
}

TEST_F(ModelManagerTest, FailedDownloadKeepsProgressAndPostsNothing) {
    auto store = make();
    provider->downloadError = "Model not found";
    provider->downloadGate = std::make_shared<Gate>();
    int posts = 0;
    auto token = center.addObserver(Notifications::modelDownloadCompleted, [&] { ++posts; });
    std::string out = captureStdout([&] {
        auto download = store->downloadModel(WhisperModel::base);
        EXPECT_TRUE(store->isDownloading());
        EXPECT_EQ(store->currentlyDownloadingModel(), WhisperModel::base);
        waitFor(store->downloadModel(WhisperModel::small)); // dropped while one runs
        QCoreApplication::processEvents();
        provider->downloadGate->open();
        waitFor(download);
    });
    EXPECT_EQ(provider->downloadRequests.size(), 1u);
    EXPECT_NE(out.find("[Parlandio] Download failed: Model not found\n"), std::string::npos);
    EXPECT_EQ(store->downloadError(), "Model not found");
    EXPECT_FALSE(store->isDownloading());
    EXPECT_DOUBLE_EQ(store->downloadProgress(), 0.5);
    EXPECT_EQ(posts, 0);
    EXPECT_FALSE(store->isModelAvailable(WhisperModel::base));
}

} // namespace
