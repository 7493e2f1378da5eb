#pragma once

// What the views show, computed from the shared state without any widget, so it can be checked
// case by case. The widgets only draw these values.

#include "Models/AppState.h"
#include "Models/Types.h"
#include "Services/SpeechPipeline.h"

#include <QColor>
#include <QObject>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace Parlandio {
class AppState;
}

namespace Parlandio::Views {

// ---- Texts of the speech models

QString displayName(WhisperModel model);
QString ramRequirement(WhisperModel model);
QString latencyDescription(WhisperModel model);
// The selected model: the stored value when it names a model, else Small.
WhisperModel selectedModelFor(const std::string& selectedModelRaw);
// "EN" when the stored language is exactly "en", else "DE".
QString languageCode(const std::string& selectedLanguageRaw);

// ---- Menu

enum class MenuItemKind {
    status,
    separator,
    error,
    note,          // a message on something that went through: not in the error colour
    messageAction, // the one step the message leads to
    dictation,
    language,
    hotkey,
    road,
    setup,
    settings,
    quit
};

struct MenuItem {
    MenuItemKind kind;
    QString text;
    bool enabled = false;
    QColor dotColour; // the status item's dot
    QString shortcut; // a key sequence in portable text form, or empty

    bool operator==(const MenuItem&) const = default;
};

struct MenuInputs {
    TranscriptionState state = TranscriptionState::idle;
    bool isModelLoaded = false;
    bool isModelLoading = false;
    std::optional<std::string> errorMessage;
    bool messageIsNote = false;
    AppState::MessageAction messageAction = AppState::MessageAction::none;
    std::string selectedLanguageRaw = "de";
    std::int64_t toggleKeyCode = 49;
    std::int64_t toggleModifiers = 0x80000;
    std::optional<std::string> toggleHotkeyProblem;
    // Which roads serve the hot keys and the insertion, and what the user can do about a missing
    // one; shown only when set (Wayland sessions, where it is not the obvious one).
    QString hotkeyRoad;
    QString insertionRoad;
    QString roadAdvice;

    static MenuInputs from(const AppState& appState);
};

// The roads of this session, told at start and again whenever the desktop changes them;
// MenuInputs::from() hands them to the menu.
void setDesktopRoads(const QString& hotkeys, const QString& insertion, const QString& advice);
// The roads as last told: hot keys and insertion; empty strings until told.
std::pair<QString, QString> desktopRoadLines();
// Runs `changed` after every setDesktopRoads, for as long as `owner` lives.
void onDesktopRoadsChanged(QObject* owner, std::function<void()> changed);

// While idle, a load under way is the state told, whether or not a model was loaded before it: a
// dictation cannot start until it ends.
QColor statusColour(TranscriptionState state, bool isModelLoaded, bool isModelLoading = false);
// The menu entry under a message that leads to the settings' button for the portal's keyboard,
// and the notification's button that does the same.
QString allowDesktopKeyboardText();
// The menu's own way to start and stop a dictation, which works whether or not the hot key does.
QString dictationItemText(TranscriptionState state);
// "Alt+Leertaste ist nicht verfügbar: von einem anderen Programm belegt." for a hot key that could
// not be registered; empty when it works.
QString hotkeyProblemText(std::int64_t keyCode, std::int64_t modifiers,
                          const std::optional<std::string>& problem);
QString statusText(TranscriptionState state, bool isModelLoaded, bool isModelLoading = false);
std::vector<MenuItem> menuItems(const MenuInputs& inputs);

// ---- Overlay

enum class OverlayVariant {
    transcribing, // spinner and "Transkribiere..."
    listening,    // language badge, space, hint
};
OverlayVariant overlayVariant(TranscriptionState state);
// How to stop: the configured toggle hot key, so the hint never names a key that does nothing.
// A hot key that could not be registered is not named; the menu entry is.
QString overlayHint(std::int64_t toggleKeyCode, std::int64_t toggleModifiers, bool toggleRegistered = true);

// The pulse of the recording dot: 0.8 s from small and dim to large and bright, 0.8 s back, for ever.
struct PulseFrame {
    double scale;
    double opacity;
};
inline constexpr int pulseHalfPeriodMs = 800;
PulseFrame pulseAt(std::int64_t elapsedMs);

// ---- Progress

// The whole percent of a completed fraction, truncated toward zero: nothing for a value that is not
// a number or infinite, and 0 to 100 for everything else (out-of-range values are clamped).
std::optional<int> wholePercent(double fraction);

// ---- Model list

enum class TrailingControl { progress, trash, download };

struct ModelRowInputs {
    WhisperModel model;
    bool isSelected = false;
    bool isDownloaded = false;
    bool isDownloading = false;
    double downloadProgress = 0.0; // of the conversion while isConverting
    bool isConverting = false;     // downloaded, being converted for this machine
    bool isWaiting = false;        // waits for another program's installation of the model
    std::optional<ModelSize> size; // what it costs, when the hub told

