/*
 * Joins the platform pieces, the services and the shared AppState into a running application.
 * applicationDidFinishLaunching() creates the overlay window and the first observers; configure()
 * stores the AppState pointer, and handlers that need it return early until then. Hot keys lead to
 * the dictation controller, which is given this object as its overlay presenter. Permission news
 * from the watchers, activation and the timer all ends in checkPermissions(). Work asked for by a
 * notification goes through the event loop with a guarded pointer, so it runs after the sender has
 * returned and not on a deleted delegate.
 */
#include "App/AppDelegate.h"

#include "App/MinimalOverlayView.h"
#include "App/OverlayWindow.h"
#include "Platform/Desktop/KeyMapping.h"
#include "Services/Async.h"

#include <QGuiApplication>
#include <QSettings>

#include <cstdio>
#include <functional>
#include <limits>
#include <tuple>
#include <utility>
#include <vector>

namespace Parlandio {

namespace {
// Narrows a stored 64-bit setting without wrapping: 49 stays 49, while -1 and 4294967296 both give
// the fallback. A plain cast would turn 4294967296 into 0, which would pass for a real key code.
std::uint32_t asUInt32(std::int64_t value, std::uint32_t fallback) {
    if (value < 0 || value > std::int64_t(std::numeric_limits<std::uint32_t>::max())) return fallback;
    return static_cast<std::uint32_t>(value);
}

void printLine(const char* prefix, bool value) {
    std::printf("[Parlandio] %s%s\n", prefix, value ? "true" : "false");
}
} // namespace

// The members are built in the order the header declares them, not the order written here.
// controller_ takes references to the recorder, the two services and the model manager, so it has
// to stay declared after them.
AppDelegate::AppDelegate(PlatformServices platform, QObject* parent)
    : QObject(parent), center_(platform.notificationCenter ? *platform.notificationCenter
                                                           : NotificationCenter::defaultCenter()),
      keystrokes_(platform.keystrokes), isAccessibilityTrusted_(platform.isAccessibilityTrusted),
      isAccessibilityGranted_(platform.isAccessibilityGranted),
      watchAccessibility_(platform.watchAccessibility), hotkeyManager_(platform.hotkeys),
      audioRecorder_(platform.microphone), whisperService_(platform.speechPipeline),
      textInsertionService_(platform.keystrokes, platform.clipboard, platform.accessibility,
                            platform.isAccessibilityTrusted),
      modelManager_(platform.speechPipeline,
                    platform.modelFolder.value_or(ModelManager::defaultModelFolder()), center_),
      controller_(audioRecorder_, whisperService_, textInsertionService_, modelManager_, *this) {
    hotkeyManager_.setKeyOwnerQuery(platform.hotkeyOwner);
    // A key the user changed in the desktop's own settings becomes the stored one, so the menu and
    // the settings show it and the next start registers it, not the old one.
    hotkeyManager_.setOnChangedByDesktop([this](bool toggle, std::optional<HotkeyManager::StoredKey> key) {
        if (!appState_) return;
        // Without a key the stored one stays as it is, and only the two problem texts below are
        // read again.
        if (key) {
            if (toggle) {
                appState_->setToggleHotkeyKeyCode(key->first);
                appState_->setToggleHotkeyModifiers(key->second);
            } else {
                appState_->setCorrectionHotkeyKeyCode(key->first);
                appState_->setCorrectionHotkeyModifiers(key->second);
            }
        }
        appState_->setToggleHotkeyProblem(hotkeyManager_.toggleProblem());
        appState_->setCorrectionHotkeyProblem(hotkeyManager_.correctionProblem());
    });
    // A desktop that answers a registration late (KDE's shortcut service while KWin is busy): the
    // menu and the settings show the outcome, and a first run moves on from a default found taken.
    hotkeyManager_.setOnAnswered([this](bool, bool) {
        if (!appState_) return;
        appState_->setToggleHotkeyProblem(hotkeyManager_.toggleProblem());
        appState_->setCorrectionHotkeyProblem(hotkeyManager_.correctionProblem());
        if (choosingDefaults_ && (pendingOnboarding_ || !appState_->hasCompletedOnboarding())) {
            // Not inside the manager's own call: choosing registers the keys again.
            QPointer<AppDelegate> self(this);
            // The guarded pointer is tested when the timer fires, since the delegate may be gone
            // by then.
            QTimer::singleShot(0, this, [self] {
                if (self) self->chooseFreeDefaultHotkeys();
            });
        }
    });
    overlayMessageTimer_.setSingleShot(true);
    connect(&overlayMessageTimer_, &QTimer::timeout, this, [this] {
        if (overlayWindow_) overlayWindow_->hide();
    });
}

AppDelegate::~AppDelegate() {
    if (accessibilityTimer_) accessibilityTimer_->stop();
    // The connection is still empty where configure() did not run or found no QGuiApplication;
    // disconnecting an empty one does nothing.
    QObject::disconnect(appActiveObserver_);
}

void AppDelegate::applicationDidFinishLaunching() {
    overlayWindow_ = std::make_unique<OverlayWindow>();
    // Read straight from the store: configure() may not have run yet.
    pendingOnboarding_ = !QSettings(AppState::defaultSettingsFile(), QSettings::IniFormat)
                              .value("hasCompletedOnboarding", false)
                              .toBool();
    QPointer<AppDelegate> self(this);
    // Wraps a member call into an observer that only queues it. Registering keys or loading a
    // model therefore starts from the event loop, outside the code that posted the notification.
    auto later = [self](auto work) {
        return [self, work] {
            QTimer::singleShot(0, self.data(), [self, work] {
                if (self) work(*self);
            });
        };
    };
    hotkeyObserver_ = center_.addObserver(Notifications::hotkeySettingsChanged,
                                          later([](AppDelegate& d) { d.registerHotkeys(); }));
    modelChangedObserver_ = center_.addObserver(Notifications::modelDownloadCompleted,
                                                later([](AppDelegate& d) { d.loadSelectedModel(); }));
    modelSelectionObserver_ = center_.addObserver(Notifications::modelSelectionChanged,
                                                  later([](AppDelegate& d) { d.loadSelectedModel(); }));
}

void AppDelegate::configure(AppState& appState) {
    // A second call is ignored even with another AppState, because the connections and observers
    // below would otherwise be made twice.
    if (isConfigured_) return;
    isConfigured_ = true;
    appState_ = &appState;
    controller_.setAppState(&appState);

    if (isAccessibilityGranted_) {
        // Asked in the background like every tick; its first answer is the starting state.
        accessibilityKnown_ = false;
    } else {
        appState.setHasAccessibilityPermission(isAccessibilityTrusted_ && isAccessibilityTrusted_());
    }
    // The starting state is stored without a log line, since nothing has changed yet.
    applyMicrophoneAccess(audioRecorder_.access(), false);
    microphoneWatched_ = audioRecorder_.watchChanges(recheckFromAnyThread());
    QPointer<AppDelegate> watched(this);
    accessibilityWatched_ = watchAccessibility_ && watchAccessibility_([watched] {
                                if (watched) watched->checkPermissions(false);
                            });
    // The first answer has to be asked for here: where both permissions can be watched, the timer
    // below does not start and no tick would fetch it.
    if (!accessibilityKnown_) checkPermissions(false);

    accessibilityTimer_ = std::make_unique<QTimer>();
    accessibilityTimer_->setInterval(1000);
    connect(accessibilityTimer_.get(), &QTimer::timeout, this, [this] { checkPermissions(false); });
    // The timer is only prepared above; this call decides from the two watch results whether it
    // runs at all.
    updatePermissionPoll();
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        appActiveObserver_ =
            connect(app, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState s) {
                // Passing true picks the activation wording for an accessibility change and keeps
                // a microphone change out of the log.
                if (s == Qt::ApplicationActive) checkPermissions(true);
            });
    }

    // Every message of the menu is also a desktop notification: the menu is seen only when opened.
    connect(&appState, &AppState::messagePosted, this,
            [this](const QString& message) {
                // The button is offered only when the message asks for that action and a handler
                // has been set; otherwise the same text goes out without one.
                if (appState_ && appState_->messageAction() == AppState::MessageAction::allowDesktopKeyboard &&
                    allowDesktopKeyboard_) {
                    notifications_.notify(message, allowDesktopKeyboardLabel_, allowDesktopKeyboard_);
                } else {
                    notifications_.notify(message);
                }
            });
    // Each new message for the user also goes to standard output, where logs and tests see it.
    connect(&appState, &AppState::changed, this, [this] {
        const auto& message = appState_->errorMessage();
        if (message && message != lastPrintedMessage_) {
            std::printf("[Parlandio] Message: %s\n", message->c_str());
        }
        // Also stored when the message was cleared, so the same text is printed again if it
        // returns later: "A", none, "A" gives two lines, while "A" followed by an unrelated state
        // change gives one.
        lastPrintedMessage_ = message;
    });

    // Has to come before the choice of defaults, which begins by asking the manager whether the
    // stored keys are registered.
    registerHotkeys();
    if (pendingOnboarding_ || !appState.hasCompletedOnboarding()) chooseFreeDefaultHotkeys();
    loadSelectedModel();

    if (pendingOnboarding_ || !appState.hasCompletedOnboarding()) {
        QPointer<AppDelegate> self(this);
        QTimer::singleShot(400, this, [self] {
            if (self) self->showOnboarding();
        });
    }
    QPointer<AppDelegate> self(this);
    onboardingObserver_ = center_.addObserver(Notifications::showOnboarding, [self] {
        QTimer::singleShot(0, self.data(), [self] {
            if (self) self->showOnboarding();
        });
    });
}

