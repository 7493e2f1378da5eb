/*
 * Takes a set of models from unloaded through downloaded and, if wanted, prewarmed to loaded,
 * while a ModelLoader does the actual work. Each step checks the state, sets a transitional state
 * around the loader call and, on a std::exception, returns to unloaded and rethrows. modelPath_
 * and downloadStillValid_ remember a finished download, so loading again after an unload needs no
 * new one. Only ensureModelsLoaded joins concurrent callers into one run; direct calls of the
 * other steps do not pass through the coordinator.
 */
#include "ZuvudiDedi/ModelManager.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

#include "ZuvudiDedi/Logging.h"
#include "ZuvudiDedi/ZuvudiDediError.h"

namespace ZuvudiDedi {

namespace {

// The demangled buffer comes from malloc, so it is copied and then released with free, which
// accepts null. If demangling fails, the raw type name is used.
std::string unqualifiedTypeName(const std::type_info& type) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    std::string name = status == 0 && demangled ? demangled : type.name();
    std::free(demangled);
    // Template arguments go first because they may contain "::" themselves: "a::B<c::D>" becomes
    // "a::B", then "B". In the other order "D>" would be left.
    if (const auto arguments = name.find('<'); arguments != std::string::npos) name.erase(arguments);
    if (const auto scope = name.rfind("::"); scope != std::string::npos) name.erase(0, scope + 2);
    return name;
}

} // namespace

// The first caller runs the operation; callers arriving meanwhile wait and get its result or its
// exception. The operation must not call run on the same object, as it would wait for itself.
void LoadModelsCoordinator::run(const std::function<void()>& operation) {
    std::promise<void> promise;
    std::shared_future<void> load;
    {
        std::lock_guard lock(mutex_);
        if (inflightLoad_.valid()) {
            load = inflightLoad_;
        } else {
            inflightLoad_ = promise.get_future().share();
        }
    }
    // The wait is outside the lock, because the running caller needs the mutex to clear the slot.
    if (load.valid()) {
        load.get(); // the same outcome as the caller that runs it
        return;
    }
    try {
        operation();
        promise.set_value();
    } catch (...) {
        // Kept in the promise instead of leaving at once, so the slot is cleared on failure too
        // and a later call can try again.
        promise.set_exception(std::current_exception());
    }
    std::shared_future<void> finished;
    {
        std::lock_guard lock(mutex_);
        finished = std::move(inflightLoad_);
        inflightLoad_ = {};
    }
    // Hands the running caller its own outcome, rethrowing a stored exception.
    finished.get();
}

ModelManager::ModelManager(std::shared_ptr<ModelLoader> loader, std::shared_ptr<ModelDownloader> downloader)
    : downloader_(std::move(downloader)), loader_(std::move(loader)) {}

void ModelManager::setModelState(ModelState state) {
    // The exchange yields the state that was really replaced, and the callback runs on the calling
    // thread only when the value changed.
    const ModelState old = modelState_.exchange(state);
    if (old != state && modelStateCallback_) modelStateCallback_(old, state);
}

std::optional<std::filesystem::path> ModelManager::modelFolder() const {
    if (const auto folder = loader_->modelFolder()) return std::filesystem::path(*folder);
    return std::nullopt;
}

bool ModelManager::isAvailable() const {
    const auto state = modelState();
    return state == ModelState::loading || state == ModelState::loaded || state == ModelState::downloaded;
}

const std::string& ModelManager::loggerName() const {
    // Worked out at first use, since typeid in the constructor would not yet see a derived class.
    std::call_once(loggerNameOnce_, [this] { loggerName_ = unqualifiedTypeName(typeid(*this)); });
    return loggerName_;
}

