#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "Platform/ML/MultiArray.h"

namespace ML {

enum class FeatureType { int64, double_, string, multiArray };

std::string_view featureTypeName(FeatureType type); // "Int64", "Double", "String", "MultiArray"

// One named input or output value of a model. A multi-array value shares its storage with the
// array it was made from.
class FeatureValue {
public:
    FeatureValue(MultiArray array) : value_(std::move(array)) {} // NOLINT: implicit on purpose
    static FeatureValue fromInt64(std::int64_t value) { return FeatureValue(std::in_place_index<1>, value); }
    static FeatureValue fromDouble(double value) { return FeatureValue(std::in_place_index<2>, value); }
    static FeatureValue fromString(std::string value) {
        return FeatureValue(std::in_place_index<3>, std::move(value));
    }

    FeatureType type() const noexcept;

    // The value when it is of that type; empty (or 0, "") otherwise, as the platform answers.
    std::optional<MultiArray> multiArrayValue() const;
    std::int64_t int64Value() const;
    double doubleValue() const;
    std::string stringValue() const;

private:
    using Holder = std::variant<MultiArray, std::int64_t, double, std::string>;
    template <std::size_t index, class T>
    FeatureValue(std::in_place_index_t<index> where, T&& value) : value_(where, std::forward<T>(value)) {}
    Holder value_;
};

} // namespace ML
