// The first-run setup as a new user meets it, with the application's real model store and speech
// pipeline download against the loopback model hub: permissions, the download of the selected
// model, the hot-key summary. Screenshots of the steps are kept beside the other view pictures.

#include "ViewTestSupport.h"

#include "Hub/HubTestServer.h"
#include "Services/DuduvizIzePipeline.h"
#include "Views/OnboardingView.h"

#include <QAbstractButton>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

using namespace Parlandio;
using namespace Parlandio::Views;
using namespace ViewsTest;
namespace fs = std::filesystem;

namespace {

constexpr const char* variant = "openai_whisper-small";

class SetupWithHub : public ::testing::Test {
protected:
    void SetUp() override {
        ensureApplication();
        home = folder.path() / "home";
        fs::create_directories(home / "Documents");
        // The store and the hub client put the model below $HOME/Documents/modelhub.
        setenv("HOME", home.c_str(), 1);
        for (const char* variable :
             {"HUB_TOKEN", "MODEL_HUB_TOKEN", "HUB_TOKEN_PATH", "HUB_HOME", "HUB_OFFLINE"})
            unsetenv(variable);

        // The public checkpoint of the selected model; its weights large enough to be seen arriving.
        writeServedCheckpoint(folder.path() / "hub" / "models" / "openai" / "whisper-small");
        hub = std::make_unique<HubTest::TestHubServer>(folder.path() / "hub");
        setenv("HUB_ENDPOINT", hub->endpoint().c_str(), 1);

        state = std::make_unique<AppState>(
            QString::fromStdString((folder.path() / "Parlandio.conf").string()), center);
        models = std::make_unique<ModelManager>(std::make_shared<DuduvizIzePipelineProvider>(),
                                                ModelManager::defaultModelFolder(), center);

        services.center = &center;
        services.isAccessibilityTrusted = [this] { return trusted.load(); };
        services.checkMicrophone = [] { return MicrophoneStatus{true}; };
        services.openMicrophoneSettings = [] { return std::optional<std::string>(); };
        services.openAccessibilitySettings = [this] { trusted = true; };
        controller = std::make_unique<OnboardingWindowController>(services);
    }
    void TearDown() override {
        controller.reset();
        settle();
        hub.reset();
        unsetenv("HUB_ENDPOINT");
    }

    void click(const QString& title) {
        OnboardingView* view = controller->view();
        ASSERT_TRUE(view);
        QAbstractButton* button = view->findButton(title);
        ASSERT_TRUE(button) << title.toStdString() << " on step " << view->currentStep();
        ASSERT_TRUE(button->isEnabled()) << title.toStdString();
        QTest::mouseClick(button, Qt::LeftButton);
    }
    void picture(const std::string& name) {
        OnboardingView* view = controller->view();
        EXPECT_TRUE(waitUntil([&] { return !view->isAnimating(); }));
        settle();
        screenshot(*view, name);
    }

    HubTest::TemporaryFolder folder;
    fs::path home;
    std::unique_ptr<HubTest::TestHubServer> hub;
    NotificationCenter center;
    std::unique_ptr<AppState> state;
    std::unique_ptr<ModelManager> models;
    ViewServices services;
    std::atomic<bool> trusted{false};
    std::unique_ptr<OnboardingWindowController> controller;
};

TEST_F(SetupWithHub, NewUserIsLedFromThePermissionsThroughTheDownloadToTheHotkeys) {
    ASSERT_TRUE(models->downloadedModels().empty());
    PostCounter completed(center, Notifications::modelDownloadCompleted);
    // Hold the encoder half-way until the running download has been seen (the minute only bounds a
    // test that never looks).
    hub->configure([](HubTest::Faults& faults) {
        faults.stallAfterBytes = 1u << 20;
        faults.stallFor = std::chrono::minutes(1);
    });

    controller->showOnboarding(*state, *models);
    OnboardingView* view = controller->view();
    ASSERT_TRUE(view);
    click("Los geht's");

    // Microphone: asking finds it usable; the setup moves on by itself 0.8 s later.
    click("Mikrofon-Zugriff erlauben");
    ASSERT_TRUE(waitUntil([&] { return view->currentStep() == 2; }));

    // Accessibility: open the desktop's settings, switch it on there, come back and look again.
    click("Systemeinstellungen öffnen");
    click("Status aktualisieren");
    ASSERT_TRUE(waitUntil([&] { return view->currentStep() == 3; }));

    // The selected model (Small by default) comes from the hub as the step appears.
    ASSERT_TRUE(waitUntil([&] { return models->isDownloading() && models->downloadProgress() > 0.0; }, 30000));
    EXPECT_TRUE(view->visibleTexts().contains("Lade Spracherkennungs-Modell herunter...\nDas kann je nach "
                                              "Internetverbindung einige Minuten dauern."));
    EXPECT_FALSE(view->findButton("Weiter")->isEnabled());
    picture("setup-hub-3-downloading");
    hub->clearFaults();

    ASSERT_TRUE(waitUntil([&] { return !models->isDownloading(); }, 15000));
    ASSERT_FALSE(models->downloadError()) << *models->downloadError();
    EXPECT_EQ(models->downloadedModels(), std::set<std::string>{variant});
    EXPECT_TRUE(
        fs::exists(models->modelFolder() / variant / "AudioEncoder.mlmodelc" / "weights.safetensors"));
    EXPECT_FALSE(fs::exists(models->modelFolder() / "openai_whisper-tiny"));
    EXPECT_EQ(completed.count, 1);
    EXPECT_TRUE(view->visibleTexts().contains("Das Modell „Small“ ist bereit."));
    picture("setup-hub-3-ready");

    // Installed while the step is shown: on to the hot keys 0.8 s later.
    ASSERT_TRUE(waitUntil([&] { return view->currentStep() == 4; }));
    QStringList texts = view->visibleTexts();
    EXPECT_TRUE(texts.contains("Alt+Leertaste"));
    EXPECT_TRUE(texts.contains("Alt+Z"));
    picture("setup-hub-4-done");

    click("Fertig");
    settle();
    EXPECT_TRUE(state->hasCompletedOnboarding());
    EXPECT_EQ(controller->window(), nullptr);
    bool fetched = false;
    for (const auto& request : hub->requests()) fetched |= request.isContentGet();
    EXPECT_TRUE(fetched);
}

TEST_F(SetupWithHub, AHubWithoutTheModelShowsTheFailureAndTheRetryFetchesIt) {
    hub->configure([](HubTest::Faults& faults) { faults.statusFor["listing"] = 503; });
    controller->showOnboarding(*state, *models);
    OnboardingView* view = controller->view();
    view->moveTo(3);
    ASSERT_TRUE(waitUntil([&] { return !models->isDownloading() && models->downloadError(); }, 15000));
    settle();
    QStringList texts = view->visibleTexts();
    bool failureShown = false;
    for (const QString& text : texts)
        failureShown |= text.startsWith("Download von „Small“ fehlgeschlagen: Der Modellserver 127.0.0.1:") &&
                        text.endsWith(" hat mit einem Fehler geantwortet.");
    EXPECT_TRUE(failureShown) << texts.join(" | ").toStdString();
    EXPECT_FALSE(view->findButton("Weiter")->isEnabled());
    picture("setup-hub-3-failed");

    hub->clearFaults();
    click("Erneut versuchen");
    ASSERT_TRUE(waitUntil([&] { return models->isModelAvailable(WhisperModel::small); }, 15000));
    ASSERT_TRUE(waitUntil([&] { return view->currentStep() == 4; }));
}

} // namespace
