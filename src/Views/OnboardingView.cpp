/*
 * Shows the first-run setup as five stacked pages with progress dots and manages the window around
 * it. Clicks and observed changes go as events to the OnboardingFlow, which answers with
 * stepChanged() or its finish callback; the buttons don't switch pages themselves. What the pages
 * show is derived in refresh() from AppState and ModelManager, and their signals lead back there,
 * partly through observe(), which turns new grants and installations into flow events. Slow
 * permission checks run as coroutines that hold the view through a QPointer. The controller keeps
 * one window, reuses it while it exists and deletes it after completion.
 */
#include "Views/OnboardingView.h"

#include "Models/AppState.h"
#include "Services/Async.h"
#include "Services/HotkeyManager.h"
#include "Services/ModelManager.h"
#include "Views/Icons.h"
#include "Views/Palette.h"

#include <QApplication>
#include <QGraphicsDropShadowEffect>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QProgressBar>
#include <QRegularExpression>
#include <QScreen>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <algorithm>
#include <limits>

namespace Parlandio::Views {

namespace {
// Shared by the page fade and the dots, so both finish together after a step change.
constexpr int fadeMs = 300;

// Blends each channel in a straight line, alpha included: t = 0 gives a, t = 1 gives b. A red of
// 0.2 going to 0.6 is 0.3 at t = 0.25. Keep t within 0 to 1, since fromRgbF expects channels in
// that range.
QColor mix(const QColor& a, const QColor& b, double t) {
    auto lerp = [t](float x, float y) { return x + (y - x) * float(t); };
    return QColor::fromRgbF(lerp(a.redF(), b.redF()), lerp(a.greenF(), b.greenF()),
                            lerp(a.blueF(), b.blueF()), lerp(a.alphaF(), b.alphaF()));
}

// Rich text for the line spacing; the content itself is plain. A memory note such as "~500 MB"
// stays on one line.
void setParagraph(QLabel* label, const QString& content, int lineSpacing) {
    // Escaping comes first; the other way round, the inserted <br> would itself be escaped and
    // appear as text.
    QString escaped = content.toHtmlEscaped().replace('\n', "<br>");
    // The match needs the whole form with "RAM": "~500 MB RAM" becomes "~500&nbsp;MB&nbsp;RAM",
    // while a bare "~500 MB" stays breakable. It runs on the escaped text so that the &nbsp;
    // entities survive.
    static const QRegularExpression amount(QStringLiteral("(~[0-9]+) ([MG]B) RAM"));
    escaped.replace(amount, QStringLiteral("\\1&nbsp;\\2&nbsp;RAM"));
    // The line height is the font's height plus the extra spacing, so the label's font must be set
    // before this call. The content goes in with the last arg(), so a "%1" inside it isn't taken
    // for a placeholder.
    label->setText(QStringLiteral("<div style=\"line-height: %1px; text-align: center;\">%2</div>")
                       .arg(QFontMetrics(label->font()).height() + lineSpacing)
                       .arg(escaped));
    // Keeps the text as given, because label->text() now returns the HTML. plainText() reads this
    // property back.
    label->setProperty("plainText", content);
}

// Creates a label owned by `parent`. Both variants are centred; `centred` decides whether the text
// may wrap. A line spacing above 0 switches to rich text and is remembered as a property, so
// setPlain() can rebuild the same markup for a new text.
QLabel* text(const QString& content, int size, QFont::Weight weight, const QColor& colour, QWidget* parent,
             bool centred = false, int lineSpacing = 0) {
    auto* label = new QLabel(parent);
    label->setFont(uiFont(size, weight));
    label->setStyleSheet("color: " + cssColour(colour) + ";");
    label->setWordWrap(centred);
    label->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    if (lineSpacing > 0) {
        label->setTextFormat(Qt::RichText);
        label->setProperty("lineSpacing", lineSpacing);
        setParagraph(label, content, lineSpacing);
    } else {
        label->setTextFormat(Qt::PlainText);
        label->setText(content);
    }
    return label;
}

// A label without the property was made without line spacing, so its own text is already the plain
// one.
QString plainText(const QLabel* label) {
    QVariant plain = label->property("plainText");
    return plain.isValid() ? plain.toString() : label->text();
}

// Use this instead of setText() for labels made by text(): on a label with line spacing, setText()
// would lose the spacing and leave the old "plainText" behind.
void setPlain(QLabel* label, const QString& content) {
    QVariant lineSpacing = label->property("lineSpacing");
    if (lineSpacing.isValid())
        setParagraph(label, content, lineSpacing.toInt());
    else
        label->setText(content);
}

// A page: centred column, spacing 20, 40 on the left and right.
QVBoxLayout* pageLayout(QWidget* page) {
    auto* layout = new QVBoxLayout(page);
    layout->setSpacing(20);
    layout->setContentsMargins(40, 0, 40, 12);
    return layout;
}

// The pages end with a 12-pixel gap, which the page's bottom margin provides.
void bottomGap(QVBoxLayout*) {}

// The gradient symbol of the welcome page.
class GradientSymbol : public QWidget {
public:
    GradientSymbol(const QString& name, int size, QWidget* parent)
        : QWidget(parent), name_(name), size_(size) {
        setFixedSize(size, size);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        // Black is just a filler: the symbol serves as a mask, and of its pixels the alpha alone
        // reaches the result.
        QPixmap shape = symbolPixmap(name_, Qt::black, size_, devicePixelRatioF());
        QPixmap filled(shape.size());
        // With the same pixel ratio as the symbol, both pixmaps share logical coordinates, and the
        // 0 to size_ rectangle covers the whole picture on a scaled screen too.
        filled.setDevicePixelRatio(shape.devicePixelRatio());
        filled.fill(Qt::transparent);
        {
            // The inner scope ends this painter before `filled` is drawn below; a pixmap shouldn't
            // be read while a painter is still active on it.
            QPainter painter(&filled);
            painter.drawPixmap(0, 0, shape);
            // SourceIn keeps the gradient where the symbol is opaque and drops it where it is
            // transparent, with soft edges carried over.
            painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
            QLinearGradient gradient(0, 0, size_, size_);
            gradient.setColorAt(0, Palette::brandOrange());
            gradient.setColorAt(1, Palette::brandOrangeLight());
            painter.fillRect(QRectF(0, 0, size_, size_), gradient);
        }
        QPainter painter(this);
        painter.drawPixmap(0, 0, filled);
    }

private:
    QString name_;
    int size_;
};

// The white box behind the hot keys of the last step.
class WhiteBox : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Qt::white);
        painter.drawRoundedRect(QRectF(rect()), 12, 12);
    }
};

