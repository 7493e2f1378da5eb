/*
 * Lists the speech models, one row each, with what can be done to them: select, download or
 * delete. Clicks travel from a row's callbacks to the application state or the model manager, and
 * the rows do not change themselves. Signals from those two lead back to refresh(), which computes
 * the inputs of the rows anew and hands them to setInputs(). While the list is visible, a timer
 * also has the manager look at the model folder.
 */
#include "Views/ModelDownloadView.h"

#include "Models/AppState.h"
#include "Services/ModelManager.h"
#include "Views/Icons.h"
#include "Views/Palette.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace Parlandio::Views {

namespace {
class Badge : public QLabel {
public:
    Badge(const QString& text, QWidget* parent) : QLabel(text, parent) {
        setFont(uiFont(10, QFont::Medium));
        setContentsMargins(6, 2, 6, 2);
        setStyleSheet("color: " + cssColour(Palette::brandTeal()) + ";");
        // Keeps the badge at the size of its text instead of letting the layout stretch it.
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }

protected:
    void paintEvent(QPaintEvent* event) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Palette::withAlpha(Palette::brandTeal(), 0.15));
        painter.drawRoundedRect(QRectF(rect()), 4, 4);
        // Ended before the base class paints the text, since a widget takes one active painter at
        // a time.
        painter.end();
        QLabel::paintEvent(event);
    }
};

QLabel* secondaryLabel(const QString& text, int size, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setFont(uiFont(size));
    label->setStyleSheet("color: " + cssColour(Palette::secondaryText()) + ";");
    return label;
}
} // namespace

// Builds the progress block, the delete button and the download button side by side; setInputs()
// then decides which of them is visible. The name, memory and latency texts are set here once and
// are not touched by later inputs.
ModelRow::ModelRow(WhisperModel model, QWidget* parent)
    : QWidget(parent), inputs_{model}, mark_(new QLabel(this)), progressBlock_(new QWidget(this)),
      bar_(new QProgressBar(progressBlock_)), progressText_(secondaryLabel(QString(), 10, progressBlock_)),
      delete_(new QToolButton(this)), download_(new QPushButton(QStringLiteral("Download"), this)) {
    setAttribute(Qt::WA_StyledBackground, false);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 8, 12, 8);
    row->addWidget(mark_, 0, Qt::AlignVCenter);

    auto* column = new QVBoxLayout;
    column->setSpacing(2);
    auto* nameLine = new QHBoxLayout;
    auto* name = new QLabel(displayName(model), this);
    name->setFont(uiFont(13, QFont::DemiBold));
    nameLine->addWidget(name);
    if (model == WhisperModel::small) nameLine->addWidget(new Badge(QStringLiteral("Empfohlen"), this));
    nameLine->addStretch(1);
    column->addLayout(nameLine);
    column->addWidget(secondaryLabel(QStringLiteral("RAM: ") + ramRequirement(model), 11, this));
    column->addWidget(secondaryLabel(latencyDescription(model), 11, this));
    size_ = secondaryLabel(QString(), 11, this);
    size_->setVisible(false);
    column->addWidget(size_);
    row->addLayout(column);
    row->addStretch(1);

    auto* block = new QVBoxLayout(progressBlock_);
    block->setContentsMargins(0, 0, 0, 0);
    block->setSpacing(4);
    bar_->setTextVisible(false);
    bar_->setFixedWidth(80);
    bar_->setFixedHeight(6);
    block->addWidget(bar_, 0, Qt::AlignHCenter);
    progressText_->setAlignment(Qt::AlignHCenter);
    block->addWidget(progressText_, 0, Qt::AlignHCenter);
    row->addWidget(progressBlock_, 0, Qt::AlignVCenter);

    delete_->setIcon(symbolIcon("trash", Palette::withAlpha(Palette::systemRed(), 0.7), 14));
    delete_->setAutoRaise(true);
    delete_->setStyleSheet("QToolButton { border: none; background: transparent; }");
    delete_->setToolTip(QStringLiteral("Löschen"));
    row->addWidget(delete_, 0, Qt::AlignVCenter);

    download_->setFont(uiFont(11));
    row->addWidget(download_, 0, Qt::AlignVCenter);

    // The callbacks are looked up at the click, so the owner may set them after construction, and
    // an unset one does nothing.
    connect(delete_, &QToolButton::clicked, this, [this] {
        if (onDelete) onDelete();
    });
    connect(download_, &QPushButton::clicked, this, [this] {
        if (onDownload) onDownload();
    });
    // Applies the starting inputs, so the row does not show all three trailing controls before its
    // first refresh.
    setInputs(inputs_);
}

