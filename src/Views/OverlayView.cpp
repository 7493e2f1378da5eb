/*
 * Draws the recording overlay and keeps it in step with the application state. Each change or
 * settings signal ends in the same refresh, which picks the variant, shows or hides the widgets,
 * rewrites the texts and lays the row out again. The dot and the spinner animate themselves: a
 * timer value is stored, a repaint is requested, and painting only reads what was stored. Showing
 * and hiding the widgets drives both animations, so refresh does not touch them directly.
 */
#include "Views/OverlayView.h"

#include "Models/AppState.h"
#include "Views/Palette.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QSpacerItem>
#include <QVariantAnimation>

#include <algorithm>

namespace Parlandio::Views {

PulsingDot::PulsingDot(QWidget* parent) : QWidget(parent), animation_(new QVariantAnimation(this)) {
    // Room for the dot at its largest (12 * 1.3).
    setFixedSize(16, 16);
    setAttribute(Qt::WA_TranslucentBackground);
    // End value and duration are equal and the easing is linear, so the animated value is the time
    // in milliseconds within one full pulse, which is what pulseAt receives.
    animation_->setStartValue(0);
    animation_->setEndValue(2 * pulseHalfPeriodMs);
    animation_->setDuration(2 * pulseHalfPeriodMs);
    animation_->setLoopCount(-1);
    connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        frame_ = pulseAt(value.toInt());
        update();
    });
}

void PulsingDot::startPulsing() {
    // The overlay calls this on every show. The flag stays set while the pulse is paused, so later
    // shows leave the resuming to showEvent.
    if (isPulsing_) return;
    isPulsing_ = true;
    animation_->start();
}

// A hidden overlay does not wake the application sixty times a second; shown again, the pulse
// goes on where it was.
void PulsingDot::hideEvent(QHideEvent*) {
    if (animation_->state() == QAbstractAnimation::Running) animation_->pause();
}

void PulsingDot::showEvent(QShowEvent*) {
    // On the first show the animation is still stopped, so nothing happens here and startPulsing
    // has to start it.
    if (animation_->state() == QAbstractAnimation::Paused) animation_->resume();
}

void PulsingDot::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setOpacity(frame_.opacity);
    painter.setBrush(Palette::brandOrange());
    double diameter = 12.0 * frame_.scale;
    // Taken from a QRectF, the centre of the 16 pixel square is 8, 8; the integer QRect would give
    // 7, 7 and push the dot off centre.
    QPointF centre = QRectF(rect()).center();
    painter.drawEllipse(centre, diameter / 2, diameter / 2);
}

Spinner::Spinner(const QColor& colour, int size, QWidget* parent)
    : QWidget(parent), animation_(new QVariantAnimation(this)), colour_(colour) {
    setFixedSize(size, size);
    animation_->setStartValue(0);
    animation_->setEndValue(360);
    animation_->setDuration(1000);
    animation_->setLoopCount(-1);
    connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        angle_ = value.toInt();
        update();
    });
}

void Spinner::showEvent(QShowEvent*) {
    // Stopping on hide and starting here makes each showing begin again at angle 0, unlike the
    // dot, which resumes.
    animation_->start();
}

void Spinner::hideEvent(QHideEvent*) {
    animation_->stop();
}

void Spinner::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The 2 pixel pen reaches 1 pixel beyond its path, so this inset keeps the ring inside the
    // widget: at size 16 the path is 12 wide and the ring 14.
    QRectF area = QRectF(rect()).adjusted(2, 2, -2, -2);
    QPen track(Palette::withAlpha(colour_, 0.25), 2);
    painter.setPen(track);
    painter.drawEllipse(area);
    QPen arc(colour_, 2, Qt::SolidLine, Qt::RoundCap);
    painter.setPen(arc);
    // Qt counts arcs in sixteenths of a degree, anticlockwise from three o'clock. The minus sign
    // makes the spinner turn clockwise: at angle_ 90 the start is -1440, six o'clock, and the arc
    // spans 100 degrees from there.
    painter.drawArc(area, -angle_ * 16, 100 * 16);
}

