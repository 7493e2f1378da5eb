#pragma once

// JSON coding shared by the pipeline's value types: strict readers that name the key at fault,
// and writers that keep each number's own precision.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/Json.h"

namespace dz {

enum class DecodingErrorKind {
    keyNotFound,   // a required key is missing
    valueNotFound, // a required key holds null
    typeMismatch,  // a value of the wrong kind
    dataCorrupted, // malformed JSON, or a number outside the field's range
};

// The failure of decoding a document. The message names the coding path of the value at fault,
// for example `No value associated with key "segments[1].tokens"`.
class DecodingError : public Platform::CaseError<DecodingErrorKind> {
public:
    DecodingError(DecodingErrorKind kind, std::string codingPath, std::string message)
        : Platform::CaseError<DecodingErrorKind>(kind, std::move(message)),
          codingPath_(std::move(codingPath)) {}

    // Dotted path of the value at fault ("" for the document itself).
    const std::string& codingPath() const noexcept { return codingPath_; }

private:
    std::string codingPath_;
};

namespace coding {

// Parses a whole document with full number precision; a syntax error becomes a DecodingError
// (dataCorrupted).
Json::Document parseDocument(std::string_view text);

std::string joinPath(std::string_view path, std::string_view key);
std::string indexPath(std::string_view path, std::size_t index);

// The keyed members of one object, read with the coding path for error messages.
class ObjectReader {
public:
    // Throws typeMismatch unless `value` is an object.
    ObjectReader(const Json::Value& value, std::string path);

    // The member's value; keyNotFound when missing, valueNotFound when null.
    const Json::Value& required(std::string_view key) const;
    // The member's value, or null when missing or null.
    const Json::Value* optional(std::string_view key) const;

    const Json::Value& object() const noexcept { return *object_; }
    const std::string& path() const noexcept { return path_; }
    std::string pathOf(std::string_view key) const { return joinPath(path_, key); }

    bool boolean(std::string_view key) const;
    std::int64_t int64(std::string_view key) const;
    float float32(std::string_view key) const;
    double float64(std::string_view key) const;
    std::string string(std::string_view key) const;
    std::vector<std::int64_t> int64Array(std::string_view key) const;
    std::vector<float> float32Array(std::string_view key) const;
    std::vector<std::string> stringArray(std::string_view key) const;

    std::optional<bool> optionalBoolean(std::string_view key) const;
    std::optional<std::int64_t> optionalInt64(std::string_view key) const;
    std::optional<float> optionalFloat32(std::string_view key) const;
    std::optional<std::string> optionalString(std::string_view key) const;
    std::optional<std::vector<std::int64_t>> optionalInt64Array(std::string_view key) const;

private:
    const Json::Value* object_;
    std::string path_;
};

// Value readers; `path` names the value in errors.
bool asBool(const Json::Value& value, const std::string& path);
// Integral numbers within the signed 64-bit range only.
std::int64_t asInt64(const Json::Value& value, const std::string& path);
// Any number whose magnitude fits a 32-bit float (NaN and infinities pass through).
float asFloat32(const Json::Value& value, const std::string& path);
double asFloat64(const Json::Value& value, const std::string& path);
std::string asString(const Json::Value& value, const std::string& path);
const Json::Value& asArray(const Json::Value& value, const std::string& path);
std::vector<std::int64_t> asInt64Array(const Json::Value& value, const std::string& path);
std::vector<float> asFloat32Array(const Json::Value& value, const std::string& path);
std::vector<std::string> asStringArray(const Json::Value& value, const std::string& path);

// The shortest text that reads back as the same double; NaN and infinities as the literals our
// JSON reader accepts.
std::string float64Literal(double value);

template <class W> void key(W& writer, std::string_view name) {
    writer.Key(name.data(), static_cast<rapidjson::SizeType>(name.size()));
}
template <class W> void writeString(W& writer, std::string_view text) {
    writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}
template <class W> void writeFloat64(W& writer, double value) {
    const std::string text = float64Literal(value);
    writer.RawValue(text.data(), text.size(), rapidjson::kNumberType);
}
template <class W> void writeInt64Array(W& writer, const std::vector<std::int64_t>& values) {
    writer.StartArray();
    for (auto v : values) writer.Int64(v);
    writer.EndArray();
}
template <class W> void writeFloat32Array(W& writer, const std::vector<float>& values) {
    writer.StartArray();
    for (auto v : values) Json::writeFloat32(writer, v);
    writer.EndArray();
}
template <class W> void writeStringArray(W& writer, const std::vector<std::string>& values) {
    writer.StartArray();
    for (const auto& v : values) writeString(writer, v);
    writer.EndArray();
}

// Runs `body(writer)` with a compact or pretty (two-blank indent) writer and returns the text.
template <class Body> std::string write(bool pretty, Body&& body) {
    rapidjson::StringBuffer buffer;
    if (pretty) {
        rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
        writer.SetIndent(' ', 2);
        body(writer);
    } else {
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        body(writer);
    }
    return {buffer.GetString(), buffer.GetSize()};
}

} // namespace coding
} // namespace dz
