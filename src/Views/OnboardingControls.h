#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QLabel>
#include <QString>
#include <QWidget>

#include <functional>

namespace Parlandio::Views {

// The small controls of the first-run setup.

// A symbol at 44 pixels in one colour.
class StepIcon : public QLabel {
    Q_OBJECT
public:
    StepIcon(const QString& systemName, const QColor& colour, QWidget* parent = nullptr, int size = 44);
};

// A check mark and a text in teal on a pale teal capsule.
class PermissionGrantedBadge : public QWidget {
    Q_OBJECT
public:
    explicit PermissionGrantedBadge(const QString& text, QWidget* parent = nullptr);
    QString text() const { return text_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString text_;
};

// A white number on an orange circle, then a text.
class InstructionRow : public QWidget {
    Q_OBJECT
public:
    InstructionRow(int number, const QString& text, QWidget* parent = nullptr);
};

// A hot key's keys on a pale orange plate, then what it does.
class HotkeyInstruction : public QWidget {
    Q_OBJECT
public:
    HotkeyInstruction(const QString& keys, const QString& description, QWidget* parent = nullptr);
    void setKeys(const QString& keys);
    QString keys() const;
    // The plate's natural width, and a width to widen it to (so rows of keys line up).
    int keysWidthHint() const;
    void setKeysMinimumWidth(int width);

private:
    QLabel* keys_;
};

enum class OnboardingButtonStyle { primary, disabled };

// A capsule button: the orange gradient, or grey for `disabled`. The style is only the look;
// whether it reacts to clicks is up to where it is used.
class OnboardingButton : public QAbstractButton {
    Q_OBJECT
public:
    OnboardingButton(const QString& title, OnboardingButtonStyle style, QWidget* parent = nullptr);
    void setButtonStyle(OnboardingButtonStyle style);
    OnboardingButtonStyle buttonStyle() const { return style_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    OnboardingButtonStyle style_;
};

// A text without button chrome, in slate at 13 pixels.
QAbstractButton* makePlainTextButton(const QString& title, QWidget* parent);

} // namespace Parlandio::Views