// Adds a row with `leading` at the left edge, if given, and a new button at the right. The button
// starts with the disabled look but still accepts clicks until refresh() calls setEnabled().
OnboardingButton* addRightButton(QVBoxLayout* layout, QWidget* page, const QString& title,
                                 QAbstractButton* leading = nullptr) {
    auto* row = new QHBoxLayout;
    if (leading) row->addWidget(leading, 0, Qt::AlignVCenter);
    row->addStretch(1);
    auto* button = new OnboardingButton(title, OnboardingButtonStyle::disabled, page);
    row->addWidget(button, 0, Qt::AlignVCenter);
    layout->addLayout(row);
    return button;
}
} // namespace

// ---- Dots

StepDots::StepDots(QWidget* parent) : QWidget(parent), animation_(new QVariantAnimation(this)) {
    // Room for five dots of 8 pixels and four gaps of 8, 72 in all. paintEvent() places a dot
    // every 16 pixels, so the fifth spans 64 to 72; a larger onboardingStepCount needs a wider
    // widget.
    setFixedSize(5 * 8 + 4 * 8, 8);
    animation_->setStartValue(0.0);
    animation_->setEndValue(1.0);
    animation_->setDuration(fadeMs);
    animation_->setEasingCurve(QEasingCurve::InOutQuad);
    connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        progress_ = value.toDouble();
        update();
    });
}

// The former target becomes the start of the new blend. Without animation, progress_ is put
// straight to 1, where from_ no longer has any influence. The stop() matters in both cases: a
// running animation would go on overwriting progress_, and start() does nothing while it runs.
void StepDots::setCurrentStep(int step, bool animated) {
    from_ = to_;
    to_ = step;
    animation_->stop();
    if (animated) {
        progress_ = 0.0;
        animation_->start();
    } else {
        progress_ = 1.0;
    }
    update();
}

// Blends what this dot looks like under the old step with what it looks like under the new one.
// Dots whose colour is the same under both don't change during the fade.
QColor StepDots::colourOf(int index) const {
    return mix(dotColour(index, from_), dotColour(index, to_), progress_);
}

bool StepDots::isAnimating() const {
    return animation_->state() == QAbstractAnimation::Running;
}

void StepDots::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    for (int i = 0; i < onboardingStepCount; ++i) {
        painter.setBrush(colourOf(i));
        painter.drawEllipse(QRectF(i * 16, 0, 8, 8));
    }
}

// ---- View

