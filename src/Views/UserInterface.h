#pragma once

#include "Views/MenuBarView.h"
#include "Views/ViewServices.h"

#include <QObject>
#include <QPointer>

#include <memory>

namespace Parlandio {
class AppDelegate;
class AppState;
} // namespace Parlandio

namespace Parlandio::Views {

class LauncherWindow;
class OnboardingWindowController;
class SettingsView;

// Puts the views in place: the tray icon and its menu (or, without a tray, a small launcher
// window), the overlay's content, the settings window and the first-run setup.
class UserInterface : public QObject {
    Q_OBJECT
public:
    UserInterface(AppState& appState, AppDelegate& delegate, ViewServices services,
                  QObject* parent = nullptr);
    ~UserInterface() override;

    // Shows the tray icon, or the launcher window when `useTray` is false, and configures the
    // delegate, as the menu-bar label does when it first appears.
    void show(bool useTray);

    void openSettings();
    // The settings, at the button that asks the desktop portal for its keyboard.
    void openDesktopKeyboardSettings();
    // Activates the application and asks the delegate, through "showOnboarding", for the setup.
    void openSetup();

    SettingsView* settings() const;
    OnboardingWindowController& onboarding() const { return *onboarding_; }

private:
    AppState& appState_;
    AppDelegate& delegate_;
    ViewServices services_;
    std::unique_ptr<OnboardingWindowController> onboarding_;
    std::unique_ptr<StatusTrayIcon> tray_;
    std::unique_ptr<LauncherWindow> launcher_;
    QPointer<SettingsView> settings_;
};

} // namespace Parlandio::Views
