#pragma once

// The built-in filters, tests, global functions and member methods, and how they are called.
//
// Calling convention: every built-in takes (positional arguments, keyword arguments, scope of the
// call site). A filter receives the piped value at position 0 followed by the call's positional
// arguments; a test receives the tested value first; a global function receives the call's
// arguments. Filters and globals return a Value, tests a bool; all of them throw only
// JinjaError.runtime. Each binds its own parameters with resolveCallArguments() and bounds the
// sizes it builds with Limits::active() (Limits::checkStringSize, Limits::checkCollectionSize).
//
// The tables are built once, on first use, from the rows registered in
// Builtins/Filters.cpp, Builtins/Tests.cpp and Builtins/Globals.cpp; string and object members
// (s.strip(), obj.items(), ...) are answered in Builtins/Methods.cpp.

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Jinja/Value.h"

namespace Jinja {

using FilterFunction = Function;
using TestFunction = std::function<bool(const Array& args, const KeywordArguments& kwargs, Environment& env)>;

namespace Filters {
const std::unordered_map<std::string, FilterFunction>& builtIn();
}

namespace Tests {
const std::unordered_map<std::string, TestFunction>& builtIn();
}

namespace Globals {
// Name to function value; copied into every root scope.
const std::unordered_map<std::string, Value>& builtIn();
} // namespace Globals

namespace PropertyMembers {
// `text.name`: a string's method bound to it, or undefined.
Value evaluateStringProperty(const Value& text, const std::string& name);
// `object.name`: an object's method (items, get, keys, values) bound to it, else its entry, else
// undefined.
Value evaluateObjectProperty(const Value& object, const std::string& name);
} // namespace PropertyMembers

using BoundArguments = std::unordered_map<std::string, Value>;

// Maps positional and keyword arguments onto declared parameters: positional first (extras are
// ignored), then keywords (in name order), then defaults. Throws JinjaError.runtime:
// "Argument 'x' passed both positionally and as keyword.", "Unexpected keyword argument 'x' for
// filter.", "Missing required argument 'x' for filter.".
BoundArguments resolveCallArguments(const Array& args, const KeywordArguments& kwargs,
                                    const std::vector<std::string>& parameters,
                                    const BoundArguments& defaults);

} // namespace Jinja
