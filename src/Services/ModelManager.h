#pragma once

#include "Models/NotificationCenter.h"
#include "Models/Types.h"
#include "Services/SpeechPipeline.h"

#include "Services/Async.h"
#include <QObject>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace Parlandio {

// The application's record of installed speech models and of the one running download. Main
// thread only. A model comes from its public checkpoint on the model hub and is converted on this
// machine; a variant counts as installed by the pipeline's rule (dz::findInstalledVariant): its
// converted models are there, moved into place whole.
class ModelManager : public QObject {
    Q_OBJECT
public:
    // The store under $HOME/Documents/modelhub/converted. Scans at once.
    ModelManager(std::shared_ptr<SpeechPipelineProvider> provider, QObject* parent = nullptr);
    // The store under the given model folder, posting to the given center.
    ModelManager(std::shared_ptr<SpeechPipelineProvider> provider, std::filesystem::path modelFolder,
                 NotificationCenter& center, QObject* parent = nullptr);

    // A running installation is told to stop, so quitting does not wait for it.
    ~ModelManager() override;

    static std::filesystem::path defaultModelFolder();
    const std::filesystem::path& modelFolder() const { return modelFolder_; }

    // True from the start of an installation to its end, the conversion included.
    bool isDownloading() const { return isDownloading_; }
    double downloadProgress() const { return downloadProgress_; }
    // Another installation of the same model (another program's) runs; this one waits for it to end.
    bool isWaiting() const { return isWaiting_; }
    // The download is done and the checkpoint is being converted; its own fraction done.
    bool isConverting() const { return isConverting_; }
    double conversionProgress() const { return conversionProgress_; }
    std::optional<WhisperModel> currentlyDownloadingModel() const { return currentlyDownloadingModel_; }
    const std::optional<std::string>& downloadError() const { return downloadError_; }
    const std::set<std::string>& downloadedModels() const { return downloadedModels_; }
    // What installations left in the store that could not be removed, in words with where and how
    // large; empty when there is nothing. Renewed with every look at the store.
    const std::string& leftoverNotice() const { return leftoverNotice_; }

    // Looks at the store again; `changed` only when the installed models or the leftovers differ.
    void refreshAvailableModels();
    bool isModelAvailable(WhisperModel model) const;
    // Never throws. A request while a download runs is dropped; one for a model installed whole
    // (by another program since the last look) fetches nothing and ends as a finished download.
    Task<> downloadModel(WhisperModel model);
    // Stops the running installation; it ends with nothing installed and no error. What was
    // downloaded stays in the hub cache, so the next try goes on from there.
    void cancelDownload();

    // What each model costs, as far as known: filled by refreshModelSizes().
    const std::map<std::string, ModelSize>& modelSizes() const { return modelSizes_; }
    // Asks the hub for the sizes of the models not yet known; never throws (a model whose size
    // cannot be had stays unknown).
    Task<> refreshModelSizes();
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
    bool isWaiting_ = false;
    bool isConverting_ = false;
    double conversionProgress_ = 0.0;
    std::shared_ptr<std::stop_source> stop_;
    std::map<std::string, ModelSize> modelSizes_;
    bool sizesRequested_ = false;
    std::optional<WhisperModel> currentlyDownloadingModel_;
    std::optional<std::string> downloadError_;
    std::set<std::string> downloadedModels_;
    std::string leftoverNotice_;
};

} // namespace Parlandio
