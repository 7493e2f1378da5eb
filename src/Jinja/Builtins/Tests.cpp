// The built-in tests and their table. Every test binds all its positional arguments (the tested
// value first) before it looks at any value.
#include <cmath>
#include <cstdlib>
#include <limits>

#include "Jinja/Builtins/Functions.h"
#include "Jinja/Builtins/Support.h"

namespace Jinja::Tests {

using namespace Builtin;

namespace {

// Binds a call that takes the tested value alone. The bound arguments are a temporary, so the
// value is returned as a copy that outlives them.
Value bindValue(const Array& args, const KeywordArguments& kwargs) {
    return resolveCallArguments(args, kwargs, {"value"}, {}).at("value");
}

// Binds two arguments; `a` and `b` are both the parameter names handed to the binder and the keys
// read back afterwards. Both values are copied out, because `bound` ends with this function.
std::pair<Value, Value> bindPair(const Array& args, const KeywordArguments& kwargs, const char* a,
                                 const char* b) {
    auto bound = resolveCallArguments(args, kwargs, {a, b}, {});
    return {bound.at(a), bound.at(b)};
}

// True when mapping the case leaves the text equal to itself. A text with nothing to map, such as
// "123" or the empty string, therefore passes both as lower and as upper, while a value that is
// not a string passes as neither.
bool caseTest(const Array& args, const KeywordArguments& kwargs, std::string (*map)(std::string_view)) {
    const Value v = bindValue(args, kwargs);
    return v.isString() && Text::equal(map(v.asString()), v.asString());
}

// Looks the name up in the table of built-in filters or, when `filters` is false, in the table at
// the end of this namespace. A value that is not a string names nothing and gives false instead of
// an error.
bool nameTest(const Array& args, const KeywordArguments& kwargs, bool filters) {
    const Value v = bindValue(args, kwargs);
    if (!v.isString()) return false;
    return filters ? Filters::builtIn().contains(v.asString()) : builtIn().contains(v.asString());
}

// The ordering tests answer false for values that cannot be ordered.
template <class Accept> bool ordering(const Array& args, const KeywordArguments& kwargs, Accept accept) {
    // Binding stays outside the try block, so an error in the call's own arguments still reaches
    // the caller; only a failed comparison becomes false.
    const auto [a, b] = bindPair(args, kwargs, "a", "b");
    try {
        return accept(a.compare(b));
    } catch (const JinjaError&) {
        return false;
    }
}

} // namespace

// Null and undefined are separate kinds, so a null value counts as defined.
bool defined(const Array& args, const KeywordArguments& kwargs, Environment&) {
    return !bindValue(args, kwargs).isUndefined();
}
bool undefined(const Array& args, const KeywordArguments& kwargs, Environment&) {
    return bindValue(args, kwargs).isUndefined();
}
bool none(const Array& args, const KeywordArguments& kwargs, Environment&) {
    return bindValue(args, kwargs).isNull();
}
bool string(const Array& args, const KeywordArguments& kwargs, Environment&) {
    return bindValue(args, kwargs).isString();
}
bool number(const Array& args, const KeywordArguments& kwargs, Environment&) {
    return bindValue(args, kwargs).isNumber();
}
bool boolean(const Array& args, const KeywordArguments& kwargs, Environment&) {
    return bindValue(args, kwargs).isBoolean();
}
bool iterable(const Array& args, const KeywordArguments& kwargs, Environment&) {
    return bindValue(args, kwargs).isIterable();
}
bool mapping(const Array& args, const KeywordArguments& kwargs, Environment&) {
    return bindValue(args, kwargs).isObject();
}
// Functions and macros are distinct kinds of value, so both have to be asked for.
bool callable(const Array& args, const KeywordArguments& kwargs, Environment&) {
    const Value v = bindValue(args, kwargs);
    return v.isFunction() || v.isMacro();
}
bool integer(const Array& args, const KeywordArguments& kwargs, Environment&) {
    return bindValue(args, kwargs).isInt();
}
bool floatTest(const Array& args, const KeywordArguments& kwargs, Environment&) {
    return bindValue(args, kwargs).isDouble();
}
bool sequence(const Array& args, const KeywordArguments& kwargs, Environment&) {
    const Value v = bindValue(args, kwargs);
    return v.isString() || v.isArray();
}
// Checks the kind before reading the boolean, so 1 or a non-empty string is not "true" here,
// however it would count in a condition.
bool trueTest(const Array& args, const KeywordArguments& kwargs, Environment&) {
    const Value v = bindValue(args, kwargs);
    return v.isBoolean() && v.asBool();
}
bool falseTest(const Array& args, const KeywordArguments& kwargs, Environment&) {
    const Value v = bindValue(args, kwargs);
    return v.isBoolean() && !v.asBool();
}
// The answer is false for every value. The binding result is dropped, but the call keeps the
// argument handling the same as in the other tests.
bool escaped(const Array& args, const KeywordArguments& kwargs, Environment&) {
    bindValue(args, kwargs);
    return false;
}

bool even(const Array& args, const KeywordArguments& kwargs, Environment&) {
    const Value v = bindValue(args, kwargs);
    if (v.isInt()) return (v.asInt() & 1) == 0;
    // Infinity and NaN are neither even nor odd. The remainder of -4.0 is -0.0, which compares
    // equal to 0.0, so negative even numbers pass; 2.5 leaves 0.5 and fails.
    if (v.isDouble()) return std::isfinite(v.asDouble()) && std::fmod(v.asDouble(), 2.0) == 0.0;
    return false;
}

bool odd(const Array& args, const KeywordArguments& kwargs, Environment&) {
    const Value v = bindValue(args, kwargs);
    // The mask also works below zero: -3 & 1 is 1, whereas -3 % 2 would be -1 and miss a
    // comparison with 1.
    if (v.isInt()) return (v.asInt() & 1) == 1;
    if (v.isDouble()) {
        const double d = v.asDouble();
        // The trunc check keeps out fractions: 2.5 leaves a remainder of 0.5, which is not zero,
        // yet it is not odd. The remainder is compared with zero and not with 1.0 because -3.0
        // leaves -1.0.
        return std::isfinite(d) && std::trunc(d) == d && std::fmod(d, 2.0) != 0.0;
    }
    return false;
}

bool divisibleby(const Array& args, const KeywordArguments& kwargs, Environment&) {
    const auto [value, divisor] = bindPair(args, kwargs, "value", "divisor");
    if (value.isInt() && divisor.isInt()) {
        // Integer remainder by zero is undefined behaviour in C++, so a zero divisor answers false
        // before the division.
        if (divisor.asInt() == 0) return false;
        if (divisor.asInt() == -1) return true; // also spares the smallest integer's overflow
        return value.asInt() % divisor.asInt() == 0;
    }
    // Reached when at least one side is a double; both are then compared as doubles, so 7.5 is
    // divisible by 2.5. A NaN remainder, as from an infinite value, is unequal to zero and gives
    // false.
    if (value.isNumber() && divisor.isNumber()) {
        const double d = divisor.toDouble();
        if (d == 0.0) return false;
        return std::fmod(value.toDouble(), d) == 0.0;
    }
    return false;
}

bool lower(const Array& args, const KeywordArguments& kwargs, Environment&) {
    return caseTest(args, kwargs, Text::toLower);
}
bool upper(const Array& args, const KeywordArguments& kwargs, Environment&) {
    return caseTest(args, kwargs, Text::toUpper);
}

bool filter(const Array& args, const KeywordArguments& kwargs, Environment&) {
    return nameTest(args, kwargs, true);
}
bool test(const Array& args, const KeywordArguments& kwargs, Environment&) {
    return nameTest(args, kwargs, false);
}

bool sameas(const Array& args, const KeywordArguments& kwargs, Environment&) {
    // The same kind and the same contents: none is none, true is true, 1 is not 1.0.
    const auto [a, b] = bindPair(args, kwargs, "a", "b");
    return a == b;
}

bool inTest(const Array& args, const KeywordArguments& kwargs, Environment&) {
    const auto [value, container] = bindPair(args, kwargs, "value", "container");
    switch (container.kind()) {
    case Value::Kind::string:
    case Value::Kind::object:
    case Value::Kind::array:
        // The same containment as the `in` operator.
        return value.isContained(container);
    // Other kinds hold nothing, so the answer is false without asking isContained.
    default:
        return false;
    }
}

bool eq(const Array& args, const KeywordArguments& kwargs, Environment&) {
    const auto [a, b] = bindPair(args, kwargs, "a", "b");
    return a.isEquivalent(b);
}
// The exact negation of eq. It does not go through ordering, so two values that cannot be ordered
// still get an answer here, while gt, ge, lt and le are all false for them.
bool ne(const Array& args, const KeywordArguments& kwargs, Environment&) {
    const auto [a, b] = bindPair(args, kwargs, "a", "b");
    return !a.isEquivalent(b);
}
bool gt(const Array& args, const KeywordArguments& kwargs, Environment&) {
    return ordering(args, kwargs, [](int c) { return c > 0; });
}
bool ge(const Array& args, const KeywordArguments& kwargs, Environment&) {
    return ordering(args, kwargs, [](int c) { return c >= 0; });
}
bool lt(const Array& args, const KeywordArguments& kwargs, Environment&) {
    return ordering(args, kwargs, [](int c) { return c < 0; });
}
bool le(const Array& args, const KeywordArguments& kwargs, Environment&) {
    return ordering(args, kwargs, [](int c) { return c <= 0; });
}

// The table is built on the first call and shared from then on; initialisation of a function's
// static is thread-safe. Aliases are separate rows with the same function, as "eq", "==" and
// "equalto" are. A new test needs a row here to be found, and a name used twice aborts the program
// on that first call.
const std::unordered_map<std::string, TestFunction>& builtIn() {
    static const std::unordered_map<std::string, TestFunction> table = [] {
        const std::pair<const char*, TestFunction> rows[] = {
            {"defined", defined},
            {"undefined", undefined},
            {"none", none},
            {"string", string},
            {"number", number},
            {"boolean", boolean},
            {"iterable", iterable},
            {"even", even},
            {"odd", odd},
            {"divisibleby", divisibleby},
            {"mapping", mapping},
            {"callable", callable},
            {"integer", integer},
            {"true", trueTest},
            {"false", falseTest},
            {"lower", lower},
            {"upper", upper},
            {"float", floatTest},
            {"sequence", sequence},
            {"escaped", escaped},
            {"filter", filter},
            {"test", test},
            {"sameas", sameas},
            {"in", inTest},
            {"eq", eq},
            {"==", eq},
            {"equalto", eq},
            {"ne", ne},
            {"!=", ne},
            {"gt", gt},
            {">", gt},
            {"greaterthan", gt},
            {"ge", ge},
            {">=", ge},
            {"lt", lt},
            {"<", lt},
            {"lessthan", lt},
            {"le", le},
            {"<=", le},
        };
        return Builtin::buildTable<TestFunction>(rows, [](const TestFunction& f) { return f; });
    }();
    return table;
}

} // namespace Jinja::Tests