OnboardingView::OnboardingView(AppState& appState, ModelManager& modelManager, ViewServices services,
                               std::function<void()> onComplete, OnboardingFlow::Scheduler scheduler,
                               QWidget* parent)
    : QWidget(parent), appState_(appState), modelManager_(modelManager), services_(services.withDefaults()),
      onComplete_(std::move(onComplete)), pages_(new QStackedWidget(this)), dots_(new StepDots(this)),
      fade_(new QVariantAnimation(this)),
      lastMicrophone_(appState.hasMicrophonePermission() && !appState.microphoneProblem()),
      lastAccessibility_(appState.hasAccessibilityPermission()),
      lastInstalled_(modelManager.downloadedModels()) {
    if (!scheduler) {
        // Timers owned by this view: none fires once the view is gone.
        scheduler = [this](std::chrono::milliseconds delay, std::function<void()> work) {
            QTimer::singleShot(delay, this, std::move(work));
        };
    }
    // The callbacks are set right after construction and before any page exists, so no event can
    // reach the flow without them.
    flow_ = std::make_unique<OnboardingFlow>(std::move(scheduler));
    flow_->onStepChanged = [this](int from, int to) { stepChanged(from, to); };
    // The completed flag is stored before the callback runs, because the callback may close this
    // view and schedule its deletion.
    flow_->onFinish = [this] {
        appState_.setHasCompletedOnboarding(true);
        if (onComplete_) onComplete_();
    };

    setFixedSize(width, height);
    setWindowTitle(QStringLiteral("Parlandio Einrichtung"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 24);
    column->setSpacing(0);
    column->addWidget(pages_, 1);
    column->addWidget(dots_, 0, Qt::AlignHCenter);

    fade_->setStartValue(0.0);
    fade_->setEndValue(1.0);
    fade_->setDuration(fadeMs);
    fade_->setEasingCurve(QEasingCurve::InOutQuad);
    // The effect is looked up on each tick instead of being kept in a pointer, because
    // setGraphicsEffect() deletes the effect it replaces. Without one the cast gives null and the
    // tick does nothing.
    connect(fade_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        if (auto* effect = qobject_cast<QGraphicsOpacityEffect*>(pages_->graphicsEffect()))
            effect->setOpacity(value.toDouble());
    });
    // Passing null deletes the effect, so the page is painted directly again instead of through an
    // offscreen picture.
    connect(fade_, &QVariantAnimation::finished, this, [this] { pages_->setGraphicsEffect(nullptr); });

    // Must run before refresh() and before the signals are connected, since refresh() uses the
    // widgets created here without checking them.
    buildPages();
    dots_->setCurrentStep(0, false);
    // Changes that can advance a step go through observe(), which ends up in refresh() as well.
    // Changed settings, such as hot keys or the chosen model, just need the repaint of the texts.
    connect(&appState_, &AppState::changed, this, &OnboardingView::observe);
    connect(&appState_, &AppState::settingsChanged, this, &OnboardingView::refresh);
    connect(&modelManager_, &ModelManager::changed, this, &OnboardingView::observe);
    refresh();
}

OnboardingView::~OnboardingView() = default;

// True while either the page or the dots still move; both must rest before the look is final.
bool OnboardingView::isAnimating() const {
    return fade_->state() == QAbstractAnimation::Running || dots_->isAnimating();
}

void OnboardingView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), Palette::brandCream());
}