OverlayView::OverlayView(AppState& appState, QWidget* parent)
    : QWidget(parent), appState_(appState), dot_(new PulsingDot(this)),
      spinner_(new Spinner(Qt::white, 16, this)),
      transcribing_(new QLabel(QStringLiteral("Transkribiere..."), this)), badge_(new QLabel(this)),
      hint_(new QLabel(this)), leading_(new QSpacerItem(0, 0, QSizePolicy::Fixed, QSizePolicy::Minimum)),
      middle_(new QSpacerItem(0, 0, QSizePolicy::Expanding, QSizePolicy::Minimum)),
      trailing_(new QSpacerItem(0, 0, QSizePolicy::Fixed, QSizePolicy::Minimum)) {
    setFixedSize(width, height);
    setAttribute(Qt::WA_TranslucentBackground);
    setAutoFillBackground(false);

    transcribing_->setFont(uiFont(12, QFont::Medium));
    transcribing_->setStyleSheet("color: " + cssColour(Palette::overlaySecondary()) + ";");
    badge_->setFont(uiFont(13, QFont::DemiBold, true));
    badge_->setStyleSheet("color: " + cssColour(Palette::brandTeal()) + ";");
    hint_->setFont(uiFont(11));
    hint_->setStyleSheet("color: " + cssColour(Palette::overlaySecondary()) + ";");

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(20, 0, 20, 0);
    row->setSpacing(16);
    // The layout takes ownership of the spacers, which have no parent of their own.
    row->addItem(leading_);
    row->addWidget(dot_, 0, Qt::AlignVCenter);
    row->addWidget(spinner_, 0, Qt::AlignVCenter);
    row->addWidget(transcribing_, 0, Qt::AlignVCenter);
    row->addWidget(badge_, 0, Qt::AlignVCenter);
    row->addItem(middle_);
    row->addWidget(hint_, 0, Qt::AlignVCenter);
    row->addItem(trailing_);

    connect(&appState_, &AppState::changed, this, &OverlayView::refresh);
    connect(&appState_, &AppState::settingsChanged, this, &OverlayView::refresh);
    // Needs the labels, spacers and layout in place, as it fills and measures them.
    refresh();
}

void OverlayView::refresh() {
    variant_ = overlayVariant(appState_.state());
    bool transcribing = variant_ == OverlayVariant::transcribing;
    spinner_->setVisible(transcribing);
    transcribing_->setVisible(transcribing);
    badge_->setVisible(!transcribing);
    hint_->setVisible(!transcribing);
    badge_->setText(languageCode(appState_.selectedLanguageRaw()));
    hint_->setText(overlayHint(appState_.toggleHotkeyKeyCode(), appState_.toggleHotkeyModifiers(),
                               !appState_.toggleHotkeyProblem()));
    // Transcribing: no flexible space, the group sits in the middle. Otherwise the hint goes right.
    auto expanding = [](QSpacerItem* item, bool on) {
        item->changeSize(0, 0, on ? QSizePolicy::Expanding : QSizePolicy::Fixed, QSizePolicy::Minimum);
    };
    // The two outer spacers share the spare width equally, which centres the group.
    expanding(leading_, transcribing);
    expanding(middle_, !transcribing);
    expanding(trailing_, transcribing);
    // Lay out at once: a label that was hidden must not be drawn at its old, narrower width.
    if (layout()) {
        // Changing a spacer does not notify the layout, so its cached sizes must be dropped before
        // the size hint is read.
        layout()->invalidate();
        // As wide as the badge and the hint need, whatever key the user chose; the transcribing
        // variant keeps that width so the overlay does not jump.
        if (!transcribing) setFixedSize(std::max(int(width), layout()->sizeHint().width()), height);
        layout()->activate();
    }
}

QString OverlayView::badgeText() const {
    return badge_->text();
}

QString OverlayView::hintText() const {
    return hint_->text();
}

bool OverlayView::showsSpinner() const {
    // Asks for the spinner's own hidden flag, because isVisible would also be false while the
    // overlay itself is not shown.
    return !spinner_->isHidden();
}

void OverlayView::showEvent(QShowEvent*) {
    dot_->startPulsing();
}

void OverlayView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(rect()), cornerRadius, cornerRadius);
    // The corners outside this path stay unpainted and therefore transparent.
    painter.setClipPath(clip);
    painter.fillRect(rect(), Palette::withAlpha(Palette::brandAnthrazit(), 0.85));
    // Stand-in for the thin translucent material: a faint light veil.
    painter.fillRect(rect(), QColor(255, 255, 255, 10));
}

} // namespace Parlandio::Views
