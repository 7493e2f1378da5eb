#pragma once

#include <QPoint>
#include <QRect>
#include <QWidget>

namespace Parlandio {

// The floating overlay: 280 by 60 (wider when its content needs it), frameless, above other windows, never focused, transparent for
// the mouse, centred horizontally 80 pixels above the bottom of the screen's available area.
class OverlayWindow : public QWidget {
    Q_OBJECT
public:
    static constexpr int width = 280;
    static constexpr int height = 60;
    static constexpr int bottomMargin = 80;

    explicit OverlayWindow(QWidget* parent = nullptr);

    // The top-left corner for the given available area (top-left origin, y downwards).
    static QPoint originFor(const QRect& availableGeometry, int windowWidth = width);

    // Replaces the content by `view` (owned by the window from now on). The window grows beyond
    // its width when the view is wider, and follows the view's width as it changes.
    void setContentView(QWidget* view);
    QWidget* contentView() const { return content_; }

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void fitContent();
    QWidget* content_ = nullptr;
};

} // namespace Parlandio