    bool operator==(const ModelRowInputs&) const = default;
};

std::vector<ModelRowInputs> modelRows(const std::string& selectedModelRaw,
                                      const std::set<std::string>& downloadedModels,
                                      std::optional<WhisperModel> currentlyDownloading,
                                      double downloadProgress);
TrailingControl trailingControl(const ModelRowInputs& row);

// The row's progress block: a bar with its percentage strictly between 0 and 1, else a busy
// indicator with "Lädt..."; while converting, "Wird vorbereitet…" above the percentage.
struct RowProgress {
    bool determinate;
    double fraction; // for the bar, within [0, 1]
    QString text;

    bool operator==(const RowProgress&) const = default;
};
RowProgress rowProgress(double downloadProgress, bool converting = false);
// While an installation waits for another program's installation of the same model to end: the
// row's short form under its busy indicator, and the whole sentence (the setup's text, the row's
// tooltip).
QString installWaitingRowText();
QString installWaitingText();
// "Download 151 MB · auf dem Gerät 78 MB" (the second part when known); empty without a size.
QString sizeDescription(const std::optional<ModelSize>& size);

// ---- First-run setup

inline constexpr int onboardingStepCount = 5;

QColor dotColour(int index, int currentStep);

enum class ModelStepStatus { ready, downloading, failed, waiting };
ModelStepStatus modelStepStatus(bool selectedInstalled, bool isDownloading,
                                const std::optional<std::string>& downloadError);
QString modelStepReadyText(WhisperModel model);
QString modelStepWaitingText(WhisperModel model);
// What the microphone step says where the permission stands but there is nothing to record from:
// `problem` is the settings' label (MicrophoneStatus::noServer, ...).
QString microphoneProblemText(const std::string& problem);
// The setup's percentage under the bar; empty when the fraction is no number.
QString setupPercentText(double downloadProgress);

enum class OnboardingEvent {
    start,             // "Los geht's"
    skip,              // "Überspringen"
    next,              // "Weiter"
    microphoneGranted, // the microphone permission changed to granted
    accessibilityGranted,
    modelInstalled, // the installed models changed and the selected one is among them
    finish,         // "Fertig"
};

// The steps of the first-run setup and the moves between them. A delayed move runs through the
// scheduler given at construction; it only ever moves forward and does nothing once the flow is gone.
class OnboardingFlow {
public:
    using Scheduler = std::function<void(std::chrono::milliseconds, std::function<void()>)>;
    static constexpr std::chrono::milliseconds delay{800};

    explicit OnboardingFlow(Scheduler scheduler);
    ~OnboardingFlow();
    OnboardingFlow(const OnboardingFlow&) = delete;
    OnboardingFlow& operator=(const OnboardingFlow&) = delete;

    int currentStep() const { return currentStep_; }
    // Acts on an event of the step shown; events of other steps change nothing.
    void handle(OnboardingEvent event);

    void moveTo(int step);
    void moveAfterDelay(int step);

    std::function<void(int from, int to)> onStepChanged;
    std::function<void()> onFinish;

private:
    Scheduler scheduler_;
    std::shared_ptr<OnboardingFlow*> self_;
    int currentStep_ = 0;
};

// ---- Hot-key recorder

inline constexpr std::int64_t shiftFlag = 0x20000;
inline constexpr std::int64_t controlFlag = 0x40000;
inline constexpr std::int64_t optionFlag = 0x80000;
inline constexpr std::int64_t commandFlag = 0x100000;
inline constexpr std::int64_t modifierMask = 0x1E0000;
inline constexpr std::int64_t escapeKeyCode = 53;

// The stored key code (Apple virtual key code) of a Qt key, or nothing for a key that has no
// place in the hot-key table (such a key could not be registered).
std::optional<std::int64_t> storedKeyCodeForQtKey(int qtKey);
// Stored modifier bits for Qt modifiers: Shift, Control, Alt (option), Meta (command).
std::int64_t storedModifiersForQt(int qtModifiers);

enum class CaptureDecision { cancel, store, ignore };
struct Hotkey {
    std::int64_t keyCode;
    std::int64_t modifiers;
    bool operator==(const Hotkey&) const = default;
};
// Escape cancels. A key is stored only with Control, Option or Command held: Shift alone would make
// an ordinary capital letter a system-wide hot key. A key outside the table, or the combination the
// other hot key already uses, is ignored and recording goes on.
CaptureDecision decideCapture(std::optional<std::int64_t> keyCode, std::int64_t modifiers,
                              std::optional<Hotkey> otherHotkey);

} // namespace Parlandio::Views