// The order of addWidget() calls is part of the logic: a page's index in the stack is its step
// number, which stepChanged() uses directly and stepCameIntoView() compares with 3. A page
// inserted in between shifts both. State-dependent widgets are created empty or in a default state
// and filled by the refresh() that follows in the constructor.
void OnboardingView::buildPages() {
    // Step 0: welcome.
    {
        auto* page = new QWidget(pages_);
        auto* layout = pageLayout(page);
        layout->addStretch(1);
        layout->addWidget(new GradientSymbol("mic.fill", 56, page), 0, Qt::AlignHCenter);
        layout->addWidget(text(QStringLiteral("Willkommen bei Parlandio"), 26, QFont::Bold,
                               Palette::brandAnthrazit(), page));
        layout->addWidget(
            text(QStringLiteral("Deine lokale Sprache-zu-Text App.\nKomplett offline, direkt auf deinem "
                                "Computer."),
                 15, QFont::Normal, Palette::brandSlate500(), page, true, 4));
        layout->addStretch(1);
        auto* start =
            new OnboardingButton(QStringLiteral("Los geht's"), OnboardingButtonStyle::primary, page);
        connect(start, &QAbstractButton::clicked, this, [this] { flow_->handle(OnboardingEvent::start); });
        layout->addWidget(start, 0, Qt::AlignHCenter);
        bottomGap(layout);
        pages_->addWidget(page);
    }
    // Steps 1 and 2: the permissions.
    auto permissionPage = [this](PermissionPage& parts, const QString& symbol, const QString& title,
                                 const QString& explanation, int inset, auto buildNotGranted) {
        // Shared by both permission steps. The widgets that change later are stored in `parts`,
        // where refresh() swaps the badge against the `notGranted` box.
        auto* page = new QWidget(pages_);
        auto* layout = pageLayout(page);
        layout->addStretch(1);
        layout->addWidget(new StepIcon(symbol, Palette::brandOrange(), page), 0, Qt::AlignHCenter);
        layout->addWidget(text(title, 22, QFont::Bold, Palette::brandAnthrazit(), page));
        auto* note = text(explanation, 14, QFont::Normal, Palette::brandSlate500(), page, true, 3);
        // Comes on top of the page's 40-pixel margins: an inset of 20 leaves the text 120 pixels
        // less than the window's width.
        note->setContentsMargins(inset, 0, inset, 0);
        layout->addWidget(note);
        parts.badge = new PermissionGrantedBadge(QStringLiteral("Zugriff erteilt"), page);
        layout->addWidget(parts.badge, 0, Qt::AlignHCenter);
        parts.notGranted = new QWidget(page);
        auto* notGranted = new QVBoxLayout(parts.notGranted);
        notGranted->setContentsMargins(0, 0, 0, 0);
        notGranted->setSpacing(20);
        // Called at once, not stored, so the builder's captures need to live just for this call.
        // The click handlers it connects capture `this` on their own.
        buildNotGranted(parts.notGranted, notGranted);
        layout->addWidget(parts.notGranted);
        parts.skip = makePlainTextButton(QStringLiteral("Überspringen"), page);
        parts.next = addRightButton(layout, page, QStringLiteral("Weiter"), parts.skip);
        connect(parts.skip, &QAbstractButton::clicked, this,
                [this] { flow_->handle(OnboardingEvent::skip); });
        connect(parts.next, &QAbstractButton::clicked, this,
                [this] { flow_->handle(OnboardingEvent::next); });
        bottomGap(layout);
        pages_->addWidget(page);
    };
    permissionPage(
        microphone_, "mic.badge.plus", QStringLiteral("Mikrofon-Zugriff"),
        QStringLiteral("Parlandio braucht Zugriff auf dein Mikrofon, um deine Sprache in Text umzuwandeln. "
                       "Alles bleibt lokal auf deinem Computer."),
        20, [this](QWidget* box, QVBoxLayout* layout) {
            microphone_.problem = text(QString(), 13, QFont::Normal, Palette::systemRed(), box, true);
            layout->addWidget(microphone_.problem);
            auto* request = new OnboardingButton(QStringLiteral("Mikrofon-Zugriff erlauben"),
                                                 OnboardingButtonStyle::primary, box);
            connect(request, &QAbstractButton::clicked, this, [this] { requestMicrophoneAccess(); });
            layout->addWidget(request, 0, Qt::AlignHCenter);
            // Kept apart from the box because refresh() hides it alone when permission stands but
            // no microphone is usable.
            microphone_.request = request;
        });
    permissionPage(
        accessibility_, "hand.raised.fill", QStringLiteral("Bedienungshilfen"),
        QStringLiteral("Parlandio braucht diese Berechtigung, um den erkannten Text direkt dort einzufügen, "
                       "wo dein Cursor steht."),
        10, [this](QWidget* box, QVBoxLayout* layout) {
            auto* rows = new QVBoxLayout;
            rows->setSpacing(10);
            rows->setContentsMargins(20, 0, 20, 0);
            rows->addWidget(
                new InstructionRow(1, QStringLiteral("Klicke auf „Systemeinstellungen öffnen“"), box));
            rows->addWidget(
                new InstructionRow(2, QStringLiteral("Aktiviere die Hilfstechnologien für Parlandio"), box));
            rows->addWidget(new InstructionRow(3, QStringLiteral("Wechsle zurück zu Parlandio"), box));
            layout->addLayout(rows);
            auto* open = new OnboardingButton(QStringLiteral("Systemeinstellungen öffnen"),
                                              OnboardingButtonStyle::primary, box);
            // Opening the settings changes no permission flag here. The step reacts when AppState
            // reports the change, or when the button below asks for the current status.
            connect(open, &QAbstractButton::clicked, this, [this] { services_.openAccessibilitySettings(); });
            layout->addWidget(open, 0, Qt::AlignHCenter);
            auto* refresh = makePlainTextButton(QStringLiteral("Status aktualisieren"), box);
            connect(refresh, &QAbstractButton::clicked, this, [this] { refreshAccessibility(); });
            layout->addWidget(refresh, 0, Qt::AlignHCenter);
        });
    // Step 3: the speech model.
    {
        auto* page = new QWidget(pages_);
        auto* layout = pageLayout(page);
        layout->addStretch(1);
        layout->addWidget(new StepIcon("arrow.down.circle.fill", Palette::brandOrange(), page), 0,
                          Qt::AlignHCenter);
        layout->addWidget(text(QStringLiteral("Sprachmodell herunterladen"), 22, QFont::Bold,
                               Palette::brandAnthrazit(), page));
        // The widgets for all states of this step are created together; refresh() shows those that
        // fit the current ModelStepStatus.
        model_.readyText = text(QString(), 14, QFont::Normal, Palette::brandSlate500(), page, true);
        layout->addWidget(model_.readyText);
        model_.readyBadge = new PermissionGrantedBadge(QStringLiteral("Modell bereit"), page);
        layout->addWidget(model_.readyBadge, 0, Qt::AlignHCenter);
        model_.downloadingText =
            text(QStringLiteral("Lade Spracherkennungs-Modell herunter...\nDas kann je nach "
                                "Internetverbindung einige Minuten dauern."),
                 14, QFont::Normal, Palette::brandSlate500(), page, true, 3);
        layout->addWidget(model_.downloadingText);
        model_.progress = new QWidget(page);
        auto* progress = new QVBoxLayout(model_.progress);
        progress->setContentsMargins(0, 0, 0, 0);
        progress->setSpacing(8);
        model_.bar = new QProgressBar(model_.progress);
        // The percentage stands in a label of its own, so the bar can turn into a busy indicator
        // independently of the text.
        model_.bar->setTextVisible(false);
        model_.bar->setFixedWidth(300);
        model_.bar->setFixedHeight(8);
        model_.bar->setStyleSheet("QProgressBar { border: none; border-radius: 4px; background: " +
                                  cssColour(Palette::withAlpha(Palette::systemGrey(), 0.25)) +
                                  "; } QProgressBar::chunk { border-radius: 4px; background: " +
                                  cssColour(Palette::brandOrange()) + "; }");
        progress->addWidget(model_.bar, 0, Qt::AlignHCenter);
        model_.percent = new QLabel(model_.progress);
        QFont digits = uiFont(13, QFont::Medium, true);
        model_.percent->setFont(digits);
        model_.percent->setStyleSheet("color: " + cssColour(Palette::brandSlate500()) + ";");
        progress->addWidget(model_.percent, 0, Qt::AlignHCenter);
        layout->addWidget(model_.progress);
        model_.failedText = text(QString(), 13, QFont::Normal, Palette::systemRed(), page, true);
        layout->addWidget(model_.failedText);
        model_.retry =
            new OnboardingButton(QStringLiteral("Erneut versuchen"), OnboardingButtonStyle::primary, page);
        connect(model_.retry, &QAbstractButton::clicked, this, [this] { startModelDownload(); });
        layout->addWidget(model_.retry, 0, Qt::AlignHCenter);
        model_.waitingText = text(QString(), 14, QFont::Normal, Palette::brandSlate500(), page, true, 3);
        model_.waitingText->setContentsMargins(10, 0, 10, 0);
        layout->addWidget(model_.waitingText);
        // No skip button is passed, unlike on the permission pages: the way on by click is
        // "Weiter", which refresh() enables once the selected model is installed.
        model_.next = addRightButton(layout, page, QStringLiteral("Weiter"));
        connect(model_.next, &QAbstractButton::clicked, this,
                [this] { flow_->handle(OnboardingEvent::next); });
        bottomGap(layout);
        pages_->addWidget(page);
    }
    // Step 4: done.
    {
        auto* page = new QWidget(pages_);
        auto* layout = pageLayout(page);
        layout->addStretch(1);
        layout->addWidget(new StepIcon("checkmark.circle.fill", Palette::brandTeal(), page, 56), 0,
                          Qt::AlignHCenter);
        layout->addWidget(
            text(QStringLiteral("Parlandio ist bereit!"), 26, QFont::Bold, Palette::brandAnthrazit(), page));
        layout->addWidget(
            text(QStringLiteral("So funktioniert's:"), 15, QFont::Normal, Palette::brandSlate500(), page));
        auto* box = new WhiteBox(page);
        auto* shadow = new QGraphicsDropShadowEffect(box);
        // An alpha of 13 out of 255 is about 5 percent black. The box takes ownership of the
        // effect.
        shadow->setColor(QColor(0, 0, 0, 13));
        shadow->setBlurRadius(16);
        shadow->setOffset(0, 4);
        box->setGraphicsEffect(shadow);
        auto* keys = new QVBoxLayout(box);
        keys->setContentsMargins(20, 20, 20, 20);
        keys->setSpacing(12);
        // The keys stay empty here, since refresh() fills them from AppState and then evens out
        // the widths of both plates.
        toggleInstruction_ =
            new HotkeyInstruction(QString(), QStringLiteral("Aufnahme starten / stoppen"), box);
        correctionInstruction_ =
            new HotkeyInstruction(QString(), QStringLiteral("Letzten Text korrigieren"), box);
        keys->addWidget(toggleInstruction_);
        keys->addWidget(correctionInstruction_);
        layout->addWidget(box, 0, Qt::AlignHCenter);
        hotkeyProblem_ = text(QString(), 13, QFont::Normal, Palette::systemRed(), page, true);
        layout->addWidget(hotkeyProblem_);
        layout->addWidget(
            text(QStringLiteral("Der Text wird automatisch dort eingefügt, wo dein Cursor steht."), 13,
                 QFont::Normal, Palette::brandSlate500(), page, true));
        layout->addStretch(1);
        auto* finish = new OnboardingButton(QStringLiteral("Fertig"), OnboardingButtonStyle::primary, page);
        connect(finish, &QAbstractButton::clicked, this, [this] { flow_->handle(OnboardingEvent::finish); });
        layout->addWidget(finish, 0, Qt::AlignHCenter);
        bottomGap(layout);
        pages_->addWidget(page);
    }
}

