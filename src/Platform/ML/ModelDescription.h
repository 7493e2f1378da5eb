#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Platform/ML/FeatureValue.h"
#include "Platform/ML/MultiArray.h"

namespace ML {

// The shape and element type a multi-array feature must have.
struct MultiArrayConstraint {
    std::vector<int> shape;
    MultiArrayDataType dataType = MultiArrayDataType::Float32;
    friend bool operator==(const MultiArrayConstraint&, const MultiArrayConstraint&) = default;
};

struct FeatureDescription {
    std::string name;
    FeatureType type = FeatureType::multiArray;
    bool isOptional = false;
    // Present for multi-array features.
    std::optional<MultiArrayConstraint> multiArrayConstraint;
    friend bool operator==(const FeatureDescription&, const FeatureDescription&) = default;
};

struct ModelDescription {
    std::map<std::string, FeatureDescription> inputDescriptionsByName;
    std::map<std::string, FeatureDescription> outputDescriptionsByName;
    // Free-form text entries of the model folder (kind, author, version, ...).
    std::map<std::string, std::string> metadata;

    // The description of an input or output; null when the model has no such feature.
    const FeatureDescription* input(const std::string& name) const;
    const FeatureDescription* output(const std::string& name) const;

    friend bool operator==(const ModelDescription&, const ModelDescription&) = default;
};

} // namespace ML
