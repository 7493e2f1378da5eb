/*
 * Drives an AppDelegate through launch, configuration, hot keys, permissions, model loading and
 * the overlay, with fakes in place of the desktop's services. The fixture owns the fakes, the
 * notification centre and the settings state; a test prepares them, builds the delegate with
 * make(), launches it and, where settings matter, configures it with the state. Effects that come
 * later are awaited with waitUntil, which takes a condition and a time limit. A condition that is
 * false throughout therefore serves as a plain pause, used to show that nothing happens.
 */
#include "App/AppDelegate.h"
#include "App/MinimalOverlayView.h"
#include "App/OverlayWindow.h"
#include "DesktopTestTools/EventLoop.h"
#include "DesktopTestTools/PlatformStandIns.h"
#include "DesktopTestTools/XvfbServer.h"

#include "Fakes.h"
#include "Platform/Desktop/KeyMapping.h"
#include "Views/OverlayView.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QScreen>
#include <QTemporaryDir>

#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <thread>

using namespace Parlandio;
using namespace ParlandioTest;

namespace {

// Makes sure a Qt application exists before the first test runs, since the tests create widgets.
// The pointer is released on purpose: no test owns the application, and it lasts until the process
// ends.
class WidgetsEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        if (!QCoreApplication::instance()) startOffscreenApplication().release(); // for the whole binary
    }
};
// The variable exists for its initializer, which registers the environment before main() starts
// the tests. GoogleTest takes ownership of the object, so it must not be deleted here.
[[maybe_unused]] auto* environment = ::testing::AddGlobalTestEnvironment(new WidgetsEnvironment);

// Member order matters: the state is declared after the notification centre it uses and so is
// destroyed before it. Delegates are locals of the test bodies and are gone before any of the
// members they point to.
class AppDelegateTest : public ::testing::Test {
protected:
    AppDelegateTest() {
        // Has to come before defaultSettingsFile() is asked for, so that a configuration path
        // taken from this variable lies in the test's own directory. The final 1 replaces the
        // value left by the previous test, whose directory no longer exists.
        setenv("XDG_CONFIG_HOME", dir.path().toLocal8Bit().constData(), 1);
        modelFolder = std::filesystem::path(dir.path().toStdString()) / "models";
        provider = std::make_shared<FakeProvider>();
        microphone = std::make_shared<FakeCaptureSource>();
        state = std::make_unique<AppState>(AppState::defaultSettingsFile(), center);
    }
    // Builds a delegate on the fixture's fakes. The watchAccessibility and hotkeyOwner functions
    // are copied at this moment, so a test must set them before calling make(). The trusted flag
    // is read through the fixture at each query and can be changed later. The presenter counts
    // setup requests instead of opening a window.
    std::unique_ptr<AppDelegate> make() {
        PlatformServices platform{hotkeys, keys, clipboard};
        platform.microphone = microphone;
        platform.speechPipeline = provider;
        platform.isAccessibilityTrusted = [this] { return trusted.load(); };
        platform.modelFolder = modelFolder;
        platform.notificationCenter = &center;
        platform.watchAccessibility = watchAccessibility;
        platform.hotkeyOwner = hotkeyOwner;
        auto delegate = std::make_unique<AppDelegate>(platform);
        delegate->setOnboardingPresenter([this](AppState&, ModelManager&) { ++onboardings; });
        return delegate;
    }

    QTemporaryDir dir;
    std::filesystem::path modelFolder;
    NotificationCenter center;
    FakeHotkeySource hotkeys;
    NoKeys keys;
    NoClipboard clipboard;
    std::shared_ptr<FakeProvider> provider;
    std::shared_ptr<FakeCaptureSource> microphone;
    std::unique_ptr<AppState> state;
    // Atomic, so that a query from another thread while a test changes the flag is still well
    // defined.
    std::atomic<bool> trusted{false};
    // Empty unless a test sets it, which leaves the delegate without anyone to tell it of
    // accessibility changes.
    std::function<bool(std::function<void()>)> watchAccessibility;
    HotkeyManager::KeyOwnerQuery hotkeyOwner;
    int onboardings = 0;
};