void AppDelegate::showOnboarding() {
    if (appState_ && onboardingPresenter_) onboardingPresenter_(*appState_, modelManager_);
}

std::function<void()> AppDelegate::recheckFromAnyThread() const {
    std::weak_ptr<AppDelegate*> alive = alive_;
    return [alive] {
        auto* app = QCoreApplication::instance();
        if (!app) return;
        // Queued on the application object, so the caller's thread neither waits nor touches the
        // delegate; the weak pointer is resolved only once the call runs on the application's
        // thread.
        QMetaObject::invokeMethod(
            app,
            [alive] {
                if (auto self = alive.lock()) (*self)->checkPermissions(false);
            },
            Qt::QueuedConnection);
    };
}

bool AppDelegate::permissionPollRunning() const {
    return accessibilityTimer_ && accessibilityTimer_->isActive();
}

void AppDelegate::updatePermissionPoll() {
    if (!accessibilityTimer_) return;
    // One timer serves both permissions, so a single unwatched one keeps it running. With the
    // microphone watched and accessibility not, each tick still reads both.
    const bool needed = !microphoneWatched_ || !accessibilityWatched_;
    // Starting an active timer would begin its interval anew, and frequent checks could then put
    // off the next tick again and again.
    if (needed && !accessibilityTimer_->isActive()) accessibilityTimer_->start();
    if (!needed) accessibilityTimer_->stop();
}

