#include "Services/ModelManager.h"

#include "DuduvizIze/Core/CheckpointInstall.h"
#include "Hub/HubApi.h"
#include "Platform/Foundation/Error.h"
#include "Services/Async.h"
#include "Services/FailureTexts.h"

#include <QMetaObject>
#include <QPointer>

#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace Parlandio {

namespace fs = std::filesystem;

namespace {

// Whether the installed copy of a variant passes the check its load makes (every file the load
// reads); a damaged one is installed again.
bool loadsWhole(SpeechPipelineProvider& provider, const fs::path& store, const std::string& variant) {
    const auto folder = dz::findInstalledVariant(store, variant);
    if (!folder) return false;
    PipelineConfig config;
    config.model = variant;
    config.modelFolder = folder->string();
    config.download = false;
    config.load = false;
    try {
        provider.makePipeline(config);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace

fs::path ModelManager::defaultModelFolder() {
    // Where the pipeline looks for a variant when no repository of ready folders is named.
    return dz::convertedModelStore(Hub::HubApi::defaultDownloadBase());
}

ModelManager::ModelManager(std::shared_ptr<SpeechPipelineProvider> provider, QObject* parent)
    : ModelManager(std::move(provider), defaultModelFolder(), NotificationCenter::defaultCenter(), parent) {}

ModelManager::ModelManager(std::shared_ptr<SpeechPipelineProvider> provider, fs::path modelFolder,
                           NotificationCenter& center, QObject* parent)
    : QObject(parent), provider_(std::move(provider)), modelFolder_(std::move(modelFolder)), center_(center) {
    refreshAvailableModels();
}

ModelManager::~ModelManager() {
    if (stop_) stop_->request_stop();
}

void ModelManager::refreshAvailableModels() {
    std::set<std::string> found;
    // The pipeline's own rule: installed is what it would load without asking the hub, and only
    // complete, verified copies count (an older copy that a killed reinstall left aside counts
    // again once put back).
    for (WhisperModel model : allWhisperModels) {
        const std::string name(rawValue(model));
        if (dz::findInstalledVariant(modelFolder_, name)) found.insert(name);
    }
    std::string notice = leftoversText(dz::storeLeftovers(modelFolder_));
    if (found == downloadedModels_ && notice == leftoverNotice_) return;
    if (!notice.empty() && notice != leftoverNotice_) std::printf("[Parlandio] %s\n", notice.c_str());
    downloadedModels_ = std::move(found);
    leftoverNotice_ = std::move(notice);
    emit changed();
}

bool ModelManager::isModelAvailable(WhisperModel model) const {
    return downloadedModels_.count(std::string(rawValue(model))) != 0;
}

Task<> ModelManager::downloadModel(WhisperModel model) {
    if (isDownloading_) co_return;
    // Another program may have installed it since the list was drawn: a whole copy is not fetched
    // again, it is taken as a finished download.
    refreshAvailableModels();
    if (isModelAvailable(model)) {
        QPointer<ModelManager> guard(this);
        std::string variant(rawValue(model));
        // Named, not a temporary of the co_await expression: GCC 12 destroys such temporaries twice.
        auto check = offload([provider = provider_, store = modelFolder_, variant] {
            return loadsWhole(*provider, store, variant);
        });
        const bool whole = co_await check;
        if (!guard || isDownloading_) co_return;
        if (whole) {
            std::printf("[Parlandio] Model already installed: %s\n", std::string(rawValue(model)).c_str());
            center_.post(Notifications::modelDownloadCompleted);
            co_return;
        }
    }
    isDownloading_ = true;
    currentlyDownloadingModel_ = model;
    downloadProgress_ = 0.0;
    isWaiting_ = false;
    isConverting_ = false;
    conversionProgress_ = 0.0;
    downloadError_.reset();
    auto stop = std::make_shared<std::stop_source>();
    stop_ = stop;
    emit changed();
    std::string variant(rawValue(model));
    std::printf("[Parlandio] Starting download of model: %s\n", variant.c_str());

    QPointer<ModelManager> self(this);
    auto provider = provider_;
    auto progress = [self](ModelInstallPhase phase, double fraction) {
        QMetaObject::invokeMethod(
            self.data(),
            [self, phase, fraction] {
                // A late report must not move the bar after the download has ended.
                if (!self || !self->isDownloading_) return;
                if (phase == ModelInstallPhase::waiting) {
                    if (self->isConverting_) return;
                    self->isWaiting_ = true;
                } else if (phase == ModelInstallPhase::downloading) {
                    if (self->isConverting_) return;
                    self->isWaiting_ = false;
                    self->downloadProgress_ = fraction;
                } else {
                    self->isWaiting_ = false;
                    self->isConverting_ = true;
                    self->downloadProgress_ = 1.0;
                    self->conversionProgress_ = fraction;
                }
                emit self->changed();
            },
            Qt::QueuedConnection);
    };
    const auto finish = [this] {
        isDownloading_ = false;
        isWaiting_ = false;
        isConverting_ = false;
        currentlyDownloadingModel_.reset();
        if (stop_) stop_.reset();
    };
    try {
        auto download =
            offload([provider, variant, store = modelFolder_, progress, token = stop->get_token()] {
                return provider->install(variant, store, progress, token);
            });
        fs::path folder = co_await download;
        if (!self) co_return;
        // Rescan rather than trust the answer: only a folder that holds the models counts, and a
        // download that left none is a failure, not a finished install.
        refreshAvailableModels();
        if (!isModelAvailable(model)) {
            std::printf("[Parlandio] Download failed: the download ended, but %s does not hold the complete "
                        "model.\n",
                        folder.string().c_str());
            downloadError_ = "Download von „" + std::string(modelDisplayName(model)) +
                             "“ fehlgeschlagen: Danach liegt in " + folder.string() +
                             " kein vollständiges Modell.";
            finish();
            emit changed();
            co_return;
        }
        std::printf("[Parlandio] Model downloaded to: %s\n", folder.string().c_str());
        finish();
        downloadProgress_ = 1.0;
        conversionProgress_ = 1.0;
        emit changed();
        center_.post(Notifications::modelDownloadCompleted);
    } catch (const std::exception& error) {
        if (!self) co_return;
        if (stop->stop_requested()) {
            // Asked for: not a failure to report.
            std::printf("[Parlandio] Download cancelled: %s\n", variant.c_str());
        } else {
            logFailure("Download failed", error);
            downloadError_ = installFailureText(error, model);
        }
        finish();
        emit changed();
    }
}

void ModelManager::cancelDownload() {
    if (isDownloading_ && stop_) stop_->request_stop();
}

Task<> ModelManager::refreshModelSizes() {
    if (sizesRequested_) co_return;
    sizesRequested_ = true;
    QPointer<ModelManager> self(this);
    auto provider = provider_;
    for (WhisperModel model : allWhisperModels) {
        const std::string variant(rawValue(model));
        if (modelSizes_.count(variant)) continue;
        try {
            auto ask = offload([provider, variant] { return provider->size(variant); });
            ModelSize size = co_await ask;
            if (!self) co_return;
            modelSizes_[variant] = size;
            emit changed();
        } catch (const std::exception& error) {
            if (!self) co_return;
            (void)error; // stays unknown; the list shows what it knows
        }
    }
    if (self) sizesRequested_ = false;
}

void ModelManager::deleteModel(WhisperModel model) {
    std::string variant(rawValue(model));
    dz::removeInstalledVariant(modelFolder_, variant);
    downloadedModels_.erase(variant);
    emit changed();
}

} // namespace Parlandio