WhisperModel OnboardingView::selectedModel() const {
    return selectedModelFor(appState_.selectedModelRaw());
}

// Looks for the selected model's raw value among the installed names, so another installed model
// doesn't count.
bool OnboardingView::selectedInstalled() const {
    return modelManager_.downloadedModels().count(std::string(rawValue(selectedModel()))) != 0;
}

// Derives the visible state anew from AppState and ModelManager, for all pages and not just the
// current one. It sends no flow events, so it can run after any change, and a page is already
// right when it comes into view.
void OnboardingView::refresh() {
    auto showPermission = [](PermissionPage& parts, bool granted) {
        parts.badge->setVisible(granted);
        parts.notGranted->setVisible(!granted);
        parts.skip->setVisible(!granted);
        parts.next->setButtonStyle(granted ? OnboardingButtonStyle::primary
                                           : OnboardingButtonStyle::disabled);
        parts.next->setEnabled(granted);
    };
    // Granted means here that permission stands and a microphone is usable; permission alone
    // doesn't bring up the badge.
    showPermission(microphone_, microphoneWorks());
    showPermission(accessibility_, appState_.hasAccessibilityPermission());
    // Nothing refused, but nothing to record from either: say what is missing instead of asking
    // for a permission that stands.
    const auto& problem = appState_.microphoneProblem();
    // Three cases follow. No permission: the request button. Permission with a problem: the red
    // text instead of the button. Permission without a problem: the badge, with the whole box
    // hidden. `missing` also guards the dereference of `problem` below.
    const bool missing = appState_.hasMicrophonePermission() && problem;
    microphone_.problem->setVisible(missing);
    setPlain(microphone_.problem, missing ? microphoneProblemText(*problem) : QString());
    microphone_.request->setVisible(!missing);

    WhisperModel model = selectedModel();
    bool installed = selectedInstalled();
    // One status decides which group of widgets appears, so the groups exclude each other.
    ModelStepStatus status =
        modelStepStatus(installed, modelManager_.isDownloading(), modelManager_.downloadError());
    model_.readyText->setVisible(status == ModelStepStatus::ready);
    model_.readyBadge->setVisible(status == ModelStepStatus::ready);
    setPlain(model_.readyText, modelStepReadyText(model));
    model_.downloadingText->setVisible(status == ModelStepStatus::downloading);
    model_.progress->setVisible(status == ModelStepStatus::downloading);
    // After the download the model is converted for this machine, with a bar of its own.
    const bool converting = modelManager_.isConverting();
    // Waiting takes precedence over converting, and converting over the plain download, both for
    // the fraction and for the text below.
    const bool waiting = modelManager_.isWaiting();
    // While it waits for another program's installation, the bar is busy and shows no percentage.
    const double fraction = waiting      ? std::numeric_limits<double>::quiet_NaN()
                            : converting ? modelManager_.conversionProgress()
                                         : modelManager_.downloadProgress();
    QString downloading = QStringLiteral("Lade Spracherkennungs-Modell herunter...\nDas kann je nach "
                                         "Internetverbindung einige Minuten dauern.");
    if (waiting)
        downloading = installWaitingText();
    else if (converting)
        downloading = QStringLiteral("Wird vorbereitet…\nDas Modell wird für dieses Gerät umgewandelt.");
    setPlain(model_.downloadingText, downloading);
    auto percent = wholePercent(fraction);
    // Without a percentage the fraction may be NaN, which must not be converted to int, hence the
    // test. Otherwise the bar works in thousandths: 0.4239 gives 423, and the clamp keeps values
    // outside 0 to 1 within the range.
    if (percent) {
        model_.bar->setRange(0, 1000);
        model_.bar->setValue(int(std::clamp(fraction, 0.0, 1.0) * 1000));
    } else {
        // A range of 0 to 0 is Qt's sign for a busy bar without a known end.
        model_.bar->setRange(0, 0);
    }
    model_.percent->setText(setupPercentText(fraction));
    model_.failedText->setVisible(status == ModelStepStatus::failed);
    model_.retry->setVisible(status == ModelStepStatus::failed);
    // The dereference relies on modelStepStatus() reporting `failed` only when the manager holds
    // an error text.
    if (status == ModelStepStatus::failed)
        setPlain(model_.failedText, QString::fromStdString(*modelManager_.downloadError()));
    model_.waitingText->setVisible(status == ModelStepStatus::waiting);
    setPlain(model_.waitingText, modelStepWaitingText(model));
    // Depends on the installation alone, not on the status. Style and enabled state are set
    // together because the style doesn't block clicks.
    model_.next->setButtonStyle(installed ? OnboardingButtonStyle::primary : OnboardingButtonStyle::disabled);
    model_.next->setEnabled(installed);

    toggleInstruction_->setKeys(QString::fromStdString(HotkeyManager::hotkeyDisplayString(
        appState_.toggleHotkeyKeyCode(), appState_.toggleHotkeyModifiers())));
    correctionInstruction_->setKeys(QString::fromStdString(HotkeyManager::hotkeyDisplayString(
        appState_.correctionHotkeyKeyCode(), appState_.correctionHotkeyModifiers())));
    // A key that could not be registered is said here, with the way around it.
    QStringList problems;
    // An empty string means that the key has no problem, so the list holds none, one or two
    // entries here.
    for (const QString& problem :
         {hotkeyProblemText(appState_.toggleHotkeyKeyCode(), appState_.toggleHotkeyModifiers(),
                            appState_.toggleHotkeyProblem()),
          hotkeyProblemText(appState_.correctionHotkeyKeyCode(), appState_.correctionHotkeyModifiers(),
                            appState_.correctionHotkeyProblem())})
        if (!problem.isEmpty()) problems << problem;
    // This promise is kept by the controller's completion callback, which opens the settings when
    // either hot key has a problem. Change both together.
    if (!problems.isEmpty())
        problems << QStringLiteral("Nach „Fertig“ öffnen sich die Einstellungen, um eine andere Taste "
                                   "zu wählen; bis dahin startet „Diktat starten“ im Menü die Aufnahme.");
    setPlain(hotkeyProblem_, problems.join(QLatin1Char(' ')));
    hotkeyProblem_->setVisible(!problems.isEmpty());
    // Needs the new keys from above, since the hint measures the text. Both plates get the larger
    // hint: 90 and 120 make 120 for both, so the descriptions start at the same x.
    int plate = std::max(toggleInstruction_->keysWidthHint(), correctionInstruction_->keysWidthHint());
    toggleInstruction_->setKeysMinimumWidth(plate);
    correctionInstruction_->setKeysMinimumWidth(plate);
    // Comes last, because the texts and visibilities set above decide the height.
    fitHeight();
}

