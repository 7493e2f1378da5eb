#pragma once

#include <string_view>

#include "Platform/ML/Model.h"

namespace ZuvudiDedi {

// The one prediction entry of the pipeline's models. It runs on the calling (worker) thread and
// returns when the model has answered; the model's error passes on unchanged.
inline ML::DictionaryFeatureProvider asyncPrediction(const ML::Model& model, const ML::FeatureProvider& input,
                                                     const ML::PredictionOptions& options = {}) {
    return model.prediction(input, options);
}

// The stateful form: the prediction reads and updates the caller's state of the model.
inline ML::DictionaryFeatureProvider asyncPrediction(const ML::Model& model, const ML::FeatureProvider& input,
                                                     ML::PredictionState& state,
                                                     const ML::PredictionOptions& options = {}) {
    return model.prediction(input, state, options);
}

// "cpuOnly", "cpuAndGPU", "all", "cpuAndNeuralEngine"; "unknown" for any other raw value.
std::string_view description(ML::ComputeUnits units);

// "CPU", "GPU", "All", "Neural Engine"; "Unknown" for any other raw value.
std::string_view displayName(ML::ComputeUnits units);

} // namespace ZuvudiDedi
