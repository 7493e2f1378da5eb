/*
 * Reads coded forms back into syntax trees, macros and values, and JSON text into values. Each
 * public decode function runs one Reader over the input under a work budget; the Reader descends
 * recursively, one method per type, and keeps in `path` the keys and indices leading to where it
 * stands. An error carries that path, so each push needs its pop on success and must have none on
 * failure. Limit errors raised by the engine are turned into DecodingError at the entry points.
 * JSON text takes a separate route through fromJson, which keeps no path.
 */
#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <set>

#include "Jinja/Coding.h"
#include "Jinja/Error.h"
#include "Jinja/Limits.h"
#include "Jinja/Text.h"
#include "Platform/Foundation/Json.h"

namespace Jinja {

// The base class is initialised first and copies the description, so moving it into the member
// afterwards is sound. Reordering this so that the move came first would leave the base with an
// emptied text.
DecodingError::DecodingError(Kind kind, std::vector<std::string> codingPath, std::string debugDescription)
    : Platform::Error(debugDescription), kind_(kind), codingPath_(std::move(codingPath)),
      debugDescription_(std::move(debugDescription)) {}

namespace {

using Path = std::vector<std::string>;
using K = DecodingError::Kind;

// Names the kind found, for error messages. Integers and doubles share one wording, and undefined
// is reported as null.
std::string kindText(const Value& v) {
    switch (v.kind()) {
    case Value::Kind::boolean:
        return "a boolean";
    case Value::Kind::integer:
    case Value::Kind::number:
        return "a number";
    case Value::Kind::string:
        return "a string";
    case Value::Kind::array:
        return "an array";
    case Value::Kind::object:
        return "a dictionary";
    case Value::Kind::null:
    case Value::Kind::undefined:
        return "null";
    default:
        return "a " + std::string(v.isMacro() ? "macro" : "function");
    }
}

// One walk over a coded value; the path names where it stands.
class Reader {
public:
    // Grows and shrinks with the recursion. A throw leaves it as it was at the failure, and decode
    // reads it afterwards to report limit errors. A guard object that popped during unwinding
    // would empty it before then.
    Path path;

    [[noreturn]] void fail(K kind, std::string message) const { throw DecodingError(kind, path, std::move(message)); }

    // Chooses the error kind by what was found: null or undefined where a value is needed is
    // valueNotFound, and another kind of value is typeMismatch.
    [[noreturn]] void mismatch(const char* expected, const Value& found) const {
        if (found.isNull() || found.isUndefined())
            fail(K::valueNotFound, std::string("Expected ") + expected + " value but found null instead.");
        fail(K::typeMismatch, std::string("Expected to decode ") + expected + " but found " + kindText(found) +
                                  " instead.");
    }

    // Every element of the input is charged once per visit: a shared part counts each time.
    void visit() const { Work::steps(1); }

