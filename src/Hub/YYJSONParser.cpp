#include "Hub/YYJSONParser.h"

#include <fmt/format.h>
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <cstring>
#include <iterator>
#include <limits>
#include <vector>

namespace Hub {

namespace {

constexpr unsigned readFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseNanAndInfFlag |
                               rapidjson::kParseValidateEncodingFlag | rapidjson::kParseFullPrecisionFlag;

std::string_view untilFirstNul(const char* text, rapidjson::SizeType length) {
    const void* nul = std::memchr(text, 0, length);
    return {text, nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - text) : length};
}

// Builds the Config bottom-up: finished values wait on a stack until their container ends, which
// then takes its members off the top in one move, sized up front.
class ConfigBuilder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, ConfigBuilder> {
public:
    std::vector<Config> values;
    std::vector<BinaryDistinctString> keys;
    std::size_t depth = 0;
    bool tooDeep = false;

    bool Null() { return push(Config()); }
    bool Bool(bool b) { return push(Config(b)); }
    bool Int(int i) { return push(Config(static_cast<std::int64_t>(i))); }
    bool Uint(unsigned u) { return push(Config(static_cast<std::int64_t>(u))); }
    bool Int64(std::int64_t i) { return push(Config(i)); }
    bool Uint64(std::uint64_t u) {
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return push(Config(static_cast<float>(u)));
        }
        return push(Config(static_cast<std::int64_t>(u)));
    }
    bool Double(double d) { return push(Config(static_cast<float>(d))); }
    bool String(const char* text, rapidjson::SizeType length, bool) {
        return push(Config(BinaryDistinctString(untilFirstNul(text, length))));
    }
    bool Key(const char* text, rapidjson::SizeType length, bool) {
        keys.emplace_back(untilFirstNul(text, length));
        return true;
    }
    bool StartObject() { return enter(); }
    bool StartArray() { return enter(); }

    bool EndObject(rapidjson::SizeType memberCount) {
        --depth;
        const std::size_t firstValue = values.size() - memberCount;
        const std::size_t firstKey = keys.size() - memberCount;
        Config::Dictionary dictionary;
        if (memberCount > 0) {
            dictionary.reserve(memberCount);
            for (std::size_t i = 0; i < memberCount; ++i) {
                dictionary.insertOrAssign(std::move(keys[firstKey + i]), std::move(values[firstValue + i]));
            }
        }
        keys.resize(firstKey);
        values.resize(firstValue);
        values.emplace_back(std::move(dictionary));
        return true;
    }

    bool EndArray(rapidjson::SizeType elementCount) {
        --depth;
        const std::size_t first = values.size() - elementCount;
        std::vector<Config> elements(
            std::make_move_iterator(values.begin() + static_cast<std::ptrdiff_t>(first)),
            std::make_move_iterator(values.end()));
        values.resize(first);
        values.emplace_back(Config::Array(std::move(elements)));
        return true;
    }

private:
    bool push(Config&& value) {
        values.push_back(std::move(value));
        return true;
    }
    bool enter() {
        if (++depth > Config::maximumNestingDepth) {
            tooDeep = true;
            return false;
        }
        return true;
    }
};

} // namespace

YYJSONParser::ParseError::ParseError(ParseErrorKind kind, std::string description, std::uint32_t code,
                                     std::string message, std::int64_t position)
    : Platform::CaseError<ParseErrorKind>(kind, std::move(description)), code_(code),
      message_(std::move(message)), position_(position) {}

YYJSONParser::ParseError YYJSONParser::ParseError::readFailed(std::uint32_t code, std::string message,
                                                              std::int64_t position) {
    std::string description =
        fmt::format("yyjson read failed (code {}) at position {}: {}", code, position, message);
    return ParseError(ParseErrorKind::readFailed, std::move(description), code, std::move(message), position);
}

YYJSONParser::ParseError YYJSONParser::ParseError::nullDocument() {
    return ParseError(ParseErrorKind::nullDocument, "yyjson returned null document", 0, {}, 0);
}

Config YYJSONParser::parseToConfig(std::string_view bytes) {
    if (bytes.empty()) throw ParseError::readFailed(0, "empty data", 0);

    // A bare memory stream: the encoded stream would skip a byte-order mark, which is no JSON.
    rapidjson::MemoryStream input(bytes.data(), bytes.size());
    rapidjson::Reader reader;
    ConfigBuilder builder;
    const rapidjson::ParseResult result = reader.Parse<readFlags>(input, builder);
    if (result.IsError()) {
        const auto code = static_cast<std::uint32_t>(result.Code());
        const auto position = static_cast<std::int64_t>(result.Offset());
        if (builder.tooDeep) {
            throw ParseError::readFailed(
                code, fmt::format("Nesting deeper than {} levels.", Config::maximumNestingDepth), position);
        }
        const char* message = rapidjson::GetParseError_En(result.Code());
        throw ParseError::readFailed(code, message && *message ? message : "unknown error", position);
    }
    // The stream reads a NUL byte as its end, so text after one would pass unnoticed.
    if (input.Tell() != bytes.size()) {
        throw ParseError::readFailed(
            static_cast<std::uint32_t>(rapidjson::kParseErrorDocumentRootNotSingular),
            rapidjson::GetParseError_En(rapidjson::kParseErrorDocumentRootNotSingular),
            static_cast<std::int64_t>(input.Tell()));
    }
    if (builder.values.size() != 1) throw ParseError::nullDocument();
    return std::move(builder.values.back());
}

} // namespace Hub
