// The settings' model list beside other programs that install and delete models in the same store
// (another Parlandio, the model tool), with the application's real store and installation against
// the loopback model hub.

#include "ViewTestSupport.h"

#include "DuduvizIze/Core/CheckpointInstall.h"
#include "Hub/HubTestServer.h"
#include "Services/DuduvizIzePipeline.h"
#include "Views/ModelDownloadView.h"
#include "Views/SettingsView.h"

#include <QPushButton>
#include <QToolButton>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace Parlandio;
using namespace Parlandio::Views;
using namespace ViewsTest;
namespace fs = std::filesystem;

namespace {

constexpr const char* smallVariant = "openai_whisper-small";

ino_t inodeOf(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

class ModelListBesideOtherPrograms : public ::testing::Test {
protected:
    void SetUp() override {
        ensureApplication();
        fs::create_directories(folder.path() / "Documents");
        writeServedCheckpoint(folder.path() / "hub" / "models" / "openai" / "whisper-small");
        hub = std::make_unique<HubTest::TestHubServer>(folder.path() / "hub");
        setenv("HUB_ENDPOINT", hub->endpoint().c_str(), 1);
        state = std::make_unique<AppState>(
            QString::fromStdString((folder.path() / "Parlandio.conf").string()), center);
        models =
            std::make_unique<ModelManager>(std::make_shared<DuduvizIzePipelineProvider>(), store, center);
    }
    void TearDown() override { settle(); }

    // Another program's installation of the model, as the application's own would make it.
    void installElsewhere() {
        dz::installFromCheckpoint(smallVariant, store, std::nullopt, std::nullopt, hub->endpoint());
    }

    HubTest::TemporaryFolder folder;
    // The hub client keeps the checkpoint below $HOME/Documents/modelhub while it is converted.
    HubTest::ScopedEnvironment home{"HOME", folder.path().string()};
    HubTest::ScopedEnvironment token{"HUB_TOKEN", std::nullopt};
    HubTest::ScopedEnvironment modelToken{"MODEL_HUB_TOKEN", std::nullopt};
    HubTest::ScopedEnvironment tokenPath{"HUB_TOKEN_PATH", std::nullopt};
    HubTest::ScopedEnvironment hubHome{"HUB_HOME", std::nullopt};
    HubTest::ScopedEnvironment offline{"HUB_OFFLINE", std::nullopt};
    HubTest::ScopedEnvironment endpoint{"HUB_ENDPOINT", std::nullopt}; // set once the hub runs
    fs::path store = folder.path() / "store";
    std::unique_ptr<HubTest::TestHubServer> hub;
    NotificationCenter center;
    std::unique_ptr<AppState> state;
    std::unique_ptr<ModelManager> models;
};

// The list, open on its tab, follows another program's install and delete; a „Download“ pressed on a
// row drawn before that program's install fetches nothing and keeps the model in place.
TEST_F(ModelListBesideOtherPrograms, TheOpenListFollowsThemAndDownloadsNothingInstalled) {
    ViewServices services;
    services.center = &center;
    SettingsView settings(*state, *models, services);
    settings.setCurrentIndex(1);
    settings.show();
    settle();
    ModelRow* row = settings.models()->list()->row(WhisperModel::small);
    ASSERT_TRUE(row);
    const auto installedShown = [&] {
        return row->inputs().isDownloaded && !row->downloadButton()->isVisible() &&
               row->deleteButton()->isVisible();
    };
    const auto downloadShown = [&] {
        return !row->inputs().isDownloaded && row->downloadButton()->isVisible();
    };
    ASSERT_TRUE(downloadShown());
    // The list asks the hub what the model costs; that answer is in before anything else happens.
    ASSERT_TRUE(waitUntil([&] { return models->modelSizes().count(smallVariant) == 1; }));

    // Pressed before the list has looked again: the model that is there is taken as it is.
    installElsewhere();
    const fs::path installed = store / smallVariant;
    const ino_t placed = inodeOf(installed);
    ASSERT_NE(placed, 0u);
    hub->clearLog();
    PostCounter completed(center, Notifications::modelDownloadCompleted);
    QTest::mouseClick(row->downloadButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return completed.count > 0 && !models->isDownloading() && installedShown(); }));
    settle();
    const auto askedForTheModel = [&] {
        std::vector<std::string> asked;
        for (const auto& request : hub->requests())
            if (request.target.find("whisper-small") != std::string::npos) asked.push_back(request.target);
        return asked;
    };
    EXPECT_EQ(askedForTheModel(), std::vector<std::string>());
    EXPECT_EQ(inodeOf(installed), placed);
    EXPECT_FALSE(models->downloadError());
    EXPECT_EQ(completed.count, 1);

    // Deleted and put back by hand, the tab staying open.
    const fs::path aside = folder.path() / "aside";
    fs::rename(installed, aside);
    EXPECT_TRUE(waitUntil(downloadShown));
    fs::rename(aside, installed);
    EXPECT_TRUE(waitUntil(installedShown));
    EXPECT_EQ(askedForTheModel(), std::vector<std::string>());
}

} // namespace
