/*
 * Holds the application's state in two groups. Transient fields live in memory, and their setters
 * emit changed() only when the value differs. Preferences live in an INI file: getters read it on
 * each call with a fallback, and setters store, sync and emit settingsChanged(). Typed accessors
 * for language and model sit on top of the raw string ones, and choosing a model through its typed
 * setter also posts a notification.
 */
#include "Models/AppState.h"

#include <QDir>
#include <QSettings>

#include <cstdlib>

namespace Parlandio {

namespace {
// These names are the keys in the settings file, so renaming one makes a stored value unreachable
// and its getter return the fallback.
constexpr const char* kSelectedLanguage = "selectedLanguage";
constexpr const char* kSelectedModel = "selectedModel";
constexpr const char* kToggleKeyCode = "toggleHotkeyKeyCode";
constexpr const char* kToggleModifiers = "toggleHotkeyModifiers";
constexpr const char* kCorrectionKeyCode = "correctionHotkeyKeyCode";
constexpr const char* kCorrectionModifiers = "correctionHotkeyModifiers";
constexpr const char* kLaunchAtLogin = "launchAtLogin";
constexpr const char* kRemoteDesktopRestoreToken = "remoteDesktopRestoreToken";
constexpr const char* kHasCompletedOnboarding = "hasCompletedOnboarding";

// Reports whether the field changed. The setters below emit only then, so a listener that sets the
// same value again does not start a loop.
template <class T> bool assign(T& field, T value) {
    if (field == value) return false;
    field = std::move(value);
    return true;
}
} // namespace

QString AppState::defaultSettingsFile() {
    QString base = QString::fromLocal8Bit(qgetenv("XDG_CONFIG_HOME"));
    // An unset variable and an empty one both arrive as an empty string and lead to the same
    // fallback under the home directory.
    if (base.isEmpty()) base = QDir::homePath() + "/.config";
    return base + "/Parlandio/Parlandio.conf";
}

AppState::AppState(QObject* parent)
    : AppState(defaultSettingsFile(), NotificationCenter::defaultCenter(), parent) {}

// Takes the file and the notification center from the caller, so an instance can run apart from
// the user's own settings. The INI format is fixed here and does not depend on the platform's
// default.
AppState::AppState(const QString& settingsFile, NotificationCenter& center, QObject* parent)
    : QObject(parent), settings_(std::make_unique<QSettings>(settingsFile, QSettings::IniFormat)),
      center_(center) {}

// Defined here, where QSettings is a complete type, as std::unique_ptr needs to delete it.
AppState::~AppState() = default;

// The field is updated before the signal goes out, so directly connected listeners already read
// the new value. The setters below follow the same pattern.
void AppState::setState(TranscriptionState value) {
    if (assign(state_, value)) emit changed();
}
void AppState::setShowOverlay(bool value) {
    if (assign(showOverlay_, value)) emit changed();
}
void AppState::setLastInsertedText(const std::string& value) {
    if (assign(lastInsertedText_, value)) emit changed();
}
void AppState::setLastInsertionLength(std::int64_t value) {
    if (assign(lastInsertionLength_, value)) emit changed();
}
// An empty optional clears the problem; it differs from an optional holding an empty string, so
// moving between the two emits changed().
void AppState::setMicrophoneProblem(std::optional<std::string> value) {
    if (assign(microphoneProblem_, std::move(value))) emit changed();
}

void AppState::setToggleHotkeyProblem(std::optional<std::string> value) {
    if (assign(toggleHotkeyProblem_, std::move(value))) emit changed();
}

void AppState::setCorrectionHotkeyProblem(std::optional<std::string> value) {
    if (assign(correctionHotkeyProblem_, std::move(value))) emit changed();
}

void AppState::setIsModelLoaded(bool value) {
    if (assign(isModelLoaded_, value)) emit changed();
}
void AppState::setIsModelLoading(bool value) {
    if (assign(isModelLoading_, value)) emit changed();
}
void AppState::setHasAccessibilityPermission(bool value) {
    if (assign(hasAccessibilityPermission_, value)) emit changed();
}
void AppState::setHasMicrophonePermission(bool value) {
    if (assign(hasMicrophonePermission_, value)) emit changed();
}
void AppState::setMessage(std::optional<std::string> value, MessageKind kind, MessageAction action) {
    // Both are taken now because value is moved from further down, before the text is posted.
    const QString posted = value ? QString::fromStdString(*value) : QString();
    const bool hasMessage = value.has_value();
    // Clearing the message also resets kind and action, whatever the caller passed, so nothing of
    // the previous message lingers.
    if (!hasMessage) {
        kind = MessageKind::failure;
        action = MessageAction::none;
    }
    bool differs = assign(errorMessage_, std::move(value));
    // assign stands to the left of || so that it runs in any case; the other way round, a changed
    // text would skip storing the new kind.
    differs = assign(messageKind_, kind) || differs;
    differs = assign(messageAction_, action) || differs;
    // Three fields, but at most one changed(), sent once all of them are consistent.
    if (differs) emit changed();
    // Sent even when nothing differs, so repeating the same message announces it again; clearing
    // sends nothing.
    if (hasMessage) emit messagePosted(posted);
}

std::string AppState::readString(const char* key, const char* fallback) const {
    QVariant value = settings_->value(key);
    // Invalid means the key is absent. A stored empty string is valid and is returned as it is.
    if (!value.isValid()) return fallback;
    return value.toString().toStdString();
}

std::int64_t AppState::readInt(const char* key, std::int64_t fallback) const {
    QVariant value = settings_->value(key);
    if (!value.isValid()) return fallback;
    bool ok = false;
    // INI values come back as text, so the number is parsed here; text that is not a number yields
    // the fallback.
    qlonglong result = value.toLongLong(&ok);
    return ok ? result : fallback;
}

bool AppState::readBool(const char* key, bool fallback) const {
    QVariant value = settings_->value(key);
    if (!value.isValid()) return fallback;
    // Only these four spellings count, ignoring case and surrounding blanks. QVariant's own
    // conversion would take other non-empty text, such as "no", as true.
    QString text = value.toString().trimmed().toLower();
    if (text == "true" || text == "1") return true;
    if (text == "false" || text == "0") return false;
    return fallback;
}

// Syncs at once so the value reaches the file without waiting for the event loop, and signals last
// so listeners read the new value. Unlike assign, it signals even when the value is unchanged.
void AppState::write(const char* key, const QVariant& value) {
    settings_->setValue(key, value);
    settings_->sync();
    emit settingsChanged();
}

// Returns the stored text unchecked, which may name no known language; selectedLanguage() deals
// with that.
std::string AppState::selectedLanguageRaw() const {
    return readString(kSelectedLanguage, "de");
}
void AppState::setSelectedLanguageRaw(const std::string& value) {
    write(kSelectedLanguage, QString::fromStdString(value));
}
std::string AppState::selectedModelRaw() const {
    return readString(kSelectedModel, "openai_whisper-small");
}
void AppState::setSelectedModelRaw(const std::string& value) {
    write(kSelectedModel, QString::fromStdString(value));
}
std::int64_t AppState::toggleHotkeyKeyCode() const {
    return readInt(kToggleKeyCode, 49);
}
void AppState::setToggleHotkeyKeyCode(std::int64_t value) {
    // std::int64_t may be long, a type distinct from qlonglong, so the cast settles which QVariant
    // constructor is used.
    write(kToggleKeyCode, qlonglong(value));
}
std::int64_t AppState::toggleHotkeyModifiers() const {
    return readInt(kToggleModifiers, 0x80000);
}
// Stored apart from the key code. Changing both signals twice, and between the two calls listeners
// see the new key code with the old modifiers.
void AppState::setToggleHotkeyModifiers(std::int64_t value) {
    write(kToggleModifiers, qlonglong(value));
}
std::int64_t AppState::correctionHotkeyKeyCode() const {
    return readInt(kCorrectionKeyCode, 6);
}
void AppState::setCorrectionHotkeyKeyCode(std::int64_t value) {
    write(kCorrectionKeyCode, qlonglong(value));
}
std::int64_t AppState::correctionHotkeyModifiers() const {
    return readInt(kCorrectionModifiers, 0x80000);
}
void AppState::setCorrectionHotkeyModifiers(std::int64_t value) {
    write(kCorrectionModifiers, qlonglong(value));
}
bool AppState::launchAtLogin() const {
    return readBool(kLaunchAtLogin, false);
}
void AppState::setLaunchAtLogin(bool value) {
    // Only records the preference and signals; this method itself does not register anything with
    // the desktop.
    write(kLaunchAtLogin, value);
}
bool AppState::hasCompletedOnboarding() const {
    return readBool(kHasCompletedOnboarding, false);
}
void AppState::setHasCompletedOnboarding(bool value) {
    write(kHasCompletedOnboarding, value);
}

std::string AppState::remoteDesktopRestoreToken() const {
    // An empty result stands for no stored token, matching the setter, which removes the key when
    // given an empty string.
    return readString(kRemoteDesktopRestoreToken, "");
}
void AppState::setRemoteDesktopRestoreToken(const std::string& value) {
    if (value.empty()) {
        // Removing bypasses write(), so the sync and the signal are repeated here.
        settings_->remove(kRemoteDesktopRestoreToken);
        settings_->sync();
        emit settingsChanged();
        return;
    }
    write(kRemoteDesktopRestoreToken, QString::fromStdString(value));
}

SupportedLanguage AppState::selectedLanguage() const {
    // Two fallbacks meet here: a missing key already reads as "de", and value_or covers stored
    // text that names no supported language.
    return supportedLanguageFromRaw(selectedLanguageRaw()).value_or(SupportedLanguage::de);
}

void AppState::setSelectedLanguage(SupportedLanguage language) {
    setSelectedLanguageRaw(std::string(rawValue(language)));
}

WhisperModel AppState::selectedModel() const {
    return whisperModelFromRaw(selectedModelRaw()).value_or(WhisperModel::small);
}

void AppState::setSelectedModel(WhisperModel model) {
    // Stored before the post, so observers that read the model back get the new one. Calling
    // setSelectedModelRaw directly changes the setting without this notification.
    setSelectedModelRaw(std::string(rawValue(model)));
    center_.post(Notifications::modelSelectionChanged);
}

std::string AppState::menuBarIconName() const {
    switch (state_) {
    case TranscriptionState::idle:
        return "mic";
    case TranscriptionState::recording:
        return "mic.fill";
    case TranscriptionState::transcribing:
        return "ellipsis.circle";
    case TranscriptionState::inserting:
        return "text.cursor";
    }
    // Reached only if state_ holds a value outside the enumerators; it then shows the idle icon.
    return "mic";
}

void AppState::toggleLanguage() {
    // Everything other than English switches to "en". Unknown stored text reads as German, so it
    // also goes to "en" and the next toggle gives "de".
    setSelectedLanguageRaw(selectedLanguage() == SupportedLanguage::en ? "de" : "en");
}

} // namespace Parlandio
