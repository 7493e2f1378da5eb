/*
 * Walks the setup window through its five steps with simulated clicks and checks the visible
 * texts, the buttons, the dots and what ends up in the application's state. A fixture owns an
 * environment with the state, the model manager and a download provider, and a window controller
 * whose permission checks are callbacks into the fixture, so a test changes the world between two
 * clicks. Step changes that come 0.8 s late are collected by a scheduler the test drives, which
 * lets it look at the step before and after the pause. Answers that arrive later are waited for
 * before anything is compared. The last test uses no fixture and sits through the real delay.
 */
#include "ViewTestSupport.h"

#include "DuduvizIze/Core/CheckpointInstall.h"
#include "Views/OnboardingView.h"
#include "Views/Palette.h"

#include <QAbstractButton>
#include <QStackedWidget>
#include <QtTest/QTest>

#include <gtest/gtest.h>

using namespace Parlandio;
using namespace Parlandio::Views;
using namespace ViewsTest;
using Platform::Audio::CaptureAccess;

namespace {

// Delayed moves wait here until the test lets time pass.
struct ManualTimers {
    // Kept in order of arrival. An empty list is how the tests show that no automatic move was
    // planned.
    std::vector<std::function<void()>> pending;
    // The returned function holds this object's address, so the object has to stay in place and
    // outlive every flow that was given the scheduler.
    OnboardingFlow::Scheduler scheduler() {
        return [this](std::chrono::milliseconds delay, std::function<void()> work) {
            // A different delay is reported as a failure, but the work is still kept and the test
            // runs on.
            EXPECT_EQ(delay.count(), 800);
            pending.push_back(std::move(work));
        };
    }
    // Lets the pause pass for everything waiting, whatever its delay.
    void elapse() {
        // The list is taken out before it is run: work that plans another move appends to pending,
        // which would invalidate the loop if it ran over that same vector. Such new work waits for
        // the next call.
        auto due = std::move(pending);
        // A vector that was moved from is valid but unspecified; clearing it makes it certainly
        // empty.
        pending.clear();
        for (auto& work : due) work();
    }
};

// The callbacks read the fields below at the moment they are called, so assigning trusted or
// microphone in the middle of a test changes the next answer without touching the services again.
class Setup : public ::testing::Test {
protected:
    Setup() {
        services.center = &env.center;
        services.isAccessibilityTrusted = [this] { return trusted; };
        // The value is loaded atomically, so a check made on another thread does not race with the
        // test's assignment.
        services.checkMicrophone = [this] { return MicrophoneStatus::of(microphone.load()); };
        services.openMicrophoneSettings = [this] {
            ++microphoneSettingsOpened;
            return std::optional<std::string>();
        };
        services.openAccessibilitySettings = [this] { ++accessibilitySettingsOpened; };
        controller = std::make_unique<OnboardingWindowController>(services);
        // Set before the first window is shown, so that its delayed moves land in timers. Without
        // this call the controller runs on real ones, as the last test in this file does.
        controller->setScheduler(timers.scheduler());
        controller->setOpenSettings([this] { ++settingsOpened; });
    }
    // The controller goes first, while the environment, the timers and the counters its callbacks
    // point to still exist; settling comes before those members are destroyed.
    ~Setup() override {
        controller.reset();
        settle();
    }

    // The reference belongs to the controller's present window. "Fertig" lets that window go, so a
    // test that continues after it has to call this again.
    OnboardingView& show() {
        controller->showOnboarding(*env.state, *env.models);
        settle();
        return *controller->view();
    }
    // The step change has faded in before the picture is taken.
    void picture(OnboardingView& view, const std::string& name) {
        EXPECT_TRUE(waitUntil([&] { return !view.isAnimating(); }));
        settle();
        screenshot(view, name);
    }
    // ASSERT_TRUE leaves only this helper. A missing button is recorded with its title and the
    // step, and the calling test continues.
    void click(OnboardingView& view, const QString& title) {
        QAbstractButton* button = view.findButton(title);
        ASSERT_TRUE(button) << title.toStdString() << " on step " << view.currentStep();
        QTest::mouseClick(button, Qt::LeftButton);
    }