// Makes the window taller when the texts need it and brings it back to the standard height when
// they don't. The unqualified `width` and `height` are this class's own constants, which is why
// the current size is read through QWidget::height().
void OnboardingView::fitHeight() {
    QLayout* column = layout();
    // Applies pending layout changes first, so that labels just shown or hidden are counted.
    column->activate();
    // Wrapped labels grow in height as they get narrower, so the height is asked for at the fixed
    // width where the layout supports that. The stack reports room for its largest page, not just
    // the current one.
    const int needed = column->hasHeightForWidth() ? column->totalHeightForWidth(width)
                                                   : column->totalSizeHint().height();
    // A little air above the icon and below the dots, as the steps of the usual size have.
    const int fitted = needed > height ? needed + 32 : height;
    // With a standard height of 500, a need of 520 gives 552, while 500 or less gives 500. The
    // comparison avoids a resize when nothing changes.
    if (fitted != QWidget::height()) setFixedSize(width, fitted);
}

bool OnboardingView::microphoneWorks() const {
    return appState_.hasMicrophonePermission() && !appState_.microphoneProblem();
}

// Compares the present state with the last one seen, so an event marks a change and not a state:
// if `changed` arrives twice with accessibility granted, the second call sends nothing. The
// constructor fills the last values, so a permission that stood from the start sends no event
// either.
void OnboardingView::observe() {
    bool microphone = microphoneWorks();
    bool accessibility = appState_.hasAccessibilityPermission();
    const auto& installed = modelManager_.downloadedModels();
    bool microphoneGranted = microphone && !lastMicrophone_;
    bool accessibilityGranted = accessibility && !lastAccessibility_;
    bool installedChanged = installed != lastInstalled_;
    // The new values are stored before the flow hears of anything. Handling an event may change
    // state and lead back into observe(), which would otherwise find the same change again.
    lastMicrophone_ = microphone;
    lastAccessibility_ = accessibility;
    lastInstalled_ = installed;
    refresh();
    // Each observation belongs to its step; the flow ignores events of other steps.
    if (microphoneGranted) flow_->handle(OnboardingEvent::microphoneGranted);
    if (accessibilityGranted) flow_->handle(OnboardingEvent::accessibilityGranted);
    // The set may have changed for any model; the event goes out when the selected one is among
    // those installed.
    if (installedChanged && selectedInstalled()) flow_->handle(OnboardingEvent::modelInstalled);
}