// The overlay is 280 by 60. In the first area x is (1440 - 280) / 2 = 580 and y is 875 - 80 - 60 =
// 735. The other two show that the area's own origin is added: 25 gives y = 760, and 1920 gives x
// = 1920 + 500 = 2420.
TEST(OverlayWindowTest, SitsCentred80PixelsAboveTheBottomOfTheAvailableArea) {
    EXPECT_EQ(OverlayWindow::originFor(QRect(0, 0, 1440, 875)), QPoint(580, 735));
    EXPECT_EQ(OverlayWindow::originFor(QRect(0, 25, 1440, 875)), QPoint(580, 760));
    EXPECT_EQ(OverlayWindow::originFor(QRect(1920, 0, 1280, 1024)), QPoint(2420, 884));
}

TEST_F(AppDelegateTest, ConfigureRunsOnceAndWiresHotkeysPermissionsAndSetup) {
    auto delegate = make();
    delegate->applicationDidFinishLaunching();
    delegate->configure(*state);
    EXPECT_TRUE(state->hasMicrophonePermission());
    EXPECT_FALSE(state->hasAccessibilityPermission());
    // The correction key is registered directly after the toggle key, so its id is one higher. The
    // tests rely on this when they look up toggle + 1.
    std::uint32_t toggle = delegate->hotkeyManager().toggleHotkeyID();
    EXPECT_EQ(hotkeys.grabs.at(toggle).first, std::uint32_t(' '));
    EXPECT_EQ(hotkeys.grabs.at(toggle + 1).first, std::uint32_t('z'));

    // A second configure() with another state must change nothing: the first state stays attached,
    // and an unchanged id shows that the keys were not registered again.
    AppState other(dir.filePath("other.conf"), center);
    delegate->configure(other);
    EXPECT_EQ(delegate->appState(), state.get());
    EXPECT_EQ(delegate->hotkeyManager().toggleHotkeyID(), toggle);

    // The first-run setup appears 0.4 s later, once.
    EXPECT_EQ(onboardings, 0);
    EXPECT_TRUE(waitUntil([&] { return onboardings == 1; }));
    // A posted request shows the setup again, although the automatic one has already appeared.
    center.post(Notifications::showOnboarding);
    EXPECT_TRUE(waitUntil([&] { return onboardings == 2; }));
}

TEST_F(AppDelegateTest, CompletedSetupIsNotShownAgain) {
    state->setHasCompletedOnboarding(true);
    auto delegate = make();
    delegate->applicationDidFinishLaunching();
    delegate->configure(*state);
    // The condition is never true, so this waits the full 700 ms, well past the 0.4 s after which
    // a first run would show the setup.
    waitUntil([] { return false; }, 700);
    EXPECT_EQ(onboardings, 0);
}

