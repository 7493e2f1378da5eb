#pragma once

// The shared life cycle of every component that wraps one compiled model: load with chosen
// compute units, load-and-drop for prewarming, unload.

#include <filesystem>
#include <memory>

#include "Platform/ML/Model.h"
#include "Platform/ML/ModelConfiguration.h"
#include "ZuvudiDedi/ModelState.h"

namespace dz {

class WhisperMLModel {
public:
    virtual ~WhisperMLModel() = default;

    // The loaded model; null while none is loaded.
    std::shared_ptr<ML::Model> model;
    // Threads the next load's model runs on; 0: one per available processor.
    int threadCount = 0;

    // Loads the compiled model folder at `modelPath` with the compute units. With `prewarmMode` the
    // model is loaded once and dropped at once (`model` becomes null). A load error is thrown
    // unchanged and leaves `model` as it was.
    virtual void loadModel(const std::filesystem::path& modelPath, ML::ComputeUnits computeUnits,
                           bool prewarmMode = false);

    virtual void unloadModel() { model.reset(); }

    // loaded while a model is held, else unloaded.
    ZuvudiDedi::ModelState modelState() const {
        return model ? ZuvudiDedi::ModelState::loaded : ZuvudiDedi::ModelState::unloaded;
    }
};

} // namespace dz
