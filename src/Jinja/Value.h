#pragma once

#include <any>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "Jinja/SyntaxTree.h"
#include "OrderedCollections/OrderedDictionary/OrderedDictionary.h"

namespace Jinja {

class Environment;
class Value;

using Array = std::vector<Value>;
using Object = OrderedCollections::OrderedDictionary<std::string, Value>;
// Keyword arguments of a call. Kept sorted by name, so everything that walks them (argument
// binding and its messages included) does so in one fixed order.
using KeywordArguments = std::map<std::string, Value, std::less<>>;
// The shape of every callable value, built-in filters and global functions included: positional
// arguments, keyword arguments, the scope of the call site.
using Function = std::function<Value(const Array& args, const KeywordArguments& kwargs, Environment& env)>;

// The one datum of the engine: a tagged union with value semantics. Strings, arrays, objects,
// functions and macros live in shared immutable boxes, so copying a value is cheap; operations
// build new values.
class Value {
public:
    enum class Kind { boolean, integer, number, string, array, object, function, macro, null, undefined };

    Value() noexcept : data_(Undefined{}) {}
    Value(bool b) noexcept : data_(b) {}
    template <std::integral T>
    requires(!std::same_as<T, bool>) Value(T i)
    noexcept : data_(static_cast<std::int64_t>(i)) {}
    Value(double d) noexcept : data_(d) {}
    Value(std::string s);
    Value(std::string_view s) : Value(std::string(s)) {}
    Value(const char* s) : Value(std::string(s)) {}
    template <class T> Value(T*) = delete;
    // Arrays and objects nest at most Limits::active().maxValueDepth deep (JinjaError.runtime).
    // Object keys are stored in their canonical form (Text::key): spellings that are canonically
    // equivalent are one key. Building a value charges the render's work budget (Limits.h).
    Value(Array items);
    Value(Object entries);

    static Value null() noexcept {
        Value v;
        v.data_ = Null{};
        return v;
    }
    static Value undefined() noexcept { return Value(); }
    static Value function(Function f);
    static Value macro(Macro m);
    // An object from pairs in order; a repeated key keeps its first position and takes its last value.
    static Value object(std::initializer_list<std::pair<std::string, Value>> pairs);
    static Value object(std::vector<std::pair<std::string, Value>> pairs);
    // Host data: empty any -> null; Value; std::string, std::string_view, const char*; int64;
    // double; float; bool; std::vector<std::any>; std::map / std::unordered_map from std::string
    // to std::any (keys sorted); Macro. Anything else throws JinjaError.runtime.
    static Value fromAny(const std::any& datum);

    Kind kind() const noexcept { return static_cast<Kind>(data_.index()); }
    bool isBoolean() const noexcept { return kind() == Kind::boolean; }
    bool isInt() const noexcept { return kind() == Kind::integer; }
    bool isDouble() const noexcept { return kind() == Kind::number; }
    bool isNumber() const noexcept { return isInt() || isDouble(); }
    bool isString() const noexcept { return kind() == Kind::string; }
    bool isArray() const noexcept { return kind() == Kind::array; }
    bool isObject() const noexcept { return kind() == Kind::object; }
    bool isFunction() const noexcept { return kind() == Kind::function; }
    bool isMacro() const noexcept { return kind() == Kind::macro; }
    bool isNull() const noexcept { return kind() == Kind::null; }
    bool isUndefined() const noexcept { return kind() == Kind::undefined; }
    bool isIterable() const noexcept { return isString() || isArray() || isObject(); }

    // Payload access; each requires the matching kind.
    bool asBool() const { return std::get<bool>(data_); }
    std::int64_t asInt() const { return std::get<std::int64_t>(data_); }
    double asDouble() const { return std::get<double>(data_); }
    // An int converted to the nearest double, or the double itself.
    double toDouble() const { return isInt() ? static_cast<double>(asInt()) : asDouble(); }
    const std::string& asString() const { return *std::get<StringBox>(data_); }
    const Array& asArray() const;
    const Object& asObject() const;
    const Function& asFunction() const { return *std::get<FunctionBox>(data_); }
    const Macro& asMacro() const { return *std::get<MacroBox>(data_); }

    // Nesting depth of arrays and objects (0 for other kinds).
    int depth() const noexcept;

    // The text an expression tag prints.
    std::string description() const;
    void appendDescription(std::string& out) const;

    bool isTruthy() const noexcept;
    // Strict equality: same kind and contents; functions equal nothing.
    bool operator==(const Value& other) const;
    std::size_t hash() const;
    // Loose equivalence of the template's == and !=: ints and doubles compare by value.
    bool isEquivalent(const Value& other) const;

    // The operators; each throws JinjaError.runtime with its message.
    Value add(const Value& r) const;
    Value subtract(const Value& r) const;
    Value multiply(const Value& r) const;
    Value divide(const Value& r) const;
    Value floorDivide(const Value& r) const;
    Value power(const Value& r) const;
    Value modulo(const Value& r) const;
    Value concatenate(const Value& r) const;
    int compare(const Value& r) const;
    bool isContained(const Value& container) const;

private:
    struct Null {};
    struct Undefined {};
    struct ArrayData;
    struct ObjectData;
    using StringBox = std::shared_ptr<const std::string>;
    using ArrayBox = std::shared_ptr<const ArrayData>;
    using ObjectBox = std::shared_ptr<const ObjectData>;
    using FunctionBox = std::shared_ptr<const Function>;
    using MacroBox = std::shared_ptr<const Macro>;

    std::variant<bool, std::int64_t, double, StringBox, ArrayBox, ObjectBox, FunctionBox, MacroBox, Null,
                 Undefined>
        data_;
};

struct Value::ArrayData {
    Array items;
    int depth;
};
struct Value::ObjectData {
    Object entries;
    int depth;
};
inline const Array& Value::asArray() const {
    return std::get<ArrayBox>(data_)->items;
}
inline const Object& Value::asObject() const {
    return std::get<ObjectBox>(data_)->entries;
}

// The entry under a key or any canonically equivalent spelling of it; nullptr when absent.
const Value* findEntry(const Object& object, const std::string& key);

// Shortest round-trip text of a double: 1.0, 0.5, 1e+20, 1e-05, inf, -inf, nan, -0.0.
std::string formatDouble(double d);

} // namespace Jinja

template <> struct std::hash<Jinja::Value> {
    std::size_t operator()(const Jinja::Value& v) const { return v.hash(); }
};
