#pragma once

#include "Views/Presentation.h"

#include <QWidget>

class QLabel;
class QSpacerItem;
class QVariantAnimation;

namespace Parlandio {
class AppState;
}

namespace Parlandio::Views {

// The orange recording dot, pulsing while it is shown.
class PulsingDot : public QWidget {
    Q_OBJECT
public:
    explicit PulsingDot(QWidget* parent = nullptr);
    PulseFrame frame() const { return frame_; }
    QVariantAnimation* animation() const { return animation_; }
    // Starts the pulse from the small, dim end; once per dot.
    void startPulsing();
    bool isPulsing() const { return isPulsing_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    QVariantAnimation* animation_;
    PulseFrame frame_{0.8, 0.6};
    bool isPulsing_ = false;
};

// A small white indeterminate spinner.
class Spinner : public QWidget {
    Q_OBJECT
public:
    explicit Spinner(const QColor& colour, int size = 16, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QVariantAnimation* animation_;
    QColor colour_;
    int angle_ = 0;
};

// The content of the recording overlay: a pulsing dot, then either the language badge and the
// hint, or a spinner and "Transkribiere..." while the recording is transcribed. A new view is made
// for every recording, so each starts its pulse afresh.
class OverlayView : public QWidget {
    Q_OBJECT
public:
    // The least width; a longer hint widens the view.
    static constexpr int width = 280;
    static constexpr int height = 60;
    static constexpr int cornerRadius = 14;

    explicit OverlayView(AppState& appState, QWidget* parent = nullptr);

    OverlayVariant variant() const { return variant_; }
    PulsingDot* dot() const { return dot_; }
    QString badgeText() const;
    QString hintText() const;
    bool showsSpinner() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void refresh();

    AppState& appState_;
    PulsingDot* dot_;
    Spinner* spinner_;
    QLabel* transcribing_;
    QLabel* badge_;
    QLabel* hint_;
    QSpacerItem* leading_;
    QSpacerItem* middle_;
    QSpacerItem* trailing_;
    OverlayVariant variant_ = OverlayVariant::listening;
};

} // namespace Parlandio::Views