// Accepts a step without a page of its own: then the stack is hidden, which also makes
// findButton() and visibleTexts() come back empty.
void OnboardingView::stepChanged(int, int to) {
    if (to >= 0 && to < pages_->count()) {
        // A fresh effect for each step; the one from an unfinished fade is deleted when it is
        // replaced. It starts transparent before the index changes, so the new page doesn't flash
        // at full strength.
        auto* effect = new QGraphicsOpacityEffect(pages_);
        effect->setOpacity(0.0);
        pages_->setGraphicsEffect(effect);
        pages_->setCurrentIndex(to);
        pages_->setVisible(true);
        // start() has no effect on a running animation, so it is stopped first. Stopping before
        // the end emits no finished signal, and the new effect stays in place.
        fade_->stop();
        fade_->start();
    } else {
        pages_->setVisible(false);
    }
    dots_->setCurrentStep(to, true);
    refresh();
    // Relies on currentStep() already giving the new step while this callback runs.
    stepCameIntoView();
}

// Also covers a window that was hidden and is shown again at the model step, where no step change
// would start the download.
void OnboardingView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    stepCameIntoView();
}

void OnboardingView::stepCameIntoView() {
    // Step 3 is the model page. An earlier failure doesn't prevent a start, so coming back to the
    // step tries again, while a running download is left alone.
    if (currentStep() == 3 && !selectedInstalled() && !modelManager_.isDownloading()) startModelDownload();
}

// Used by the automatic start and the retry button. The selection is read at the time of the call,
// so a retry follows a model chosen in the meantime.
void OnboardingView::startModelDownload() {
    // Runs on by itself; the manager reports through its signal.
    modelManager_.downloadModel(selectedModel());
}

void OnboardingView::requestMicrophoneAccess() {
    // There is no prompt on this desktop: look again, and when the microphone is still out of
    // reach show where it is set up.
    QPointer<OnboardingView> self(this);
    // Copied out of the view, so the check running elsewhere doesn't touch a view that may be gone
    // by then.
    auto check = services_.checkMicrophone;
    // The lambda captures nothing on purpose. Its closure is a temporary that dies after this
    // statement, whereas parameters are copied into the coroutine's frame and last across the
    // co_await.
    [](QPointer<OnboardingView> self, std::function<MicrophoneStatus()> check) -> Task<> {
        MicrophoneStatus status;
        try {
            auto probe = offload([check] { return check(); });
            // If the check throws, `status` keeps its default values and is handled below like any
            // other result.
            status = co_await probe;
        } catch (...) {
        }
        // The view may have been deleted during the wait; the QPointer is then null. What follows
        // changes AppState and so relies on being resumed on the view's thread.
        if (!self) co_return;
        // Without a sound server the sound settings have nothing to show; the step says what is missing.
        const bool settingsHelp = !status.works() && status.problem != MicrophoneStatus::noServer;
        // The problem is stored before the permission. In the reverse order, an observe() between
        // the two could see a new permission without its problem and report a working microphone.
        // The move also empties status.problem, which is why settingsHelp is computed beforehand.
        self->appState_.setMicrophoneProblem(std::move(status.problem));
        self->appState_.setHasMicrophonePermission(status.permission);
        if (settingsHelp) self->services_.openMicrophoneSettings();
    }(self, check);
}

