/*
 * Loads a compiled model and either keeps it or, for prewarming, lets it go.
 */
#include "DuduvizIze/Core/Audio/WhisperMLModel.h"

namespace dz {

void WhisperMLModel::loadModel(const std::filesystem::path& modelPath, ML::ComputeUnits computeUnits,
                               bool prewarmMode) {
    auto loaded = ML::Model::load(modelPath, ML::ModelConfiguration{computeUnits, threadCount});
    if (prewarmMode) {
        // A model held from an earlier load is given up too.
        model.reset();
    } else {
        model = std::move(loaded);
    }
}

} // namespace dz
