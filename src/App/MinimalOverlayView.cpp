/*
 * Draws two kinds of dark rounded panel with centred white text: one rewrites its text whenever
 * AppState reports a change, the other sizes itself once for the message it is given. The text is
 * a child label, and each view paints just the panel behind it.
 */
#include "App/MinimalOverlayView.h"

#include "Models/AppState.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>

#include <algorithm>

namespace Parlandio {

MinimalOverlayView::MinimalOverlayView(AppState& appState, QWidget* parent)
    : QWidget(parent), appState_(appState), label_(new QLabel(this)) {
    auto* layout = new QHBoxLayout(this);
    layout->addWidget(label_, 0, Qt::AlignCenter);
    label_->setStyleSheet("color: white; font-weight: bold;");
    connect(&appState_, &AppState::changed, this, &MinimalOverlayView::refresh);
    // The signal tells of later changes only, so the first text is set here.
    refresh();
}

void MinimalOverlayView::refresh() {
    // Every state other than recording gets the second text, idle and inserting included.
    QString state = appState_.state() == TranscriptionState::recording ? QStringLiteral("Aufnahme läuft …")
                                                                       : QStringLiteral("Transkribiere …");
    QString language = appState_.selectedLanguage() == SupportedLanguage::en ? "EN" : "DE";
    label_->setText(state + "  " + language);
}

void MinimalOverlayView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(QColor(20, 20, 20, 220));
    painter.setPen(Qt::NoPen);
    painter.drawRoundedRect(rect(), 14, 14);
}

OverlayMessageView::OverlayMessageView(const QString& message, QWidget* parent)
    : QWidget(parent), label_(new QLabel(message, this)) {
    setAttribute(Qt::WA_TranslucentBackground);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(20, 0, 20, 0);
    layout->addWidget(label_, 0, Qt::AlignCenter);
    label_->setStyleSheet("color: white; font-weight: bold;");
    // Measured after margins, style and text are set, since all three feed the hint: a label 300
    // wide plus 40 of margins gives 340, while one of 100 stays at 280. The fixed size also sets
    // the minimum width, which OverlayWindow reads to fit itself.
    setFixedSize(std::max(280, layout->sizeHint().width()), 60);
}

QString OverlayMessageView::text() const {
    return label_->text();
}

void OverlayMessageView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(QColor(20, 20, 20, 220));
    painter.setPen(Qt::NoPen);
    painter.drawRoundedRect(rect(), 14, 14);
}

} // namespace Parlandio
