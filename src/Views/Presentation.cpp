/*
 * Turns application state into the texts, colours and small value structs that the menu, overlay,
 * model list, first-run setup and hot-key recorder show. State reaches the menu in two steps:
 * MenuInputs::from() takes a snapshot and menuItems() lays it out as rows. The only state kept
 * here is the pair of function-local statics for the road lines and their listeners, and the step
 * held by an OnboardingFlow. setDesktopRoads() writes the lines before it calls the listeners, so
 * a listener that reads them back gets the new ones. None of this is locked, so callers have to
 * share one thread.
 */
#include "Views/Presentation.h"

#include "Models/AppState.h"
#include "Services/AudioRecorder.h"
#include "Services/HotkeyManager.h"
#include "Views/Palette.h"

#include <QEasingCurve>
#include <QPointer>

#include <algorithm>
#include <cmath>
#include <utility>

namespace Parlandio::Views {

QString displayName(WhisperModel model) {
    return QString::fromUtf8(modelDisplayName(model));
}

QString ramRequirement(WhisperModel model) {
    switch (model) {
    case WhisperModel::tiny:
        return QStringLiteral("~100 MB");
    case WhisperModel::base:
        return QStringLiteral("~180 MB");
    case WhisperModel::small:
        return QStringLiteral("~500 MB");
    case WhisperModel::largeTurbo:
        return QStringLiteral("~2 GB");
    }
    // Reached only for a value outside the enumerators. A model added without a case here would
    // turn the setup sentence of modelStepWaitingText() into "herunter ( RAM)".
    return {};
}

QString latencyDescription(WhisperModel model) {
    switch (model) {
    case WhisperModel::tiny:
        return QStringLiteral("Blitzschnell (~0.3s), geringste Genauigkeit");
    case WhisperModel::base:
        return QStringLiteral("Schnell (~0.5s), guter Kompromiss");
    case WhisperModel::small:
        return QStringLiteral("~1-2s Latenz, empfohlen für DE/EN");
    case WhisperModel::largeTurbo:
        return QStringLiteral("~3-5s Latenz, maximale Genauigkeit");
    }
    return {};
}

WhisperModel selectedModelFor(const std::string& raw) {
    return whisperModelFromRaw(raw).value_or(WhisperModel::small);
}

// An unknown raw value gives an empty optional, which compares unequal to SupportedLanguage::en
// and so ends at "DE".
QString languageCode(const std::string& raw) {
    return supportedLanguageFromRaw(raw) == SupportedLanguage::en ? QStringLiteral("EN")
                                                                  : QStringLiteral("DE");
}

// ---- Menu

namespace {
// The session's road lines as the menu shows them, kept for menus made later.
struct MenuRoadLines {
    QString hotkeys, insertion, advice;
};
// The one shared object, built on the first call. The reference lets setDesktopRoads() replace all
// three lines in one assignment.
MenuRoadLines& desktopRoads() {
    static MenuRoadLines roads;
    return roads;
}
} // namespace

// A listener has no way to unregister: the QPointer turns null when its owner is destroyed, and
// that ends it.
struct RoadListener {
    QPointer<QObject> owner;
    std::function<void()> changed;
};
std::vector<RoadListener>& roadListeners() {
    static std::vector<RoadListener> listeners;
    return listeners;
}

void setDesktopRoads(const QString& hotkeys, const QString& insertion, const QString& advice) {
    // Stored before any listener runs, since listeners take no arguments and fetch the lines
    // through desktopRoadLines().
    desktopRoads() = {hotkeys, insertion, advice};
    auto& listeners = roadListeners();
    // The only place the list shrinks; entries of destroyed owners stay in it, unused, until the
    // next change.
    std::erase_if(listeners, [](const RoadListener& listener) { return listener.owner.isNull(); });
    // The round runs over a copy, because a callback may register another listener and the
    // push_back could move the vector's storage under the loop. A listener added that way is first
    // called at the next change. The owner is tested again before each call, as an earlier
    // callback may have destroyed it.
    const auto current = listeners;
    for (const auto& listener : current)
        if (listener.owner) listener.changed();
}

std::pair<QString, QString> desktopRoadLines() {
    return {desktopRoads().hotkeys, desktopRoads().insertion};
}

// Registering does not call the listener, so the caller shows the current lines itself first.
// Registering twice means two calls per change, and a null owner is dropped without a call.
void onDesktopRoadsChanged(QObject* owner, std::function<void()> changed) {
    roadListeners().push_back({owner, std::move(changed)});
}

// Copies everything into values, so menuItems() works on one consistent moment; a later change of
// the state or the roads needs a new snapshot.
MenuInputs MenuInputs::from(const AppState& appState) {
    MenuInputs inputs;
    inputs.hotkeyRoad = desktopRoads().hotkeys;
    inputs.insertionRoad = desktopRoads().insertion;
    inputs.roadAdvice = desktopRoads().advice;
    inputs.state = appState.state();
    inputs.isModelLoaded = appState.isModelLoaded();
    inputs.isModelLoading = appState.isModelLoading();
    inputs.errorMessage = appState.errorMessage();
    inputs.messageIsNote = appState.messageKind() == AppState::MessageKind::note;
    inputs.messageAction = appState.messageAction();
    inputs.selectedLanguageRaw = appState.selectedLanguageRaw();
    inputs.toggleKeyCode = appState.toggleHotkeyKeyCode();
    inputs.toggleModifiers = appState.toggleHotkeyModifiers();
    inputs.toggleHotkeyProblem = appState.toggleHotkeyProblem();
    return inputs;
}

QColor statusColour(TranscriptionState state, bool isModelLoaded, bool isModelLoading) {
    switch (state) {
    case TranscriptionState::idle:
        // Green means a dictation can start; without a model, or during a load, it cannot.
        return isModelLoaded && !isModelLoading ? Palette::systemGreen() : Palette::systemGrey();
    case TranscriptionState::recording:
        return Palette::systemRed();
    case TranscriptionState::transcribing:
        return Palette::systemOrange();
    case TranscriptionState::inserting:
        return Palette::systemBlue();
    }
    return Palette::systemGreen();
}

// While idle, loading is tested before loaded: a reload with the old model still present gives
// "Modell wird geladen...", not "Bereit", in step with the grey dot of statusColour().
QString statusText(TranscriptionState state, bool isModelLoaded, bool isModelLoading) {
    switch (state) {
    case TranscriptionState::idle:
        // A press during a load is told to wait for it: the line above that answer says the same.
        if (isModelLoading) return QStringLiteral("Modell wird geladen...");
        return isModelLoaded ? QStringLiteral("Bereit") : QStringLiteral("Kein Modell geladen");
    case TranscriptionState::recording:
        return QStringLiteral("Aufnahme...");
    case TranscriptionState::transcribing:
        return QStringLiteral("Transkribiere...");
    case TranscriptionState::inserting:
        return QStringLiteral("Füge Text ein...");
    }
    return {};
}

QString allowDesktopKeyboardText() {
    return QStringLiteral("Tastatur erneut erlauben …");
}

// While transcribing or inserting this already reads "Diktat starten"; menuItems() disables the
// row in those two states.
QString dictationItemText(TranscriptionState state) {
    return state == TranscriptionState::recording ? QStringLiteral("Diktat beenden")
                                                  : QStringLiteral("Diktat starten");
}

QString hotkeyProblemText(std::int64_t keyCode, std::int64_t modifiers,
                          const std::optional<std::string>& problem) {
    if (!problem) return {};
    // The closing full stop is added here, so the problem text has to come without one.
    return QString::fromStdString(HotkeyManager::hotkeyDisplayString(keyCode, modifiers)) +
           QStringLiteral(" ist nicht verfügbar: ") + QString::fromStdString(*problem) + QLatin1Char('.');
}

// Rows are appended in the order they appear. Separators are placed by hand, the one before a
// message only together with that message, so two never stand side by side.
std::vector<MenuItem> menuItems(const MenuInputs& in) {
    std::vector<MenuItem> items;
    // The defaults make a row that only informs: disabled, without shortcut and with an invalid
    // dot colour. Rows that can be chosen pass true.
    auto add = [&](MenuItemKind kind, QString text = {}, bool enabled = false, QString shortcut = {}) {
        items.push_back(MenuItem{kind, std::move(text), enabled, QColor(), std::move(shortcut)});
    };
    add(MenuItemKind::status, statusText(in.state, in.isModelLoaded, in.isModelLoading));
    // Has to follow the status row's add() directly, as back() is whichever row was added last.
    items.back().dotColour = statusColour(in.state, in.isModelLoaded, in.isModelLoading);
    if (in.errorMessage) {
        add(MenuItemKind::separator);
        add(in.messageIsNote ? MenuItemKind::note : MenuItemKind::error, QString::fromStdString(*in.errorMessage));
        // Nested in the message's block: an action without a message gives no row.
        if (in.messageAction == AppState::MessageAction::allowDesktopKeyboard)
            add(MenuItemKind::messageAction, allowDesktopKeyboardText(), true);
    }
    add(MenuItemKind::separator);
    // Recording is not busy, because the same row then has to stay enabled to end the dictation.
    const bool busy =
        in.state == TranscriptionState::transcribing || in.state == TranscriptionState::inserting;
    add(MenuItemKind::dictation, dictationItemText(in.state), !busy);
    add(MenuItemKind::language, QStringLiteral("Sprache: ") + languageCode(in.selectedLanguageRaw), true);
    // Left disabled: the row only shows the key, with a suffix when it could not be registered.
    // The reason is not repeated here; hotkeyProblemText() gives it.
    add(MenuItemKind::hotkey,
        QStringLiteral("Hotkey: ") +
            QString::fromStdString(HotkeyManager::hotkeyDisplayString(in.toggleKeyCode, in.toggleModifiers)) +
            (in.toggleHotkeyProblem ? QStringLiteral(" (nicht verfügbar)") : QString()));
    if (!in.hotkeyRoad.isEmpty())
        add(MenuItemKind::road, QStringLiteral("Tastenkürzel über: ") + in.hotkeyRoad);
    if (!in.insertionRoad.isEmpty())
        add(MenuItemKind::road, QStringLiteral("Einfügen über: ") + in.insertionRoad);
    if (!in.roadAdvice.isEmpty()) add(MenuItemKind::road, in.roadAdvice);
    add(MenuItemKind::separator);
    add(MenuItemKind::setup, QStringLiteral("Einrichtung..."), true);
    add(MenuItemKind::settings, QStringLiteral("Einstellungen..."), true, QStringLiteral("Ctrl+,"));
    add(MenuItemKind::separator);
    add(MenuItemKind::quit, QStringLiteral("Parlandio beenden"), true, QStringLiteral("Ctrl+Q"));
    return items;
}

// ---- Overlay

OverlayVariant overlayVariant(TranscriptionState state) {
    // Each state other than transcribing gives the listening form, idle and inserting included.
    return state == TranscriptionState::transcribing ? OverlayVariant::transcribing
                                                     : OverlayVariant::listening;
}

QString overlayHint(std::int64_t keyCode, std::int64_t modifiers, bool registered) {
    // The quoted words are those dictationItemText() gives while recording; change both together
    // or the hint names an entry the menu does not have.
    if (!registered) return QStringLiteral("Beenden über „Diktat beenden“ im Menü");
    return QString::fromStdString(HotkeyManager::hotkeyDisplayString(keyCode, modifiers)) +
           QStringLiteral(" zum Beenden");
}

// A triangle wave, then an easing curve. At 400 ms linear is 400/800 = 0.5 and the eased value is
// 0.5 too, giving scale 1.05 and opacity 0.8; at 1200 ms the falling half gives (1600 - 1200)/800
// = 0.5 and the same frame.
PulseFrame pulseAt(std::int64_t elapsedMs) {
    std::int64_t period = 2 * pulseHalfPeriodMs;
    // In C++ the remainder keeps the sign of the dividend, so the period is added and the
    // remainder taken again: -200 gives -200, then 1400, a valid phase.
    std::int64_t phase = ((elapsedMs % period) + period) % period;
    double linear = phase <= pulseHalfPeriodMs ? double(phase) / pulseHalfPeriodMs
                                               : double(period - phase) / pulseHalfPeriodMs;
    double eased = QEasingCurve(QEasingCurve::InOutQuad).valueForProgress(linear);
    // With eased within 0 to 1, the scale runs from 0.8 to 1.3 and the opacity from 0.6 to 1.0.
    return {0.8 + 0.5 * eased, 0.6 + 0.4 * eased};
}

// ---- Progress

std::optional<int> wholePercent(double fraction) {
    // Has to come before the clamp: NaN passes through std::clamp unchanged, and converting it to
    // int is undefined.
    if (!std::isfinite(fraction)) return std::nullopt;
    fraction = std::clamp(fraction, 0.0, 1.0);
    // Truncating keeps 100 for a finished fraction: 0.999 gives 99, where rounding would already
    // show 100.
    return static_cast<int>(std::trunc(fraction * 100.0));
}

// ---- Model list

std::vector<ModelRowInputs> modelRows(const std::string& selectedModelRaw,
                                      const std::set<std::string>& downloadedModels,
                                      std::optional<WhisperModel> currentlyDownloading,
                                      double downloadProgress) {
    // Resolved once through the fallback, so an unknown stored name still marks the Small row as
    // selected.
    WhisperModel selected = selectedModelFor(selectedModelRaw);
    std::vector<ModelRowInputs> rows;
    for (WhisperModel model : allWhisperModels) {
        // Positional initialisation: the order must match the fields of ModelRowInputs, and the
        // fields after downloadProgress keep their defaults. The same progress goes into every
        // row, so it means something only where isDownloading is set. An empty
        // currentlyDownloading equals no model.
        rows.push_back({model, model == selected, downloadedModels.count(std::string(rawValue(model))) != 0,
                        currentlyDownloading == model, downloadProgress});
    }
    return rows;
}

TrailingControl trailingControl(const ModelRowInputs& row) {
    // Tested first, so a model that is on disk and being fetched again shows its progress and not
    // the trash.
    if (row.isDownloading) return TrailingControl::progress;
    if (row.isDownloaded) return TrailingControl::trash;
    return TrailingControl::download;
}

RowProgress rowProgress(double progress, bool converting) {
    // The ends count as busy: 0.0 and 1.0 give no percentage, while 0.004 is determinate and reads
    // "0%". With 0.5 the text is "50%", or "Wird vorbereitet…" with "50%" below it while
    // converting.
    const bool determinate = std::isfinite(progress) && progress > 0.0 && progress < 1.0;
    const double fraction = determinate ? progress : 0.0;
    // The dereference relies on determinate, which implies a finite value, the one condition under
    // which wholePercent() answers.
    const QString percent =
        determinate ? QString::number(*wholePercent(progress)) + QLatin1Char('%') : QString();
    // The conversion says what it does, its percentage on a line of its own so the row stays narrow.
    if (converting)
        return {determinate, fraction,
                QStringLiteral("Wird vorbereitet…") + (determinate ? "\n" + percent : "")};
    return {determinate, fraction, determinate ? percent : QStringLiteral("Lädt...")};
}

QString installWaitingRowText() {
    return QStringLiteral("Wartet auf die laufende\nInstallation…");
}

QString installWaitingText() {
    return QStringLiteral("Wartet auf die laufende Installation dieses Modells…\nEin anderes Programm "
                          "installiert es gerade; danach geht es hier weiter.");
}

QString sizeDescription(const std::optional<ModelSize>& size) {
    if (!size) return {};
    const auto megabytes = [](std::uint64_t bytes) {
        // Decimal megabytes, rounded up in integers so that a small file never reads 0 MB:
        // 150'000'001 bytes become 151'000'000 / 1'000'000 = 151.
        return QString::number((bytes + 999'999) / 1'000'000) + QStringLiteral(" MB");
    };
    QString text = QStringLiteral("Download ") + megabytes(size->downloadBytes);
    if (size->diskBytes) text += QStringLiteral(" · auf dem Gerät ") + megabytes(*size->diskBytes);
    return text;
}

// ---- First-run setup

QColor dotColour(int index, int currentStep) {
    // With currentStep 2, dots 0 and 1 are teal, 2 is orange, and 3 and 4 are faint grey.
    if (index == currentStep) return Palette::brandOrange();
    if (index < currentStep) return Palette::brandTeal();
    return Palette::withAlpha(Palette::systemGrey(), 0.3);
}

ModelStepStatus modelStepStatus(bool selectedInstalled, bool isDownloading,
                                const std::optional<std::string>& downloadError) {
    // The order settles what wins when several hold: an installed model hides an old download
    // error, and so does a new attempt under way.
    if (selectedInstalled) return ModelStepStatus::ready;
    if (isDownloading) return ModelStepStatus::downloading;
    if (downloadError) return ModelStepStatus::failed;
    return ModelStepStatus::waiting;
}

QString modelStepReadyText(WhisperModel model) {
    return QStringLiteral("Das Modell „") + displayName(model) + QStringLiteral("“ ist bereit.");
}

QString modelStepWaitingText(WhisperModel model) {
    return QStringLiteral(
               "Parlandio braucht ein KI-Modell für die Spracherkennung.\nWir laden das empfohlene "
               "Modell „") +
           displayName(model) + QStringLiteral("“ herunter (") + ramRequirement(model) +
           QStringLiteral(" RAM).");
}

QString microphoneProblemText(const std::string& problem) {
    if (problem == MicrophoneStatus::noServer)
        return QStringLiteral("Kein Soundserver erreichbar: Parlandio nimmt über PulseAudio oder PipeWire "
                              "auf. Sobald einer davon läuft, geht es hier weiter.");
    if (problem == MicrophoneStatus::noInput)
        return QStringLiteral("Kein Mikrofon gefunden: Der Soundserver kennt kein Eingabegerät. Sobald ein "
                              "Mikrofon angeschlossen ist, geht es hier weiter.");
    // Another problem label is shown as it stands. The sentence adds its own full stop, so the
    // label must not end in one.
    return QString::fromStdString(problem) +
           QStringLiteral(". Sobald ein Mikrofon bereitsteht, geht es hier weiter.");
}

QString setupPercentText(double progress) {
    // Unlike rowProgress(), both ends are shown here, as "0%" and "100%".
    auto percent = wholePercent(progress);
    return percent ? QString::number(*percent) + QLatin1Char('%') : QString();
}

// self_ is a shared cell holding the plain pointer to this flow. Delayed moves hold it weakly, so
// a pending one neither keeps the flow alive nor reaches it after its end; a copied flow would
// share the cell, which is why copying is deleted.
OnboardingFlow::OnboardingFlow(Scheduler scheduler)
    : scheduler_(std::move(scheduler)), self_(std::make_shared<OnboardingFlow*>(this)) {}

// Clears the cell before it is released, so a callback holding it locked at that moment finds null
// instead of a dangling pointer.
OnboardingFlow::~OnboardingFlow() {
    *self_ = nullptr;
}

void OnboardingFlow::moveTo(int step) {
    // The new step is in place before onStepChanged runs, so currentStep() already answers it
    // there. The step is taken as given, without a range check, and a move to the current step is
    // announced too.
    int from = std::exchange(currentStep_, step);
    if (onStepChanged) onStepChanged(from, step);
}

void OnboardingFlow::moveAfterDelay(int step) {
    std::weak_ptr<OnboardingFlow*> weak = self_;
    // Captures the weak cell and not this. Two microphoneGranted events schedule two moves to step
    // 2: the first moves, the second finds 2 < 2 false and does nothing. A user already at step 3
    // stays there.
    scheduler_(delay, [weak, step] {
        auto self = weak.lock();
        if (!self || !*self) return;
        // The user may have gone on by hand in the meantime; never pull them back.
        if ((*self)->currentStep_ < step) (*self)->moveTo(step);
    });
}

// The step picks which events count, and the tests within a case compare the event alone, so one
// event causes at most one move. Granted and installed events wait for the delay; button events
// move at once.
void OnboardingFlow::handle(OnboardingEvent event) {
    switch (currentStep_) {
    case 0:
        if (event == OnboardingEvent::start) moveTo(1);
        break;
    case 1:
        if (event == OnboardingEvent::skip || event == OnboardingEvent::next) moveTo(2);
        if (event == OnboardingEvent::microphoneGranted) moveAfterDelay(2);
        break;
    case 2:
        if (event == OnboardingEvent::skip || event == OnboardingEvent::next) moveTo(3);
        if (event == OnboardingEvent::accessibilityGranted) moveAfterDelay(3);
        break;
    case 3:
        // The model step takes no skip, unlike the two before it.
        if (event == OnboardingEvent::next) moveTo(4);
        if (event == OnboardingEvent::modelInstalled) moveAfterDelay(4);
        break;
    case 4:
        // The step stays at 4, so a second finish event calls onFinish again.
        if (event == OnboardingEvent::finish && onFinish) onFinish();
        break;
    default:
        break;
    }
}

// ---- Hot-key recorder

namespace {
// One Qt key and its stored code. Several Qt keys may share a code: Key_Return and Key_Enter both
// give 36.
struct KeyEntry {
    int qtKey;
    std::int64_t code;
};
// Qt keys to the stored key codes of the hot-key table. Shifted symbols of the US layout map to
// their key, since Qt reports the symbol a key produced.
constexpr KeyEntry kKeys[] = {
    {Qt::Key_A, 0},
    {Qt::Key_S, 1},
    {Qt::Key_D, 2},
    {Qt::Key_F, 3},
    {Qt::Key_H, 4},
    {Qt::Key_G, 5},
    {Qt::Key_Z, 6},
    {Qt::Key_X, 7},
    {Qt::Key_C, 8},
    {Qt::Key_V, 9},
    {Qt::Key_B, 11},
    {Qt::Key_Q, 12},
    {Qt::Key_W, 13},
    {Qt::Key_E, 14},
    {Qt::Key_R, 15},
    {Qt::Key_Y, 16},
    {Qt::Key_T, 17},
    {Qt::Key_1, 18},
    {Qt::Key_2, 19},
    {Qt::Key_3, 20},
    {Qt::Key_4, 21},
    {Qt::Key_6, 22},
    {Qt::Key_5, 23},
    {Qt::Key_Equal, 24},
    {Qt::Key_9, 25},
    {Qt::Key_7, 26},
    {Qt::Key_Minus, 27},
    {Qt::Key_8, 28},
    {Qt::Key_0, 29},
    {Qt::Key_BracketRight, 30},
    {Qt::Key_O, 31},
    {Qt::Key_U, 32},
    {Qt::Key_BracketLeft, 33},
    {Qt::Key_I, 34},
    {Qt::Key_P, 35},
    {Qt::Key_Return, 36},
    {Qt::Key_Enter, 36},
    {Qt::Key_L, 37},
    {Qt::Key_J, 38},
    {Qt::Key_Apostrophe, 39},
    {Qt::Key_K, 40},
    {Qt::Key_Semicolon, 41},
    {Qt::Key_Backslash, 42},
    {Qt::Key_Comma, 43},
    {Qt::Key_Slash, 44},
    {Qt::Key_N, 45},
    {Qt::Key_M, 46},
    {Qt::Key_Period, 47},
    {Qt::Key_Tab, 48},
    {Qt::Key_Backtab, 48},
    {Qt::Key_Space, 49},
    {Qt::Key_QuoteLeft, 50},
    {Qt::Key_Backspace, 51},
    {Qt::Key_Escape, 53},
    {Qt::Key_F5, 96},
    {Qt::Key_F6, 97},
    {Qt::Key_F7, 98},
    {Qt::Key_F3, 99},
    {Qt::Key_F8, 100},
    {Qt::Key_F9, 101},
    {Qt::Key_F10, 109},
    {Qt::Key_F12, 111},
    {Qt::Key_F4, 118},
    {Qt::Key_F2, 120},
    {Qt::Key_F1, 122},
    {Qt::Key_Left, 123},
    {Qt::Key_Right, 124},
    {Qt::Key_Down, 125},
    {Qt::Key_Up, 126},
    // Shifted symbols (US layout).
    {Qt::Key_Exclam, 18},
    {Qt::Key_At, 19},
    {Qt::Key_NumberSign, 20},
    {Qt::Key_Dollar, 21},
    {Qt::Key_Percent, 23},
    {Qt::Key_AsciiCircum, 22},
    {Qt::Key_Ampersand, 26},
    {Qt::Key_Asterisk, 28},
    {Qt::Key_ParenLeft, 25},
    {Qt::Key_ParenRight, 29},
    {Qt::Key_Underscore, 27},
    {Qt::Key_Plus, 24},
    {Qt::Key_BraceLeft, 33},
    {Qt::Key_BraceRight, 30},
    {Qt::Key_Bar, 42},
    {Qt::Key_Colon, 41},
    {Qt::Key_QuoteDbl, 39},
    {Qt::Key_Less, 43},
    {Qt::Key_Greater, 47},
    {Qt::Key_Question, 44},
    {Qt::Key_AsciiTilde, 50},
};
} // namespace

// Linear search, first match wins; a key without an entry, such as Key_Delete, gives nothing and
// decideCapture() then ignores it.
std::optional<std::int64_t> storedKeyCodeForQtKey(int qtKey) {
    for (const auto& entry : kKeys)
        if (entry.qtKey == qtKey) return entry.code;
    return std::nullopt;
}

std::int64_t storedModifiersForQt(int qtModifiers) {
    // Other Qt modifier bits, such as the keypad's, are dropped. Control with Shift gives 0x40000
    // | 0x20000 = 0x60000.
    std::int64_t flags = 0;
    if (qtModifiers & Qt::ShiftModifier) flags |= shiftFlag;
    if (qtModifiers & Qt::ControlModifier) flags |= controlFlag;
    if (qtModifiers & Qt::AltModifier) flags |= optionFlag;
    if (qtModifiers & Qt::MetaModifier) flags |= commandFlag;
    return flags;
}

CaptureDecision decideCapture(std::optional<std::int64_t> keyCode, std::int64_t modifiers,
                              std::optional<Hotkey> otherHotkey) {
    // Tested before the modifiers, so Escape cancels with Control held too. An empty key code does
    // not equal it and goes on to the next tests.
    if (keyCode == escapeKeyCode) return CaptureDecision::cancel;
    std::int64_t kept = modifiers & modifierMask;
    // Shift alone leaves kept at 0x20000, which has no bit in common with the other three flags,
    // so the key is ignored.
    if (!keyCode || (kept & (controlFlag | optionFlag | commandFlag)) == 0) return CaptureDecision::ignore;
    // Both sides are masked, so bits outside the four modifiers cannot make equal combinations
    // look different.
    if (otherHotkey && otherHotkey->keyCode == *keyCode && (otherHotkey->modifiers & modifierMask) == kept)
        return CaptureDecision::ignore;
    return CaptureDecision::store;
}

} // namespace Parlandio::Views
