/*
 * Turns parsed JSON into plain C++ values, or throws a DecodingError that says where in the
 * document the fault lies. ObjectReader looks up a member and passes it, with its dotted path, to
 * the free as... functions, which check the JSON type and convert. Type failures meet in mismatch,
 * while a missing key or a number out of range is raised where it is found. Paths grow as callers
 * descend: joinPath adds a key and indexPath an element, so nested errors can name the exact
 * value.
 */
#include "DuduvizIze/Core/Coding.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace dz::coding {

namespace {

// The noun phrase that ends a type mismatch message. RapidJSON has separate types for true and
// false, so both map to one phrase.
std::string_view kindName(const Json::Value& value) {
    switch (value.GetType()) {
    case rapidjson::kNullType:
        return "null";
    case rapidjson::kFalseType:
    case rapidjson::kTrueType:
        return "a boolean";
    case rapidjson::kObjectType:
        return "an object";
    case rapidjson::kArrayType:
        return "an array";
    case rapidjson::kStringType:
        return "a string";
    case rapidjson::kNumberType:
        return "a number";
    }
    return "a value";
}

// An empty path means the root value, which has no key to quote.
std::string shown(const std::string& path) {
    return path.empty() ? std::string("the document") : "\"" + path + "\"";
}

// The shared exit for failed type checks. It never returns, so callers can read the value on the
// next line without an else branch.
[[noreturn]] void mismatch(std::string_view expected, const Json::Value& value, const std::string& path) {
    // Null is split off first because it counts as an absent value, not a wrong type: null where
    // an Int is wanted gives valueNotFound, while "5" in quotes gives typeMismatch.
    if (value.IsNull()) {
        throw DecodingError(DecodingErrorKind::valueNotFound, path,
                            fmt::format("Expected {} value at {} but found null", expected, shown(path)));
    }
    throw DecodingError(
        DecodingErrorKind::typeMismatch, path,
        fmt::format("Expected to decode {} at {} but found {}", expected, shown(path), kindName(value)));
}

} // namespace

Json::Document parseDocument(std::string_view text) {
    try {
        return Json::parse(text);
    } catch (const Json::ParseError& error) {
        // The path is empty because no value exists yet when the syntax is broken; the parser's
        // offset locates the fault instead.
        throw DecodingError(DecodingErrorKind::dataCorrupted, "",
                            fmt::format("The given data was not valid JSON: {} at offset {}",
                                        rapidjson::GetParseError_En(error.code), error.offset));
    }
}

std::string joinPath(std::string_view path, std::string_view key) {
    // Without this case a top-level key would come out as ".segments". Deeper down, "segments[1]"
    // and "tokens" give "segments[1].tokens".
    if (path.empty()) return std::string(key);
    return fmt::format("{}.{}", path, key);
}

std::string indexPath(std::string_view path, std::size_t index) {
    return fmt::format("{}[{}]", path, index);
}

// Keeps a pointer to the value, not a copy, so the parsed document must outlive the reader.
ObjectReader::ObjectReader(const Json::Value& value, std::string path)
    : object_(&value), path_(std::move(path)) {
    // Uses the member path_, since the parameter path has already been moved from.
    if (!value.IsObject()) mismatch("Dictionary", value, path_);
}

// Rejects only a missing key. A member that is present but null is returned, and the typed readers
// below then refuse it through mismatch.
const Json::Value& ObjectReader::required(std::string_view key) const {
    const Json::Value* member = Json::member(*object_, key);
    const std::string path = pathOf(key);
    if (member == nullptr) {
        throw DecodingError(DecodingErrorKind::keyNotFound, path,
                            fmt::format("No value associated with key \"{}\"", path));
    }
    return *member;
}

// Folds a missing key and an explicit null into one nullptr, so the optional readers give nullopt
// for both. A present value of the wrong type still throws there.
const Json::Value* ObjectReader::optional(std::string_view key) const {
    const Json::Value* member = Json::member(*object_, key);
    return (member == nullptr || member->IsNull()) ? nullptr : member;
}

bool ObjectReader::boolean(std::string_view key) const {
    return asBool(required(key), pathOf(key));
}
std::int64_t ObjectReader::int64(std::string_view key) const {
    return asInt64(required(key), pathOf(key));
}
float ObjectReader::float32(std::string_view key) const {
    return asFloat32(required(key), pathOf(key));
}
double ObjectReader::float64(std::string_view key) const {
    return asFloat64(required(key), pathOf(key));
}
std::string ObjectReader::string(std::string_view key) const {
    return asString(required(key), pathOf(key));
}
std::vector<std::int64_t> ObjectReader::int64Array(std::string_view key) const {
    return asInt64Array(required(key), pathOf(key));
}
std::vector<float> ObjectReader::float32Array(std::string_view key) const {
    return asFloat32Array(required(key), pathOf(key));
}
std::vector<std::string> ObjectReader::stringArray(std::string_view key) const {
    return asStringArray(required(key), pathOf(key));
}

