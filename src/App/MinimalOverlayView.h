#pragma once

#include <QWidget>

class QLabel;

namespace Parlandio {

class AppState;

// A plain overlay content until the designed view takes its place: the dictation state and the
// language, on a dark rounded panel.
class MinimalOverlayView : public QWidget {
    Q_OBJECT
public:
    explicit MinimalOverlayView(AppState& appState, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void refresh();
    AppState& appState_;
    QLabel* label_;
};

// A message in the overlay after a dictation (nothing was heard, say), on the same dark panel; as
// wide as its text needs.
class OverlayMessageView : public QWidget {
    Q_OBJECT
public:
    explicit OverlayMessageView(const QString& message, QWidget* parent = nullptr);
    QString text() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QLabel* label_;
};

} // namespace Parlandio
