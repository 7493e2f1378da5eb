/*
 * Turns the text of a model.json into a checked manifest and answers typed questions about its
 * hyperparameters. ModelManifest::parse checks format version and kind first, then metadata and
 * the input and output features, which it copies into the model description; the hyperparameters
 * stay in the parsed document, which the manifest keeps. The accessors look values up in that
 * document through hyperparameter() and check type and range only when asked, so a bad
 * hyperparameter surfaces when it is read, not in parse. Failed checks throw with the origin at
 * the start of the message.
 */
#include "Platform/ML/ModelManifest.h"

#include <limits>

#include <fmt/format.h>

#include "Platform/ML/ModelError.h"

namespace ML {

namespace {

// Takes the length from the value, so a string with an embedded zero character is kept whole. The
// value must be a string, and the view must not outlive it.
std::string_view text(const Json::Value& value) {
    return {value.GetString(), value.GetStringLength()};
}

// Compares against dataTypeName(), so case counts: "Float16" matches, "float16" does not. On
// false, type is left as it was.
bool parseDataType(std::string_view name, MultiArrayDataType& type) {
    for (auto candidate : {MultiArrayDataType::Float16, MultiArrayDataType::Float32,
                           MultiArrayDataType::Float64, MultiArrayDataType::Int32}) {
        if (dataTypeName(candidate) == name) {
            type = candidate;
            return true;
        }
    }
    return false;
}

void parseFeatures(const Json::Value* list, const std::string& origin, const char* what,
                   std::map<std::string, FeatureDescription>& out) {
    // A null list means the key is absent, so "inputs" and "outputs" are both required, though
    // either may be an empty list.
    if (!list || !list->IsArray())
        throw loadError(fmt::format("{}: \"{}\" must be a list of features", origin, what));
    for (const auto& entry : list->GetArray()) {
        const Json::Value* name = Json::member(entry, "name");
        const Json::Value* dataType = Json::member(entry, "dataType");
        const Json::Value* shape = Json::member(entry, "shape");
        const Json::Value* optional = Json::member(entry, "optional");
        if (!name || !name->IsString() || name->GetStringLength() == 0)
            throw loadError(fmt::format("{}: a feature of \"{}\" has no name", origin, what));
        FeatureDescription feature;
        feature.name = std::string(text(*name));
        MultiArrayConstraint constraint;
        if (!dataType || !dataType->IsString() || !parseDataType(text(*dataType), constraint.dataType))
            throw loadError(
                fmt::format("{}: feature \"{}\" has no supported dataType", origin, feature.name));
        if (!shape || !shape->IsArray() || shape->Size() == 0 || shape->Size() > 8)
            throw loadError(fmt::format("{}: feature \"{}\" has no valid shape", origin, feature.name));
        // Callers allocate features from these shapes; no model needs more elements than this.
        long long count = 1;
        for (const auto& dimension : shape->GetArray()) {
            if (!dimension.IsInt() || dimension.GetInt() <= 0)
                throw loadError(
                    fmt::format("{}: feature \"{}\" has an invalid dimension", origin, feature.name));
            // The limit is tested after each factor, which also keeps the product from
            // overflowing: count is at most 2^28 before the multiplication and a dimension is
            // below 2^31, so the result stays below 2^59. A shape of [1, 1, 51865] ends at 51865.
            count *= dimension.GetInt();
            if (count > (1ll << 28))
                throw loadError(fmt::format("{}: feature \"{}\" is too large", origin, feature.name));
            constraint.shape.push_back(dimension.GetInt());
        }
        if (optional && !optional->IsBool())
            throw loadError(fmt::format("{}: \"optional\" of feature \"{}\" must be true or false", origin,
                                        feature.name));
        feature.isOptional = optional && optional->GetBool();
        feature.multiArrayConstraint = std::move(constraint);
        // Copied first because the feature is moved from in the next step, while the message for a
        // duplicate still needs the name.
        const std::string key = feature.name;
        if (!out.emplace(key, std::move(feature)).second)
            throw loadError(fmt::format("{}: feature \"{}\" is listed twice", origin, key));
    }
}

} // namespace

ModelManifest ModelManifest::parse(std::string_view json, std::string origin) {
    ModelManifest manifest;
    manifest.origin_ = std::move(origin);
    const std::string& where = manifest.origin_;
    auto document = std::make_shared<Json::Document>();
    try {
        *document = Json::parse(json);
    } catch (const Json::ParseError& error) {
        throw loadError(fmt::format("{}: not valid JSON ({})", where, error.what()));
    }
    if (!document->IsObject()) throw loadError(fmt::format("{}: not a JSON object", where));
    const Json::Value* format = Json::member(*document, "format");
    if (!format || !format->IsInt()) throw loadError(fmt::format("{}: no format version", where));
    // An exact match is required, so older and newer versions fail alike before the rest of the
    // layout is interpreted.
    if (format->GetInt() != formatVersion)
        throw loadError(fmt::format("{}: format version {} is not supported (expected {})", where,
                                    format->GetInt(), formatVersion));
    const Json::Value* kind = Json::member(*document, "kind");
    if (!kind || !kind->IsString() || kind->GetStringLength() == 0)
        throw loadError(fmt::format("{}: no model kind", where));
    manifest.kind_ = std::string(text(*kind));
    // Checked here only for being an object, which hyperparameter() relies on when it looks up a
    // member. Leaving it out is allowed and makes every hyperparameter count as absent.
    const Json::Value* hyperparameters = Json::member(*document, "hyperparameters");
    if (hyperparameters && !hyperparameters->IsObject())
        throw loadError(fmt::format("{}: \"hyperparameters\" must be an object", where));
    if (const Json::Value* metadata = Json::member(*document, "metadata")) {
        if (!metadata->IsObject()) throw loadError(fmt::format("{}: \"metadata\" must be an object", where));
        for (auto item = metadata->MemberBegin(); item != metadata->MemberEnd(); ++item) {
            if (!item->value.IsString())
                throw loadError(fmt::format("{}: metadata values must be strings", where));
            manifest.description_.metadata[std::string(text(item->name))] = std::string(text(item->value));
        }
    }
    // Set after the metadata loop so that the kind field wins over a "kind" entry in the metadata.
    manifest.description_.metadata["kind"] = manifest.kind_;
    parseFeatures(Json::member(*document, "inputs"), where, "inputs",
                  manifest.description_.inputDescriptionsByName);
    parseFeatures(Json::member(*document, "outputs"), where, "outputs",
                  manifest.description_.outputDescriptionsByName);
    // The values handed out by hyperparameter() point into this document, so it has to live as
    // long as the manifest; copies of the manifest share it.
    manifest.document_ = std::move(document);
    return manifest;
}

// A default-constructed manifest has no document and finds nothing. The pointer stays valid while
// a manifest holding this document exists.
const Json::Value* ModelManifest::hyperparameter(std::string_view name) const {
    if (!document_) return nullptr;
    const Json::Value* hyperparameters = Json::member(*document_, "hyperparameters");
    return hyperparameters ? Json::member(*hyperparameters, name) : nullptr;
}

int ModelManifest::integer(std::string_view name, int minimum, int maximum) const {
    const Json::Value* value = hyperparameter(name);
    if (!value) throw loadError(fmt::format("{}: hyperparameter \"{}\" is missing", origin_, name));
    if (!value->IsInt() || value->GetInt() < minimum || value->GetInt() > maximum)
        throw loadError(fmt::format("{}: hyperparameter \"{}\" must be an integer in [{}, {}]", origin_, name,
                                    minimum, maximum));
    return value->GetInt();
}

// The fallback applies only when the name is absent and is returned without a range check; a
// present value of the wrong type or range still throws.
int ModelManifest::integer(std::string_view name, int minimum, int maximum, int fallback) const {
    return hyperparameter(name) ? integer(name, minimum, maximum) : fallback;
}

// The values are not range-checked, so callers must bound them before using them as sizes or
// indexes. One bad item rejects the whole list.
std::vector<int> ModelManifest::integers(std::string_view name) const {
    std::vector<int> result;
    const Json::Value* value = hyperparameter(name);
    if (!value) return result;
    if (!value->IsArray())
        throw loadError(fmt::format("{}: hyperparameter \"{}\" must be a list", origin_, name));
    for (const auto& item : value->GetArray()) {
        if (!item.IsInt())
            throw loadError(fmt::format("{}: hyperparameter \"{}\" must hold integers", origin_, name));
        result.push_back(item.GetInt());
    }
    return result;
}

// [[2, 4], [3, 0]] becomes the pairs (2, 4) and (3, 0); an item of another length throws. As in
// integers(), the numbers are not range-checked.
std::vector<std::pair<int, int>> ModelManifest::integerPairs(std::string_view name) const {
    std::vector<std::pair<int, int>> result;
    const Json::Value* value = hyperparameter(name);
    if (!value) return result;
    if (!value->IsArray())
        throw loadError(fmt::format("{}: hyperparameter \"{}\" must be a list", origin_, name));
    for (const auto& item : value->GetArray()) {
        if (!item.IsArray() || item.Size() != 2 || !item[0].IsInt() || !item[1].IsInt())
            throw loadError(fmt::format("{}: hyperparameter \"{}\" must hold integer pairs", origin_, name));
        result.emplace_back(item[0].GetInt(), item[1].GetInt());
    }
    return result;
}

std::string ModelManifest::string(std::string_view name, std::string fallback) const {
    const Json::Value* value = hyperparameter(name);
    if (!value) return fallback;
    if (!value->IsString())
        throw loadError(fmt::format("{}: hyperparameter \"{}\" must be a string", origin_, name));
    return std::string(text(*value));
}

} // namespace ML
