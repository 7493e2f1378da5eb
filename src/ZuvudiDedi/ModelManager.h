#pragma once

// The life cycle of one set of models (download, prewarm, load, unload) over a pluggable loader
// that does the real work. Concurrent `ensureModelsLoaded()` calls share one load in flight.

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/ML/ModelConfiguration.h"
#include "ZuvudiDedi/ModelDownloader.h"
#include "ZuvudiDedi/ModelState.h"

namespace ZuvudiDedi {

// Does the downloading, loading and unloading for a ModelManager.
class ModelLoader {
public:
    virtual ~ModelLoader() = default;
    // A folder that already holds the models; when present nothing is downloaded.
    virtual std::optional<std::string> modelFolder() const = 0;
    // Fetches the models and returns their folder.
    virtual std::string downloadModels(const ModelDownloader& downloader,
                                       const ModelDownloader::ProgressCallback& progressCallback) = 0;
    // With `prewarmMode` the models are specialized and dropped instead of kept loaded.
    virtual void loadModels(const std::string& folder, bool prewarmMode) = 0;
    virtual void unloadModels() noexcept = 0;
};

// A single model that can be loaded.
class MLModelLoading {
public:
    virtual ~MLModelLoading() = default;
    virtual void loadModel(const std::filesystem::path& url, ML::ComputeUnits computeUnits,
                           bool prewarmMode) = 0;
    virtual void unloadModel() = 0;
    void loadModel(const std::filesystem::path& url, ML::ComputeUnits computeUnits) {
        loadModel(url, computeUnits, false);
    }
};

// Joins concurrent loads: the first caller runs the operation, later callers wait for its outcome
// (its success, or the same error) instead of starting another one.
class LoadModelsCoordinator {
public:
    void run(const std::function<void()>& operation);

private:
    std::mutex mutex_;
    std::shared_future<void> inflightLoad_; // valid while a load runs
};

class ModelManager {
public:
    using ModelStateCallback = std::function<void(ModelState oldState, ModelState newState)>;

    ModelManager(std::shared_ptr<ModelLoader> loader, std::shared_ptr<ModelDownloader> downloader);
    virtual ~ModelManager() = default;
    ModelManager(const ModelManager&) = delete;
    ModelManager& operator=(const ModelManager&) = delete;

    ModelState modelState() const { return modelState_.load(); }
    // Reports (old, new) to the callback when the state changes.
    virtual void setModelState(ModelState state);
    const ModelStateCallback& modelStateCallback() const { return modelStateCallback_; }
    void setModelStateCallback(ModelStateCallback callback) { modelStateCallback_ = std::move(callback); }
    const std::optional<std::filesystem::path>& modelPath() const { return modelPath_; }
    void setModelPath(std::optional<std::filesystem::path> path) { modelPath_ = std::move(path); }
    std::optional<std::filesystem::path> modelFolder() const;
    const ModelDownloader& downloader() const { return *downloader_; }
    ModelLoader& loader() const { return *loader_; }

    bool isAvailable() const;
    bool isLoaded() const { return modelState() == ModelState::loaded; }

    // Downloads (once) and loads; concurrent callers share one load.
    virtual void ensureModelsLoaded();
    virtual void downloadModels(const ModelDownloader::ProgressCallback& progressCallback = {});
    virtual void prewarmModels();
    virtual void loadModels();
    virtual void unloadModels() noexcept;

protected:
    // The dynamic type's unqualified name, as log lines begin with it.
    const std::string& loggerName() const;

private:
    std::string prefix() const { return "[" + loggerName() + "] "; }
    std::string requireModelPath() const;
    void downloadFirstWhenUnloaded();

    std::atomic<ModelState> modelState_{ModelState::unloaded};
    ModelStateCallback modelStateCallback_;
    std::optional<std::filesystem::path> modelPath_;
    // True while modelPath_ holds a download that no failed load has put in doubt: after an
    // unload the models load again from there without a second download.
    bool downloadStillValid_ = false;
    std::shared_ptr<ModelDownloader> downloader_;
    std::shared_ptr<ModelLoader> loader_;
    mutable std::once_flag loggerNameOnce_;
    mutable std::string loggerName_;
    LoadModelsCoordinator coordinator_;
};

} // namespace ZuvudiDedi
