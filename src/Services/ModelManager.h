#pragma once

#include "Models/NotificationCenter.h"
#include "Models/Types.h"
#include "Services/SpeechPipeline.h"

#include "Services/Async.h"
#include <QObject>

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace Parlandio {

// The application's record of installed speech models and of the one running download. Main
// thread only. A variant counts as installed by the pipeline's rule (dz::findLocalVariantFolder):
// its models are there and a download of it finished, every file complete and recorded.
class ModelManager : public QObject {
    Q_OBJECT
public:
    static constexpr const char* repository = "parlandio/duduvizize-coreml";

    // The store under $HOME/Documents/modelhub/models/parlandio/duduvizize-coreml. Scans at once.
    ModelManager(std::shared_ptr<SpeechPipelineProvider> provider, QObject* parent = nullptr);
    // The store under the given model folder, posting to the given center.
    ModelManager(std::shared_ptr<SpeechPipelineProvider> provider, std::filesystem::path modelFolder,
                 NotificationCenter& center, QObject* parent = nullptr);

    static std::filesystem::path defaultModelFolder();
    const std::filesystem::path& modelFolder() const { return modelFolder_; }

    bool isDownloading() const { return isDownloading_; }
    double downloadProgress() const { return downloadProgress_; }
    std::optional<WhisperModel> currentlyDownloadingModel() const { return currentlyDownloadingModel_; }
    const std::optional<std::string>& downloadError() const { return downloadError_; }
    const std::set<std::string>& downloadedModels() const { return downloadedModels_; }

    void refreshAvailableModels();
    bool isModelAvailable(WhisperModel model) const;
    // The first weights file of the installed variant whose header does not fit the file (cut short
    // or overwritten); nothing when every one fits. Reads the headers only.
    std::optional<std::filesystem::path> damagedFile(WhisperModel model) const;
    // Never throws. A request while a download runs is dropped.
    Task<> downloadModel(WhisperModel model);
    // Removes the variant's folder (exact name only) and drops it from downloadedModels.
    void deleteModel(WhisperModel model);

signals:
    void changed();

private:
    std::shared_ptr<SpeechPipelineProvider> provider_;
    std::filesystem::path modelFolder_;
    NotificationCenter& center_;

    bool isDownloading_ = false;
    double downloadProgress_ = 0.0;
    std::optional<WhisperModel> currentlyDownloadingModel_;
    std::optional<std::string> downloadError_;
    std::set<std::string> downloadedModels_;
};

} // namespace Parlandio
