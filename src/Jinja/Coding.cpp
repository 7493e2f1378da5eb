/*
 * Turns syntax trees, macros and runtime values into plain values that can be written as JSON. The
 * codedForm overloads call each other down the tree: a node codes its statement or expression,
 * which codes its children through the list, flat, keywords and optional helpers. Tree parts end
 * up in tagged, which wraps the fields in an object under the case name. Expressions, nodes and
 * runtime values each charge one work step per visit, so a part shared in several places is
 * charged each time. The field labels written here are the ones the decoder looks up, so both
 * sides must change together.
 */
#include "Jinja/Coding.h"

#include <algorithm>

#include "Jinja/Limits.h"
#include "Jinja/Text.h"

namespace Jinja {

namespace {

using Fields = std::vector<std::pair<std::string, Value>>;

// Builds the two-level shape of a tree value: the outer object has the case name as its single
// key, the inner one holds the fields. The integer 5 becomes {"integer": {"_0": 5}}.
Value tagged(std::string_view caseName, Fields fields) {
    return Value::object({{std::string(caseName), Value::object(std::move(fields))}});
}

Value list(const ExpressionList& items) {
    Array out;
    out.reserve(items.size());
    for (const auto& e : items) out.push_back(codedForm(e));
    return Value(std::move(out));
}

Value list(const NodeList& nodes) {
    Array out;
    out.reserve(nodes.size());
    for (const auto& n : nodes) out.push_back(codedForm(n));
    return Value(std::move(out));
}

// Writes each entry as a key followed by its value, so two entries give an array of four. An array
// keeps the order of the entries, whatever a reader does with the order of object keys.
Value flat(const ExpressionDictionary& dict) {
    Array out;
    out.reserve(dict.size() * 2);
    for (const auto& [k, e] : dict) {
        out.emplace_back(k);
        out.push_back(codedForm(e));
    }
    return Value(std::move(out));
}

// Keyword arguments become an object keyed by name, unlike the entries of an object literal, which
// go through flat.
Value keywords(const KeywordExpressions& kwargs) {
    Fields out;
    for (const auto& [k, e] : kwargs) out.emplace_back(k, codedForm(e));
    return Value::object(std::move(out));
}

// Adds the field only when the expression is there. The key is left out instead of written as
// null; the decoder reads both as no value.
void optional(Fields& fields, const char* label, const std::optional<Expression>& e) {
    if (e) fields.emplace_back(label, codedForm(*e));
}

} // namespace

// Picks the fields by the payload's type at compile time, while the case name comes from the kind,
// so the two must agree. An identifier x under a unary operator gives {"unary": {"_0": the
// operator's raw value, "_1": {"identifier": {"_0": "x"}}}}.
Value codedForm(const Expression& e) {
    Work::steps(1);
    const std::string_view name = caseName(e.kind());
    return std::visit(
        [&](const auto& p) -> Value {
            using T = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<T, Expr::String> || std::is_same_v<T, Expr::Number> ||
                          std::is_same_v<T, Expr::Integer> || std::is_same_v<T, Expr::Boolean>) {
                return tagged(name, {{"_0", Value(p.value)}});
            } else if constexpr (std::is_same_v<T, Expr::Null>) {
                // A case without fields still gets an empty object under its name, because the
                // decoder requires an object there.
                return tagged(name, {});
            } else if constexpr (std::is_same_v<T, Expr::Array> || std::is_same_v<T, Expr::Tuple>) {
                return tagged(name, {{"_0", list(p.items)}});
            } else if constexpr (std::is_same_v<T, Expr::Object>) {
                return tagged(name, {{"_0", flat(p.entries)}});
            } else if constexpr (std::is_same_v<T, Expr::Identifier>) {
                return tagged(name, {{"_0", Value(p.name)}});
            } else if constexpr (std::is_same_v<T, Expr::Unary>) {
                // Operators are written as their raw strings, which the decoder parses back;
                // changing a raw value makes forms written earlier unreadable.
                return tagged(name, {{"_0", Value(rawValue(p.op))}, {"_1", codedForm(p.operand)}});
            } else if constexpr (std::is_same_v<T, Expr::Binary>) {
                return tagged(
                    name,
                    {{"_0", Value(rawValue(p.op))}, {"_1", codedForm(p.left)}, {"_2", codedForm(p.right)}});
            } else if constexpr (std::is_same_v<T, Expr::Ternary>) {
                Fields f{{"_0", codedForm(p.value)}, {"test", codedForm(p.test)}};
                optional(f, "alternate", p.alternate);
                return tagged(name, std::move(f));
            } else if constexpr (std::is_same_v<T, Expr::Call>) {
                return tagged(
                    name, {{"_0", codedForm(p.callee)}, {"_1", list(p.args)}, {"_2", keywords(p.kwargs)}});
            } else if constexpr (std::is_same_v<T, Expr::Member>) {
                return tagged(name, {{"_0", codedForm(p.object)},
                                     {"_1", codedForm(p.property)},
                                     {"computed", Value(p.computed)}});
            } else if constexpr (std::is_same_v<T, Expr::Slice>) {
                Fields f{{"_0", codedForm(p.value)}};
                optional(f, "start", p.start);
                optional(f, "stop", p.stop);
                optional(f, "step", p.step);
                return tagged(name, std::move(f));
            } else if constexpr (std::is_same_v<T, Expr::Filter>) {
                return tagged(name, {{"_0", codedForm(p.operand)},
                                     {"_1", Value(p.name)},
                                     {"_2", list(p.args)},
                                     {"_3", keywords(p.kwargs)}});
            } else {
                // The remaining payload is the test expression. A newly added payload type would
                // also land in this branch and fail to compile unless it has these same members,
                // so give it a branch of its own above.
                return tagged(name, {{"_0", codedForm(p.operand)},
                                     {"_1", Value(p.name)},
                                     {"_2", list(p.args)},
                                     {"negated", Value(p.negated)}});
            }
        },
        e.data().payload);
}