void ModelRow::setInputs(const ModelRowInputs& inputs) {
    inputs_ = inputs;
    mark_->setPixmap(inputs.isSelected
                         ? symbolPixmap("checkmark.circle.fill", Palette::brandOrange(), 16, 2.0)
                         : symbolPixmap("circle", Palette::secondaryText(), 16, 2.0));
    // A single value drives the three visibilities, so at most one trailing control shows at a
    // time.
    TrailingControl control = trailingControl(inputs);
    progressBlock_->setVisible(control == TrailingControl::progress);
    delete_->setVisible(control == TrailingControl::trash);
    download_->setVisible(control == TrailingControl::download);
    RowProgress progress = rowProgress(inputs.downloadProgress, inputs.isConverting);
    if (progress.determinate) {
        // The bar counts in thousandths: a fraction of 0.425 becomes 425.
        bar_->setRange(0, 1000);
        bar_->setValue(int(progress.fraction * 1000));
    } else {
        // Equal limits make Qt show a moving bar without a percentage.
        bar_->setRange(0, 0); // busy
    }
    // Waiting takes precedence over the progress text, and the tooltip carries the longer
    // explanation.
    progressText_->setText(inputs.isWaiting ? installWaitingRowText() : progress.text);
    progressText_->setToolTip(inputs.isWaiting ? installWaitingText() : QString());
    const QString size = sizeDescription(inputs.size);
    size_->setText(size);
    // Hidden when empty, so an unknown size leaves no blank line in the column.
    size_->setVisible(!size.isEmpty());
    // The selection's background is painted by paintEvent(), which the child widgets' own updates
    // need not trigger.
    update();
}

void ModelRow::paintEvent(QPaintEvent*) {
    if (!inputs_.isSelected) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Palette::withAlpha(Palette::brandOrange(), 0.08));
    painter.drawRoundedRect(QRectF(rect()), 8, 8);
}

void ModelRow::mouseReleaseEvent(QMouseEvent* event) {
    // Dragging off the row before releasing cancels the click, and a model that is not downloaded
    // cannot be selected. Clicks on the two buttons are consumed there and do not select the row.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) &&
        inputs_.isDownloaded && onSelect)
        onSelect();
    QWidget::mouseReleaseEvent(event);
}

// Keeps references to the state and the manager, so both must outlive the view. The rows are
// created once, in the order of allWhisperModels, and are afterwards only given new inputs.
ModelDownloadView::ModelDownloadView(AppState& appState, ModelManager& modelManager, QWidget* parent)
    : QScrollArea(parent), appState_(appState), modelManager_(modelManager), storeCheck_(new QTimer(this)) {
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    auto* content = new QWidget(this);
    auto* stack = new QVBoxLayout(content);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(12);
    for (WhisperModel model : allWhisperModels) {
        auto* row = new ModelRow(model, content);
        // The length is passed along, so the raw value need not end in a null character.
        row->setObjectName(QString::fromUtf8(rawValue(model).data(), int(rawValue(model).size())));
        row->onSelect = [this, model] { appState_.setSelectedModel(model); };
        row->onDownload = [this, model] {
            // Runs on by itself; progress and the end arrive through the manager's signal.
            modelManager_.downloadModel(model);
        };
        row->onDelete = [this, model] { modelManager_.deleteModel(model); };
        stack->addWidget(row);
        rows_.push_back(row);
    }
    stack->addStretch(1);
    setWidget(content);
    connect(&modelManager_, &ModelManager::changed, this, &ModelDownloadView::refresh);
    connect(&appState_, &AppState::settingsChanged, this, &ModelDownloadView::refresh);
    // Other programs install and delete models too: while the list is shown it looks at the folder
    // once a second (the manager tells it only of a difference).
    storeCheck_->setInterval(storeCheckMilliseconds);
    connect(storeCheck_, &QTimer::timeout, this, [this] { modelManager_.refreshAvailableModels(); });
    refresh();
}

ModelRow* ModelDownloadView::row(WhisperModel model) const {
    for (auto* row : rows_)
        if (row->inputs().model == model) return row;
    return nullptr;
}

void ModelDownloadView::showEvent(QShowEvent* event) {
    QScrollArea::showEvent(event);
    // Each time the list is shown, look again at what the model folder holds, and ask the hub what
    // the models not yet measured cost.
    modelManager_.refreshAvailableModels();
    auto sizes = modelManager_.refreshModelSizes(); // runs on by itself
    // The first tick comes after a full interval; the look at the folder above covers the time
    // until then.
    storeCheck_->start();
}

void ModelDownloadView::hideEvent(QHideEvent* event) {
    QScrollArea::hideEvent(event);
    // A hidden list does not go on polling the folder.
    storeCheck_->stop();
}

void ModelDownloadView::refresh() {
    // Conversion and download report separate progress values; the one for the current phase is
    // passed on.
    auto inputs = modelRows(appState_.selectedModelRaw(), modelManager_.downloadedModels(),
                            modelManager_.currentlyDownloadingModel(),
                            modelManager_.isConverting() ? modelManager_.conversionProgress()
                                                         : modelManager_.downloadProgress());
    for (auto& row : inputs) {
        // Converting and waiting are states of the manager as a whole, so they are tied to the row
        // in progress. If small is being converted, the other rows stay unmarked.
        row.isConverting = row.isDownloading && modelManager_.isConverting();
        row.isWaiting = row.isDownloading && modelManager_.isWaiting();
        // A model without an entry keeps the size that modelRows() gave it.
        if (auto found = modelManager_.modelSizes().find(std::string(rawValue(row.model)));
            found != modelManager_.modelSizes().end())
            row.size = found->second;
    }
    // Rows and inputs are paired by position, so modelRows() must keep the order of
    // allWhisperModels. Otherwise a row would show another model's state beside its own fixed
    // name, while its buttons still acted on the model captured at construction.
    for (std::size_t i = 0; i < rows_.size() && i < inputs.size(); ++i) rows_[i]->setInputs(inputs[i]);
}

} // namespace Parlandio::Views
