#pragma once

#include "App/DesktopNotifications.h"
#include "App/DictationController.h"
#include "App/OverlayPresenting.h"
#include "Models/AppState.h"
#include "Models/NotificationCenter.h"
#include "Platform/Audio/AudioCapture.h"
#include "Platform/Desktop/ClipboardBackend.h"
#include "Platform/Desktop/EditableTextTarget.h"
#include "Platform/Desktop/HotkeySource.h"
#include "Platform/Desktop/KeystrokeSink.h"
#include "Services/AudioRecorder.h"
#include "Services/HotkeyManager.h"
#include "Services/ModelManager.h"
#include "Services/SpeechPipeline.h"
#include "Services/TextInsertionService.h"
#include "Services/WhisperService.h"

#include "Services/Async.h"
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <optional>

class QWidget;

namespace Parlandio {

class OverlayWindow;

// The platform pieces the delegate builds its services on, chosen by main() at start-up.
struct PlatformServices {
    Platform::Desktop::HotkeySource& hotkeys;
    Platform::Desktop::KeystrokeSink& keystrokes;
    Platform::Desktop::ClipboardBackend& clipboard;
    Platform::Desktop::EditableTextTarget* accessibility = nullptr;
    std::shared_ptr<Platform::Audio::AudioCaptureSource> microphone;
    std::shared_ptr<SpeechPipelineProvider> speechPipeline;
    // Whether synthesized input can reach other applications (the Accessibility trust).
    std::function<bool()> isAccessibilityTrusted;
    // What the accessibility permission shows: the accessibility bus answers and accessibility is
    // switched on. It may wait on other processes, so the poll asks it off the UI thread. When
    // unset, isAccessibilityTrusted answers.
    std::function<bool()> isAccessibilityGranted;
    // Has its argument called (on the UI thread) whenever the accessibility permission may have
    // changed, and answers whether it will. Unset, or answering false: the permission is polled.
    std::function<bool(std::function<void()>)> watchAccessibility;
    // Where the installed models live; the default store folder when absent.
    std::optional<std::filesystem::path> modelFolder;
    NotificationCenter* notificationCenter = nullptr; // the default center when null
    // Who on the desktop already holds a key (GNOME's keybindings, KDE's shortcut service); unset
    // where only the grab itself can tell.
    HotkeyManager::KeyOwnerQuery hotkeyOwner;
};

// Builds and wires the application: owns the services, the overlay window and the dictation
// controller, registers the hot keys, polls the permissions and loads the selected model.
class AppDelegate : public QObject, public OverlayPresenting {
    Q_OBJECT
public:
    explicit AppDelegate(PlatformServices platform, QObject* parent = nullptr);
    ~AppDelegate() override;

    // Creates the overlay window, reads the first-run flag, observes the model and hot-key
    // notifications.
    void applicationDidFinishLaunching();
    // Hands over the shared state and starts the application's work; runs once.
    void configure(AppState& appState);

    void showOverlay(AppState& appState) override;
    void hideOverlay() override;
    void showOverlayMessage(AppState& appState, const std::string& message) override;
    // How long a message stays in the overlay.
    static constexpr int overlayMessageMs = 2500;
    void registerHotkeys();
    // On a first run, a default hot key that the desktop already holds is replaced by the first
    // free one of a few usual dictation keys, so the setup never starts with a dead key. A key the
    // user chose is never changed, and Alt+Space stays where it is free.
    void chooseFreeDefaultHotkeys();
    Task<> loadSelectedModel();
    // What ending the application undoes, before the event loop's objects go: the dictation's
    // recording and clipboard, the hot keys, the permission poll.
    void shutdown();

    // The content of the overlay for each recording; a minimal view when unset.
    void setOverlayViewFactory(std::function<QWidget*(AppState&)> factory) {
        overlayViewFactory_ = std::move(factory);
    }
    // Shows the first-run setup; nothing happens when unset.
    void setOnboardingPresenter(std::function<void(AppState&, ModelManager&)> presenter) {
        onboardingPresenter_ = std::move(presenter);
    }
    // Where a message leads to the settings' button for the portal's keyboard: the notification's
    // button with this label opens it.
    void setAllowDesktopKeyboard(QString label, std::function<void()> open) {
        allowDesktopKeyboardLabel_ = std::move(label);
        allowDesktopKeyboard_ = std::move(open);
    }

    // Re-reads both permissions; called when the sound server or the session bus tells of a
    // change, on activation, and by the poll, which runs only while a permission cannot be watched
    // (no sound server, no session bus) so that nothing wakes the application while it waits.
    Task<> checkPermissions(bool onActivation);
    bool permissionPollRunning() const;

    AppState* appState() const { return appState_; }
    HotkeyManager& hotkeyManager() { return hotkeyManager_; }
    AudioRecorder& audioRecorder() { return audioRecorder_; }
    WhisperService& whisperService() { return whisperService_; }
    TextInsertionService& textInsertionService() { return textInsertionService_; }
    ModelManager& modelManager() { return modelManager_; }
    DictationController& controller() { return controller_; }
    OverlayWindow* overlayWindow() const { return overlayWindow_.get(); }
    bool isConfigured() const { return isConfigured_; }

private:
    void showOnboarding();
    void applyMicrophoneAccess(Platform::Audio::CaptureAccess access, bool announce);
    // A check of the permissions, asked for from any thread.
    std::function<void()> recheckFromAnyThread() const;
    void updatePermissionPoll();

    NotificationCenter& center_;
    Platform::Desktop::KeystrokeSink& keystrokes_;
    std::function<bool()> isAccessibilityTrusted_;
    std::function<bool()> isAccessibilityGranted_;
    std::function<bool(std::function<void()>)> watchAccessibility_;
    bool accessibilityKnown_ = true; // the first answer of isAccessibilityGranted_ is no change
    std::unique_ptr<OverlayWindow> overlayWindow_;
    AppState* appState_ = nullptr;
    HotkeyManager hotkeyManager_;
    AudioRecorder audioRecorder_;
    WhisperService whisperService_;
    TextInsertionService textInsertionService_;
    ModelManager modelManager_;
    DictationController controller_;
    std::function<QWidget*(AppState&)> overlayViewFactory_;
    std::function<void(AppState&, ModelManager&)> onboardingPresenter_;
    QString allowDesktopKeyboardLabel_;
    std::function<void()> allowDesktopKeyboard_;

    NotificationCenter::Token hotkeyObserver_;
    NotificationCenter::Token modelChangedObserver_;
    NotificationCenter::Token modelSelectionObserver_;
    NotificationCenter::Token onboardingObserver_;
    QMetaObject::Connection appActiveObserver_;
    std::unique_ptr<QTimer> accessibilityTimer_;
    bool pendingOnboarding_ = false;
    // The walk over the usual keys of a first run, per action: the keys proposed so far.
    struct DefaultChoice {
        std::set<HotkeyManager::StoredKey> tried;
        bool announced = false;
    };
    DefaultChoice toggleDefault_;
    DefaultChoice correctionDefault_;
    bool choosingDefaults_ = false;
    bool isConfigured_ = false;
    bool permissionCheckRunning_ = false;
    bool permissionRecheckPending_ = false; // a change was told while a check ran
    bool microphoneWatched_ = false;
    bool accessibilityWatched_ = false;
    // Lets news from other threads reach this delegate only while it exists.
    std::shared_ptr<AppDelegate*> alive_ = std::make_shared<AppDelegate*>(this);
    std::optional<std::string> lastPrintedMessage_;
    DesktopNotifications notifications_;
    QTimer overlayMessageTimer_;
};

} // namespace Parlandio