// Runs a table of key conflicts through a first start. The proposals are tried in the order
// Alt+Space, Ctrl+Alt+Space, Ctrl+Super+Space, Ctrl+Alt+D, and one is passed over when the grab is
// refused or when the desktop says it holds the key. A key the user chose, or any key after the
// completed setup, is left as stored and reported as a problem instead.
TEST_F(AppDelegateTest, AFirstRunStartsWithAFreeKeyWhereTheDesktopHoldsTheDefault) {
    using Platform::Desktop::modifierAlt;
    using Platform::Desktop::modifierControl;
    using Platform::Desktop::modifierSuper;
    using Key = std::pair<std::uint32_t, std::uint32_t>; // keysym, modifier keys
    const Key altSpace{' ', modifierAlt}, ctrlAltSpace{' ', modifierControl | modifierAlt},
        ctrlSuperSpace{' ', modifierControl | modifierSuper}, ctrlAltD{'d', modifierControl | modifierAlt},
        altZ{'z', modifierAlt};
    struct Case {
        const char* name;
        bool completedSetup;
        std::int64_t storedModifiers; // of the toggle key Space; the default is Alt
        std::set<Key> grabRefuses;    // as an X server or KDE's shortcut service answers
        std::set<Key> desktopHolds;   // as GNOME's keybinding settings tell
        std::optional<Key> toggle;    // what the toggle key is registered as; none: not registered
        std::int64_t expectedModifiers;
        // Has a default so that a row names a key code just where the toggle moves away from
        // Space.
        std::int64_t expectedKeyCode = 49; // Space
    };
    constexpr std::int64_t alt = HotkeyManager::optionFlag, control = HotkeyManager::controlFlag,
                           command = HotkeyManager::commandFlag;
    // In the fourth row the grab refuses Alt+Space and Ctrl+Alt+Space and the desktop holds
    // Ctrl+Super+Space, so both sources of conflict must be combined to arrive at Ctrl+Alt+D. In
    // the last row the grab itself would succeed, yet the key must stay unregistered because the
    // desktop holds it.
    const Case cases[] = {
        {"Alt+Space is free: it stays", false, alt, {}, {}, altSpace, alt},
        {"the grab refuses Alt+Space", false, alt, {altSpace}, {}, ctrlAltSpace, control | alt},
        {"GNOME holds Alt+Space", false, alt, {}, {altSpace}, ctrlAltSpace, control | alt},
        {"the first proposals are taken too",
         false,
         alt,
         {altSpace, ctrlAltSpace},
         {ctrlSuperSpace},
         ctrlAltD,
         control | alt,
         2 /* D */},
        {"all usual keys are taken: the default stays, shown taken",
         false,
         alt,
         {altSpace, ctrlAltSpace, ctrlSuperSpace, ctrlAltD},
         {},
         std::nullopt,
         alt},
        {"a key the user chose is kept",
         false,
         control | command,
         {ctrlSuperSpace},
         {},
         std::nullopt,
         control | command},
        {"after the setup nothing is changed", true, alt, {}, {altSpace}, std::nullopt, alt},
    };
    // As an X server answers a grab at once, and as KDE's shortcut service answers later.
    for (bool later : {false, true})
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (later ? " (answered later)" : ""));
        hotkeys.answerLater = later;
        // The delegate reads the first-run flag from the default file itself.
        QFile::remove(AppState::defaultSettingsFile());
        // With the file removed, nothing carries over from the row before. The flag and the
        // modifiers are stored before configure() looks at them; the key code is not set and so
        // has its default, 49.
        AppState caseState(AppState::defaultSettingsFile(), center);
        caseState.setHasCompletedOnboarding(c.completedSetup);
        caseState.setToggleHotkeyModifiers(c.storedModifiers);
        hotkeys.taken = c.grabRefuses;
        // Emptied so that an entry found below was made by this row's delegate.
        hotkeys.grabs.clear();
        const std::set<Key> holds = c.desktopHolds;
        // Captures its set by value, because the function stays in the fixture after the row's
        // variables are gone.
        hotkeyOwner = [holds](std::uint32_t keysym, std::uint32_t modifiers) -> std::optional<std::string> {
            if (!holds.count({keysym, modifiers})) return std::nullopt;
            return "in GNOME belegt (org.gnome.desktop.wm.keybindings activate-window-menu)";
        };
        // Declared after caseState and therefore destroyed before it, so the delegate does not
        // outlive the state it was configured with.
        auto delegate = make();
        delegate->applicationDidFinishLaunching();
        delegate->configure(caseState);
        // Delivers the answers held back in the second pass. Until they arrive a registration may
        // still be pending, so the results are checked after this call.
        hotkeys.answerAll();
        const auto& manager = delegate->hotkeyManager();
        EXPECT_FALSE(manager.isTogglePending());
        EXPECT_EQ(caseState.toggleHotkeyKeyCode(), c.expectedKeyCode);
        EXPECT_EQ(caseState.toggleHotkeyModifiers(), c.expectedModifiers);
        EXPECT_EQ(manager.isToggleRegistered(), c.toggle.has_value());
        if (c.toggle) {
            EXPECT_EQ(hotkeys.grabs.at(manager.toggleHotkeyID()), *c.toggle);
            EXPECT_FALSE(caseState.toggleHotkeyProblem());
        } else {
            EXPECT_TRUE(caseState.toggleHotkeyProblem());
        }
        // Just the last row meets both conditions. The problem shown to the user must be the owner
        // query's own text, word for word.
        if (!c.desktopHolds.empty() && c.completedSetup) {
            EXPECT_EQ(caseState.toggleHotkeyProblem().value_or(""),
                      "in GNOME belegt (org.gnome.desktop.wm.keybindings activate-window-menu)");
        }
        // The correction key's default is free in every case.
        EXPECT_EQ(hotkeys.grabs.at(manager.correctionHotkeyID()), altZ);
    }
    hotkeys.answerLater = false;
    hotkeys.taken.clear();
}

