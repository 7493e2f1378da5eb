#include "Views/MenuBarView.h"

#include "Models/AppState.h"
#include "Views/Icons.h"
#include "Views/Palette.h"

#include <QAction>
#include <QCloseEvent>
#include <QCursor>
#include <QFrame>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QVBoxLayout>
#include <QWidgetAction>

#include <algorithm>

namespace Parlandio::Views {

namespace {
QIcon dotIcon(const QColor& colour) {
    QPixmap pixmap(16, 16);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
    painter.drawEllipse(QRectF(4, 4, 8, 8));
    painter.end();
    // The status item is disabled, but its dot keeps the state's colour.
    QIcon icon;
    icon.addPixmap(pixmap, QIcon::Normal);
    icon.addPixmap(pixmap, QIcon::Disabled);
    return icon;
}

// A failure in the error colour; a note on what went through in the colour of other secondary text.
QColor messageColour(MenuItemKind kind) {
    return kind == MenuItemKind::error ? Palette::systemRed() : Palette::secondaryText();
}

std::function<void()> actionFor(const MenuItem& item, AppState& appState, const MenuActions& actions) {
    switch (item.kind) {
    case MenuItemKind::language:
        return [&appState] { appState.toggleLanguage(); };
    case MenuItemKind::setup:
        return actions.openSetup;
    case MenuItemKind::settings:
        return actions.openSettings;
    case MenuItemKind::quit:
        return actions.quit;
    case MenuItemKind::dictation:
        return actions.toggleDictation;
    case MenuItemKind::messageAction:
        return actions.allowDesktopKeyboard;
    default:
        return {};
    }
}
} // namespace

MenuBarView::MenuBarView(AppState& appState, MenuActions actions, QObject* parent)
    : QObject(parent), appState_(appState), actions_(std::move(actions)), menu_(std::make_unique<QMenu>()) {
    // Rebuilt on a later turn: a change made by one of the menu's own actions must not delete that
    // action while it is still being triggered.
    auto later = [this] {
        if (refreshPending_) return;
        refreshPending_ = true;
        QMetaObject::invokeMethod(
            this, [this] { refresh(); }, Qt::QueuedConnection);
    };
    connect(&appState_, &AppState::changed, this, later);
    connect(&appState_, &AppState::settingsChanged, this, later);
    refresh();
}

MenuBarView::~MenuBarView() = default;

void MenuBarView::refresh() {
    refreshPending_ = false;
    menu_->clear();
    QWidgetAction* errorAction = nullptr;
    QLabel* errorLabel = nullptr;
    for (const MenuItem& item : menuItems(MenuInputs::from(appState_))) {
        if (item.kind == MenuItemKind::separator) {
            menu_->addSeparator();
            continue;
        }
        if (item.kind == MenuItemKind::error || item.kind == MenuItemKind::note) {
            // A plain action cannot be red, nor wrap: a label in the menu instead.
            errorAction = new QWidgetAction(menu_.get());
            errorLabel = new QLabel(item.text);
            errorLabel->setFont(uiFont(11));
            errorLabel->setStyleSheet("color: " + cssColour(messageColour(item.kind)) + ";");
            errorLabel->setContentsMargins(20, 2, 20, 2);
            errorLabel->setWordWrap(true);
            errorLabel->setEnabled(false);
            errorAction->setDefaultWidget(errorLabel);
            errorAction->setEnabled(false);
            errorAction->setText(item.text);
            menu_->addAction(errorAction);
            continue;
        }
        QAction* action = menu_->addAction(item.text);
        action->setEnabled(item.enabled);
        if (item.kind == MenuItemKind::status) action->setIcon(dotIcon(item.dotColour));
        if (!item.shortcut.isEmpty()) {
            action->setShortcut(QKeySequence(item.shortcut));
            action->setShortcutVisibleInContextMenu(true);
        }
        if (auto work = actionFor(item, appState_, actions_))
            connect(action, &QAction::triggered, this, [work] { work(); });
    }
    if (errorLabel) fitErrorLine(errorAction, errorLabel);
}

void MenuBarView::fitErrorLine(QWidgetAction* action, QLabel* label) {
    // A sentence naming a file and what to do would make the menu as wide as the screen: it wraps
    // at the width the other entries give the menu, or at a width that keeps it to a few lines.
    action->setVisible(false);
    const int others = menu_->sizeHint().width();
    QStyle* style = menu_->style();
    const QMargins margins = menu_->contentsMargins();
    const int frame = 2 * (style->pixelMetric(QStyle::PM_MenuPanelWidth, nullptr, menu_.get()) +
                           style->pixelMetric(QStyle::PM_MenuHMargin, nullptr, menu_.get())) +
                      margins.left() + margins.right();
    const int width = std::max(others - frame, errorLineWidth);
    label->setFixedSize(width, label->heightForWidth(width));
    action->setVisible(true);
}

QIcon trayIcon(TranscriptionState state) {
    switch (state) {
    case TranscriptionState::idle:
        return symbolIcon("mic", QColor(128, 128, 128), 22);
    case TranscriptionState::recording:
        return symbolIcon("mic.fill", Palette::brandOrange(), 22);
    case TranscriptionState::transcribing:
        return symbolIcon("ellipsis.circle", QColor(128, 128, 128), 22);
    case TranscriptionState::inserting:
        return symbolIcon("text.cursor", QColor(128, 128, 128), 22);
    }
    return {};
}

StatusTrayIcon::StatusTrayIcon(AppState& appState, MenuActions actions, QObject* parent)
    : QObject(parent), appState_(appState),
      menuView_(std::make_unique<MenuBarView>(appState, std::move(actions))),
      tray_(std::make_unique<QSystemTrayIcon>()) {
    tray_->setContextMenu(menuView_->menu());
    // A plain click opens the menu as well, as the menu-bar icon does; many trays only offer the
    // context menu on a right click.
    connect(tray_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger) menuView_->menu()->popup(QCursor::pos());
    });
    connect(&appState_, &AppState::changed, this, &StatusTrayIcon::refresh);
    refresh();
}