// Runs one check at a time. The slow questions go to offload(), and each co_await may resume after
// the delegate has gone, so self is tested before any member is touched again. Results are applied
// together at the end, followed by at most one repeat for all requests that came in meanwhile.
Task<> AppDelegate::checkPermissions(bool onActivation) {
    if (!appState_) co_return;
    if (permissionCheckRunning_) {
        // Only a flag, not a count: five changes told during one check lead to one further check,
        // which reads the newest state anyway.
        permissionRecheckPending_ = true;
        co_return;
    }
    permissionCheckRunning_ = true;
    QPointer<AppDelegate> self(this);
    // Asked directly, before the first suspension, and only where no isAccessibilityGranted_ is
    // set; otherwise the value is replaced by the offloaded answer below.
    bool trusted = !isAccessibilityGranted_ && isAccessibilityTrusted_ && isAccessibilityTrusted_();
    AudioRecorder* recorder = &audioRecorder_;
    // These two values stand if the offloaded call throws: the microphone then counts as having no
    // server and as unwatched, which keeps the poll running to try again.
    auto access = Platform::Audio::CaptureAccess::noServer;
    bool watched = false;
    try {
        // Watching again where it had stopped (a sound server that went away and came back).
        auto check = offload([recorder, changed = recheckFromAnyThread()] {
            const auto answer = recorder->access();
            return std::pair(answer, recorder->watchChanges(changed));
        });
        std::tie(access, watched) = co_await check;
    } catch (...) {
    }
    if (!self) co_return;
    if (isAccessibilityGranted_) {
        try {
            auto granted = offload(isAccessibilityGranted_);
            trusted = co_await granted;
        } catch (...) {
            // A question that fails counts as not granted.
            trusted = false;
        }
        if (!self) co_return;
    }
    // Cleared only after the last suspension, so no second check can slip in between the two
    // questions.
    permissionCheckRunning_ = false;
    // The first answer is stored even if it equals the current value, and without a log line,
    // since it is the starting state. Later answers are stored and printed only when they differ.
    if (!accessibilityKnown_) {
        accessibilityKnown_ = true;
        appState_->setHasAccessibilityPermission(trusted);
    } else if (trusted != appState_->hasAccessibilityPermission()) {
        appState_->setHasAccessibilityPermission(trusted);
        printLine(onActivation ? "Accessibility re-checked on activation: "
                               : "Accessibility permission changed: ",
                  trusted);
    }
    applyMicrophoneAccess(access, !onActivation);
    // A watch can be lost or regained between checks, so the poll is decided again each time: it
    // starts when watched turns false and stops once both are watched.
    microphoneWatched_ = watched;
    updatePermissionPoll();
    if (permissionRecheckPending_) {
        // Reset before the repeat, so that a change told during the repeat can set it again. The
        // running flag is already down, or the repeat would return at once.
        permissionRecheckPending_ = false;
        checkPermissions(false);
    }
}

