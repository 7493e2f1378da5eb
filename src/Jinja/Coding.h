#pragma once

// The coded form of the syntax tree, macros and values, built as values: what the tojson filter
// writes for them. A tree value codes as an object with its case name as the only key; labelled
// fields keep their label, positional ones are "_0", "_1", ...; absent optional fields are left
// out; ordered dictionaries become flat [key, value, key, value, ...] arrays.

#include "Jinja/SyntaxTree.h"
#include "Jinja/Value.h"
#include "Platform/Foundation/Error.h"

namespace Jinja {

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

} // namespace Jinja