// One loop name and a list of names are different cases: x gives {"single": {"_0": "x"}}, and k, v
// gives {"tuple": {"_0": ["k", "v"]}}.
Value codedForm(const LoopVar& loopVar) {
    if (const auto* single = std::get_if<std::string>(&loopVar.names))
        return tagged("single", {{"_0", Value(*single)}});
    Array names;
    for (const auto& n : std::get<std::vector<std::string>>(loopVar.names)) names.emplace_back(n);
    return tagged("tuple", {{"_0", Value(std::move(names))}});
}

// Charges no step itself; a statement reached through a node has been paid for by that node.
Value codedForm(const Statement& statement) {
    const std::string_view name = caseName(statement.kind());
    return std::visit(
        [&](const auto& p) -> Value {
            using T = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<T, Stmt::Program> || std::is_same_v<T, Stmt::Generation>) {
                return tagged(name, {{"_0", list(p.body)}});
            } else if constexpr (std::is_same_v<T, Stmt::Set>) {
                Fields f{{"target", codedForm(p.target)}};
                optional(f, "value", p.value);
                // The body is written even when it is empty, since the decoder treats it as
                // required; only the value may be missing.
                f.emplace_back("body", list(p.body));
                return tagged(name, std::move(f));
            } else if constexpr (std::is_same_v<T, Stmt::If>) {
                return tagged(name,
                              {{"_0", codedForm(p.test)}, {"_1", list(p.body)}, {"_2", list(p.alternate)}});
            } else if constexpr (std::is_same_v<T, Stmt::For>) {
                Fields f{{"_0", codedForm(p.loopVar)},
                         {"_1", codedForm(p.iterable)},
                         {"_2", list(p.body)},
                         {"_3", list(p.elseBody)}};
                optional(f, "test", p.test);
                return tagged(name, std::move(f));
            } else if constexpr (std::is_same_v<T, Macro>) {
                // A macro statement has positional fields and flat defaults, which keep their
                // order. The overload for a macro alone writes labelled fields and puts the
                // defaults in an object, so the two forms are not interchangeable.
                Array parameters;
                for (const auto& n : p.parameters) parameters.emplace_back(n);
                return tagged(name, {{"_0", Value(p.name)},
                                     {"_1", Value(std::move(parameters))},
                                     {"_2", flat(p.defaults)},
                                     {"_3", list(p.body)}});
            } else if constexpr (std::is_same_v<T, Stmt::Break> || std::is_same_v<T, Stmt::Continue>) {
                return tagged(name, {});
            } else if constexpr (std::is_same_v<T, Stmt::CallBlock>) {
                Fields f{{"callable", codedForm(p.callable)}};
                // A missing argument list leaves the key out, while an empty one is written as [],
                // so the two stay distinct when read back.
                if (p.callerArgs) f.emplace_back("callerArgs", list(*p.callerArgs));
                f.emplace_back("body", list(p.body));
                return tagged(name, std::move(f));
            } else {
                return tagged(name, {{"filterExpr", codedForm(p.filterExpr)}, {"body", list(p.body)}});
            }
        },
        statement.payload());
}