void AppDelegate::applyMicrophoneAccess(Platform::Audio::CaptureAccess access, bool announce) {
    // A missing server or input is a problem of its own, and the views must not call that "granted".
    auto status = MicrophoneStatus::of(access);
    const bool microphone = status.permission;
    // Set on every check, because the problem can change while the permission stays the same.
    appState_->setMicrophoneProblem(std::move(status.problem));
    if (microphone != appState_->hasMicrophonePermission()) {
        appState_->setHasMicrophonePermission(microphone);
        if (announce) printLine("Microphone permission changed: ", microphone);
    }
}

// Registers both keys from the stored settings and can be called at any time after configure(). It
// returns nothing: callers learn the outcome from the manager, and the views from the two problem
// texts set at the end.
void AppDelegate::registerHotkeys() {
    if (!appState_) return;
    // Both old keys are released first, so a changed setting does not leave the former chord
    // active, and a key moved from one action to the other is free to be taken.
    hotkeyManager_.unregisterAll();
    // Values outside the stored range (an edited settings file) fall back to the defaults.
    QPointer<AppDelegate> self(this);
    hotkeyManager_.registerToggleHotkey(
        asUInt32(appState_->toggleHotkeyKeyCode(), 49),
        asUInt32(appState_->toggleHotkeyModifiers(), HotkeyManager::optionFlag), [self] {
            if (self && self->appState_) self->controller_.handleToggleHotkey();
        });
    hotkeyManager_.registerCorrectionHotkey(
        asUInt32(appState_->correctionHotkeyKeyCode(), 6),
        asUInt32(appState_->correctionHotkeyModifiers(), HotkeyManager::optionFlag), [self] {
            if (self && self->appState_) self->controller_.handleCorrectionHotkey();
        });
    // The synthesized keys may release, for the user, only the keys of these chords.
    std::vector<std::uint32_t> chordKeys;
    for (auto [code, flags] :
         {std::pair{appState_->toggleHotkeyKeyCode(), appState_->toggleHotkeyModifiers()},
          std::pair{appState_->correctionHotkeyKeyCode(), appState_->correctionHotkeyModifiers()}}) {
        // A key code without a known keysym adds nothing to the list; its modifiers are still
        // added.
        if (auto keysym = Platform::Desktop::keysymForMacKeyCode(asUInt32(code, 0)))
            chordKeys.push_back(*keysym);
        const auto modifiers = asUInt32(flags, 0);
        // Each modifier adds the keysyms of its left and right key, as the user may hold either. A
        // chord with the option and shift flags adds 0xffe9, 0xffea, 0xffe1 and 0xffe2.
        if (modifiers & HotkeyManager::optionFlag) chordKeys.insert(chordKeys.end(), {0xffe9, 0xffea});
        if (modifiers & HotkeyManager::controlFlag) chordKeys.insert(chordKeys.end(), {0xffe3, 0xffe4});
        if (modifiers & HotkeyManager::shiftFlag) chordKeys.insert(chordKeys.end(), {0xffe1, 0xffe2});
        if (modifiers & HotkeyManager::commandFlag) chordKeys.insert(chordKeys.end(), {0xffeb, 0xffec});
    }
    keystrokes_.setChordKeys(chordKeys);
    // A key that does not work must not be shown as if it did.
    appState_->setToggleHotkeyProblem(hotkeyManager_.toggleProblem());
    appState_->setCorrectionHotkeyProblem(hotkeyManager_.correctionProblem());
}