TEST_F(AppDelegateTest, AKeyChangedInTheDesktopsSettingsBecomesTheStoredOne) {
    state->setHasCompletedOnboarding(true);
    auto delegate = make();
    delegate->applicationDidFinishLaunching();
    delegate->configure(*state);
    // Calling an empty std::function would throw, so the test stops here if the delegate has not
    // installed its handler.
    ASSERT_TRUE(hotkeys.changedHandler);
    const auto& manager = delegate->hotkeyManager();
    using Chord = Platform::Desktop::HotkeySource::Chord;
    // KDE's System Settings put the toggle on Meta+Shift+D.
    hotkeys.changedHandler(manager.toggleHotkeyID(),
                           Chord{'d', Platform::Desktop::modifierSuper | Platform::Desktop::modifierShift});
    // The change arrives as a keysym and desktop modifiers and has to be stored as a key code and
    // the settings' own flags: 'd' becomes 2, and Super becomes the command flag.
    EXPECT_EQ(state->toggleHotkeyKeyCode(), 2);
    EXPECT_EQ(state->toggleHotkeyModifiers(), HotkeyManager::commandFlag | HotkeyManager::shiftFlag);
    EXPECT_FALSE(state->toggleHotkeyProblem());
    // ... and take the correction's key away: the stored key stays, shown as not working.
    hotkeys.changedHandler(manager.correctionHotkeyID(), std::nullopt);
    // 6 is the key code of Z, the correction key's default. Losing the key sets a problem on this
    // hot key and must leave the toggle key's entry clear.
    EXPECT_EQ(state->correctionHotkeyKeyCode(), 6);
    EXPECT_TRUE(state->correctionHotkeyProblem());
    EXPECT_FALSE(state->toggleHotkeyProblem());
    // An id no hot key carries (an old registration) changes nothing.
    hotkeys.changedHandler(manager.toggleHotkeyID() + 100, Chord{'q', Platform::Desktop::modifierControl});
    EXPECT_EQ(state->toggleHotkeyKeyCode(), 2);
}

