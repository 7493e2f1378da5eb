#pragma once

#include "Views/Presentation.h"

#include <QScrollArea>
#include <QWidget>

#include <functional>
#include <vector>

class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;
class QToolButton;

namespace Parlandio {
class AppState;
class ModelManager;
} // namespace Parlandio

namespace Parlandio::Views {

// One speech model: selection mark, name (with "Empfohlen" for Small), memory and latency notes,
// and at the trailing edge the download progress, a delete button or "Download". A click on the
// row selects the model, but only when it is installed.
class ModelRow : public QWidget {
    Q_OBJECT
public:
    ModelRow(WhisperModel model, QWidget* parent = nullptr);

    void setInputs(const ModelRowInputs& inputs);
    const ModelRowInputs& inputs() const { return inputs_; }

    std::function<void()> onSelect;
    std::function<void()> onDownload;
    std::function<void()> onDelete;

    QPushButton* downloadButton() const { return download_; }
    QToolButton* deleteButton() const { return delete_; }
    QProgressBar* progressBar() const { return bar_; }
    QLabel* progressLabel() const { return progressText_; }
    QWidget* progressBlock() const { return progressBlock_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    ModelRowInputs inputs_;
    QLabel* mark_;
    QWidget* progressBlock_;
    QProgressBar* bar_;
    QLabel* progressText_;
    QLabel* size_ = nullptr;
    QToolButton* delete_;
    QPushButton* download_;
};

// The scrolling list of the four models, fed from the model manager and the selection.
class ModelDownloadView : public QScrollArea {
    Q_OBJECT
public:
    ModelDownloadView(AppState& appState, ModelManager& modelManager, QWidget* parent = nullptr);

    ModelRow* row(WhisperModel model) const;

    // How often the shown list looks at the model folder again, for what other programs installed
    // or deleted there.
    static constexpr int storeCheckMilliseconds = 1000;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void refresh();

    AppState& appState_;
    ModelManager& modelManager_;
    std::vector<ModelRow*> rows_;
    QTimer* storeCheck_;
};

} // namespace Parlandio::Views
