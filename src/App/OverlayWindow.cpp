#include "App/OverlayWindow.h"

#include <QGuiApplication>
#include <QScreen>
#include <QEvent>
#include <QVBoxLayout>

#include <algorithm>

namespace Parlandio {

OverlayWindow::OverlayWindow(QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                          Qt::WindowDoesNotAcceptFocus | Qt::WindowTransparentForInput |
                          Qt::X11BypassWindowManagerHint) {
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setFocusPolicy(Qt::NoFocus);
    setWindowTitle(QStringLiteral("Parlandio Overlay"));
    setFixedSize(width, height);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    QPoint origin(0, 0);
    if (QScreen* screen = QGuiApplication::primaryScreen()) origin = originFor(screen->availableGeometry());
    move(origin);
}

QPoint OverlayWindow::originFor(const QRect& available, int windowWidth) {
    return {available.x() + available.width() / 2 - windowWidth / 2,
            available.y() + available.height() - bottomMargin - height};
}

void OverlayWindow::setContentView(QWidget* view) {
    if (content_) {
        content_->removeEventFilter(this);
        layout()->removeWidget(content_);
        // Hidden at once: until it is deleted it is still a child, and showing the window would
        // show it again and start its animations.
        content_->hide();
        content_->deleteLater();
    }
    content_ = view;
    if (content_) {
        layout()->addWidget(content_);
        content_->installEventFilter(this);
    }
    fitContent();
}

// A content view that changes its size asks this window to lay out again.
bool OverlayWindow::event(QEvent* event) {
    if (event->type() == QEvent::LayoutRequest) fitContent();
    return QWidget::event(event);
}

bool OverlayWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == content_ && (event->type() == QEvent::Resize || event->type() == QEvent::LayoutRequest))
        fitContent();
    return QWidget::eventFilter(watched, event);
}

void OverlayWindow::fitContent() {
    int contentWidth = width;
    if (content_) {
        // A view of fixed size says so through its minimum; others through their hint.
        const int wanted = content_->minimumWidth() > 0 ? content_->minimumWidth() : content_->sizeHint().width();
        contentWidth = std::max(width, wanted);
    }
    if (contentWidth == geometry().width()) return;
    setFixedSize(contentWidth, height);
    if (QScreen* screen = QGuiApplication::primaryScreen())
        move(originFor(screen->availableGeometry(), contentWidth));
}

} // namespace Parlandio
