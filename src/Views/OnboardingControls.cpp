/*
 * Builds the small widgets of the first-run setup and paints their shapes by hand. The composite
 * rows put labels into a horizontal layout, while the capsule, disc and plate shapes come from
 * paintEvent overrides that use the Palette colours. Child widgets get their row as parent, so Qt
 * deletes them with it. The widgets hold no setup state: text, keys and button style are pushed in
 * from outside, and clicks leave through QAbstractButton's signals.
 */
#include "Views/OnboardingControls.h"

#include "Views/Icons.h"
#include "Views/Palette.h"

#include <QHBoxLayout>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>

namespace Parlandio::Views {

StepIcon::StepIcon(const QString& systemName, const QColor& colour, QWidget* parent, int size)
    : QLabel(parent) {
    // The 2.0 is the pixel ratio, fixed here instead of being read from the widget, so the symbol
    // is drawn with twice the pixels of its logical size.
    setPixmap(symbolPixmap(systemName, colour, size, 2.0));
    setFixedSize(size, size);
    setAlignment(Qt::AlignCenter);
}

PermissionGrantedBadge::PermissionGrantedBadge(const QString& text, QWidget* parent)
    : QWidget(parent), text_(text) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(16, 8, 16, 8);
    layout->setSpacing(8);
    auto* mark = new QLabel(this);
    mark->setPixmap(symbolPixmap("checkmark.circle.fill", Palette::brandTeal(), 20, 2.0));
    auto* label = new QLabel(text, this);
    label->setFont(uiFont(15, QFont::Medium));
    label->setStyleSheet("color: " + cssColour(Palette::brandTeal()) + ";");
    layout->addWidget(mark, 0, Qt::AlignVCenter);
    layout->addWidget(label, 0, Qt::AlignVCenter);
    // Fixed in both directions, so a layout can't stretch the badge and the capsule stays as wide
    // as its mark, text and margins.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void PermissionGrantedBadge::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Palette::withAlpha(Palette::brandTeal(), 0.1));
    // Half the height as corner radius turns the short sides into half circles: a badge 40 high
    // gets radius 20.
    qreal radius = height() / 2.0;
    painter.drawRoundedRect(QRectF(rect()), radius, radius);
}

namespace {
class NumberDisc : public QWidget {
public:
    NumberDisc(int number, QWidget* parent) : QWidget(parent), number_(number) { setFixedSize(24, 24); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Palette::brandOrange());
        painter.drawEllipse(QRectF(0, 0, 24, 24));
        painter.setPen(Qt::white);
        painter.setFont(uiFont(13, QFont::Bold));
        painter.drawText(rect(), Qt::AlignCenter, QString::number(number_));
    }

private:
    int number_;
};

class KeysPlate : public QLabel {
public:
    using QLabel::QLabel;

protected:
    // The plate has to be painted before the text, or it would tint the letters. The painter is
    // ended first because QLabel::paintEvent opens its own, and a widget takes one active painter
    // at a time.
    void paintEvent(QPaintEvent* event) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Palette::withAlpha(Palette::brandOrange(), 0.1));
        painter.drawRoundedRect(QRectF(rect()), 6, 6);
        painter.end();
        QLabel::paintEvent(event);
    }
};
} // namespace

InstructionRow::InstructionRow(int number, const QString& text, QWidget* parent) : QWidget(parent) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    // Top alignment keeps the disc beside the first line when the text wraps onto several.
    layout->addWidget(new NumberDisc(number, this), 0, Qt::AlignTop);
    auto* label = new QLabel(text, this);
    label->setFont(uiFont(14));
    label->setWordWrap(true);
    label->setStyleSheet("color: " + cssColour(Palette::brandAnthrazit()) + ";");
    layout->addWidget(label, 1, Qt::AlignTop);
}

HotkeyInstruction::HotkeyInstruction(const QString& keys, const QString& description, QWidget* parent)
    : QWidget(parent), keys_(new KeysPlate(keys, this)) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    keys_->setFont(uiFont(14, QFont::Medium, true));
    keys_->setContentsMargins(10, 6, 10, 6);
    keys_->setAlignment(Qt::AlignCenter);
    keys_->setStyleSheet("color: " + cssColour(Palette::brandOrange()) + ";");
    layout->addWidget(keys_, 0, Qt::AlignVCenter);
    auto* label = new QLabel(description, this);
    label->setFont(uiFont(14));
    label->setStyleSheet("color: " + cssColour(Palette::brandAnthrazit()) + ";");
    layout->addWidget(label, 0, Qt::AlignVCenter);
    layout->addStretch(1);
}

void HotkeyInstruction::setKeys(const QString& keys) {
    keys_->setText(keys);
}

// Measures the text plus the 10-pixel margins on the left and right, not the current width. A text
// 60 wide gives 80 even if the plate was widened to 120 before, so a later, shorter key can narrow
// it again.
int HotkeyInstruction::keysWidthHint() const {
    return keys_->fontMetrics().horizontalAdvance(keys_->text()) + 20;
}

void HotkeyInstruction::setKeysMinimumWidth(int width) {
    keys_->setMinimumWidth(width);
}

QString HotkeyInstruction::keys() const {
    return keys_->text();
}

OnboardingButton::OnboardingButton(const QString& title, OnboardingButtonStyle style, QWidget* parent)
    : QAbstractButton(parent), style_(style) {
    setText(title);
    setFont(uiFont(15, QFont::DemiBold));
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

// Changes the paint and nothing else; a caller that wants the button to ignore clicks must also
// call setEnabled.
void OnboardingButton::setButtonStyle(OnboardingButtonStyle style) {
    if (style_ == style) return;
    style_ = style;
    update();
}

// Leaves 32 pixels on each side of the text and 12 above and below. A text 100 wide and 18 high
// gives 164 by 42, which paintEvent rounds with radius 21.
QSize OnboardingButton::sizeHint() const {
    QFontMetrics metrics(font());
    return {metrics.horizontalAdvance(text()) + 64, metrics.height() + 24};
}

// QAbstractButton draws nothing by itself, so the background and the title both come from here.
// Pressed, hovered and focused states look the same as the resting one.
void OnboardingButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    QRectF area(rect());
    if (style_ == OnboardingButtonStyle::primary) {
        QLinearGradient gradient(area.topLeft(), area.topRight());
        gradient.setColorAt(0, Palette::brandOrange());
        gradient.setColorAt(1, Palette::brandOrangeLight());
        painter.setBrush(gradient);
    } else {
        painter.setBrush(Palette::withAlpha(Palette::systemGrey(), 0.3));
    }
    painter.drawRoundedRect(area, area.height() / 2, area.height() / 2);
    painter.setPen(Qt::white);
    painter.setFont(font());
    painter.drawText(area, Qt::AlignCenter, text());
}

// The parent owns the button. The return type is the common base class, so callers can treat it
// like an OnboardingButton where they need just clicks, text and visibility.
QAbstractButton* makePlainTextButton(const QString& title, QWidget* parent) {
    auto* button = new QPushButton(title, parent);
    button->setFlat(true);
    button->setFont(uiFont(13));
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet("QPushButton { border: none; background: transparent; color: " +
                          cssColour(Palette::brandSlate500()) + "; padding: 2px 6px; }");
    return button;
}

} // namespace Parlandio::Views
