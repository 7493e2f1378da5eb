#pragma once

#include "Views/ViewServices.h"

#include <QTabWidget>
#include <QWidget>

#include <cstdint>
#include <optional>
#include <utility>

class QAbstractButton;
class QCheckBox;
class QLabel;
class QPushButton;
class QScrollArea;

namespace Parlandio {
class AppState;
class ModelManager;
} // namespace Parlandio

namespace Parlandio::Views {

class HotkeyRecorderView;
class ModelDownloadView;

// Language, both hot keys, the login item and the permissions.
class GeneralSettingsView : public QWidget {
    Q_OBJECT
public:
    GeneralSettingsView(AppState& appState, const ViewServices& services, QWidget* parent = nullptr);

    // Registers or removes the login item; on failure the setting (and the switch) go back to the
    // state before the change, without calling the service again.
    void updateLaunchAtLogin(bool enabled);
    // Gives the keyboard focus to the recorder of a hot key that could not be registered: a click
    // (or Space) there, and the next key replaces it.
    void focusTakenKey();
    QAbstractButton* germanButton() const { return german_; }
    QAbstractButton* englishButton() const { return english_; }
    HotkeyRecorderView* toggleRecorder() const { return toggleRecorder_; }
    HotkeyRecorderView* correctionRecorder() const { return correctionRecorder_; }
    QCheckBox* launchAtLoginSwitch() const { return launchAtLogin_; }
    QLabel* microphoneStatus() const { return microphoneStatus_; }
    QLabel* accessibilityStatus() const { return accessibilityStatus_; }
    QPushButton* microphoneButton() const { return microphoneButton_; }
    // Below the microphone row: what to open or install where its button found no settings program.
    QLabel* microphoneAdvice() const { return microphoneAdvice_; }
    QPushButton* accessibilityButton() const { return accessibilityButton_; }
    QLabel* permissionHint() const { return hint_; }
    // The compositor's binding lines for both keys, and the button that copies them (absent where
    // the desktop binds keys another way).
    QLabel* bindingLines() const { return bindingLines_; }
    QPushButton* copyBindingsButton() const { return copyBindings_; }
    // In GNOME sessions: what the desktop's own custom shortcuts would hold, and the buttons that
    // write them (again, after a key change) and remove them (absent elsewhere).
    QLabel* gnomeShortcutsPreview() const { return gnomePreview_; }
    QPushButton* createGnomeShortcutsButton() const { return gnomeCreate_; }
    QPushButton* removeGnomeShortcutsButton() const { return gnomeRemove_; }
    QLabel* gnomeShortcutsStatus() const { return gnomeStatus_; }
    // Shown while GNOME holds the toggle key: takes the free key proposed and writes the shortcuts.
    QPushButton* adoptFreeKeyButton() const { return gnomeAdopt_; }
    // Where the desktop portal offers its keyboard: what the grant stands at, and the button that
    // asks the desktop for it (absent elsewhere).
    QLabel* remoteDesktopLine() const { return remoteDesktopLine_; }
    QPushButton* remoteDesktopButton() const { return remoteDesktopButton_; }

private:
    void refresh();
    void refreshGnomeShortcuts();
    void refreshRemoteDesktop();

    AppState& appState_;
    ViewServices services_;
    QAbstractButton* german_;
    QAbstractButton* english_;
    HotkeyRecorderView* toggleRecorder_;
    HotkeyRecorderView* correctionRecorder_;
    QCheckBox* launchAtLogin_;
    QLabel* microphoneIcon_;
    QLabel* microphoneStatus_;
    QPushButton* microphoneButton_;
    QLabel* microphoneAdvice_;
    QLabel* accessibilityIcon_;
    QLabel* accessibilityStatus_;
    QPushButton* accessibilityButton_;
    QLabel* hint_;
    QLabel* bindingLines_ = nullptr;
    QPushButton* copyBindings_ = nullptr;
    QLabel* gnomePreview_ = nullptr;
    QPushButton* gnomeCreate_ = nullptr;
    QPushButton* gnomeRemove_ = nullptr;
    QLabel* gnomeStatus_ = nullptr;
    QPushButton* gnomeAdopt_ = nullptr;
    std::optional<std::pair<std::int64_t, std::int64_t>> freeToggleKey_; // what gnomeAdopt_ takes
    QLabel* remoteDesktopLine_ = nullptr;
    QPushButton* remoteDesktopButton_ = nullptr;
};

// The models: a title, a note, the model list and the last download's failure.
class ModelSettingsView : public QWidget {
    Q_OBJECT
public:
    ModelSettingsView(AppState& appState, ModelManager& modelManager, QWidget* parent = nullptr);
    ModelDownloadView* list() const { return list_; }
    QLabel* errorLine() const { return error_; }
    QLabel* leftoversLine() const { return leftovers_; }

private:
    void refresh();
    ModelManager& modelManager_;
    ModelDownloadView* list_;
    QLabel* error_;
    QLabel* leftovers_;
};

class AboutView : public QWidget {
    Q_OBJECT
public:
    explicit AboutView(QWidget* parent = nullptr);
};

// The settings window: three tabs at a fixed 480 by 400. Every control writes at once; closing the
// window keeps everything.
class SettingsView : public QTabWidget {
    Q_OBJECT
public:
    static constexpr int width = 480;
    static constexpr int height = 400;

    SettingsView(AppState& appState, ModelManager& modelManager, ViewServices services,
                 QWidget* parent = nullptr);

    GeneralSettingsView* general() const { return general_; }
    ModelSettingsView* models() const { return models_; }
    AboutView* about() const { return about_; }

    // Opens the window, or brings it forward.
    void present();
    // The same, at the button that asks the desktop portal for its keyboard (in sight, with the
    // keyboard focus), where there is one.
    void presentAtDesktopKeyboard();

private:
    QScrollArea* generalPage_;
    GeneralSettingsView* general_;
    ModelSettingsView* models_;
    AboutView* about_;
    bool placed_ = false;
};

} // namespace Parlandio::Views