// Walks each action's candidates until one registers, keeping its progress in toggleDefault_ and
// correctionDefault_ between calls. With candidates A, B, C and A taken, B is stored and tried. If
// B is accepted but still pending, the walk rests there; a later refusal calls this again, B is
// recognised as a proposal, and C follows. If C fails too, A is stored again.
void AppDelegate::chooseFreeDefaultHotkeys() {
    if (!appState_) return;
    // Lets the setOnAnswered handler continue the walk; without it a late refusal would only
    // update the problem texts.
    choosingDefaults_ = true;
    struct Action {
        // These are functions rather than values because storing and registering inside the loop
        // changes what they answer.
        std::function<std::pair<std::int64_t, std::int64_t>()> stored;
        std::function<void(std::int64_t, std::int64_t)> store;
        std::function<bool()> registered;
        std::function<bool()> pending;
        const std::vector<HotkeyManager::StoredKey>& candidates; // the built-in default first
        DefaultChoice& choice;
    };
    AppState* state = appState_;
    HotkeyManager* manager = &hotkeyManager_;
    const Action actions[] = {
        {[state] {
             return std::pair{state->toggleHotkeyKeyCode(), state->toggleHotkeyModifiers()};
         },
         [state](std::int64_t code, std::int64_t flags) {
             state->setToggleHotkeyKeyCode(code);
             state->setToggleHotkeyModifiers(flags);
         },
         [manager] { return manager->isToggleRegistered(); }, [manager] { return manager->isTogglePending(); },
         HotkeyManager::usualToggleKeys(), toggleDefault_},
        {[state] {
             return std::pair{state->correctionHotkeyKeyCode(), state->correctionHotkeyModifiers()};
         },
         [state](std::int64_t code, std::int64_t flags) {
             state->setCorrectionHotkeyKeyCode(code);
             state->setCorrectionHotkeyModifiers(flags);
         },
         [manager] { return manager->isCorrectionRegistered(); },
         [manager] { return manager->isCorrectionPending(); }, HotkeyManager::usualCorrectionKeys(),
         correctionDefault_},
    };
    // A desktop that answers later (KDE's shortcut service) calls this again with each refusal, so
    // the same walk goes on from the last key tried.
    for (const auto& action : actions) {
        const auto builtIn = action.candidates.front();
        const auto stored = action.stored();
        // A stored key counts as a proposal if it is the built-in default or was put there by an
        // earlier step. Anything else is the user's own choice and must not be overwritten.
        const bool proposal = stored == builtIn || action.choice.tried.count(stored);
        if (!proposal) continue; // a key the user chose
        if (action.registered()) {
            // Reports a replacement whose answer came late. The announced flag keeps further calls
            // from printing the line again.
            if (stored != builtIn && !action.pending() && !action.choice.announced) {
                action.choice.announced = true;
                std::printf("[Parlandio] %s is taken on this desktop; the hot key starts as %s\n",
                            HotkeyManager::hotkeyDisplayString(builtIn.first, builtIn.second).c_str(),
                            HotkeyManager::hotkeyDisplayString(stored.first, stored.second).c_str());
            }
            continue;
        }
        // The refused key is marked first, so the loop below does not try it a second time.
        action.choice.tried.insert(stored);
        bool found = false;
        for (const auto& candidate : action.candidates) {
            if (action.choice.tried.count(candidate)) continue;
            action.choice.tried.insert(candidate);
            action.store(candidate.first, candidate.second);
            // Registers both actions again, not just this one, so the second pass of the outer
            // loop sees the current state of its own key.
            registerHotkeys();
            // The assignment is intended: found keeps the result after the loop, and stays false
            // when no untried candidate is left.
            if ((found = action.registered())) break;
        }
        if (found) {
            // While the desktop has not answered yet, the key may still be refused, so the line
            // waits for a later call.
            if (!action.pending()) {
                action.choice.announced = true;
                const auto [code, flags] = action.stored();
                std::printf("[Parlandio] %s is taken on this desktop; the hot key starts as %s\n",
                            HotkeyManager::hotkeyDisplayString(builtIn.first, builtIn.second).c_str(),
                            HotkeyManager::hotkeyDisplayString(code, flags).c_str());
            }
        } else if (action.stored() != builtIn) {
            // Every usual key is taken: the default stays, shown as not available.
            action.store(builtIn.first, builtIn.second);
            // Registering again brings the manager and the shown problem back in line with the
            // restored default, in place of the last candidate.
            registerHotkeys();
        }
    }
}

