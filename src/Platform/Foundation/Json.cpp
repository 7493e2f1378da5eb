/*
 * Parses JSON into RapidJSON documents, writes values back as text and looks up members. A parse
 * streams the reader's events into a document subclass that replaces each finite real with a
 * conversion of its source text, found through the memory stream's current position. Reader
 * failures leave as ParseError.
 */
#include "Platform/Foundation/Json.h"

#include <fmt/format.h>
#include <rapidjson/encodedstream.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <charconv>
#include <cmath>

namespace Json {

namespace {

bool isNumberCharacter(char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// The document the reader's events build, with every real converted exactly from its text.
class ExactRealsDocument : public Document {
public:
    explicit ExactRealsDocument(const rapidjson::MemoryStream& stream) : stream_(stream) {}
    // Relies on the reader raising this event as soon as it has consumed the number, while src_
    // stands just past its last character.
    bool Double(double d) { return Document::Double(exactReal(stream_.begin_, stream_.src_, d)); }

private:
    const rapidjson::MemoryStream& stream_;
};

template <unsigned flags> Document parseExact(std::string_view text) {
    rapidjson::MemoryStream memory(text.data(), text.size());
    // The encoded stream passes over a byte-order mark, as the document's own parse does.
    rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> input(memory);
    ExactRealsDocument document(memory);
    rapidjson::ParseResult result;
    auto events = [&](Document& handler) {
        rapidjson::Reader reader;
        // The cast matters: Double is not virtual, so a handler passed as plain Document would
        // receive the quick values unchanged.
        result = reader.Parse<flags>(input, static_cast<ExactRealsDocument&>(handler));
        return !result.IsError();
    };
    // Populate takes over the built root value only when `events` returns true.
    document.Populate(events);
    if (result.IsError()) {
        throw ParseError(
            fmt::format("{} at offset {}", rapidjson::GetParseError_En(result.Code()), result.Offset()),
            result.Code(), result.Offset());
    }
    // Moves into a plain Document, leaving behind the stream reference, which would dangle once
    // `memory` goes out of scope.
    return Document(std::move(document));
}

} // namespace

double exactReal(const char* begin, const char* end, double quick) {
    if (!std::isfinite(quick)) return quick;
    // In "[1,0.1]", with `end` just before the bracket, the walk back stops at the comma and
    // converts "0.1".
    const char* start = end;
    while (start > begin && isNumberCharacter(start[-1])) --start;
    double exact = 0;
    // A number outside the range of a double makes from_chars report an error, so `quick` stands.
    return std::from_chars(start, end, exact).ec == std::errc() ? exact : quick;
}

// RapidJSON takes its flags as template arguments, so the run-time value selects a fixed
// instantiation; each one parses iteratively.
Document parse(std::string_view text, unsigned flags) {
    if (flags == defaultParseFlags) return parseExact<defaultParseFlags>(text);
    if (flags == (defaultParseFlags & ~rapidjson::kParseNanAndInfFlag))
        return parseExact<defaultParseFlags & ~rapidjson::kParseNanAndInfFlag>(text);
    return parseExact<rapidjson::kParseIterativeFlag>(text);
}

bool nestedDeeperThan(std::string_view text, int depth) {
    int level = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Brackets inside strings do not count, and skipping the character after a backslash keeps
        // an escaped quote from ending the string.
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // The test comes right after the increment: "[[1]]" with depth 1 returns true at the
            // second bracket.
            if (++level > depth) return true;
        } else if (c == ']' || c == '}') {
            --level;
        }
    }
    return false;
}

std::string stringify(const Value& value, bool pretty) {
    rapidjson::StringBuffer buffer;
    if (pretty) {
        rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
        writer.SetIndent(' ', 2);
        value.Accept(writer);
    } else {
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        value.Accept(writer);
    }
    return {buffer.GetString(), buffer.GetSize()};
}

// The names for non-finite values are the spellings that parse accepts by default; fmt would print
// "nan" and "inf".
std::string float32Literal(float value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
    return fmt::format("{}", value);
}

const Value* member(const Value& object, std::string_view key) {
    if (!object.IsObject()) return nullptr;
    // The key value refers to the caller's characters with an explicit length, so nothing is
    // copied and no terminator is needed. The returned pointer refers into `object`.
    const auto it = object.FindMember(Value(key.data(), static_cast<rapidjson::SizeType>(key.size())));
    return it == object.MemberEnd() ? nullptr : &it->value;
}

} // namespace Json
