#pragma once

#include "Models/NotificationCenter.h"
#include "Models/Types.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

class QSettings;

namespace Parlandio {

// The one observable state object shared by the application core and its user interface. Lives
// on the main thread. Session fields start fresh at every launch; the settings live in an
// INI file and are read on every access and written at once on every assignment.
class AppState : public QObject {
    Q_OBJECT
public:
    // Settings go to $XDG_CONFIG_HOME/Parlandio/Parlandio.conf (~/.config when unset).
    explicit AppState(QObject* parent = nullptr);
    // Settings go to the given INI file; notifications to the given center.
    AppState(const QString& settingsFile, NotificationCenter& center, QObject* parent = nullptr);
    ~AppState() override;

    static QString defaultSettingsFile();

    // Session fields. Each setter announces a change (changed()) only when the value differs.
    TranscriptionState state() const { return state_; }
    void setState(TranscriptionState value);
    bool showOverlay() const { return showOverlay_; }
    void setShowOverlay(bool value);
    const std::string& lastInsertedText() const { return lastInsertedText_; }
    void setLastInsertedText(const std::string& value);
    std::int64_t lastInsertionLength() const { return lastInsertionLength_; }
    void setLastInsertionLength(std::int64_t value);
    bool isModelLoaded() const { return isModelLoaded_; }
    void setIsModelLoaded(bool value);
    bool isModelLoading() const { return isModelLoading_; }
    void setIsModelLoading(bool value);
    bool hasAccessibilityPermission() const { return hasAccessibilityPermission_; }
    void setHasAccessibilityPermission(bool value);
    bool hasMicrophonePermission() const { return hasMicrophonePermission_; }
    void setHasMicrophonePermission(bool value);
    // Why there is nothing to record from although the permission stands (no sound server, no
    // input device), in German for the user; nothing when a microphone is there.
    const std::optional<std::string>& microphoneProblem() const { return microphoneProblem_; }
    void setMicrophoneProblem(std::optional<std::string> value);
    // The message for the user, as a failure with nowhere to lead (see setMessage).
    const std::optional<std::string>& errorMessage() const { return errorMessage_; }
    void setErrorMessage(std::optional<std::string> value) {
        setMessage(std::move(value), MessageKind::failure, MessageAction::none);
    }
    // What the message is: a failure, shown in the error colour, or a note on something that went
    // through; and the one step it leads the user to, if any.
    enum class MessageKind { failure, note };
    enum class MessageAction {
        none,
        allowDesktopKeyboard, // the settings, at the button that asks for the portal's keyboard again
    };
    void setMessage(std::optional<std::string> value, MessageKind kind, MessageAction action);
    MessageKind messageKind() const { return messageKind_; }
    MessageAction messageAction() const { return messageAction_; }
    // Why a hot key could not be registered (German, for the user); nothing while it works.
    const std::optional<std::string>& toggleHotkeyProblem() const { return toggleHotkeyProblem_; }
    void setToggleHotkeyProblem(std::optional<std::string> value);
    const std::optional<std::string>& correctionHotkeyProblem() const { return correctionHotkeyProblem_; }
    void setCorrectionHotkeyProblem(std::optional<std::string> value);

    // Stored settings. A missing or unreadable value reads as the default, which is not written.
    std::string selectedLanguageRaw() const;
    void setSelectedLanguageRaw(const std::string& value);
    std::string selectedModelRaw() const;
    void setSelectedModelRaw(const std::string& value);
    std::int64_t toggleHotkeyKeyCode() const;
    void setToggleHotkeyKeyCode(std::int64_t value);
    std::int64_t toggleHotkeyModifiers() const;
    void setToggleHotkeyModifiers(std::int64_t value);
    std::int64_t correctionHotkeyKeyCode() const;
    void setCorrectionHotkeyKeyCode(std::int64_t value);
    std::int64_t correctionHotkeyModifiers() const;
    void setCorrectionHotkeyModifiers(std::int64_t value);
    bool launchAtLogin() const;
    void setLaunchAtLogin(bool value);
    bool hasCompletedOnboarding() const;
    void setHasCompletedOnboarding(bool value);
    // The desktop portal's token for restoring the user's grant of its remote-desktop keyboard at
    // the next start; empty where there is none.
    std::string remoteDesktopRestoreToken() const;
    void setRemoteDesktopRestoreToken(const std::string& value);

    // Derived members.
    SupportedLanguage selectedLanguage() const;
    void setSelectedLanguage(SupportedLanguage language);
    WhisperModel selectedModel() const;
    // Stores the raw value, then posts "modelSelectionChanged", also when unchanged.
    void setSelectedModel(WhisperModel model);
    std::string menuBarIconName() const;
    void toggleLanguage();

signals:
    // A session field changed.
    void changed();
    // A stored setting was written through this object.
    void settingsChanged();
    // A message for the user was set, also when it repeats the one already shown.
    void messagePosted(const QString& message);

private:
    std::string readString(const char* key, const char* fallback) const;
    std::int64_t readInt(const char* key, std::int64_t fallback) const;
    bool readBool(const char* key, bool fallback) const;
    void write(const char* key, const QVariant& value);

    std::unique_ptr<QSettings> settings_;
    NotificationCenter& center_;

    TranscriptionState state_ = TranscriptionState::idle;
    bool showOverlay_ = false;
    std::string lastInsertedText_;
    std::int64_t lastInsertionLength_ = 0;
    bool isModelLoaded_ = false;
    bool isModelLoading_ = false;
    bool hasAccessibilityPermission_ = false;
    bool hasMicrophonePermission_ = false;
    std::optional<std::string> errorMessage_;
    MessageKind messageKind_ = MessageKind::failure;
    MessageAction messageAction_ = MessageAction::none;
    std::optional<std::string> toggleHotkeyProblem_;
    std::optional<std::string> microphoneProblem_;
    std::optional<std::string> correctionHotkeyProblem_;
};

} // namespace Parlandio