StatusTrayIcon::~StatusTrayIcon() = default;

void StatusTrayIcon::show() {
    tray_->show();
}

void StatusTrayIcon::refresh() {
    tray_->setIcon(trayIcon(appState_.state()));
    tray_->setToolTip(QStringLiteral("Parlandio — ") +
                      statusText(appState_.state(), appState_.isModelLoaded(), appState_.isModelLoading()));
}

namespace {
// Wide enough for the road lines to read as a few lines each.
constexpr int kLauncherWidth = 420;
} // namespace

LauncherWindow::LauncherWindow(AppState& appState, MenuActions actions, QWidget* parent)
    : QWidget(parent), appState_(appState), actions_(std::move(actions)), scroll_(new QScrollArea(this)),
      content_(new QWidget), items_(new QVBoxLayout(content_)) {
    setWindowTitle(QStringLiteral("Parlandio"));
    setWindowIcon(trayIcon(TranscriptionState::recording));
    // The texts wrap at the window's width, and the window grows with them; where the screen ends,
    // the entries scroll instead of being squeezed on top of each other.
    auto* frame = new QVBoxLayout(this);
    frame->setContentsMargins(0, 0, 0, 0);
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The first entry, not the scroll area around it, has the keyboard focus when the window opens.
    scroll_->setFocusPolicy(Qt::NoFocus);
    scroll_->setWidget(content_);
    frame->addWidget(scroll_);
    items_->setSpacing(6);
    resize(kLauncherWidth, 0);
    auto later = [this] {
        QMetaObject::invokeMethod(
            this, [this] { refresh(); }, Qt::QueuedConnection);
    };
    connect(&appState_, &AppState::changed, this, later);
    connect(&appState_, &AppState::settingsChanged, this, later);
    refresh();
}

void LauncherWindow::closeEvent(QCloseEvent* event) {
    QWidget::closeEvent(event);
    if (event->isAccepted() && actions_.quit) actions_.quit();
}

void LauncherWindow::refresh() {
    while (QLayoutItem* item = items_->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
    // Shown at once (a child added to a shown window would appear only on a later turn), so the
    // window's height is measured with it.
    auto add = [this](QWidget* widget) {
        items_->addWidget(widget);
        widget->show();
    };
    for (const MenuItem& item : menuItems(MenuInputs::from(appState_))) {
        if (item.kind == MenuItemKind::separator) {
            add(separatorLine(content_));
            continue;
        }
        auto work = actionFor(item, appState_, actions_);
        if (!item.enabled || !work) {
            auto* label = new QLabel(item.text, content_);
            if (item.kind == MenuItemKind::status) {
                label->setText(QStringLiteral("<span style=\"color:%1\">●</span> %2")
                                   .arg(item.dotColour.name(), item.text.toHtmlEscaped()));
            }
            if (item.kind == MenuItemKind::error || item.kind == MenuItemKind::note) {
                label->setFont(uiFont(11));
                label->setStyleSheet("color: " + cssColour(messageColour(item.kind)) + ";");
                label->setWordWrap(true);
            }
            if (item.kind == MenuItemKind::road) label->setWordWrap(true);
            add(label);
            continue;
        }
        auto* button = new QPushButton(item.text, content_);
        connect(button, &QPushButton::clicked, this, [work] { work(); });
        add(button);
    }
    items_->addStretch(1);
    fitContent();
}

void LauncherWindow::fitContent() {
    items_->activate();
    const int width = std::max(this->width(), kLauncherWidth);
    int needed = content_->hasHeightForWidth() ? content_->heightForWidth(width) : -1;
    if (needed < 0) needed = content_->sizeHint().height();
    int limit = needed;
    if (QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen())
        limit = screen->availableGeometry().height() * 9 / 10;
    const int height = std::min(needed, limit);
    // A height other than the one given last was the user's choice, and stays the least height
    // for good: lines that come and go grow the window beyond it and shrink it back to it.
    if (fittedHeight_ && this->height() != *fittedHeight_) userHeight_ = this->height();
    const int next = userHeight_ ? std::max(height, *userHeight_) : height;
    if (next != this->height() || width != this->width()) resize(width, next);
    fittedHeight_ = this->height();
}

} // namespace Parlandio::Views