std::optional<bool> ObjectReader::optionalBoolean(std::string_view key) const {
    const auto* v = optional(key);
    return v ? std::optional<bool>(asBool(*v, pathOf(key))) : std::nullopt;
}
std::optional<std::int64_t> ObjectReader::optionalInt64(std::string_view key) const {
    const auto* v = optional(key);
    return v ? std::optional<std::int64_t>(asInt64(*v, pathOf(key))) : std::nullopt;
}
std::optional<float> ObjectReader::optionalFloat32(std::string_view key) const {
    const auto* v = optional(key);
    return v ? std::optional<float>(asFloat32(*v, pathOf(key))) : std::nullopt;
}
std::optional<std::string> ObjectReader::optionalString(std::string_view key) const {
    const auto* v = optional(key);
    return v ? std::optional<std::string>(asString(*v, pathOf(key))) : std::nullopt;
}
std::optional<std::vector<std::int64_t>> ObjectReader::optionalInt64Array(std::string_view key) const {
    const auto* v = optional(key);
    return v ? std::optional<std::vector<std::int64_t>>(asInt64Array(*v, pathOf(key))) : std::nullopt;
}

bool asBool(const Json::Value& value, const std::string& path) {
    if (!value.IsBool()) mismatch("Bool", value, path);
    return value.GetBool();
}

// Tries the exact integer forms before the double, because a double cannot hold every integer
// above 2^53 and would round large ids.
std::int64_t asInt64(const Json::Value& value, const std::string& path) {
    if (!value.IsNumber()) mismatch("Int", value, path);
    if (value.IsInt64()) return value.GetInt64();
    // Reached only by integers above the signed maximum, such as 9223372036854775808, since
    // smaller ones have already returned.
    if (value.IsUint64()) {
        throw DecodingError(
            DecodingErrorKind::dataCorrupted, path,
            fmt::format("Parsed JSON number <{}> at {} does not fit in Int", value.GetUint64(), shown(path)));
    }
    // What remains is held as a double: 3.0 becomes 3, while 2.5 fails the trunc test and 1e20 the
    // range test. The upper bound is exclusive because 2^63 is an exact double but one past the
    // largest int64, and casting it would be undefined; -2^63 itself fits.
    const double d = value.GetDouble();
    // A whole number written with a fraction or exponent ("3.0", "1e3") is still an integer.
    if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
        return static_cast<std::int64_t>(d);
    }
    throw DecodingError(
        DecodingErrorKind::dataCorrupted, path,
        fmt::format("Parsed JSON number <{}> at {} does not fit in Int", float64Literal(d), shown(path)));
}

float asFloat32(const Json::Value& value, const std::string& path) {
    if (!value.IsNumber()) mismatch("Float", value, path);
    const double d = value.GetDouble();
    // The range is tested in double, before narrowing, as converting a finite value beyond the
    // float range is undefined. So 1e39 is refused, while 0.1 is rounded to a nearby float.
    // Infinities and NaN skip the test and convert as they are.
    if (std::isfinite(d) && std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max())) {
        throw DecodingError(DecodingErrorKind::dataCorrupted, path,
                            fmt::format("Parsed JSON number <{}> at {} does not fit in Float",
                                        float64Literal(d), shown(path)));
    }
    return static_cast<float>(d);
}

double asFloat64(const Json::Value& value, const std::string& path) {
    if (!value.IsNumber()) mismatch("Double", value, path);
    return value.GetDouble();
}

std::string asString(const Json::Value& value, const std::string& path) {
    if (!value.IsString()) mismatch("String", value, path);
    return {value.GetString(), value.GetStringLength()};
}

// Returns the same value it checked, so the caller can index it directly; the elements are not
// examined here.
const Json::Value& asArray(const Json::Value& value, const std::string& path) {
    if (!value.IsArray()) mismatch("Array", value, path);
    return value;
}

// Each element is read with its own indexed path, so a bad third entry of "tokens" is reported at
// "tokens[2]". One bad or null element fails the whole array, and an empty array gives an empty
// vector.
std::vector<std::int64_t> asInt64Array(const Json::Value& value, const std::string& path) {
    const auto& array = asArray(value, path);
    std::vector<std::int64_t> result;
    result.reserve(array.Size());
    for (rapidjson::SizeType i = 0; i < array.Size(); ++i)
        result.push_back(asInt64(array[i], indexPath(path, i)));
    return result;
}

std::vector<float> asFloat32Array(const Json::Value& value, const std::string& path) {
    const auto& array = asArray(value, path);
    std::vector<float> result;
    result.reserve(array.Size());
    for (rapidjson::SizeType i = 0; i < array.Size(); ++i)
        result.push_back(asFloat32(array[i], indexPath(path, i)));
    return result;
}

std::vector<std::string> asStringArray(const Json::Value& value, const std::string& path) {
    const auto& array = asArray(value, path);
    std::vector<std::string> result;
    result.reserve(array.Size());
    for (rapidjson::SizeType i = 0; i < array.Size(); ++i)
        result.push_back(asString(array[i], indexPath(path, i)));
    return result;
}

// Also used in the range errors above, so non-finite numbers appear there under the same names.
std::string float64Literal(double value) {
    // Non-finite values are handled before fmt, which would print them as "nan" and "inf".
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
    return fmt::format("{}", value);
}

} // namespace dz::coding
