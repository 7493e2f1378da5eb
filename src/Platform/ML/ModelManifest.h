#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/Foundation/Json.h"
#include "Platform/ML/ModelDescription.h"

namespace ML {

// The parsed model.json of a model folder:
//   {"format": 1, "kind": "whisper.decoder", "metadata": {"k": "v", ...},
//    "hyperparameters": {"n_text_state": 384, ...},
//    "inputs":  [{"name": "input_ids", "dataType": "Int32", "shape": [1]}, ...],
//    "outputs": [{"name": "logits", "dataType": "Float16", "shape": [1, 1, 51865]}, ...]}
// A feature entry may say "optional": true. Every field is checked; a bad one throws
// ModelError(loadFailed) naming `origin`.
class ModelManifest {
public:
    static constexpr int formatVersion = 1;

    static ModelManifest parse(std::string_view json, std::string origin);

    const std::string& kind() const noexcept { return kind_; }
    const ModelDescription& description() const noexcept { return description_; }
    const std::string& origin() const noexcept { return origin_; }

    // An integer hyperparameter within [minimum, maximum]; throws ModelError(loadFailed) when it
    // is missing or out of range.
    int integer(std::string_view name, int minimum, int maximum) const;
    // An optional integer hyperparameter; `fallback` when absent.
    int integer(std::string_view name, int minimum, int maximum, int fallback) const;
    // A list of integer pairs (alignment heads); empty when absent.
    std::vector<std::pair<int, int>> integerPairs(std::string_view name) const;
    // A list of integers; empty when absent.
    std::vector<int> integers(std::string_view name) const;
    // A string hyperparameter; `fallback` when absent.
    std::string string(std::string_view name, std::string fallback) const;
    // The raw hyperparameter, null when absent.
    const Json::Value* hyperparameter(std::string_view name) const;

private:
    std::string origin_;
    std::string kind_;
    ModelDescription description_;
    std::shared_ptr<Json::Document> document_;
};

} // namespace ML
