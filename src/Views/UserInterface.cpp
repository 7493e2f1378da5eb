/*
 * Connects the application delegate to the windows. The constructor gives the delegate callbacks
 * for the overlay, the first-run setup and the desktop keyboard; show() then puts up a tray icon
 * or a launcher window and configures the delegate. The settings window is made on first demand
 * and shared by both ways of opening it, while the setup is requested by posting a notification.
 */
#include "Views/UserInterface.h"

#include "App/AppDelegate.h"
#include "Views/OnboardingView.h"
#include "Views/OverlayView.h"
#include "Views/SettingsView.h"

#include <QApplication>

namespace Parlandio::Views {

UserInterface::UserInterface(AppState& appState, AppDelegate& delegate, ViewServices services,
                             QObject* parent)
    : QObject(parent), appState_(appState), delegate_(delegate), services_(services.withDefaults()),
      onboarding_(std::make_unique<OnboardingWindowController>(services_)) {
    delegate_.setOverlayViewFactory([](AppState& state) -> QWidget* { return new OverlayView(state); });
    OnboardingWindowController* controller = onboarding_.get();
    delegate_.setOnboardingPresenter(
        [controller](AppState& state, ModelManager& models) { controller->showOnboarding(state, models); });
    controller->setOpenSettings([this] { openSettings(); });
    delegate_.setAllowDesktopKeyboard(allowDesktopKeyboardText(), [this] { openDesktopKeyboardSettings(); });
}

UserInterface::~UserInterface() {
    // The QPointer reads null once the window is gone, so a window destroyed earlier is not
    // deleted twice.
    delete settings_.data();
}

void UserInterface::show(bool useTray) {
    MenuActions actions{[this] { openSetup(); }, [this] { openSettings(); }, services_.quit,
                        [this] { delegate_.controller().handleToggleHotkey(); },
                        [this] { openDesktopKeyboardSettings(); }};
    if (useTray) {
        tray_ = std::make_unique<StatusTrayIcon>(appState_, actions);
        tray_->show();
    } else {
        launcher_ = std::make_unique<LauncherWindow>(appState_, actions);
        launcher_->show();
    }
    delegate_.configure(appState_);
}

SettingsView* UserInterface::settings() const {
    return settings_.data();
}

void UserInterface::openSettings() {
    // Null means never made or destroyed since; both lead to a new window.
    if (!settings_) settings_ = new SettingsView(appState_, delegate_.modelManager(), services_);
    settings_->present();
}

void UserInterface::openDesktopKeyboardSettings() {
    if (!settings_) settings_ = new SettingsView(appState_, delegate_.modelManager(), services_);
    settings_->presentAtDesktopKeyboard();
}

void UserInterface::openSetup() {
    services_.notificationCenter().post(Notifications::showOnboarding);
}

} // namespace Parlandio::Views
