/*
 * Lets the user replace one stored key combination by pressing a new one. setRecording() is the
 * single switch: it passes on the slot of the active recorder, moves the flag, installs or removes
 * the application-wide event filter and redraws the row. While the filter is in place,
 * eventFilter() takes the key presses, has decideCapture() judge them and queues the outcome. That
 * queued step writes the binding, ends the recording and then reports the change.
 */
#include "Views/HotkeyRecorderView.h"

#include "Services/HotkeyManager.h"
#include "Views/Palette.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace Parlandio::Views {

namespace {
// The recorder that is recording, if any. Two listening at once would each suspend and re-take the
// global keys on their own, and the first to end would take them back while the other still listens.
QPointer<HotkeyRecorderView>& activeRecorder() {
    // The QPointer turns null when its recorder is destroyed, so the destructor need not clear the
    // slot.
    static QPointer<HotkeyRecorderView> recorder;
    return recorder;
}
} // namespace

HotkeyRecorderView::HotkeyRecorderView(const QString& title, Binding binding, std::function<void()> onChange,
                                       QWidget* parent)
    : QWidget(parent), binding_(std::move(binding)), onChange_(std::move(onChange)),
      title_(new QLabel(title, this)), problemLabel_(new QLabel(this)), button_(new QPushButton(this)),
      cancel_(new QPushButton(QStringLiteral("Abbrechen"), this)) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    auto* row = new QHBoxLayout;
    column->addLayout(row);
    problemLabel_->setWordWrap(true);
    problemLabel_->setStyleSheet("color: " + cssColour(Palette::systemRed()) + ";");
    column->addWidget(problemLabel_);
    title_->setFixedWidth(120);
    title_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    button_->setMinimumWidth(120 + 24);
    button_->setStyleSheet("QPushButton { padding: 6px 12px; }");
    cancel_->setFlat(true);
    cancel_->setStyleSheet("QPushButton { border: none; background: transparent; color: " +
                           cssColour(Palette::secondaryText()) + "; }");
    row->addWidget(title_);
    row->addWidget(button_);
    row->addWidget(cancel_);
    row->addStretch(1);
    connect(button_, &QPushButton::clicked, this, [this] { setRecording(!isRecording_); });
    connect(cancel_, &QPushButton::clicked, this, [this] { setRecording(false); });
    // This already calls the binding's getters, so they must be callable at construction. The
    // problem callback is not set yet; a later setProblem() shows after the next refresh().
    refresh();
}

HotkeyRecorderView::~HotkeyRecorderView() {
    // Removes the filter and reports the end of listening to whoever suspended the global keys. It
    // skips setRecording(), so nothing is redrawn during destruction.
    stopMonitoring();
}

void HotkeyRecorderView::refresh() {
    button_->setText(isRecording_ ? QStringLiteral("Taste drücken...")
                                  : QString::fromStdString(HotkeyManager::hotkeyDisplayString(
                                        binding_.keyCode(), binding_.modifiers())));
    cancel_->setVisible(isRecording_);
    const QString problem = problemText();
    // The invitation to click is left out while recording, when the button already asks for a key.
    problemLabel_->setText(isRecording_ || problem.isEmpty()
                               ? problem
                               : problem + QStringLiteral(" Klicken und eine andere Taste drücken."));
    problemLabel_->setVisible(!problem.isEmpty());
}

QString HotkeyRecorderView::problemText() const {
    return problem_ ? problem_() : QString();
}

void HotkeyRecorderView::setRecording(bool recording) {
    // The other recorder ends before this one takes the slot, so its listeners hear false before
    // this one's hear true.
    if (recording && activeRecorder() && activeRecorder() != this) activeRecorder()->setRecording(false);
    if (recording) activeRecorder() = this;
    else if (activeRecorder() == this) activeRecorder() = nullptr;
    isRecording_ = recording;
    decided_ = false;
    // The monitor follows the flag: installed once per recording, gone when it ends.
    if (isRecording_ && !monitoring_) startMonitoring();
    if (!isRecording_ && monitoring_) stopMonitoring();
    refresh();
}

void HotkeyRecorderView::hideEvent(QHideEvent* event) {
    if (isRecording_) setRecording(false);
    QWidget::hideEvent(event);
}

void HotkeyRecorderView::startMonitoring() {
    if (!qApp) return;
    qApp->installEventFilter(this);
    monitoring_ = true;
    if (onListeningChanged_) onListeningChanged_(true);
}

void HotkeyRecorderView::stopMonitoring() {
    // Makes a second call harmless: a recorder destroyed after a normal end does not report false
    // twice.
    if (!monitoring_) return;
    if (qApp) qApp->removeEventFilter(this);
    monitoring_ = false;
    if (onListeningChanged_) onListeningChanged_(false);
}

bool HotkeyRecorderView::eventFilter(QObject* watched, QEvent* event) {
    if (!monitoring_) return QWidget::eventFilter(watched, event);
    if (event->type() == QEvent::ShortcutOverride) {
        // Claim the press so no window shortcut fires; it then arrives as a key press.
        event->accept();
        return true;
    }
    if (event->type() != QEvent::KeyPress) return QWidget::eventFilter(watched, event);
    if (decided_) return true;
    auto* key = static_cast<QKeyEvent*>(event);
    auto keyCode = storedKeyCodeForQtKey(key->key());
    // Bits outside modifierMask are dropped before the combination is judged or stored.
    std::int64_t modifiers = storedModifiersForQt(int(key->modifiers())) & modifierMask;
    auto other = otherHotkey_ ? otherHotkey_() : std::nullopt;
    CaptureDecision decision = decideCapture(keyCode, modifiers, other);
    // An ignored press is still swallowed, but decided_ stays false, so the recorder waits for the
    // next one.
    if (decision == CaptureDecision::ignore) return true;
    // The writes run after the press has been consumed, on a later turn of the event loop.
    QPointer<HotkeyRecorderView> self(this);
    // The 0 stands in for a key without a stored code; the queued step reads it for a store
    // decision alone.
    std::int64_t code = keyCode.value_or(0);
    QMetaObject::invokeMethod(
        this,
        [self, decision, code, modifiers] {
            if (!self) return;
            if (decision == CaptureDecision::store) {
                // Both values are written before recording ends, because setRecording(false)
                // refreshes the button and must find the new combination.
                self->binding_.setKeyCode(code);
                self->binding_.setModifiers(modifiers);
                self->setRecording(false);
                // Checked again because the listening callback, run by setRecording(), may have
                // destroyed the recorder.
                if (self && self->onChange_) self->onChange_();
            } else {
                self->setRecording(false);
            }
        },
        Qt::QueuedConnection);
    // One decision per recording: presses that arrive before it has run are only swallowed.
    decided_ = true;
    return true;
}

} // namespace Parlandio::Views