Value codedForm(const Node& node) {
    Work::steps(1);
    const std::string_view name = caseName(node.kind());
    switch (node.kind()) {
    case Node::Kind::text:
        return tagged(name, {{"_0", Value(std::get<Node::Text>(node.value).text)}});
    case Node::Kind::expression:
        return tagged(name, {{"_0", codedForm(std::get<Node::ExpressionNode>(node.value).expression)}});
    case Node::Kind::statement:
        return tagged(name, {{"_0", codedForm(std::get<Node::StatementNode>(node.value).statement)}});
    case Node::Kind::comment:
        return tagged(name, {{"_0", Value(std::get<Node::Comment>(node.value).text)}});
    }
    // Each case above returns, so this is reached only for a kind that none of them names.
    return Value::null();
}

Value codedForm(const Macro& macro) {
    Array parameters;
    for (const auto& n : macro.parameters) parameters.emplace_back(n);
    Fields defaults;
    for (const auto& [k, e] : macro.defaults) defaults.emplace_back(k, codedForm(e));
    return Value::object({{"name", Value(macro.name)},
                          {"parameters", Value(std::move(parameters))},
                          {"defaults", Value::object(std::move(defaults))},
                          {"body", list(macro.body)}});
}

// Rebuilds arrays and objects from the bottom up and returns strings, numbers and booleans
// unchanged. Since every element passes through here, a function deep inside an array or object
// makes the whole call throw.
Value codedForm(const Value& value) {
    Work::steps(1);
    switch (value.kind()) {
    case Value::Kind::array: {
        Array items;
        items.reserve(value.asArray().size());
        for (const auto& item : value.asArray()) items.push_back(codedForm(item));
        return Value(std::move(items));
    }
    case Value::Kind::object: {
        Fields entries;
        for (const auto& [k, v] : value.asObject()) entries.emplace_back(k, codedForm(v));
        // Sorting makes the output independent of insertion order. It covers the keys of this
        // object; nested objects were sorted by the recursive calls, while a macro's form keeps
        // its fixed key order.
        std::stable_sort(entries.begin(), entries.end(),
                         [](const auto& a, const auto& b) { return Text::compare(a.first, b.first) < 0; });
        return Value::object(std::move(entries));
    }
    case Value::Kind::macro:
        return codedForm(value.asMacro());
    case Value::Kind::function:
        throw EncodingError("Cannot encode function values");
    case Value::Kind::null:
    case Value::Kind::undefined:
        return Value::null();
    default:
        return value;
    }
}

} // namespace Jinja