void OnboardingView::refreshAccessibility() {
    // The answer may wait on D-Bus; the setup keeps painting meanwhile.
    QPointer<OnboardingView> self(this);
    auto trusted = services_.isAccessibilityTrusted;
    // Built like the microphone check: no captures, the function and the QPointer passed as
    // parameters. A check that throws counts as not granted.
    [](QPointer<OnboardingView> self, std::function<bool()> trusted) -> Task<> {
        bool granted = false;
        try {
            auto probe = offload([trusted] { return trusted(); });
            granted = co_await probe;
        } catch (...) {
        }
        if (self) self->appState_.setHasAccessibilityPermission(granted);
    }(self, trusted);
}

// Searches the current page by exact title. isVisibleTo(page) ignores whether the window itself is
// shown, so this works before show() too. Disabled buttons are found as well; null means no match.
QAbstractButton* OnboardingView::findButton(const QString& title) const {
    QWidget* page = pages_->currentWidget();
    if (!page || pages_->isHidden()) return nullptr;
    for (auto* button : page->findChildren<QAbstractButton*>())
        if (button->text() == title && button->isVisibleTo(page)) return button;
    return nullptr;
}

// Returns the current page's texts from top to bottom, without markup. Labels that show just a
// symbol have no text and drop out, and the numbers of the instruction rows are painted, not
// labels, so they don't appear.
QStringList OnboardingView::visibleTexts() const {
    QStringList texts;
    QWidget* page = pages_->currentWidget();
    if (!page || pages_->isHidden()) return texts;
    auto labels = page->findChildren<QLabel*>();
    // findChildren() follows the object tree, not the screen. Positions are mapped to the page
    // because labels sit in nested boxes, and the stable sort keeps tree order for labels at the
    // same height.
    std::stable_sort(labels.begin(), labels.end(), [page](QLabel* a, QLabel* b) {
        return a->mapTo(page, QPoint(0, 0)).y() < b->mapTo(page, QPoint(0, 0)).y();
    });
    for (auto* label : labels)
        if (label->isVisibleTo(page) && !plainText(label).isEmpty()) texts << plainText(label);
    return texts;
}

// ---- Controller

OnboardingWindowController::OnboardingWindowController(ViewServices services, QObject* parent)
    : QObject(parent), services_(std::move(services)) {}

// The window is created without a parent, so the controller has to delete it. After a completed
// setup window_ is null and the delete does nothing.
OnboardingWindowController::~OnboardingWindowController() {
    delete window_.data();
}

void OnboardingWindowController::showOnboarding(AppState& appState, ModelManager& modelManager) {
    // A window that was hidden comes back at the step it had reached; the arguments matter just
    // for a new view.
    if (window_) {
        window_->show();
        window_->raise();
        window_->activateWindow();
        return;
    }
    QPointer<OnboardingWindowController> self(this);
    // The callback keeps this pointer, so the AppState must outlive the view.
    AppState* state = &appState;
    auto* view = new OnboardingView(
        appState, modelManager, services_,
        [self, state] {
            // Stops when the controller is gone or the setup was already completed, so the closing
            // below runs once per window.
            if (!self || !self->window_) return;
            QWidget* window = self->window_;
            // Cleared before close(), so a showOnboarding() from here on builds a new view instead
            // of raising the one about to be deleted.
            self->window_ = nullptr;
            self->view_ = nullptr;
            window->close();
            // Deleted once the click that finished the setup has been handled.
            window->deleteLater();
            // Reads the problems at the moment of finishing and skips the call when no
            // openSettings_ function was set.
            if (self->openSettings_ && (state->toggleHotkeyProblem() || state->correctionHotkeyProblem()))
                self->openSettings_();
        },
        scheduler_);
    // CustomizeWindowHint turns off the default decorations, leaving the title and the close
    // button, without minimize or maximize.
    view->setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                         Qt::CustomizeWindowHint);
    // The view keeps its own size (taller where a step's texts need it).
    if (QScreen* screen = QGuiApplication::primaryScreen())
        view->move(screen->availableGeometry().center() - QPoint(view->QWidget::width() / 2, view->QWidget::height() / 2));
    window_ = view;
    view_ = view;
    view->show();
    view->raise();
    view->activateWindow();
}

// Hides the window and keeps the view with its step and any running download, so showOnboarding()
// can continue from there.
void OnboardingWindowController::close() {
    if (window_) window_->hide();
}

} // namespace Parlandio::Views
