#pragma once

// The coded form of the syntax tree, macros and values, built as values: what the tojson filter
// writes for them. A tree value codes as an object with its case name as the only key; labelled
// fields keep their label, positional ones are "_0", "_1", ...; absent optional fields are left
// out; ordered dictionaries become flat [key, value, key, value, ...] arrays.

#include "Jinja/SyntaxTree.h"
#include "Jinja/Value.h"
#include "Platform/Foundation/Error.h"

#include <string>
#include <string_view>
#include <vector>

namespace Jinja {

// A coded form that cannot be read back. Kinds as a keyed decoder reports them; the coding path
// names the keys and indices ("Index 2") from the top of the coded value to the failure.
class DecodingError : public Platform::Error {
public:
    enum class Kind { typeMismatch, keyNotFound, valueNotFound, dataCorrupted };
    DecodingError(Kind kind, std::vector<std::string> codingPath, std::string debugDescription);
    Kind kind() const noexcept { return kind_; }
    const std::vector<std::string>& codingPath() const noexcept { return codingPath_; }
    const std::string& debugDescription() const noexcept { return debugDescription_; }

private:
    Kind kind_;
    std::vector<std::string> codingPath_;
    std::string debugDescription_;
};

// A value that has no coded form (a function).
class EncodingError : public Platform::Error {
public:
    using Platform::Error::Error;
};

Value codedForm(const Node& node);
Value codedForm(const Statement& statement);
Value codedForm(const Expression& expression);
Value codedForm(const LoopVar& loopVar);
// Keys "name", "parameters", "defaults" (an object), "body".
Value codedForm(const Macro& macro);
// Objects with their keys sorted, null and undefined as null, macros in their coded form; a
// function anywhere inside throws EncodingError("Cannot encode function values").
Value codedForm(const Value& value);

// Reading the coded forms back. Each reads the form its codedForm writes and throws DecodingError:
// typeMismatch "Invalid number of keys found, expected one." unless exactly one key names a case,
// keyNotFound for a missing field, typeMismatch for a field of the wrong kind, dataCorrupted for
// an unknown operator, an odd or repeated key list, or input past the work or depth limits (shared
// parts of the input are read as often as they occur). Keys that name nothing are ignored.
Node decodeNode(const Value& coded);
Statement decodeStatement(const Value& coded);
Expression decodeExpression(const Value& coded);
LoopVar decodeLoopVar(const Value& coded);
// All four keys are required; the defaults come back in ascending order of their names.
Macro decodeMacro(const Value& coded);
// null -> null, strings, ints, doubles, booleans, arrays, and objects with their keys in ascending
// order (a coded macro reads back as such an object). Anything else (a function) fails with
// typeMismatch "Cannot decode Value from any supported container type".
Value decodeValue(const Value& coded);

// JSON text as a value, the way tojson's output reads back: numbers written with a fraction or an
// exponent are doubles, other numbers ints (doubles beyond the int range); keys in written order.
// Malformed text fails with dataCorrupted "The given data was not valid JSON.".
Value readJson(std::string_view text);

} // namespace Jinja
