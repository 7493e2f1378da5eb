#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "Platform/ML/FeatureProvider.h"
#include "Platform/ML/ModelConfiguration.h"
#include "Platform/ML/ModelDescription.h"
#include "Platform/ML/ModelError.h"
#include "Platform/ML/ModelManifest.h"
#include "Platform/ML/MultiArray.h"
#include "Platform/ML/SafeTensors.h"

namespace ML {

// What a model kind is built from: the folder, its manifest and its opened weights file (absent
// when the folder has none).
struct ModelFolder {
    std::filesystem::path path;
    ModelManifest manifest;
    std::shared_ptr<const SafeTensors> weights;
};

// What a stateful model carries from one prediction to the next: its named state buffers, owned
// by the caller so one model can serve several independent sequences.
class PredictionState {
public:
    std::map<std::string, MultiArray> buffers;
};

// A loaded model. Immutable after load: one model may serve predictions from several threads
// at once.
class Model {
public:
    using Factory = std::function<std::shared_ptr<Model>(const ModelFolder&, const ModelConfiguration&)>;

    // Loads a `<Name>.mlmodelc` folder (model.json and, for kinds with weights,
    // weights.safetensors). Throws ModelError(loadFailed) naming the file and what is wrong.
    static std::shared_ptr<Model> load(const std::filesystem::path& folder,
                                       const ModelConfiguration& configuration = {});
    // What load reads before it builds the model: the folder's manifest, parsed and of a known
    // kind, and the header of its weights file, checked against the file's length. Throws what
    // load throws for these files; reads none of the weights' data.
    static ModelFolder readFolder(const std::filesystem::path& folder);

    // Adds a model kind (tests add their own). Replaces an earlier factory of the same kind.
    static void registerKind(const std::string& kind, Factory factory);

    virtual ~Model() = default;
    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;

    const ModelDescription& description() const noexcept { return description_; }
    const ModelConfiguration& configuration() const noexcept { return configuration_; }

    // Runs the model. Every non-optional input of the description must be present as a
    // multi-array of exactly the declared shape and data type (extra features are ignored);
    // otherwise, or when the computation fails, throws ModelError(predictionFailed) naming the
    // feature. The result holds every output of the description, as declared.
    DictionaryFeatureProvider prediction(const FeatureProvider& input,
                                         const PredictionOptions& options = {}) const;
    // The same for a stateful model, reading and updating `state`. A model that keeps no state
    // throws ModelError(predictionFailed).
    DictionaryFeatureProvider prediction(const FeatureProvider& input, PredictionState& state,
                                         const PredictionOptions& options = {}) const;
    // A fresh state for this model; ModelError(invalidArgument) when it keeps none.
    virtual std::shared_ptr<PredictionState> makeState() const;

    // The threads each prediction runs on (see resolvedThreadCount).
    int threadCount() const noexcept { return threads_; }

protected:
    Model(ModelDescription description, ModelConfiguration configuration);

    // The inputs, already checked against the description, by name.
    using Inputs = std::map<std::string, MultiArray>;
    virtual DictionaryFeatureProvider predict(const Inputs& inputs) const = 0;
    virtual DictionaryFeatureProvider predict(const Inputs& inputs, PredictionState& state) const;

private:
    DictionaryFeatureProvider run(const FeatureProvider& input, PredictionState* state) const;

    ModelDescription description_;
    ModelConfiguration configuration_;
    int threads_ = 1;
};

} // namespace ML
