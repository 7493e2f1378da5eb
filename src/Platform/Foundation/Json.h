#pragma once

// The JSON access every module shares: RapidJSON with one set of settings.

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "Platform/Foundation/Error.h"

namespace Json {

using Document = rapidjson::Document;
using Value = rapidjson::Value;

// Iterative parsing keeps deeply nested input from exhausting the stack; NaN and Infinity
// literals are accepted.
inline constexpr unsigned defaultParseFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseNanAndInfFlag;

class ParseError : public Platform::Error {
public:
    ParseError(std::string message, rapidjson::ParseErrorCode code, std::size_t offset)
        : Platform::Error(std::move(message)), code(code), offset(offset) {}
    rapidjson::ParseErrorCode code;
    std::size_t offset;
};

// Parses `text`; throws ParseError ("<reason> at offset <n>") on malformed input. Reals are
// converted exactly from their text (see exactReal).
Document parse(std::string_view text, unsigned flags = defaultParseFlags);

// The real whose text ends at `end`, converted again exactly from that text (read back no further
// than `begin`); `quick` where the text does not convert, as for NaN and the infinities. The
// reader's quick conversion can be a few units off in the last place of a double, and its
// full-precision path reads out of bounds on long runs of digits: readers use the quick one and
// correct it here, where the number's text ends at the stream's position.
double exactReal(const char* begin, const char* end, double quick);

// Whether arrays and objects in `text` nest deeper than `depth` (the top level is depth 1). A
// linear scan that allocates nothing, to refuse hostile input before a document is built for it.
bool nestedDeeperThan(std::string_view text, int depth);

// Serialises a value; `pretty` indents with two blanks.
std::string stringify(const Value& value, bool pretty = false);

// The shortest decimal text that reads back as the same float: "0.1" for 0.1f, not 0.10000000149;
// whole values print without a fraction ("1").
std::string float32Literal(float value);

// Writes a float with float32 precision through a RapidJSON writer.
template <class Writer> void writeFloat32(Writer& writer, float value) {
    const std::string text = float32Literal(value);
    writer.RawValue(text.data(), text.size(), rapidjson::kNumberType);
}

// Member access that never asserts: null when absent or when `object` is no object.
const Value* member(const Value& object, std::string_view key);

} // namespace Json