TEST_F(AppDelegateTest, HotkeySettingsChangeReRegistersWithFallbackForBadValues) {
    auto delegate = make();
    delegate->applicationDidFinishLaunching();
    delegate->configure(*state);
    std::uint32_t before = delegate->hotkeyManager().toggleHotkeyID();
    // The negative key code and the modifier bit 40 are both unusable, so the toggle must fall
    // back to Alt+Space. The correction's key code 0 is valid, the letter A, and must not be
    // mistaken for a missing value.
    state->setToggleHotkeyKeyCode(-5);
    state->setToggleHotkeyModifiers(std::int64_t(1) << 40);
    state->setCorrectionHotkeyKeyCode(0);
    state->setCorrectionHotkeyModifiers(HotkeyManager::commandFlag);
    center.post(Notifications::hotkeySettingsChanged);
    // The first registration used the ids before and before + 1, so the new pair starts at before
    // + 2. Waiting for that id shows that both keys were registered anew.
    EXPECT_TRUE(waitUntil([&] { return delegate->hotkeyManager().toggleHotkeyID() == before + 2; }));
    std::uint32_t toggle = delegate->hotkeyManager().toggleHotkeyID();
    EXPECT_EQ(hotkeys.grabs.at(toggle),
              std::make_pair(std::uint32_t(' '), std::uint32_t(Platform::Desktop::modifierAlt)));
    EXPECT_EQ(hotkeys.grabs.at(toggle + 1),
              std::make_pair(std::uint32_t('a'), std::uint32_t(Platform::Desktop::modifierSuper)));
    // Two entries mean that the old grabs were given up and not left beside the new ones.
    EXPECT_EQ(hotkeys.grabs.size(), 2u);
}

TEST_F(AppDelegateTest, DownloadAndSelectionNotificationsLoadTheSelectedModel) {
    auto delegate = make();
    delegate->applicationDidFinishLaunching();
    delegate->configure(*state);
    // Lets the load attempt made at configuration finish first. The model folder is still empty,
    // so the state must end as not loaded.
    waitUntil([&] { return !state->isModelLoading(); });
    EXPECT_FALSE(state->isModelLoaded());

    // The folder name equals the raw value of the default model, so the notification alone is
    // enough for it to be found and loaded.
    ModelTools::writePlaceholderVariant(modelFolder / "openai_whisper-small");
    center.post(Notifications::modelDownloadCompleted);
    EXPECT_TRUE(waitUntil([&] { return state->isModelLoaded(); }));

    // Choosing a model posts the selection notification by itself. With no files for this one, the
    // earlier model must not go on counting as loaded.
    state->setSelectedModel(WhisperModel::tiny); // not installed
    EXPECT_TRUE(waitUntil([&] { return !state->isModelLoaded(); }));
}

TEST_F(AppDelegateTest, PermissionChangesAreWrittenOnceEach) {
    auto delegate = make();
    delegate->applicationDidFinishLaunching();
    delegate->configure(*state);
    // The exact comparison below proves two things: each change is written once, and accessibility
    // comes before the microphone when both change together.
    std::string out = captureStdout([&] {
        trusted = true;
        microphone->accessAnswer = Platform::Audio::CaptureAccess::refused;
        EXPECT_TRUE(waitUntil(
            [&] { return state->hasAccessibilityPermission() && !state->hasMicrophonePermission(); }));
        waitUntil([] { return false; }, 1300); // another tick changes nothing
    });
    EXPECT_EQ(out, "[Parlandio] Accessibility permission changed: true\n"
                   "[Parlandio] Microphone permission changed: false\n");

    // No sound server: not a refusal, but not a working microphone either.
    microphone->accessAnswer = Platform::Audio::CaptureAccess::noServer;
    EXPECT_TRUE(waitUntil(
        [&] { return state->microphoneProblem() == std::optional<std::string>("Kein Soundserver"); }));
    EXPECT_TRUE(state->hasMicrophonePermission());
    microphone->accessAnswer = Platform::Audio::CaptureAccess::granted;
    EXPECT_TRUE(waitUntil([&] { return !state->microphoneProblem(); }));
}

TEST_F(AppDelegateTest, OverlayIsShownAndHiddenAt280By60) {
    auto delegate = make();
    delegate->applicationDidFinishLaunching();
    // The window exists after launch alone; showing it does not need configure().
    ASSERT_NE(delegate->overlayWindow(), nullptr);
    delegate->showOverlay(*state);
    EXPECT_TRUE(delegate->overlayWindow()->isVisible());
    EXPECT_EQ(delegate->overlayWindow()->size(), QSize(280, 60));
    EXPECT_NE(delegate->overlayWindow()->contentView(), nullptr);
    delegate->hideOverlay();
    EXPECT_FALSE(delegate->overlayWindow()->isVisible());
}

