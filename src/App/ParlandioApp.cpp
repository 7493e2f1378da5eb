/*
 * Keeps a tray icon, its tooltip and its menu in step with AppState. The constructor builds the
 * menu once and ties two of the state's signals to refresh, which rewrites the changing parts from
 * the current state instead of tracking what changed. Menu entries act on the state, post a
 * notification or quit the application. The icon appears only with show, which also hands the
 * state to the delegate.
 */
#include "App/ParlandioApp.h"

#include "App/AppDelegate.h"
#include "Models/AppState.h"
#include "Services/HotkeyManager.h"

#include <QApplication>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>

namespace Parlandio {

ParlandioApp::ParlandioApp(AppState& appState, AppDelegate& delegate, QObject* parent)
    : QObject(parent), appState_(appState), delegate_(delegate), tray_(std::make_unique<QSystemTrayIcon>()),
      menu_(std::make_unique<QMenu>()) {
    // Created without text, which refresh supplies; disabled because it is there to be read, not
    // clicked.
    stateAction_ = menu_->addAction(QString());
    stateAction_->setEnabled(false);
    errorAction_ = menu_->addAction(QString());
    errorAction_->setEnabled(false);
    menu_->addSeparator();
    languageAction_ = menu_->addAction(QString());
    connect(languageAction_, &QAction::triggered, this, [this] { appState_.toggleLanguage(); });
    // Posts a notification instead of opening anything itself, so this class needs no knowledge of
    // who responds.
    connect(menu_->addAction(QStringLiteral("Einrichtung …")), &QAction::triggered, this,
            [] { NotificationCenter::defaultCenter().post(Notifications::showOnboarding); });
    menu_->addSeparator();
    connect(menu_->addAction(QStringLiteral("Parlandio beenden")), &QAction::triggered, qApp,
            &QApplication::quit);
    // The tray icon does not take ownership of the menu; menu_ has to keep it alive.
    tray_->setContextMenu(menu_.get());
    connect(&appState_, &AppState::changed, this, &ParlandioApp::refresh);
    connect(&appState_, &AppState::settingsChanged, this, &ParlandioApp::refresh);
    // Fills in texts and icon before the first signal, so that show never presents an empty entry.
    refresh();
}

// Defined here, where QMenu and QSystemTrayIcon are complete types: the unique_ptr members need
// that to delete them, and the header only declares the classes.
ParlandioApp::~ParlandioApp() = default;

const char* ParlandioApp::themeIconName(const std::string& symbol) {
    if (symbol == "mic.fill") return "media-record";
    if (symbol == "ellipsis.circle") return "view-refresh";
    if (symbol == "text.cursor") return "insert-text";
    // Any symbol not listed above ends up as the microphone.
    return "audio-input-microphone";
}

void ParlandioApp::show() {
    tray_->show();
    // The label is on screen: hand the state over, as the menu-bar label does when it appears.
    delegate_.configure(appState_);
}

namespace {
// A plain round icon in the state's colour, for desktops whose icon theme lacks the named icon.
QIcon fallbackIcon(TranscriptionState state) {
    // Red for recording, grey for idle; transcribing and inserting share the blue.
    QColor colour = state == TranscriptionState::recording ? QColor(220, 40, 40)
                    : state == TranscriptionState::idle    ? QColor(90, 90, 90)
                                                           : QColor(40, 110, 220);
    QPixmap pixmap(22, 22);
    // A new pixmap's content is undefined, so it is cleared before drawing.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(colour);
    painter.setPen(Qt::NoPen);
    // A circle of 16 with a margin of 3 on each side fills the 22 pixels.
    painter.drawEllipse(QRectF(3, 3, 16, 16));
    return QIcon(pixmap);
}
} // namespace

void ParlandioApp::refresh() {
    QIcon icon = QIcon::fromTheme(themeIconName(appState_.menuBarIconName()));
    // The icon is null when the theme has none of that name.
    tray_->setIcon(icon.isNull() ? fallbackIcon(appState_.state()) : icon);
    // Built anew on each refresh, so a changed hotkey shows up in the idle text below.
    QString hotkey = QString::fromStdString(HotkeyManager::hotkeyDisplayString(
        appState_.toggleHotkeyKeyCode(), appState_.toggleHotkeyModifiers()));
    QString state;
    switch (appState_.state()) {
    case TranscriptionState::idle:
        state = QStringLiteral("Bereit (%1)").arg(hotkey);
        break;
    case TranscriptionState::recording:
        state = QStringLiteral("Aufnahme läuft …");
        break;
    case TranscriptionState::transcribing:
        state = QStringLiteral("Transkribiere …");
        break;
    case TranscriptionState::inserting:
        state = QStringLiteral("Füge ein …");
        break;
    }
    stateAction_->setText(state);
    tray_->setToolTip(QStringLiteral("Parlandio — ") + state);
    const auto& error = appState_.errorMessage();
    // Without an error the entry is hidden and keeps its old text unseen; the text is replaced
    // when the next error comes.
    errorAction_->setVisible(error.has_value());
    if (error) errorAction_->setText(QString::fromStdString(*error));
    // Names the current language first and the one a click leads to in brackets; anything but en
    // reads as German.
    languageAction_->setText(appState_.selectedLanguage() == SupportedLanguage::en
                                 ? QStringLiteral("Sprache: Englisch (zu Deutsch wechseln)")
                                 : QStringLiteral("Sprache: Deutsch (zu Englisch wechseln)"));
}

} // namespace Parlandio