    // Declared before the controller, hence destroyed after it; the controller is handed
    // references to the state and the models in here.
    Environment env;
    ViewServices services;
    ManualTimers timers;
    std::unique_ptr<OnboardingWindowController> controller;
    bool trusted = false;
    // Starts refused, so a test that wants the grant has to set it.
    std::atomic<CaptureAccess> microphone{CaptureAccess::refused};
    int microphoneSettingsOpened = 0;
    int accessibilitySettingsOpened = 0;
    int settingsOpened = 0;
};

// One run through all steps, where each stage relies on the state the one before it left behind.
TEST_F(Setup, NewUserGoesFromPermissionsThroughTheDownloadToTheHotkeys) {
    // Installed before the window is shown, because the download starts by itself on step 3. The
    // closed gate holds it at 42% until the test has looked.
    env.provider->gate = std::make_shared<Gate>();
    OnboardingView& view = show();
    EXPECT_EQ(view.windowTitle(), "Parlandio Einrichtung");
    EXPECT_EQ(view.size(), QSize(520, 480));
    EXPECT_EQ(view.currentStep(), 0);
    EXPECT_EQ(view.dotColor(0), Palette::brandOrange());
    // The first step is current and orange; a step still ahead is grey at 30% opacity.
    EXPECT_EQ(view.dotColor(1), Palette::withAlpha(Palette::systemGrey(), 0.3));
    EXPECT_TRUE(view.visibleTexts().contains("Willkommen bei Parlandio"));
    picture(view, "setup-0-welcome");

    click(view, "Los geht's");
    EXPECT_EQ(view.currentStep(), 1);
    // Without the permission "Weiter" is grey and does nothing; "Überspringen" is there.
    QAbstractButton* next = view.findButton("Weiter");
    // Asserted, since the next line dereferences the pointer.
    ASSERT_TRUE(next);
    EXPECT_FALSE(next->isEnabled());
    EXPECT_TRUE(view.findButton("Überspringen"));
    picture(view, "setup-1-microphone");

    // The microphone is out of reach: asking looks again and shows where to set it up.
    click(view, "Mikrofon-Zugriff erlauben");
    // The answer to the click comes later, so the counter is waited for instead of read at once.
    ASSERT_TRUE(waitUntil([&] { return microphoneSettingsOpened == 1; }));
    EXPECT_EQ(view.currentStep(), 1);
    // The next check will report a grant, but nothing looks until the button is clicked again.
    microphone = CaptureAccess::granted;
    click(view, "Mikrofon-Zugriff erlauben");
    ASSERT_TRUE(waitUntil([&] { return env.state->hasMicrophonePermission(); }));
    EXPECT_TRUE(view.visibleTexts().contains("Zugriff erteilt"));
    EXPECT_FALSE(view.findButton("Überspringen"));
    EXPECT_TRUE(view.findButton("Weiter")->isEnabled());
    picture(view, "setup-1-microphone-granted");
    EXPECT_EQ(view.currentStep(), 1); // 0.8 s later
    // Runs the move that the grant planned, from step 1 to step 2.
    timers.elapse();
    EXPECT_EQ(view.currentStep(), 2);
    // A step that lies behind turns from orange to teal, and the orange moves on to dot 2.
    EXPECT_EQ(view.dotColor(0), Palette::brandTeal());
    EXPECT_EQ(view.dotColor(2), Palette::brandOrange());
    picture(view, "setup-2-accessibility");

    click(view, "Systemeinstellungen öffnen");
    EXPECT_EQ(accessibilitySettingsOpened, 1);
    click(view, "Status aktualisieren"); // not trusted yet: nothing changes
    EXPECT_TRUE(timers.pending.empty());
    trusted = true;
    click(view, "Status aktualisieren");
    EXPECT_TRUE(waitUntil([&] { return env.state->hasAccessibilityPermission(); }));
    timers.elapse();
    EXPECT_EQ(view.currentStep(), 3);

    // The selected model (Small by default) starts downloading as the step comes into view.
    ASSERT_TRUE(waitUntil([&] { return view.visibleTexts().contains("42%"); }));
    EXPECT_TRUE(view.visibleTexts().contains("Lade Spracherkennungs-Modell herunter...\nDas kann je nach "
                                             "Internetverbindung einige Minuten dauern."));
    // Until the model is there the step cannot be left with "Weiter".
    EXPECT_FALSE(view.findButton("Weiter")->isEnabled());
    picture(view, "setup-3-downloading");
    // The provider may now finish. The test then waits until the manager no longer reports a
    // download.
    env.provider->gate->open();
    ASSERT_TRUE(waitUntil([&] { return !env.models->isDownloading(); }));
    EXPECT_TRUE(view.visibleTexts().contains("Das Modell „Small“ ist bereit."));
    EXPECT_TRUE(view.visibleTexts().contains("Modell bereit"));
    EXPECT_TRUE(view.findButton("Weiter")->isEnabled());
    picture(view, "setup-3-ready");
    timers.elapse();
    EXPECT_EQ(view.currentStep(), 4);

    // Only the correction key is changed: code 7 with 0x40000 has to read "Strg+X", while the
    // other key keeps its default "Alt+Leertaste".
    env.state->setCorrectionHotkeyKeyCode(7);
    env.state->setCorrectionHotkeyModifiers(0x40000);
    QStringList texts = view.visibleTexts();
    EXPECT_TRUE(texts.contains("Alt+Leertaste"));
    EXPECT_TRUE(texts.contains("Strg+X"));
    EXPECT_TRUE(texts.contains("Aufnahme starten / stoppen"));
    picture(view, "setup-4-done");

    click(view, "Fertig");
    EXPECT_TRUE(env.state->hasCompletedOnboarding());
    settle();
    EXPECT_EQ(controller->window(), nullptr);
    // The provider's list is read under its mutex, as downloads may write to it from elsewhere.
    std::lock_guard lock(env.provider->mutex);
    // Exactly one entry: the model was asked for once in the whole run.
    EXPECT_EQ(env.provider->requests, std::vector<std::string>{"openai_whisper-small"});
}

// Nothing refused the microphone, but there is nothing to record from: the step says what is
// missing, grants nothing and moves on by itself once a microphone is there.
TEST_F(Setup, WithoutASoundServerTheMicrophoneStepSaysSoAndGrantsNothing) {
    const QString noServer =
        "Kein Soundserver erreichbar: Parlandio nimmt über PulseAudio oder PipeWire auf. "
        "Sobald einer davon läuft, geht es hier weiter.";
    const QString noInput = "Kein Mikrofon gefunden: Der Soundserver kennt kein Eingabegerät. Sobald ein "
                            "Mikrofon angeschlossen ist, geht es hier weiter.";
    microphone = CaptureAccess::noServer;
    OnboardingView& view = show();
    click(view, "Los geht's");
    // The full picture of a step that is not granted: the sentence is shown, "Weiter" is grey,
    // skipping is possible, the button that asks is gone and no move is planned. The assertion
    // inside leaves only the lambda.
    auto expectNotGranted = [&](const QString& said) {
        const QStringList texts = view.visibleTexts();
        EXPECT_TRUE(texts.contains(said)) << texts.join(" | ").toStdString();
        EXPECT_FALSE(texts.contains("Zugriff erteilt"));
        ASSERT_TRUE(view.findButton("Weiter"));
        EXPECT_FALSE(view.findButton("Weiter")->isEnabled());
        EXPECT_TRUE(view.findButton("Überspringen"));
        EXPECT_FALSE(view.findButton("Mikrofon-Zugriff erlauben"));
        EXPECT_TRUE(timers.pending.empty());
        EXPECT_EQ(view.currentStep(), 1);
    };
    // Asked on the step: the server's answer, not a grant. No sound settings to open without it.
    click(view, "Mikrofon-Zugriff erlauben");
    // Until this answer is in, the step still shows its button for asking, and the checks that
    // follow would come too early.
    ASSERT_TRUE(waitUntil([&] { return env.state->microphoneProblem().has_value(); }));
    expectNotGranted(noServer);
    // Differs from a refused microphone, where the same click opens the settings.
    EXPECT_EQ(microphoneSettingsOpened, 0);
    picture(view, "setup-1-no-sound-server");

    // The application's own check of the sound server says the same, then finds no input.
    for (auto [access, said] :
         {std::pair{CaptureAccess::noServer, noServer}, std::pair{CaptureAccess::noInput, noInput}}) {
        // One access value becomes a problem and a permission, which are stored separately. The
        // second round changes the problem from no server to no input with the step still open, so
        // the text has to follow.
        const auto status = MicrophoneStatus::of(access);
        env.state->setMicrophoneProblem(status.problem);
        env.state->setHasMicrophonePermission(status.permission);
        expectNotGranted(said);
    }

    // The microphone comes: granted, and the step moves on as the sentence says.
    env.state->setMicrophoneProblem(std::nullopt);
    // Only the problem was cleared; the permission stays as the last status left it, and that is
    // enough for the grant.
    EXPECT_TRUE(view.visibleTexts().contains("Zugriff erteilt"));
    EXPECT_TRUE(view.findButton("Weiter")->isEnabled());
    timers.elapse();
    EXPECT_EQ(view.currentStep(), 2);
}

// The last step names a hot key that is taken; finishing opens the settings, whose recorder then
// waits for another key, for either hot key.
TEST_F(Setup, FinishingWithATakenHotKeyOpensTheSettings) {
    // Both rounds share the controller. Finishing the first drops its window, so the second begins
    // with a new one.
    for (const bool toggle : {true, false}) {
        SCOPED_TRACE(toggle ? "toggle" : "correction");
        settingsOpened = 0;
        OnboardingView& view = show();
        // Jumps straight to the last step, so neither a permission nor a download is needed.
        view.moveTo(4);
        settle();
        const std::string reason = "von einem anderen Programm belegt";
        if (toggle) {
            env.state->setToggleHotkeyProblem(reason);
        } else {
            env.state->setCorrectionHotkeyProblem(reason);
        }
        settle();
        // The names of the two default combinations; the correction key's is "Alt+Z".
        const QString taken = toggle ? "Alt+Leertaste" : "Alt+Z";
        // The filter keeps the texts that contain the phrase. Exactly one must remain, so the key
        // is named and not named twice.
        EXPECT_TRUE(view.visibleTexts().filter(taken + " ist nicht verfügbar").size() == 1)
            << view.visibleTexts().join('|').toStdString();
        // Naming the taken key opens nothing yet; only finishing does.
        EXPECT_EQ(settingsOpened, 0);
        click(view, "Fertig");
        settle();
        EXPECT_EQ(controller->window(), nullptr);
        EXPECT_EQ(settingsOpened, 1);
        // Both are cleared so that the next round starts with nothing but its own problem.
        env.state->setToggleHotkeyProblem(std::nullopt);
        env.state->setCorrectionHotkeyProblem(std::nullopt);
    }
}

TEST_F(Setup, WindowIsKeptWhenClosedAndRebuiltAfterFinishing) {
    OnboardingView& first = show();
    // Kept to compare the address later: the same pointer means the window was hidden and not
    // rebuilt.
    QWidget* window = controller->window();
    click(first, "Los geht's");
    // Skipping moves on without a permission.
    click(first, "Überspringen");
    EXPECT_EQ(first.currentStep(), 2);
    window->close();
    EXPECT_FALSE(window->isVisible());

    // Shown again: the same window with the same step, not finished.
    OnboardingView& again = show();
    EXPECT_EQ(controller->window(), window);
    EXPECT_EQ(again.currentStep(), 2);
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(env.state->hasCompletedOnboarding());

    again.moveTo(4);
    click(again, "Fertig");
    settle();
    EXPECT_EQ(controller->window(), nullptr);
    OnboardingView& fresh = show();
    EXPECT_EQ(settingsOpened, 0); // every hot key works
    EXPECT_EQ(fresh.currentStep(), 0);
    // Dots 1 to 4 are grey again, so nothing of the finished run shows in the new window.
    for (int i = 1; i < 5; ++i) EXPECT_EQ(fresh.dotColor(i), Palette::withAlpha(Palette::systemGrey(), 0.3));
}

// Everything is granted and installed before the window exists. Moves are planned when something
// changes on an open step, so a step that is already fulfilled on arrival offers "Weiter" and
// stays.
TEST_F(Setup, AlreadyGrantedOrInstalledMovesNothingByItself) {
    env.state->setHasMicrophonePermission(true);
    env.state->setHasAccessibilityPermission(true);
    env.install(WhisperModel::small);
    OnboardingView& view = show();
    for (int step = 1; step <= 3; ++step) {
        view.moveTo(step);
        settle();
        EXPECT_TRUE(timers.pending.empty()) << step;
        EXPECT_TRUE(view.findButton("Weiter")->isEnabled()) << step;
        EXPECT_FALSE(view.findButton("Überspringen")) << step;
        if (step == 2) picture(view, "setup-2-accessibility-granted");
    }
    // An installed model is not fetched again.
    std::lock_guard lock(env.provider->mutex);
    EXPECT_TRUE(env.provider->requests.empty());
}

TEST_F(Setup, FailedDownloadOffersARetry) {
    env.state->setSelectedModelRaw("openai_whisper-large-v3_turbo");
    // The provider fails with this error. The host it carries appears in the German sentence, its
    // English text does not.
    env.provider->failure = std::make_exception_ptr(
        dz::CheckpointInstallError(dz::InstallFailureKind::connectionLost, {.host = "hub.example"},
                                   "The network connection was lost: the download timed out"));
    OnboardingView& view = show();
    view.moveTo(3);
    ASSERT_TRUE(waitUntil([&] { return env.models->downloadError().has_value(); }));
    settle();
    EXPECT_TRUE(view.visibleTexts().contains("Download von „Large v3 Turbo“ fehlgeschlagen: Die Verbindung zu "
                                             "hub.example ist abgebrochen. Ein neuer Versuch setzt den "
                                             "Download fort."))
        << view.visibleTexts().join(" | ").toStdString();
    EXPECT_FALSE(view.findButton("Weiter")->isEnabled());
    picture(view, "setup-3-failed");

    // Cleared before the click, so that the second attempt succeeds.
    env.provider->failure = nullptr;
    click(view, "Erneut versuchen");
    // Both conditions are needed: not downloading alone would also hold before the retry has
    // begun.
    ASSERT_TRUE(waitUntil([&] {
        return !env.models->isDownloading() && env.models->isModelAvailable(WhisperModel::largeTurbo);
    }));
    EXPECT_TRUE(view.visibleTexts().contains("Das Modell „Large v3 Turbo“ ist bereit."));
}

TEST_F(Setup, WaitingTextNamesTheSelectedModel) {
    // A stored name that matches no model; the step falls back to "Small", as the waiting text
    // below shows.
    env.state->setSelectedModelRaw("no-such-model");
    env.models->refreshAvailableModels();
    OnboardingView& view = show();
    // Another model's download runs: the step leaves it alone and waits.
    env.provider->gate = std::make_shared<Gate>();
    // Started before the step is opened, and held by the gate, so the step finds a download
    // already running.
    env.models->downloadModel(WhisperModel::tiny);
    view.moveTo(3);
    settle();
    EXPECT_TRUE(view.visibleTexts().contains("Lade Spracherkennungs-Modell herunter...\nDas kann je nach "
                                             "Internetverbindung einige Minuten dauern."));
    env.provider->gate->open();
    ASSERT_TRUE(waitUntil([&] { return !env.models->isDownloading(); }));
    settle();
    // With the other download over and "Small" still missing, the step shows its waiting text.
    EXPECT_TRUE(view.visibleTexts().contains(
        "Parlandio braucht ein KI-Modell für die Spracherkennung.\nWir laden das "
        "empfohlene Modell „Small“ herunter (~500 MB RAM)."));
    picture(view, "setup-3-waiting");
    EXPECT_TRUE(timers.pending.empty()); // tiny is not the selected model
    std::lock_guard lock(env.provider->mutex);
    // Neither opening the step nor the end of the other download asked for a second model.
    EXPECT_EQ(env.provider->requests, std::vector<std::string>{"openai_whisper-tiny"});
}

TEST(SetupTimers, DelayedMoveDiesWithTheWindow) {
    Environment env;
    ViewServices services;
    services.center = &env.center;
    OnboardingWindowController controller(services); // real timers
    controller.showOnboarding(*env.state, *env.models);
    OnboardingView* view = controller.view();
    view->moveTo(1);
    env.state->setHasMicrophonePermission(true); // a move to step 2 in 0.8 s
    view->moveTo(4);
    QTest::mouseClick(view->findButton("Fertig"), Qt::LeftButton);
    settle();
    // Asserted because the rest only makes sense once the first window is really gone.
    ASSERT_EQ(controller.window(), nullptr);
    // The second window opens while the first one's 0.8 s are still running.
    controller.showOnboarding(*env.state, *env.models);
    OnboardingView* fresh = controller.view();
    // Longer than the 800 ms, so the old move has had its chance. If it reached the new window,
    // the step would be 2 instead of 0.
    QTest::qWait(900);
    EXPECT_EQ(fresh->currentStep(), 0);
}

} // namespace