void AppDelegate::shutdown() {
    if (accessibilityTimer_) accessibilityTimer_->stop();
    overlayMessageTimer_.stop();
    controller_.shutdown();
    hotkeyManager_.unregisterAll();
}

Task<> AppDelegate::loadSelectedModel() {
    return controller_.loadSelectedModel();
}

void AppDelegate::showOverlay(AppState& appState) {
    if (!overlayWindow_) return;
    // A message shown shortly before may still have its timer running; left alone, it would hide
    // the recording's overlay in the middle of a dictation.
    overlayMessageTimer_.stop();
    QWidget* view = overlayViewFactory_ ? overlayViewFactory_(appState) : new MinimalOverlayView(appState);
    overlayWindow_->setContentView(view);
    overlayWindow_->show();
    overlayWindow_->raise();
}

void AppDelegate::hideOverlay() {
    overlayMessageTimer_.stop();
    if (overlayWindow_) overlayWindow_->hide();
}

void AppDelegate::showOverlayMessage(AppState& appState, const std::string& message) {
    // A message appears only while idle, so it cannot replace the view of a dictation in progress.
    if (!overlayWindow_ || appState.state() != TranscriptionState::idle) return;
    overlayWindow_->setContentView(new OverlayMessageView(QString::fromStdString(message)));
    overlayWindow_->show();
    overlayWindow_->raise();
    // Starting a running timer restarts it, so a second message after 2000 ms still gets its full
    // 2500 ms.
    overlayMessageTimer_.start(overlayMessageMs);
}

} // namespace Parlandio