void ModelManager::downloadModels(const ModelDownloader::ProgressCallback& progressCallback) {
    if (modelState() != ModelState::unloaded) {
        Logging::debug(prefix() + "Models already downloaded (state: " +
                       std::string(description(modelState())) + "), skipping download");
        return;
    }
    if (const auto folder = loader_->modelFolder()) {
        Logging::debug(prefix() + "modelFolder is set, skipping download");
        // The path is stored before the state changes, so a callback that sees downloaded can
        // already rely on it.
        modelPath_ = std::filesystem::path(*folder);
        setModelState(ModelState::downloaded);
        return;
    }
    // A failed prewarm or load clears the flag, so the next attempt asks the loader again instead
    // of reusing the files.
    if (modelPath_ && downloadStillValid_) {
        Logging::debug(prefix() + "Models already downloaded to " + modelPath_->string() +
                       ", skipping download");
        setModelState(ModelState::downloaded);
        return;
    }
    Logging::info(prefix() + "Starting download process...");
    setModelState(ModelState::downloading);
    try {
        const std::string path = loader_->downloadModels(*downloader_, progressCallback);
        modelPath_ = std::filesystem::path(path);
        downloadStillValid_ = true;
        setModelState(ModelState::downloaded);
        Logging::info(prefix() + "Models downloaded to " + path);
    } catch (const std::exception& error) {
        setModelState(ModelState::unloaded);
        Logging::error(prefix() + "Failed to download models: " + error.what());
        throw;
    }
}

std::string ModelManager::requireModelPath() const {
    if (modelPath_) return modelPath_->string();
    if (const auto folder = loader_->modelFolder()) return *folder;
    throw ZuvudiDediError::invalidConfiguration(
        "No model path available. Call downloadModels() first, or provide modelFolder.");
}

void ModelManager::downloadFirstWhenUnloaded() {
    if (modelState() == ModelState::unloaded) downloadModels();
}

void ModelManager::prewarmModels() {
    downloadFirstWhenUnloaded();
    const std::string path = requireModelPath();
    // Read after the download step, which may have changed it.
    const auto state = modelState();
    if (state == ModelState::prewarmed) {
        Logging::debug(prefix() + "Models already prewarmed, skipping");
        return;
    }
    if (state != ModelState::downloaded) {
        throw ZuvudiDediError::invalidConfiguration("Cannot prewarm in state: " +
                                                    std::string(description(state)));
    }
    setModelState(ModelState::prewarming);
    try {
        // The second argument tells prewarming (true) from the real load (false) in loadModels.
        loader_->loadModels(path, true);
    } catch (const std::exception& error) {
        downloadStillValid_ = false;
        setModelState(ModelState::unloaded);
        Logging::error(prefix() + "Failed to prewarm models: " + error.what());
        throw;
    }
    setModelState(ModelState::prewarmed);
    Logging::info(prefix() + "Models prewarmed successfully");
}

void ModelManager::loadModels() {
    downloadFirstWhenUnloaded();
    const std::string path = requireModelPath();
    const auto state = modelState();
    if (state == ModelState::loaded) {
        Logging::debug(prefix() + "Models already loaded, skipping");
        return;
    }
    // Prewarming is optional: both states lead to a load, any other is refused.
    if (state != ModelState::prewarmed && state != ModelState::downloaded) {
        throw ZuvudiDediError::invalidConfiguration("Cannot load in state: " +
                                                    std::string(description(state)));
    }
    setModelState(ModelState::loading);
    try {
        loader_->loadModels(path, false);
    } catch (const std::exception& error) {
        downloadStillValid_ = false;
        setModelState(ModelState::unloaded);
        Logging::error(prefix() + "Failed to load models: " + error.what());
        throw;
    }
    setModelState(ModelState::loaded);
    Logging::info(prefix() + "Models loaded successfully");
}

// Does nothing unless the models are prewarmed or loaded. The remembered path is kept. Because of
// noexcept, an exception from the state callback would end the process.
void ModelManager::unloadModels() noexcept {
    const auto state = modelState();
    if (state != ModelState::prewarmed && state != ModelState::loaded) return;
    setModelState(ModelState::unloading);
    loader_->unloadModels();
    setModelState(ModelState::unloaded);
}

void ModelManager::ensureModelsLoaded() {
    if (modelState() == ModelState::loaded) return;
    coordinator_.run([this] {
        // Checked again because another run may have finished between the first check and this
        // one.
        if (modelState() == ModelState::loaded) return;
        // Returns early when the state is not unloaded, so prewarmed models go straight on to the
        // load.
        downloadModels();
        loadModels();
    });
}

} // namespace ZuvudiDedi
