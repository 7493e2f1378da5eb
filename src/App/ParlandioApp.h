#pragma once

#include <QObject>

#include <memory>

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace Parlandio {

class AppDelegate;
class AppState;

// The tray icon standing in for the menu-bar extra: its icon follows the dictation state and its
// menu offers the basics until the designed menu takes its place. Showing it configures the delegate.
class ParlandioApp : public QObject {
    Q_OBJECT
public:
    ParlandioApp(AppState& appState, AppDelegate& delegate, QObject* parent = nullptr);
    ~ParlandioApp() override;

    void show();

    // The desktop icon-theme name for a menu-bar symbol name.
    static const char* themeIconName(const std::string& symbolName);

private:
    void refresh();

    AppState& appState_;
    AppDelegate& delegate_;
    std::unique_ptr<QSystemTrayIcon> tray_;
    std::unique_ptr<QMenu> menu_;
    QAction* stateAction_ = nullptr;
    QAction* errorAction_ = nullptr;
    QAction* languageAction_ = nullptr;
};

} // namespace Parlandio
