/*
 * Answers what kind of value a feature holds, reads it out by kind, and looks features up by exact
 * name in an ordered map. A getter asked for the wrong kind returns an empty value or zero instead
 * of throwing, so only type() tells a stored 0 from a mismatch.
 */
#include "Platform/ML/FeatureProvider.h"

namespace ML {

std::string_view featureTypeName(FeatureType type) {
    switch (type) {
    case FeatureType::int64:
        return "Int64";
    case FeatureType::double_:
        return "Double";
    case FeatureType::string:
        return "String";
    case FeatureType::multiArray:
        return "MultiArray";
    }
    // Reached only by a value cast from outside the enumeration.
    return "Unknown";
}

FeatureType FeatureValue::type() const noexcept {
    // The index is the alternative's position in Holder, so reordering Holder means changing this
    // switch and the in_place_index factories together: fromDouble(1.5) builds index 2, which
    // reads back as double_.
    switch (value_.index()) {
    case 0:
        return FeatureType::multiArray;
    case 1:
        return FeatureType::int64;
    case 2:
        return FeatureType::double_;
    default:
        return FeatureType::string;
    }
}

std::optional<MultiArray> FeatureValue::multiArrayValue() const {
    if (const auto* array = std::get_if<MultiArray>(&value_)) return *array;
    return std::nullopt;
}

std::int64_t FeatureValue::int64Value() const {
    if (const auto* v = std::get_if<std::int64_t>(&value_)) return *v;
    return 0;
}

double FeatureValue::doubleValue() const {
    if (const auto* v = std::get_if<double>(&value_)) return *v;
    return 0;
}

std::string FeatureValue::stringValue() const {
    if (const auto* v = std::get_if<std::string>(&value_)) return *v;
    return {};
}

std::set<std::string> DictionaryFeatureProvider::featureNames() const {
    std::set<std::string> names;
    for (const auto& [name, value] : values_) names.insert(name);
    return names;
}

std::optional<FeatureValue> DictionaryFeatureProvider::featureValue(const std::string& name) const {
    auto found = values_.find(name);
    if (found == values_.end()) return std::nullopt;
    return found->second;
}

std::optional<MultiArray> DictionaryFeatureProvider::multiArray(const std::string& name) const {
    auto found = values_.find(name);
    if (found == values_.end()) return std::nullopt;
    return found->second.multiArrayValue();
}

} // namespace ML
