#pragma once

#include "Views/Presentation.h"
#include "Views/ViewServices.h"

#include <QObject>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QMenu;
class QWidgetAction;
class QSystemTrayIcon;
class QVBoxLayout;

namespace Parlandio {
class AppState;
}

class QScrollArea;

namespace Parlandio::Views {

// What the menu's actions do beyond the shared state.
struct MenuActions {
    std::function<void()> openSetup;    // activate, then post "showOnboarding"
    std::function<void()> openSettings; // open or bring forward the settings window
    std::function<void()> quit;
    std::function<void()> toggleDictation; // the same as the toggle hot key
    // The settings, at the button that asks for the portal's keyboard again.
    std::function<void()> allowDesktopKeyboard;
};

// The menu of the tray icon: state, last error, language, hot key, setup, settings, quit. Rebuilt
// whenever the shared state changes.
class MenuBarView : public QObject {
    Q_OBJECT
public:
    MenuBarView(AppState& appState, MenuActions actions, QObject* parent = nullptr);
    ~MenuBarView() override;

    // The narrowest the red error line wraps at, in pixels.
    static constexpr int errorLineWidth = 320;

    QMenu* menu() const { return menu_.get(); }
    void refresh();

private:
    void fitErrorLine(QWidgetAction* action, QLabel* label);

    AppState& appState_;
    MenuActions actions_;
    std::unique_ptr<QMenu> menu_;
    bool refreshPending_ = false;
};

// The icon in the tray, by dictation state, from the application's own symbols.
QIcon trayIcon(TranscriptionState state);

// The tray icon with its menu, standing in for the menu-bar extra.
class StatusTrayIcon : public QObject {
    Q_OBJECT
public:
    StatusTrayIcon(AppState& appState, MenuActions actions, QObject* parent = nullptr);
    ~StatusTrayIcon() override;
    void show();
    MenuBarView* menuView() const { return menuView_.get(); }

private:
    void refresh();
    AppState& appState_;
    std::unique_ptr<MenuBarView> menuView_;
    std::unique_ptr<QSystemTrayIcon> tray_;
};

// When the desktop has no tray: a small window with the same entries as the menu.
class LauncherWindow : public QWidget {
    Q_OBJECT
public:
    LauncherWindow(AppState& appState, MenuActions actions, QWidget* parent = nullptr);
    void refresh();

protected:
    // The window is the application's only visible part: closing it quits, rather than leave an
    // invisible process holding the hot keys.
    void closeEvent(QCloseEvent* event) override;

private:
    // Grows the window to its content's height at the window's width, up to most of the screen;
    // beyond that the content scrolls.
    void fitContent();

    AppState& appState_;
    MenuActions actions_;
    QScrollArea* scroll_;
    QWidget* content_;
    QVBoxLayout* items_;
    // The height fitContent() gave the window last; another one was chosen by the user.
    std::optional<int> fittedHeight_;
    // The height the user chose last.
    std::optional<int> userHeight_;
};

} // namespace Parlandio::Views
