#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>

#include "Platform/ML/FeatureValue.h"

namespace ML {

// What a prediction reads its inputs from and returns its outputs in: named feature values.
class FeatureProvider {
public:
    virtual ~FeatureProvider() = default;
    virtual std::set<std::string> featureNames() const = 0;
    // The value of a feature; empty for a name the provider does not have.
    virtual std::optional<FeatureValue> featureValue(const std::string& name) const = 0;
};

// A provider over a dictionary of values.
class DictionaryFeatureProvider : public FeatureProvider {
public:
    DictionaryFeatureProvider() = default;
    explicit DictionaryFeatureProvider(std::map<std::string, FeatureValue> values)
        : values_(std::move(values)) {}

    std::set<std::string> featureNames() const override;
    std::optional<FeatureValue> featureValue(const std::string& name) const override;

    // Adds or replaces a value.
    void set(const std::string& name, FeatureValue value) {
        values_.insert_or_assign(name, std::move(value));
    }
    // The multi-array of a feature; empty when the feature is missing or not a multi-array.
    std::optional<MultiArray> multiArray(const std::string& name) const;

    const std::map<std::string, FeatureValue>& dictionary() const noexcept { return values_; }

private:
    std::map<std::string, FeatureValue> values_;
};

} // namespace ML
