/*
 * Builds the settings window: three tabs for general settings, speech models and information about
 * the program. Controls write into AppState or call a service, and the signals of AppState,
 * ModelManager and the portal lead back into refresh functions that read the current values again.
 * Programmatic updates therefore must not look like user input, which is why signals are blocked
 * or only clicks are listened to. The desktop rows exist only where the session offers them, and
 * the refresh functions test their widgets before touching them. SettingsView opens the window and
 * can lead the user to one row in it.
 */
#include "Views/SettingsView.h"

#include "Models/AppState.h"
#include "Platform/Desktop/DesktopSession.h"
#include "Platform/Desktop/KeyMapping.h"
#include "Platform/Desktop/Wayland/GnomeCustomShortcuts.h"
#include "Platform/Desktop/Wayland/RemoteDesktopPortal.h"
#include "Services/HotkeyManager.h"
#include "Services/ModelManager.h"
#include "Views/DesktopRoadTexts.h"
#include "Views/HotkeyRecorderView.h"
#include "Views/Icons.h"
#include "Views/ModelDownloadView.h"
#include "Views/Palette.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QClipboard>
#include <QFrame>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QTimer>
#include <QVBoxLayout>

#include <cstdio>

namespace Parlandio::Views {

namespace {
// A titled box with a vertical layout. Callers cast box->layout() to QVBoxLayout to add rows, so
// the layout's type has to stay.
QGroupBox* section(const QString& title, QWidget* parent) {
    auto* box = new QGroupBox(title, parent);
    auto* layout = new QVBoxLayout(box);
    layout->setSpacing(4);
    layout->setContentsMargins(10, 4, 10, 4);
    return box;
}

QLabel* textLabel(const QString& text, const QFont& font, const QColor& colour, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setFont(font);
    // An invalid QColor means no style sheet, leaving the label in the colour of its palette.
    if (colour.isValid()) label->setStyleSheet("color: " + cssColour(colour) + ";");
    return label;
}

QFont monospaceFont() {
    QFont mono(QStringLiteral("monospace"));
    // The hint lets Qt choose another fixed-width font where no family of that name exists, which
    // keeps the columns of the command lines straight.
    mono.setStyleHint(QFont::Monospace);
    mono.setPointSize(9);
    return mono;
}

// GNOME's custom shortcuts for the stored keys; a key GNOME has no name for leaves its binding empty.
Platform::Desktop::GnomeCustomShortcuts gnomeShortcuts(std::int64_t toggleCode, std::int64_t toggleFlags,
                                                       std::int64_t correctionCode,
                                                       std::int64_t correctionFlags) {
    // Range first, then the narrowing: -1 would otherwise become a huge unsigned code. Codes out
    // of range and codes without a keysym both end as 0.
    auto keysym = [](std::int64_t code) -> std::uint32_t {
        if (code < 0 || code > 0xffff) return 0;
        return Platform::Desktop::keysymForMacKeyCode(std::uint32_t(code)).value_or(0);
    };
    // Two conversions in a row: the stored flags to Carbon modifiers, and those to the modifier
    // keys the desktop code works with. Flags that do not fit 32 bits count as none.
    auto modifiers = [](std::int64_t flags) -> std::uint32_t {
        if (flags < 0 || flags > 0xffffffffLL) return 0;
        return Platform::Desktop::modifierKeysForCarbonModifiers(
            HotkeyManager::toCarbonModifiers(std::uint32_t(flags)));
    };
    return Platform::Desktop::GnomeCustomShortcuts(installedProgram().string(), keysym(toggleCode),
                                                   modifiers(toggleFlags), keysym(correctionCode),
                                                   modifiers(correctionFlags));
}

// Built anew from the state at each call, so preview, install and the search for taken keys work
// with the keys stored at that moment.
Platform::Desktop::GnomeCustomShortcuts gnomeShortcuts(const AppState& state) {
    return gnomeShortcuts(state.toggleHotkeyKeyCode(), state.toggleHotkeyModifiers(),
                          state.correctionHotkeyKeyCode(), state.correctionHotkeyModifiers());
}

bool offersGnomeShortcuts() {
    const auto session = Platform::Desktop::DesktopSession::detect();
    // Evaluated from left to right, so isAvailable() is asked only within a GNOME session on
    // Wayland.
    return session.isWayland() && session.family == Platform::Desktop::DesktopSession::Family::gnome &&
           Platform::Desktop::GnomeCustomShortcuts::isAvailable();
}
} // namespace

GeneralSettingsView::GeneralSettingsView(AppState& appState, const ViewServices& services, QWidget* parent)
    : QWidget(parent), appState_(appState), services_(services.withDefaults()) {
    auto* form = new QVBoxLayout(this);
    form->setSpacing(4);
    form->setContentsMargins(10, 6, 10, 6);

    // Language: a segmented choice of two.
    auto* language = section(QStringLiteral("Sprache"), this);
    auto* languageRow = new QHBoxLayout;
    languageRow->addWidget(new QLabel(QStringLiteral("Transkriptions-Sprache"), language));
    languageRow->addStretch(1);
    german_ = new QPushButton(QStringLiteral("Deutsch"), language);
    english_ = new QPushButton(QStringLiteral("English"), language);
    // A button group is exclusive by default: checking one language unchecks the other.
    auto* group = new QButtonGroup(this);
    for (auto* button : {german_, english_}) {
        button->setCheckable(true);
        group->addButton(button);
    }
    languageRow->setSpacing(0);
    languageRow->addWidget(german_);
    languageRow->addWidget(english_);
    language->layout()->addItem(languageRow);
    // Connected to clicked, which setChecked() does not emit, so refresh() can set the buttons
    // without writing the language back.
    connect(german_, &QAbstractButton::clicked, this, [this] { appState_.setSelectedLanguageRaw("de"); });
    connect(english_, &QAbstractButton::clicked, this, [this] { appState_.setSelectedLanguageRaw("en"); });
    form->addWidget(language);

    // Hot keys: both write their two settings, then announce the change once.
    auto* hotkeys = section(QStringLiteral("Hotkeys"), this);
    // Taken as a pointer so the lambda can copy it; it runs long after this constructor has
    // returned and its locals are gone.
    NotificationCenter* center = &services_.notificationCenter();
    auto announce = [center] { center->post(Notifications::hotkeySettingsChanged); };
    AppState* state = &appState_;
    // The recorder gets two pairs of readers and writers, not values, so it reads the stored key
    // at the time it needs it. The application state has to outlive this view for that.
    toggleRecorder_ =
        new HotkeyRecorderView(QStringLiteral("Aufnahme Toggle"),
                               {[state] { return state->toggleHotkeyKeyCode(); },
                                [state](std::int64_t v) { state->setToggleHotkeyKeyCode(v); },
                                [state] { return state->toggleHotkeyModifiers(); },
                                [state](std::int64_t v) { state->setToggleHotkeyModifiers(v); }},
                               announce, hotkeys);
    correctionRecorder_ =
        new HotkeyRecorderView(QStringLiteral("Korrektur"),
                               {[state] { return state->correctionHotkeyKeyCode(); },
                                [state](std::int64_t v) { state->setCorrectionHotkeyKeyCode(v); },
                                [state] { return state->correctionHotkeyModifiers(); },
                                [state](std::int64_t v) { state->setCorrectionHotkeyModifiers(v); }},
                               announce, hotkeys);
    // Each recorder is told the other's present combination, in the form decideCapture() takes as
    // otherHotkey, so that the two actions cannot end up on one key.
    toggleRecorder_->setOtherHotkey([state]() -> std::optional<Hotkey> {
        return Hotkey{state->correctionHotkeyKeyCode(), state->correctionHotkeyModifiers()};
    });
    correctionRecorder_->setOtherHotkey([state]() -> std::optional<Hotkey> {
        return Hotkey{state->toggleHotkeyKeyCode(), state->toggleHotkeyModifiers()};
    });
    // Gives an empty text while the key works, since hotkeyProblemText() answers empty without a
    // problem.
    toggleRecorder_->setProblem([state] {
        return hotkeyProblemText(state->toggleHotkeyKeyCode(), state->toggleHotkeyModifiers(),
                                 state->toggleHotkeyProblem());
    });
    correctionRecorder_->setProblem([state] {
        return hotkeyProblemText(state->correctionHotkeyKeyCode(), state->correctionHotkeyModifiers(),
                                 state->correctionHotkeyProblem());
    });
    // Both recorders report to the same callback, so it is told of listening whichever of the two
    // was clicked.
    toggleRecorder_->setOnListeningChanged(services_.suspendHotkeys);
    correctionRecorder_->setOnListeningChanged(services_.suspendHotkeys);
    hotkeys->layout()->addWidget(toggleRecorder_);
    hotkeys->layout()->addWidget(correctionRecorder_);
    form->addWidget(hotkeys);

    // The session and its roads; where the compositor binds keys in its configuration, the lines
    // that bind both actions there, to copy.
    if (!services_.desktopSession.empty()) {
        auto* desktop = section(QStringLiteral("Desktop"), this);
        auto* roads = textLabel(QString(), uiFont(11), Palette::secondaryText(), desktop);
        roads->setWordWrap(true);
        // The lines follow the desktop: sway reloading its configuration, GNOME's shortcuts written.
        auto showRoads = [this, roads] {
            // Until setDesktopRoads() has run both lines are empty; each then falls back on its
            // own to what the services were given at start.
            auto [hotkeys, insertion] = desktopRoadLines();
            if (hotkeys.isEmpty()) hotkeys = QString::fromStdString(services_.hotkeyRoad);
            if (insertion.isEmpty()) insertion = QString::fromStdString(services_.insertionRoad);
            // arg() with three arguments fills all places in one pass, so a percent sign inside a
            // road's text is not taken for a place.
            roads->setText(QStringLiteral("Sitzung: %1 · Tastenkürzel: %2 · Einfügen: %3")
                               .arg(QString::fromStdString(services_.desktopSession), hotkeys, insertion));
        };
        // Called once by hand, because registering a listener does not call it.
        showRoads();
        // The label is the owner, as the callback writes to it: once the label is destroyed the
        // callback is no longer run.
        onDesktopRoadsChanged(roads, showRoads);
        desktop->layout()->addWidget(roads);
        if (services_.compositorBindings) {
            auto* row = new QHBoxLayout;
            // Created only where the services can give such lines; refresh() tests this label to
            // know whether the row exists.
            bindingLines_ = new QLabel(desktop);
            bindingLines_->setTextInteractionFlags(Qt::TextSelectableByMouse);
            bindingLines_->setFont(monospaceFont());
            copyBindings_ = new QPushButton(QStringLiteral("Kopieren"), desktop);
            // Copies what is shown at the time of the click, ending in a newline so the text can
            // be pasted as whole lines.
            connect(copyBindings_, &QPushButton::clicked, this,
                    [this] { QGuiApplication::clipboard()->setText(bindingLines_->text() + "\n"); });
            row->addWidget(bindingLines_, 1);
            row->addWidget(copyBindings_);
            static_cast<QVBoxLayout*>(desktop->layout())->addLayout(row);
        }
        // GNOME runs commands from any focus through its own custom shortcuts; they are written
        // only when the user asks, and the lines show beforehand what that writes.
        if (offersGnomeShortcuts()) {
            auto* row = new QHBoxLayout;
            gnomePreview_ = new QLabel(desktop);
            gnomePreview_->setTextInteractionFlags(Qt::TextSelectableByMouse);
            gnomePreview_->setFont(monospaceFont());
            // A long program path wraps and never widens the fixed window; the tooltip holds it all.
            gnomePreview_->setWordWrap(true);
            gnomePreview_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
            gnomeCreate_ = new QPushButton(QStringLiteral("In GNOME &anlegen"), desktop);
            gnomeRemove_ = new QPushButton(QStringLiteral("Entfernen"), desktop);
            // One line for two kinds of message: refreshGnomeShortcuts() reports taken keys in it,
            // the buttons report failures.
            gnomeStatus_ = textLabel(QString(), uiFont(11), Palette::systemRed(), desktop);
            gnomeStatus_->setWordWrap(true);
            gnomeAdopt_ = new QPushButton(desktop);
            connect(gnomeAdopt_, &QPushButton::clicked, this, [this, center] {
                if (!freeToggleKey_) return;
                appState_.setToggleHotkeyKeyCode(freeToggleKey_->first);
                appState_.setToggleHotkeyModifiers(freeToggleKey_->second);
                center->post(Notifications::hotkeySettingsChanged);
                const bool written = gnomeShortcuts(appState_).install();
                // Before the failure text, not after: the refresh rewrites the status line and
                // would wipe the message out.
                refreshGnomeShortcuts();
                if (!written) {
                    gnomeStatus_->setText(
                        QStringLiteral("Die GNOME-Tastenkürzel konnten nicht geschrieben werden "
                                       "(Taste ohne Namen in GNOME oder Einstellungen gesperrt)."));
                    gnomeStatus_->setVisible(true);
                }
            });
            connect(gnomeCreate_, &QPushButton::clicked, this, [this] {
                const bool written = gnomeShortcuts(appState_).install();
                // The same order as for the adopt button: refresh first, then the failure on top.
                // On success the line is hidden.
                refreshGnomeShortcuts();
                if (!written)
                    gnomeStatus_->setText(
                        QStringLiteral("Die GNOME-Tastenkürzel konnten nicht geschrieben werden "
                                       "(Taste ohne Namen in GNOME oder Einstellungen gesperrt)."));
                gnomeStatus_->setVisible(!written);
            });
            connect(gnomeRemove_, &QPushButton::clicked, this, [this] {
                // Needs no key codes, so it also works after the stored keys have changed since
                // the shortcuts were written.
                const bool removed = Platform::Desktop::GnomeCustomShortcuts::remove();
                refreshGnomeShortcuts();
                if (!removed) {
                    gnomeStatus_->setText(
                        QStringLiteral("Die GNOME-Tastenkürzel konnten nicht entfernt werden."));
                    gnomeStatus_->setVisible(true);
                }
            });
            row->addWidget(gnomePreview_, 1);
            row->addWidget(gnomeCreate_);
            row->addWidget(gnomeRemove_);
            static_cast<QVBoxLayout*>(desktop->layout())->addLayout(row);
            desktop->layout()->addWidget(gnomeStatus_);
            desktop->layout()->addWidget(gnomeAdopt_);
            gnomeStatus_->hide();
            gnomeAdopt_->hide();
        }
        // The portal's keyboard is asked for only here, on the user's click: the desktop shows its
        // dialog then, never at a start without a word.
        if (auto portal = services_.remoteDesktop) {
            auto* row = new QHBoxLayout;
            remoteDesktopLine_ = textLabel(QString(), uiFont(11), Palette::secondaryText(), desktop);
            remoteDesktopLine_->setWordWrap(true);
            // The line's own width is left out of the layout's reckoning, so a long sentence wraps
            // in the room beside the button and does not widen the page.
            remoteDesktopLine_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
            remoteDesktopButton_ = new QPushButton(desktop);
            // The click only asks. The line and the button change when the portal emits changed,
            // which leads to refreshRemoteDesktop().
            connect(remoteDesktopButton_, &QPushButton::clicked, this, [portal] { portal->ask(); });
            connect(portal.get(), &Platform::Desktop::RemoteDesktopPortal::changed, this,
                    &GeneralSettingsView::refreshRemoteDesktop);
            row->addWidget(remoteDesktopLine_, 1);
            // Keeps the button level with the first line of a sentence that wraps over several.
            row->addWidget(remoteDesktopButton_, 0, Qt::AlignTop);
            static_cast<QVBoxLayout*>(desktop->layout())->addLayout(row);
            // The row has to be filled here, since refresh() leaves it alone; later updates come
            // from the portal's signal.
            refreshRemoteDesktop();
        }
        form->addWidget(desktop);
    }

    auto* system = section(QStringLiteral("System"), this);
    launchAtLogin_ = new QCheckBox(QStringLiteral("Bei Anmeldung starten"), system);
    // Set before the connection below, as toggled also fires for setChecked(): a stored true would
    // otherwise register the login item each time the view is built.
    launchAtLogin_->setChecked(appState_.launchAtLogin());
    // A user's change only: the initial value and the reset after a failure call nothing.
    connect(launchAtLogin_, &QCheckBox::toggled, this, [this](bool on) {
        // The wish is stored first and then carried out; updateLaunchAtLogin() takes both the
        // setting and the box back when that fails.
        appState_.setLaunchAtLogin(on);
        updateLaunchAtLogin(on);
    });
    system->layout()->addWidget(launchAtLogin_);
    form->addWidget(system);

    auto* permissions = section(QStringLiteral("Berechtigungen"), this);
    // The widgets are handed back through references to the member pointers, so both rows share
    // one layout. Icon and status stay empty until refresh() fills them.
    auto permissionRow = [&](const QString& title, QLabel*& icon, QLabel*& status, QPushButton*& button) {
        auto* row = new QHBoxLayout;
        row->addWidget(new QLabel(title, permissions));
        row->addStretch(1);
        icon = new QLabel(permissions);
        status = new QLabel(permissions);
        button = new QPushButton(QStringLiteral("Systemeinstellungen öffnen"), permissions);
        // The width of the text plus 24 pixels is kept as a minimum, so a narrow row cannot cut
        // the label off.
        button->setMinimumWidth(button->fontMetrics().horizontalAdvance(button->text()) + 24);
        row->addWidget(icon);
        row->addWidget(status);
        row->addWidget(button);
        static_cast<QVBoxLayout*>(permissions->layout())->addLayout(row);
    };
    permissionRow(QStringLiteral("Mikrofon:"), microphoneIcon_, microphoneStatus_, microphoneButton_);
    permissionRow(QStringLiteral("Bedienungshilfen:"), accessibilityIcon_, accessibilityStatus_,
                  accessibilityButton_);
    // Where no settings program could be started, the row says what to open or install.
    microphoneAdvice_ = textLabel(QString(), uiFont(11), Palette::secondaryText(), permissions);
    microphoneAdvice_->setWordWrap(true);
    microphoneAdvice_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    microphoneAdvice_->hide();
    // Index 1 puts the advice between the microphone row, item 0, and the accessibility row. It
    // depends on the order of the two calls above.
    static_cast<QVBoxLayout*>(permissions->layout())->insertWidget(1, microphoneAdvice_);
    connect(microphoneButton_, &QPushButton::clicked, this, [this] {
        const auto advice = services_.openMicrophoneSettings();
        // No advice clears the text left by an earlier click.
        microphoneAdvice_->setText(advice ? QString::fromStdString(*advice) : QString());
        // The button is asked as well, because refresh() hides it once the microphone works, and
        // advice beside a working microphone would be out of place.
        microphoneAdvice_->setVisible(advice.has_value() && microphoneButton_->isVisible());
    });
    connect(accessibilityButton_, &QPushButton::clicked, this,
            [this] { services_.openAccessibilitySettings(); });
    hint_ = textLabel(QStringLiteral("Berechtigungen in den Systemeinstellungen → Ton und Barrierefreiheit "
                                     "aktivieren. Der Status wird automatisch aktualisiert."),
                      uiFont(11), Palette::secondaryText(), permissions);
    hint_->setWordWrap(true);
    permissions->layout()->addWidget(hint_);
    form->addWidget(permissions);
    form->addStretch(1);

    // Either signal leads to a full refresh, so that function has to be cheap to repeat and must
    // not write settings.
    connect(&appState_, &AppState::changed, this, &GeneralSettingsView::refresh);
    connect(&appState_, &AppState::settingsChanged, this, &GeneralSettingsView::refresh);
    // Comes last, since it uses the widgets built above, and gives them their first contents.
    refresh();
}

void GeneralSettingsView::focusTakenKey() {
    // The toggle key comes first when both have a problem; with none the focus stays where it is.
    HotkeyRecorderView* taken = appState_.toggleHotkeyProblem()       ? toggleRecorder_
                                : appState_.correctionHotkeyProblem() ? correctionRecorder_
                                                                      : nullptr;
    if (taken) taken->button()->setFocus(Qt::OtherFocusReason);
}

void GeneralSettingsView::updateLaunchAtLogin(bool enabled) {
    // The result decides alone: on success nothing is left to do, as the caller has already stored
    // the setting.
    bool ok = enabled ? services_.loginItem->registerItem() : services_.loginItem->unregisterItem();
    if (ok) return;
    // Without the blocker, setting the box back would emit toggled and run the opposite action. If
    // registering fails after a click to on, the setting and the box both return to off and the
    // login item is not called a second time.
    QSignalBlocker blocker(launchAtLogin_);
    appState_.setLaunchAtLogin(!enabled);
    launchAtLogin_->setChecked(!enabled);
}

void GeneralSettingsView::refresh() {
    // Anything but exactly "en" shows as German, in line with the fallback of languageCode().
    bool english = appState_.selectedLanguageRaw() == "en";
    english_->setChecked(english);
    german_->setChecked(!english);
    {
        // The block ends with this small scope, so a change stored elsewhere reaches the box
        // without touching the login item, and later clicks are heard again.
        QSignalBlocker blocker(launchAtLogin_);
        launchAtLogin_->setChecked(appState_.launchAtLogin());
    }
    toggleRecorder_->refresh();
    correctionRecorder_->refresh();
    // The lines contain both hot keys, so they are fetched again at every refresh. When none come
    // back, the copy button goes with the label.
    if (bindingLines_) {
        QStringList lines;
        for (const auto& line : services_.compositorBindings(
                 appState_.toggleHotkeyKeyCode(), appState_.toggleHotkeyModifiers(),
                 appState_.correctionHotkeyKeyCode(), appState_.correctionHotkeyModifiers()))
            lines << QString::fromStdString(line);
        bindingLines_->setText(lines.join('\n'));
        bindingLines_->setVisible(!lines.isEmpty());
        copyBindings_->setVisible(!lines.isEmpty());
    }
    refreshGnomeShortcuts();
    // Three outcomes: without the permission "Nicht erteilt", even if a problem is known; with it
    // and a problem, the problem's own text in red; otherwise "Erteilt" in green. The button to
    // the settings stays until the last case is reached.
    auto show = [](bool granted, const std::optional<std::string>& problem, QLabel* icon, QLabel* status,
                   QPushButton* button) {
        const bool works = granted && !problem;
        QColor colour = works ? Palette::systemGreen() : Palette::systemRed();
        icon->setPixmap(symbolPixmap(works ? "checkmark.circle.fill" : "xmark.circle.fill", colour, 14, 2.0));
        status->setText(!granted  ? QStringLiteral("Nicht erteilt")
                        : problem ? QString::fromStdString(*problem)
                                  : QStringLiteral("Erteilt"));
        status->setStyleSheet("color: " + cssColour(colour) + ";");
        button->setVisible(!works);
    };
    // Once the microphone works, what to install is no longer news.
    if (appState_.hasMicrophonePermission() && !appState_.microphoneProblem()) microphoneAdvice_->hide();
    bool microphone = appState_.hasMicrophonePermission() && !appState_.microphoneProblem();
    bool accessibility = appState_.hasAccessibilityPermission();
    show(appState_.hasMicrophonePermission(), appState_.microphoneProblem(), microphoneIcon_,
         microphoneStatus_, microphoneButton_);
    // No problem is passed for this permission, so the grant alone decides.
    show(accessibility, std::nullopt, accessibilityIcon_, accessibilityStatus_, accessibilityButton_);
    // The hint goes only when both rows are green; one open point keeps it.
    hint_->setVisible(!(microphone && accessibility));
}

// Brings the preview, the buttons and the message about taken keys in line with the stored hot
// keys. It runs at each refresh and after each click on the row's buttons, so every part is set in
// both directions, shown and hidden.
void GeneralSettingsView::refreshGnomeShortcuts() {
    // Outside a GNOME session the row was not built, and the label stands for the whole row.
    if (!gnomePreview_) return;
    const auto shortcuts = gnomeShortcuts(appState_);
    // One line per shortcut: binding, two spaces, command. A question mark stands where the key
    // has no name in GNOME.
    QStringList lines;
    for (const auto& entry : shortcuts.entries())
        lines << QString::fromStdString(entry.binding.empty() ? "?" : entry.binding) + "  " +
                     QString::fromStdString(entry.command);
    gnomePreview_->setText(lines.join('\n'));
    // The full record of what is written, paths and names included.
    gnomePreview_->setToolTip(QString::fromStdString(shortcuts.preview()).trimmed());
    const bool installed = Platform::Desktop::GnomeCustomShortcuts::isInstalled();
    // Once written, the same button writes them again, for keys changed since.
    gnomeCreate_->setText(installed ? QStringLiteral("&Neu schreiben") : QStringLiteral("In GNOME &anlegen"));
    // There is something to remove only once the shortcuts are written.
    gnomeRemove_->setVisible(installed);
    // GNOME cannot grab a key it already uses (Alt+Space opens its window menu): such a shortcut
    // would never fire, so it is not written, and the row names the owner and a free key.
    QString taken;
    for (const auto& entry : shortcuts.entries()) {
        // A key without a name cannot be looked up, so it is not reported as taken here.
        if (entry.binding.empty()) continue;
        if (auto owner = Platform::Desktop::GnomeCustomShortcuts::keyOwner(entry.binding))
            taken += QStringLiteral("„%1“ ist in GNOME schon belegt (%2). ")
                         .arg(QString::fromStdString(entry.binding), QString::fromStdString(*owner));
    }
    // One taken key is enough to disable the button, since install() writes both shortcuts
    // together.
    gnomeCreate_->setEnabled(taken.isEmpty());
    // Forgotten before each search, so a proposal from an earlier refresh cannot outlast the
    // conflict it was made for.
    freeToggleKey_.reset();
    if (!taken.isEmpty()) {
        // The first usual dictation key GNOME leaves free and the correction key does not use.
        const std::pair correction{appState_.correctionHotkeyKeyCode(),
                                   appState_.correctionHotkeyModifiers()};
        for (const auto& key : HotkeyManager::usualToggleKeys()) {
            // Compares code and modifiers as a pair; proposing the correction key would put both
            // actions on one combination.
            if (key == correction) continue;
            // Builds a trial set with the candidate in the toggle's place just to get its name in
            // GNOME's notation. Only the first entry, the toggle's, is read; the zeros merely fill
            // the place of the correction key.
            const auto binding = gnomeShortcuts(key.first, key.second, 0, 0).entries().front().binding;
            // An empty name rules the candidate out before the owner is asked, as GNOME could not
            // bind it.
            if (!binding.empty() && !Platform::Desktop::GnomeCustomShortcuts::keyOwner(binding)) {
                // Kept in the member for the adopt button, which works from it when clicked.
                freeToggleKey_ = key;
                taken += QStringLiteral("Frei ist zum Beispiel „%1“: übernehmen oder oben eine andere Taste "
                                        "aufnehmen.")
                             .arg(QString::fromStdString(binding));
                break;
            }
        }
        if (!freeToggleKey_) taken += QStringLiteral("Bitte oben eine andere Taste aufnehmen.");
    }
    // Like every message for the user, a key shown taken goes to standard output as well.
    if (!taken.isEmpty() && taken != gnomeStatus_->text())
        std::printf("[Parlandio] GNOME-Tastenkürzel: %s\n", taken.toUtf8().constData());
    // Only after the comparison above, which needs the old text: refreshes are frequent, and the
    // same conflict would otherwise be printed at each of them. An empty text also clears the
    // failure message of an earlier click.
    gnomeStatus_->setText(taken);
    gnomeStatus_->setVisible(!taken.isEmpty());
    if (freeToggleKey_)
        gnomeAdopt_->setText(QStringLiteral("%1 übernehmen und anlegen")
                                 .arg(QString::fromStdString(HotkeyManager::hotkeyDisplayString(
                                     freeToggleKey_->first, freeToggleKey_->second))));
    // Without a proposal the button has nothing to adopt; its old caption may stay, as it is
    // hidden.
    gnomeAdopt_->setVisible(freeToggleKey_.has_value());
}

void GeneralSettingsView::refreshRemoteDesktop() {
    const auto& portal = services_.remoteDesktop;
    // Both are needed: the line exists only if the portal was there when the view was built.
    if (!remoteDesktopLine_ || !portal) return;
    // A portal that offers no keyboard has nothing to ask for.
    const bool offered = portal->isOffered();
    remoteDesktopLine_->setVisible(offered);
    // The wording depends on two facts, the present grant and whether the portal remembers it, and
    // comes as a pair so that line and button fit together.
    const auto texts = describeRemoteDesktop(portal->grant(), portal->remembersGrant());
    remoteDesktopLine_->setText(QString::fromStdString(texts.line));
    remoteDesktopButton_->setText(QString::fromStdString(texts.button));
    // An empty caption means there is nothing to click in this state. presentAtDesktopKeyboard()
    // relies on this visibility to know whether to lead the user here.
    remoteDesktopButton_->setVisible(offered && !texts.button.empty());
}

// The page around the model list: a heading, a note, the list and two message lines. The
// application state is only passed on to the list; the page itself follows ModelManager.
ModelSettingsView::ModelSettingsView(AppState& appState, ModelManager& modelManager, QWidget* parent)
    : QWidget(parent), modelManager_(modelManager) {
    auto* stack = new QVBoxLayout(this);
    stack->setSpacing(16);
    QFont headline = uiFont(13, QFont::Bold);
    stack->addWidget(textLabel(QStringLiteral("Whisper Modelle"), headline, QColor(), this));
    auto* note =
        textLabel(QStringLiteral("Wähle ein Modell für die Spracherkennung. Größere Modelle sind genauer, "
                                 "brauchen aber mehr RAM und sind langsamer."),
                  uiFont(12), Palette::secondaryText(), this);
    note->setWordWrap(true);
    stack->addWidget(note);
    list_ = new ModelDownloadView(appState, modelManager, this);
    // The list alone has a stretch factor, so it takes the spare height and the message lines keep
    // to theirs.
    stack->addWidget(list_, 1);
    error_ = textLabel(QString(), uiFont(11), Palette::systemRed(), this);
    error_->setWordWrap(true);
    stack->addWidget(error_);
    leftovers_ = textLabel(QString(), uiFont(11), Palette::secondaryText(), this);
    leftovers_->setWordWrap(true);
    stack->addWidget(leftovers_);
    // The connection covers later changes only, so refresh() is called once by hand to set the
    // first state.
    connect(&modelManager_, &ModelManager::changed, this, &ModelSettingsView::refresh);
    refresh();
}

// Both labels are hidden when they have nothing to say, so the layout gives their room to the
// list.
void ModelSettingsView::refresh() {
    const auto& error = modelManager_.downloadError();
    error_->setVisible(error.has_value());
    // The store's sentence says what failed; a prefix would say it twice.
    error_->setText(error ? QString::fromStdString(*error) : QString());
    const std::string& leftovers = modelManager_.leftoverNotice();
    leftovers_->setVisible(!leftovers.empty());
    leftovers_->setText(QString::fromStdString(leftovers));
}

AboutView::AboutView(QWidget* parent) : QWidget(parent) {
    auto* stack = new QVBoxLayout(this);
    stack->setSpacing(16);
    // Together with the equal stretch at the end this centres the block vertically.
    stack->addStretch(1);
    auto* icon = new QLabel(this);
    icon->setPixmap(symbolPixmap("mic.fill", Palette::brandOrange(), 48, 2.0));
    stack->addWidget(icon, 0, Qt::AlignHCenter);
    stack->addWidget(textLabel(QStringLiteral("Parlandio"), uiFont(24, QFont::Bold), QColor(), this), 0,
                     Qt::AlignHCenter);
    // The version is a literal in this text and is not read from anywhere.
    stack->addWidget(textLabel(QStringLiteral("Version 1.0.0"), uiFont(13), Palette::secondaryText(), this),
                     0, Qt::AlignHCenter);
    stack->addWidget(textLabel(QStringLiteral("Lokale Speech-to-Text App für Linux"), uiFont(13),
                               Palette::secondaryText(), this),
                     0, Qt::AlignHCenter);
    QFrame* divider = separatorLine(this);
    divider->setFixedWidth(200);
    stack->addWidget(divider, 0, Qt::AlignHCenter);
    stack->addWidget(
        textLabel(QStringLiteral("Powered by DuduvizIze"), uiFont(12), Palette::secondaryText(), this), 0,
        Qt::AlignHCenter);
    stack->addStretch(1);
}

SettingsView::SettingsView(AppState& appState, ModelManager& modelManager, ViewServices services,
                           QWidget* parent)
    : QTabWidget(parent) {
    setWindowTitle(QStringLiteral("Parlandio Einstellungen"));
    // The same two constants centre the window in present(), so the size has to stay fixed for
    // that sum to hold.
    setFixedSize(width, height);
    general_ = new GeneralSettingsView(appState, services, this);
    models_ = new ModelSettingsView(appState, modelManager, this);
    about_ = new AboutView(this);
    // The desktop's rows of a Wayland session can make the page taller than the fixed window; it
    // scrolls then instead of squeezing its rows over each other.
    generalPage_ = new QScrollArea(this);
    generalPage_->setFrameShape(QFrame::NoFrame);
    generalPage_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Lets the page take the viewport's width, so its labels wrap. With the horizontal bar
    // switched off, anything wider could not be reached.
    generalPage_->setWidgetResizable(true);
    // Hands the page over to the scroll area, which becomes its owner in place of the tab widget.
    generalPage_->setWidget(general_);
    // Must come after setWidget(), which switches the fill on; turned off for page and viewport,
    // the tab's own background shows through.
    general_->setAutoFillBackground(false);
    generalPage_->viewport()->setAutoFillBackground(false);
    // The first tab added becomes the current one, so the window opens on the general page.
    addTab(generalPage_, symbolIcon("gear", Palette::secondaryText()), QStringLiteral("Allgemein"));
    addTab(models_, symbolIcon("cpu", Palette::secondaryText()), QStringLiteral("Modelle"));
    addTab(about_, symbolIcon("info.circle", Palette::secondaryText()), QStringLiteral("Über"));
}

void SettingsView::present() {
    // Centred only on the first call; afterwards the window keeps the place the user gave it. The
    // flag is set even if no screen is found, in which case the window system chooses the place.
    if (!placed_) {
        placed_ = true;
        if (QScreen* screen = QGuiApplication::primaryScreen())
            move(screen->availableGeometry().center() - QPoint(width / 2, height / 2));
    }
    // The calls also serve a window that is already open: show() changes nothing then, and the
    // other two bring it forward and ask for the focus.
    show();
    raise();
    activateWindow();
    // A hot key that could not be registered is shown with its problem and has the focus; its
    // recorder listens only once clicked: listening at once took the next key the user typed for
    // the window (a button's Alt+letter) as the new hot key.
    if (currentWidget() == generalPage_) general_->focusTakenKey();
}

// Opens the window as usual and then leads to the portal's keyboard button. present() may have put
// the focus on a taken hot key; the button takes it over further down.
void SettingsView::presentAtDesktopKeyboard() {
    present();
    QPushButton* button = general_->remoteDesktopButton();
    // There is no button without a portal, and it is hidden when nothing can be asked.
    // isVisibleTo() is used because isVisible() would answer false while another tab is in front,
    // and the tab is switched only after this test.
    if (!button || !button->isVisibleTo(general_)) return;
    setCurrentWidget(generalPage_);
    // Used twice: at once, and again from the timer below. The button is the timer's context
    // object, so the second run is dropped if the button is destroyed before it.
    const auto showRow = [this, button] {
        // Laid out first, so the button's place on the page is known.
        general_->layout()->activate();
        // The whole row: the line beside the button says what it is for.
        if (QLabel* line = general_->remoteDesktopLine()) generalPage_->ensureWidgetVisible(line, 0, 10);
        // Comes after the line, so if both do not fit into the viewport it is the button that ends
        // up in sight. The 10 is the vertical margin in pixels.
        generalPage_->ensureWidgetVisible(button, 0, 10);
    };
    showRow();
    // Needs the general page in front, which the tab switch above has seen to.
    button->setFocus(Qt::OtherFocusReason);
    // A window just shown gets its final size, and wrapped lines their height, from events still
    // queued: the row is brought into sight again once they are handled.
    QTimer::singleShot(0, button, showRow);
}

} // namespace Parlandio::Views