    // Charges the step before checking the kind, as the readers below do, so input of the wrong
    // kind costs a step as well. The result refers into the input, which must outlive the walk.
    const Object& object(const Value& v) const {
        visit();
        if (!v.isObject()) mismatch("Dictionary<String, Any>", v);
        return v.asObject();
    }
    const Array& array(const Value& v) const {
        visit();
        if (!v.isArray()) mismatch("Array<Any>", v);
        return v.asArray();
    }
    std::string string(const Value& v) const {
        visit();
        if (!v.isString()) mismatch("String", v);
        return v.asString();
    }
    bool boolean(const Value& v) const {
        visit();
        if (!v.isBoolean()) mismatch("Bool", v);
        return v.asBool();
    }
    // Accepts integers too and widens them, so a number written as 2 still reads back as the
    // double 2.0.
    double number(const Value& v) const {
        visit();
        if (!v.isNumber()) mismatch("Double", v);
        return v.toDouble();
    }
    // Accepts a double when it holds a whole number in range: 3.0 gives 3, while 2.5 fails with
    // dataCorrupted.
    std::int64_t integer(const Value& v) const {
        visit();
        if (v.isInt()) return v.asInt();
        if (!v.isDouble()) mismatch("Int64", v);
        const double d = v.asDouble();
        // The bounds are -2^63, which is included, and 2^63, which is not, because the largest
        // 64-bit integer is 2^63 - 1 and has no exact double. NaN fails the trunc comparison since
        // it is unequal to itself, and the infinities fail the range. Casting a value outside
        // these bounds would be undefined behaviour.
        if (std::trunc(d) != d || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
            fail(K::dataCorrupted, "Parsed JSON number <" + formatDouble(d) + "> does not fit in Int64.");
        return static_cast<std::int64_t>(d);
    }

    // The field under `key`; keyNotFound when absent.
    const Value& field(const Object& fields, const char* key) const {
        const Value* v = fields.find(key);
        if (!v) fail(K::keyNotFound, std::string("No value associated with key \"") + key + "\".");
        return *v;
    }

    // Reads a field with `read`, the path extended by its key.
    template <class Read> auto at(const Object& fields, const char* key, Read read) {
        // The lookup comes before the key is added to the path, so a missing field is reported at
        // the object that lacks it, with the key named in the message.
        const Value& v = field(fields, key);
        path.emplace_back(key);
        auto result = read(v);
        path.pop_back();
        return result;
    }
    // An optional field: absent or null is no value.
    template <class Read> auto optional(const Object& fields, const char* key, Read read)
        -> std::optional<decltype(read(std::declval<const Value&>()))> {
        const Value* v = fields.find(key);
        // Null counts as absent, so {"alternate": null} reads the same as an object without that
        // key.
        if (!v || v->isNull()) return std::nullopt;
        path.emplace_back(key);
        auto result = read(*v);
        path.pop_back();
        return result;
    }
    template <class Read> auto list(const Value& v, Read read) {
        const Array& items = array(v);
        std::vector<decltype(read(std::declval<const Value&>()))> out;
        out.reserve(items.size());
        for (std::size_t i = 0; i < items.size(); ++i) {
            // Indices are written from zero, so a failure in the third element ends its path with
            // "Index 2".
            path.push_back("Index " + std::to_string(i));
            out.push_back(read(items[i]));
            path.pop_back();
        }
        return out;
    }

    // The one case key among `names` that the object holds, and the object under it.
    template <std::size_t N>
    std::pair<std::size_t, const Object*> tagged(const Value& v, const std::array<std::string_view, N>& names) {
        // Together with the inner object below, a tagged value costs two steps before its fields
        // are read: {"integer": {"_0": 5}} takes three in all, the last one for the 5.
        const Object& o = object(v);
        // What the node read here takes in memory.
        Work::built(128);
        std::optional<std::size_t> found;
        int count = 0;
        // Looks at all keys instead of stopping at the first match, because two case names in one
        // object are an error. With {"integer": ..., "x": 1} the unknown x is skipped and the
        // count is 1; with {"integer": ..., "string": ...} it is 2 and the read fails, as it does
        // for an empty object.
        for (const auto& [key, value] : o) {
            const auto it = std::find(names.begin(), names.end(), key);
            if (it == names.end()) continue;
            ++count;
            found = static_cast<std::size_t>(it - names.begin());
        }
        if (count != 1) fail(K::typeMismatch, "Invalid number of keys found, expected one.");
        const std::string key(names[*found]);
        // The case key stays on the path when this returns, so that errors in the fields name it.
        // The caller must pop it once the fields are read.
        path.push_back(key);
        const Object& fields = object(*o.find(key));
        // The index is the position in `names`, which callers cast to their Kind enumeration. The
        // pointer refers into the input and is never null.
        return {*found, &fields};
    }

    ExpressionList expressions(const Value& v) {
        return list(v, [this](const Value& e) { return expression(e); });
    }
    NodeList nodes(const Value& v) {
        return list(v, [this](const Value& n) { return node(n); });
    }
    std::vector<std::string> strings(const Value& v) {
        return list(v, [this](const Value& s) { return string(s); });
    }

    // The flat [key, value, key, value, ...] form of an ordered dictionary.
    ExpressionDictionary dictionary(const Value& v) {
        const Array& items = array(v);
        ExpressionDictionary out;
        std::set<std::string> seen;
        for (std::size_t i = 0; i < items.size(); i += 2) {
            path.push_back("Index " + std::to_string(i));
            std::string key = string(items[i]);
            path.pop_back();
            // The index has been popped by now, so the path names the whole array and the message
            // gives the offset. This check runs before the one for a missing value, so a repeated
            // key at the very end is reported as a duplicate.
            if (!seen.insert(key).second) fail(K::dataCorrupted, "Duplicate key at offset " + std::to_string(i));
            if (i + 1 == items.size())
                fail(K::dataCorrupted, "Unkeyed container reached end before value in key-value pair");
            path.push_back("Index " + std::to_string(i + 1));
            Expression value = expression(items[i + 1]);
            path.pop_back();
            out.emplace_back(std::move(key), std::move(value));
        }
        return out;
    }

    // Reads an object with one expression per name; the name itself becomes the path entry for
    // errors inside its expression.
    KeywordExpressions keywords(const Value& v) {
        KeywordExpressions out;
        for (const auto& [key, value] : object(v)) {
            path.push_back(key);
            out.insert_or_assign(key, expression(value));
            path.pop_back();
        }
        return out;
    }

    // Turns an operator's raw string into its enumerator through `fromRaw`, which gives an empty
    // result for an unknown string. `type` serves only the error message.
    template <class Op, class FromRaw> Op op(const Value& v, FromRaw fromRaw, const char* type) {
        const std::string raw = string(v);
        const auto parsed = fromRaw(raw);
        if (!parsed) fail(K::dataCorrupted, std::string("Cannot initialize ") + type + " from invalid String value " + raw);
        return *parsed;
    }

    // Reads the case first, then the fields that case needs, in a fixed order; when several fields
    // are broken, the first one read is reported. Nested expressions come back here through the
    // small lambdas, which adapt the member functions to what at and optional expect.
    Expression expression(const Value& v) {
        // The order must match Expression::Kind, because the index found is cast to it. A name in
        // the wrong place would read one case's fields as another's.
        static constexpr std::array<std::string_view, 17> names{
            "string", "number", "integer", "boolean", "null",   "array", "tuple",  "object", "identifier",
            "unary",  "binary", "ternary", "call",    "member", "slice", "filter", "test"};
        const auto [index, fieldsPointer] = tagged(v, names);
        const Object& f = *fieldsPointer;
        auto expr = [this](const Value& e) { return expression(e); };
        auto text = [this](const Value& s) { return string(s); };
        auto exprs = [this](const Value& e) { return expressions(e); };
        Expression out;
        switch (static_cast<Expression::Kind>(index)) {
        case Expression::Kind::string:
            out = Expression::make(Expr::String{at(f, "_0", text)});
            break;
        case Expression::Kind::number:
            out = Expression::make(Expr::Number{at(f, "_0", [this](const Value& n) { return number(n); })});
            break;
        case Expression::Kind::integer:
            out = Expression::make(Expr::Integer{at(f, "_0", [this](const Value& n) { return integer(n); })});
            break;
        case Expression::Kind::boolean:
            out = Expression::make(Expr::Boolean{at(f, "_0", [this](const Value& b) { return boolean(b); })});
            break;
        case Expression::Kind::null:
            // No field is read, but tagged has already required an object under the key: {"null":
            // {}} is accepted and {"null": null} is valueNotFound.
            out = Expression::make(Expr::Null{});
            break;
        case Expression::Kind::array:
            out = Expression::make(Expr::Array{at(f, "_0", exprs)});
            break;
        case Expression::Kind::tuple:
            out = Expression::make(Expr::Tuple{at(f, "_0", exprs)});
            break;
        case Expression::Kind::object:
            out = Expression::make(Expr::Object{at(f, "_0", [this](const Value& d) { return dictionary(d); })});
            break;
        case Expression::Kind::identifier:
            out = Expression::make(Expr::Identifier{at(f, "_0", text)});
            break;
        case Expression::Kind::unary: {
            const UnaryOp o =
                at(f, "_0", [this](const Value& r) { return op<UnaryOp>(r, unaryOpFromRawValue, "UnaryOp"); });
            out = Expression::make(Expr::Unary{o, at(f, "_1", expr)});
            break;
        }
        case Expression::Kind::binary: {
            const BinaryOp o =
                at(f, "_0", [this](const Value& r) { return op<BinaryOp>(r, binaryOpFromRawValue, "BinaryOp"); });
            Expression left = at(f, "_1", expr);
            // Elements of a braced initialiser are evaluated from left to right, so `left` is
            // moved into place before the right operand is read.
            out = Expression::make(Expr::Binary{o, std::move(left), at(f, "_2", expr)});
            break;
        }
        case Expression::Kind::ternary: {
            Expression value = at(f, "_0", expr);
            Expression test = at(f, "test", expr);
            out = Expression::make(Expr::Ternary{std::move(value), std::move(test), optional(f, "alternate", expr)});
            break;
        }
        case Expression::Kind::call: {
            Expression callee = at(f, "_0", expr);
            ExpressionList args = at(f, "_1", exprs);
            out = Expression::make(Expr::Call{std::move(callee), std::move(args),
                                              at(f, "_2", [this](const Value& k) { return keywords(k); })});
            break;
        }
        case Expression::Kind::member: {
            Expression object = at(f, "_0", expr);
            Expression property = at(f, "_1", expr);
            out = Expression::make(Expr::Member{std::move(object), std::move(property),
                                                at(f, "computed", [this](const Value& b) { return boolean(b); })});
            break;
        }
        case Expression::Kind::slice: {
            Expression value = at(f, "_0", expr);
            // The three bounds are independent: any of them may be missing, and each stays empty
            // on its own.
            auto start = optional(f, "start", expr);
            auto stop = optional(f, "stop", expr);
            out = Expression::make(
                Expr::Slice{std::move(value), std::move(start), std::move(stop), optional(f, "step", expr)});
            break;
        }
        case Expression::Kind::filter: {
            Expression operand = at(f, "_0", expr);
            std::string name = at(f, "_1", text);
            ExpressionList args = at(f, "_2", exprs);
            out = Expression::make(Expr::Filter{std::move(operand), std::move(name), std::move(args),
                                                at(f, "_3", [this](const Value& k) { return keywords(k); })});
            break;
        }
        case Expression::Kind::test: {
            Expression operand = at(f, "_0", expr);
            std::string name = at(f, "_1", text);
            ExpressionList args = at(f, "_2", exprs);
            out = Expression::make(Expr::Test{std::move(operand), std::move(name), std::move(args),
                                              at(f, "negated", [this](const Value& b) { return boolean(b); })});
            break;
        }
        }
        // Takes off the case key that tagged pushed. Each case leaves the switch with break so
        // that it gets here; a return from inside a case would leave a stale key on the path for
        // the siblings read next.
        path.pop_back();
        return out;
    }

    // The case decides which alternative of `names` is filled: a plain string for "single", a list
    // for "tuple". A tuple with one name therefore stays a list and does not collapse into a
    // single name.
    LoopVar loopVar(const Value& v) {
        static constexpr std::array<std::string_view, 2> names{"single", "tuple"};
        const auto [index, f] = tagged(v, names);
        LoopVar out;
        if (index == 0) {
            out.names = at(*f, "_0", [this](const Value& s) { return string(s); });
        } else {
            out.names = at(*f, "_0", [this](const Value& s) { return strings(s); });
        }
        path.pop_back();
        return out;
    }

    Statement statement(const Value& v) {
        // As with expressions, the order must match Statement::Kind. The strings are the coded
        // case names, which need not equal the enumerators: "if" stands at the place of ifStmt.
        static constexpr std::array<std::string_view, 10> names{
            "program", "set", "if", "for", "macro", "break", "continue", "call", "filter", "generation"};
        const auto [index, fieldsPointer] = tagged(v, names);
        const Object& f = *fieldsPointer;
        auto expr = [this](const Value& e) { return expression(e); };
        auto body = [this](const Value& n) { return nodes(n); };
        Statement out;
        switch (static_cast<Statement::Kind>(index)) {
        case Statement::Kind::program:
            out = Statement::make(Stmt::Program{at(f, "_0", body)});
            break;
        case Statement::Kind::set: {
            Expression target = at(f, "target", expr);
            auto value = optional(f, "value", expr);
            // The body is required even for a set statement that has a value; only the value may
            // be absent.
            out = Statement::make(Stmt::Set{std::move(target), std::move(value), at(f, "body", body)});
            break;
        }
        case Statement::Kind::ifStmt: {
            Expression test = at(f, "_0", expr);
            NodeList then = at(f, "_1", body);
            out = Statement::make(Stmt::If{std::move(test), std::move(then), at(f, "_2", body)});
            break;
        }
        case Statement::Kind::forStmt: {
            LoopVar target = at(f, "_0", [this](const Value& l) { return loopVar(l); });
            Expression iterable = at(f, "_1", expr);
            NodeList loopBody = at(f, "_2", body);
            NodeList elseBody = at(f, "_3", body);
            // The loop's filter condition is read last, though it may be missing; the four
            // positional fields before it must be present, including an empty else body.
            out = Statement::make(Stmt::For{std::move(target), std::move(iterable), std::move(loopBody),
                                            std::move(elseBody), optional(f, "test", expr)});
            break;
        }
        case Statement::Kind::macro: {
            Macro m;
            m.name = at(f, "_0", [this](const Value& s) { return string(s); });
            m.parameters = at(f, "_1", [this](const Value& s) { return strings(s); });
            // Here the defaults are the flat array, which keeps their order. The macro method
            // below expects an object instead, matching the form written for a macro outside a
            // statement.
            m.defaults = at(f, "_2", [this](const Value& d) { return dictionary(d); });
            m.body = at(f, "_3", body);
            out = Statement::make(std::move(m));
            break;
        }
        case Statement::Kind::breakStmt:
            out = Statement::make(Stmt::Break{});
            break;
        case Statement::Kind::continueStmt:
            out = Statement::make(Stmt::Continue{});
            break;
        case Statement::Kind::call: {
            Expression callable = at(f, "callable", expr);
            // An absent list and an empty one stay apart: no key gives no value, and [] gives a
            // list without elements.
            auto callerArgs = optional(f, "callerArgs", [this](const Value& e) { return expressions(e); });
            out = Statement::make(Stmt::CallBlock{std::move(callable), std::move(callerArgs), at(f, "body", body)});
            break;
        }
        case Statement::Kind::filter: {
            Expression filterExpr = at(f, "filterExpr", expr);
            out = Statement::make(Stmt::FilterBlock{std::move(filterExpr), at(f, "body", body)});
            break;
        }
        case Statement::Kind::generation:
            out = Statement::make(Stmt::Generation{at(f, "_0", body)});
            break;
        }
        path.pop_back();
        return out;
    }

    // The level where templates nest: a statement's body is a list of nodes, and a node may hold a
    // statement again, so this and the statement method call each other down the tree.
    Node node(const Value& v) {
        static constexpr std::array<std::string_view, 4> names{"text", "expression", "statement", "comment"};
        const auto [index, fieldsPointer] = tagged(v, names);
        const Object& f = *fieldsPointer;
        Node out;
        switch (static_cast<Node::Kind>(index)) {
        case Node::Kind::text:
            out.value = Node::Text{at(f, "_0", [this](const Value& s) { return string(s); })};
            break;
        case Node::Kind::expression:
            out.value = Node::ExpressionNode{at(f, "_0", [this](const Value& e) { return expression(e); })};
            break;
        case Node::Kind::statement:
            out.value = Node::StatementNode{at(f, "_0", [this](const Value& s) { return statement(s); })};
            break;
        case Node::Kind::comment:
            out.value = Node::Comment{at(f, "_0", [this](const Value& s) { return string(s); })};
            break;
        }
        path.pop_back();
        return out;
    }

    // The form of a macro on its own has no case key around it, so tagged is not used and there is
    // nothing to pop at the end.
    Macro macro(const Value& v) {
        const Object& f = object(v);
        Macro m;
        m.name = at(f, "name", [this](const Value& s) { return string(s); });
        m.parameters = at(f, "parameters", [this](const Value& s) { return strings(s); });
        m.defaults = at(f, "defaults", [this](const Value& d) {
            ExpressionDictionary defaults;
            for (const auto& [key, value] : object(d)) {
                path.push_back(key);
                defaults.emplace_back(key, expression(value));
                path.pop_back();
            }
            // The object's keys may come in any order, so sorting gives the same macro for the
            // same set of defaults. It also means that the order in which they were declared is
            // not restored.
            std::stable_sort(defaults.begin(), defaults.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
            return defaults;
        });
        m.body = at(f, "body", [this](const Value& n) { return nodes(n); });
        return m;
    }

    // Copies a value while checking that each part can be represented. Scalars are returned as
    // they are, undefined becomes null, and containers are rebuilt element by element, with the
    // path following so that a function nested inside is reported at its exact place.
    Value value(const Value& v) {
        visit();
        switch (v.kind()) {
        case Value::Kind::null:
        case Value::Kind::undefined:
            return Value::null();
        case Value::Kind::string:
        case Value::Kind::integer:
        case Value::Kind::number:
        case Value::Kind::boolean:
            return v;
        case Value::Kind::array: {
            Array items;
            items.reserve(v.asArray().size());
            for (std::size_t i = 0; i < v.asArray().size(); ++i) {
                path.push_back("Index " + std::to_string(i));
                items.push_back(value(v.asArray()[i]));
                path.pop_back();
            }
            return Value(std::move(items));
        }
        case Value::Kind::object: {
            std::vector<std::pair<std::string, Value>> entries;
            for (const auto& [key, entry] : v.asObject()) {
                path.push_back(key);
                entries.emplace_back(key, value(entry));
                path.pop_back();
            }
            // Keys are unique within an object, so the sort alone fixes the order and the result
            // does not depend on how the input was arranged.
            std::stable_sort(entries.begin(), entries.end(),
                             [](const auto& a, const auto& b) { return Text::compare(a.first, b.first) < 0; });
            return Value::object(std::move(entries));
        }
        default:
            // Macros and functions end here. As fail does not return, no value is needed after the
            // switch.
            fail(K::typeMismatch, "Cannot decode Value from any supported container type");
        }
    }
};

// Runs one read under a work budget of its own when no render is running, so hostile input (a
// part shared many times over) ends in an error; the engine's limit errors become dataCorrupted.
template <class Read> auto decode(Read read) {
    Work::Budget budget(Limits::active().maxSteps, "Decoding");
    // Declared outside the try block so that its path still exists in the handler below.
    Reader reader;
    try {
        return read(reader);
    } catch (const JinjaError& e) {
        throw DecodingError(K::dataCorrupted, reader.path, e.message());
    }
}

// Converts parsed JSON recursively, with `depth` counting the containers around the current value.
// Scalars are checked as well: in [[1]] the 1 stands at depth 2, so a limit of 1 rejects the text.
Value fromJson(const Json::Value& j, int depth) {
    if (depth > Limits::active().maxValueDepth)
        throw DecodingError(K::dataCorrupted, {},
                            "JSON nests deeper than " + std::to_string(Limits::active().maxValueDepth) + " levels");
    Work::steps(1);
    if (j.IsNull()) return Value::null();
    if (j.IsBool()) return Value(j.GetBool());
    // Passes the length explicitly, because a JSON string may contain an escaped zero character
    // that would otherwise end the text early.
    if (j.IsString()) return Value(std::string(j.GetString(), j.GetStringLength()));
    // Must come before the general number check, which would turn integers into doubles as well.
    // 9223372036854775807 stays an integer; one more no longer fits and becomes a double.
    if (j.IsInt64()) return Value(j.GetInt64());
    if (j.IsNumber()) return Value(j.GetDouble());
    if (j.IsArray()) {
        Array items;
        items.reserve(j.Size());
        for (const auto& item : j.GetArray()) items.push_back(fromJson(item, depth + 1));
        return Value(std::move(items));
    }
    // By elimination this is an object. Its keys are added in written order and, unlike in
    // decodeValue, are not sorted.
    Object entries;
    for (const auto& member : j.GetObject())
        entries.updateValue(fromJson(member.value, depth + 1),
                            std::string(member.name.GetString(), member.name.GetStringLength()));
    return Value(std::move(entries));
}

} // namespace

Node decodeNode(const Value& coded) {
    return decode([&](Reader& r) { return r.node(coded); });
}
Statement decodeStatement(const Value& coded) {
    return decode([&](Reader& r) { return r.statement(coded); });
}
Expression decodeExpression(const Value& coded) {
    return decode([&](Reader& r) { return r.expression(coded); });
}
LoopVar decodeLoopVar(const Value& coded) {
    return decode([&](Reader& r) { return r.loopVar(coded); });
}
Macro decodeMacro(const Value& coded) {
    return decode([&](Reader& r) { return r.macro(coded); });
}
Value decodeValue(const Value& coded) {
    return decode([&](Reader& r) { return r.value(coded); });
}

// Parses the whole text first, then converts the document under a work budget. Syntax errors,
// limit errors and excessive depth all surface as dataCorrupted with an empty path, so callers
// tell them apart by the description alone.
Value readJson(std::string_view text) {
    Json::Document document;
    try {
        document = Json::parse(text);
    } catch (const Json::ParseError&) {
        throw DecodingError(K::dataCorrupted, {}, "The given data was not valid JSON.");
    }
    Work::Budget budget(Limits::active().maxSteps, "Decoding");
    try {
        return fromJson(document, 0);
    } catch (const JinjaError& e) {
        throw DecodingError(K::dataCorrupted, {}, e.message());
    }
}

} // namespace Jinja
