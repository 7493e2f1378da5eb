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
    static FeatureValue fromInt64(std::int64_t value) { return FeatureValue(Holder(value)); }
    static FeatureValue fromDouble(double value) { return FeatureValue(Holder(value)); }
    static FeatureValue fromString(std::string value) { return FeatureValue(Holder(std::move(value))); }

    FeatureType type() const noexcept;

    // The value when it is of that type; empty (or 0, "") otherwise, as the platform answers.
    std::optional<MultiArray> multiArrayValue() const;
    std::int64_t int64Value() const;
    double doubleValue() const;
    std::string stringValue() const;

private:
    using Holder = std::variant<MultiArray, std::int64_t, double, std::string>;
    explicit FeatureValue(Holder value) : value_(std::move(value)) {}
    Holder value_;
};

} // namespace ML
