#include "App/OverlayWindow.h"

#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>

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

QPoint OverlayWindow::originFor(const QRect& available) {
    return {available.x() + available.width() / 2 - width / 2,
            available.y() + available.height() - bottomMargin - height};
}

void OverlayWindow::setContentView(QWidget* view) {
    if (content_) {
        layout()->removeWidget(content_);
        content_->deleteLater();
    }
    content_ = view;
    if (content_) layout()->addWidget(content_);
}

} // namespace Parlandio