// After a dictation without words the overlay says so for a moment; the next recording's overlay
// takes its place at once.
TEST_F(AppDelegateTest, AMessageStaysInTheOverlayForAMomentThenGoes) {
    auto delegate = make();
    delegate->applicationDidFinishLaunching();
    OverlayWindow* window = delegate->overlayWindow();
    ASSERT_NE(window, nullptr);
    delegate->showOverlayMessage(*state, "Keine Sprache erkannt.");
    ASSERT_TRUE(window->isVisible());
    auto* view = qobject_cast<OverlayMessageView*>(window->contentView());
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->text(), "Keine Sprache erkannt.");
    // The 15 seconds are an upper limit, not the expected time: the wait ends as soon as the
    // window is hidden.
    EXPECT_TRUE(waitUntil([&] { return !window->isVisible(); }, 15000));

    delegate->showOverlayMessage(*state, "Keine Sprache erkannt.");
    delegate->showOverlay(*state);
    // Waits past the moment when the replaced message's timer would have fired. If showOverlay()
    // left that timer active, the recording's overlay would vanish here.
    waitUntil([] { return false; }, AppDelegate::overlayMessageMs + 500);
    EXPECT_TRUE(window->isVisible()); // the recording's overlay is not hidden by the message's timer
    EXPECT_EQ(qobject_cast<OverlayMessageView*>(window->contentView()), nullptr);
    delegate->hideOverlay();

    // A message longer than the overlay widens it, still centred.
    const QString longMessage = QString("Keine Sprache erkannt. ").repeated(4);
    delegate->showOverlayMessage(*state, longMessage.toStdString());
    const QFontMetrics metrics(window->contentView()->findChild<QLabel*>()->font());
    // The text's width is measured with the label's own font, so the check holds for whatever font
    // the machine has. The 40 pixels are room beside the text.
    EXPECT_GE(window->geometry().width(), metrics.horizontalAdvance(longMessage) + 40);
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_EQ(window->pos(), OverlayWindow::originFor(available, window->geometry().width()));
    delegate->hideOverlay();
}

// Where the sound server and the session bus tell of changes, nothing is polled: a told change is
// checked at once. A server that goes away cannot tell of its return, so the poll runs until then.
TEST_F(AppDelegateTest, WatchedPermissionsAreCheckedWhenToldAndNotPolled) {
    // Set before the delegate is configured, because that is when it must find out whether the
    // microphone's changes will be told.
    microphone->watchable = true;
    std::function<void()> accessibilityChanged;
    // Keeps the delegate's callback so that the test can announce a change itself. Returning true
    // says that changes will be told, which makes polling for them unnecessary.
    watchAccessibility = [&](std::function<void()> changed) {
        accessibilityChanged = std::move(changed);
        return true;
    };
    auto delegate = make();
    delegate->applicationDidFinishLaunching();
    delegate->configure(*state);
    EXPECT_FALSE(delegate->permissionPollRunning());
    // The count is taken before a pause of 1300 ms, long enough for a poll to have asked again. An
    // equal count afterwards shows that none ran.
    const int asked = microphone->accessQuestions;
    waitUntil([] { return false; }, 1300);
    EXPECT_EQ(microphone->accessQuestions, asked);
    ASSERT_TRUE(microphone->watcher);
    ASSERT_TRUE(accessibilityChanged);

    const std::string out = captureStdout([&] {
        trusted = true;
        accessibilityChanged();
        EXPECT_TRUE(waitUntil([&] { return state->hasAccessibilityPermission(); }));
        // Told on the sound server's own thread.
        microphone->accessAnswer = Platform::Audio::CaptureAccess::refused;
        // The answer is changed before the thread starts, and join() ends the thread before the
        // wait begins, so the test does not touch the fake while the watcher is running.
        std::thread([&] { microphone->watcher(); }).join();
        EXPECT_TRUE(waitUntil([&] { return !state->hasMicrophonePermission(); }));
    });
    EXPECT_EQ(out, "[Parlandio] Accessibility permission changed: true\n"
                   "[Parlandio] Microphone permission changed: false\n");
    EXPECT_FALSE(delegate->permissionPollRunning());

    microphone->watchable = false;
    microphone->accessAnswer = Platform::Audio::CaptureAccess::noServer;
    std::thread([&] { microphone->watcher(); }).join();
    EXPECT_TRUE(waitUntil([&] { return delegate->permissionPollRunning(); }));
    // The watcher is not called this time: the running poll has to notice the server's return
    // itself and stop once the changes are told again.
    microphone->watchable = true;
    microphone->accessAnswer = Platform::Audio::CaptureAccess::granted;
    EXPECT_TRUE(waitUntil([&] { return !delegate->permissionPollRunning() && !state->microphoneProblem(); }));
}

