#pragma once

#include <QPoint>
#include <QRect>
#include <QWidget>

namespace Parlandio {

// The floating overlay: 280 by 60, frameless, above other windows, never focused, transparent for
// the mouse, centred horizontally 80 pixels above the bottom of the screen's available area.
class OverlayWindow : public QWidget {
    Q_OBJECT
public:
    static constexpr int width = 280;
    static constexpr int height = 60;
    static constexpr int bottomMargin = 80;

    explicit OverlayWindow(QWidget* parent = nullptr);

    // The top-left corner for the given available area (top-left origin, y downwards).
    static QPoint originFor(const QRect& availableGeometry);

    // Replaces the content by `view` (owned by the window from now on).
    void setContentView(QWidget* view);
    QWidget* contentView() const { return content_; }

private:
    QWidget* content_ = nullptr;
};

} // namespace Parlandio