// Counts the ticks of the animation timer that Qt runs while any animation runs.
class AnimationTicks : public QObject {
public:
    // A filter on the application object sees the events of all objects in its thread, so Qt's
    // internal timer can be watched without access to it.
    AnimationTicks() { QCoreApplication::instance()->installEventFilter(this); }
    ~AnimationTicks() override { QCoreApplication::instance()->removeEventFilter(this); }
    // The ticks within `ms` milliseconds after the next 50 (Qt stops its timer at the first tick
    // that finds no animation).
    int during(int ms) {
        waitUntil([] { return false; }, 50);
        count_ = 0;
        waitUntil([] { return false; }, ms);
        return count_;
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // The timer object is recognised by its class name, because its class is not public.
        // Returning false below lets every event pass on, so counting does not disturb the
        // animations.
        if (event->type() == QEvent::Timer &&
            QByteArray(watched->metaObject()->className()).contains("Animation"))
            ++count_;
        return false;
    }

private:
    int count_ = 0;
};

// The overlay's dot pulses and its spinner turns while it is shown; once the overlay is gone, and
// while it only shows a message, no animation wakes the application.
TEST_F(AppDelegateTest, TheOverlaysAnimationsStopWithTheOverlay) {
    auto delegate = make();
    // Uses the real overlay view, whose animations are the subject here, and is set before launch
    // and before the first showOverlay().
    delegate->setOverlayViewFactory(
        [](AppState& appState) -> QWidget* { return new Views::OverlayView(appState); });
    delegate->applicationDidFinishLaunching();
    OverlayWindow* window = delegate->overlayWindow();
    ASSERT_NE(window, nullptr);
    AnimationTicks ticks;
    // The two passes differ in how a dictation ends: the overlay is hidden at once, or a message
    // follows it first. The second pass also starts on a window that has already been used and
    // hidden.
    for (const bool words : {true, false}) {
        SCOPED_TRACE(words ? "text inserted" : "no words");
        state->setState(TranscriptionState::recording);
        delegate->showOverlay(*state);
        EXPECT_GT(ticks.during(200), 0); // the pulse runs
        state->setState(TranscriptionState::transcribing);
        EXPECT_GT(ticks.during(200), 0);
        state->setState(TranscriptionState::idle);
        delegate->hideOverlay();
        if (!words) {
            delegate->showOverlayMessage(*state, "Keine Sprache erkannt.");
            ASSERT_TRUE(window->isVisible());
            // The message is still visible during this measurement, so the count shows that the
            // old view's animations ended with its replacement and not with the hiding of the
            // window.
            EXPECT_EQ(ticks.during(300), 0);
            ASSERT_TRUE(waitUntil([&] { return !window->isVisible(); }, 15000));
        }
        EXPECT_EQ(ticks.during(300), 0);
    }
}

} // namespace
