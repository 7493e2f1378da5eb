/*
 * Builds the engine's values, then measures, prints, compares and hashes them. Strings, arrays and
 * objects are moved into shared const boxes, and building one charges Work before the box is
 * allocated. Array and object boxes also keep their nesting depth, worked out from the depths of
 * their direct items. The object constructor puts keys into the form Text::key gives, which
 * findEntry, the comparisons and the hash then rely on. Host data enters through fromAny, which
 * goes through the same constructors and so meets the same depth check and charges.
 */
#include "Jinja/Value.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <map>
#include <unordered_map>

#include "Jinja/Error.h"
#include "Jinja/Limits.h"
#include "Jinja/Text.h"
#include "Platform/Foundation/HashCombine.h"

namespace Jinja {

namespace {

// Takes the depth the new container would have; a depth equal to the limit still passes. The
// constructors call it before data_ receives the box.
void checkDepth(int depth) {
    const int limit = Limits::active().maxValueDepth;
    if (depth > limit)
        throw JinjaError::runtime("Value nests deeper than " + std::to_string(limit) + " levels");
}

// Arrays, or objects (keys in the same order), whose items pair up under `same`.
template <class Same> bool sameContents(const Value& a, const Value& b, Same same) {
    // Only a's kind is tested, so callers must have made sure that b is of the same kind;
    // otherwise the access to b throws std::bad_variant_access.
    if (a.isArray()) {
        const Array& x = a.asArray();
        const Array& y = b.asArray();
        if (x.size() != y.size()) return false;
        for (std::size_t i = 0; i < x.size(); ++i)
            if (!same(x[i], y[i])) return false;
        return true;
    }
    const Object& x = a.asObject();
    const Object& y = b.asObject();
    // Equal sizes must be settled first, because iy is advanced below without a test against
    // y.end().
    if (x.size() != y.size()) return false;
    auto iy = y.begin();
    for (const auto& [key, value] : x) {
        const auto& [otherKey, otherValue] = *iy;
        // Keys are paired by position, so {a: 1, b: 2} and {b: 2, a: 1} do not match.
        if (!Text::equal(key, otherKey) || !same(value, otherValue)) return false;
        ++iy;
    }
    return true;
}

} // namespace

// What a box costs beside its contents: the shared control block and the allocation.
constexpr std::size_t boxBytes = 48;
// The fixed part of one object entry: key, value and two words of index. The characters of the
// keys are charged separately.
constexpr std::size_t entryBytes = sizeof(std::string) + sizeof(Value) + 2 * sizeof(std::size_t);

namespace {

std::shared_ptr<const std::string> box(std::string&& s) {
    // Charges the capacity, not the size, because the moved string brings its whole buffer into
    // the box.
    Work::built(boxBytes + s.capacity());
    return std::make_shared<const std::string>(std::move(s));
}

} // namespace

Value::Value(std::string s) : data_(box(std::move(s))) {}

// Each item already knows its own depth, so one pass over the direct items is enough. For [1, [2]]
// the item depths are 0 and 1, and the new array stores 2; an empty array stores 1.
Value::Value(Array items) {
    // Covers this array's own slots only; boxes held by the items were charged when they were
    // built.
    Work::built(boxBytes + items.capacity() * sizeof(Value));
    int d = 0;
    for (const auto& v : items) d = std::max(d, v.depth());
    checkDepth(d + 1);
    data_ = std::make_shared<const ArrayData>(ArrayData{std::move(items), d + 1});
}

namespace {

// The same entries with every key in its stored form; equivalent spellings merge into the first
// one's place and take the last one's value.
Object withStoredKeys(const Object& entries) {
    Object out;
    for (const auto& [k, v] : entries) out.updateValue(v, Text::key(k));
    return out;
}

} // namespace

// One pass gathers the key bytes for the charge, the greatest item depth and whether the keys are
// already in stored form. The entries are rebuilt only when some key is not.
Value::Value(Object entries) {
    std::size_t keyBytes = 0;
    bool stored = true;
    int d = 0;
    for (const auto& [k, v] : entries) {
        keyBytes += k.size();
        d = std::max(d, v.depth());
        // ASCII keys skip the conversion, and once one key differs from its stored form the
        // remaining keys are not tested, since the whole object is rebuilt anyway.
        if (stored && !Text::isAscii(k) && Text::key(k) != k) stored = false;
    }
    Work::built(boxBytes + entries.size() * entryBytes + keyBytes);
    if (!stored) entries = withStoredKeys(entries);
    checkDepth(d + 1);
    data_ = std::make_shared<const ObjectData>(ObjectData{std::move(entries), d + 1});
}

// Starts from an undefined value and swaps in the function's box; the public constructors offer no
// way in for a Function.
Value Value::function(Function f) {
    Value v;
    v.data_ = std::make_shared<const Function>(std::move(f));
    return v;
}

Value Value::macro(Macro m) {
    Value v;
    v.data_ = std::make_shared<const Macro>(std::move(m));
    return v;
}

// The elements of an initializer_list are const, so the values are copied, which for boxed kinds
// shares the box. The constructor then finds the keys already in stored form.
Value Value::object(std::initializer_list<std::pair<std::string, Value>> pairs) {
    Object o;
    for (const auto& [k, v] : pairs) o.updateValue(v, Text::key(k));
    return Value(std::move(o));
}

// Owns its pairs, so it moves keys and values out of them instead of copying; the loop needs the
// non-const reference for that.
Value Value::object(std::vector<std::pair<std::string, Value>> pairs) {
    Object o;
    for (auto& [k, v] : pairs) o.updateValue(std::move(v), Text::key(std::move(k)));
    return Value(std::move(o));
}

// Expects an object whose keys are in stored form, as those inside a Value are. The returned
// pointer borrows from the object.
const Value* findEntry(const Object& object, const std::string& key) {
    // Stored keys are canonical: a key found as written is the one; only a key that is not
    // found and not ASCII can be another spelling of a stored one.
    if (const Value* found = object.find(key)) return found;
    if (Text::isAscii(key)) return nullptr;
    return object.find(Text::key(key));
}

// Reads the number stored at construction and does not walk the contents, so taking the depth of a
// large item costs the same as that of a small one.
int Value::depth() const noexcept {
    switch (kind()) {
    case Kind::array:
        return std::get<ArrayBox>(data_)->depth;
    case Kind::object:
        return std::get<ObjectBox>(data_)->depth;
    default:
        return 0;
    }
}

std::string formatDouble(double d) {
    // The special cases come first because the code below needs digits and an exponent, and
    // neither "nan" nor "inf" has an 'e' to find.
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
    // -0.0 == 0 holds, so only the sign bit tells the two zeros apart.
    if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
    char buffer[64];
    // Without a precision, to_chars writes the fewest digits that read back as the same double.
    // Sign, 17 digits, point and exponent fit easily in the buffer, so the error code is not
    // consulted.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::scientific);
    const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
    const bool negative = text[0] == '-';
    const std::size_t e = text.find('e');
    // Splits the text into bare digits and an exponent, then places the point again. 1234.5
    // arrives as 1.2345e+03, giving digits 12345 and exponent 3.
    std::string digits;
    for (char c : text.substr(negative ? 1 : 0, e - (negative ? 1 : 0)))
        if (c != '.') digits += c;
    int exponent = 0;
    // from_chars accepts a leading minus but not a plus, so the plus is stepped over by hand.
    std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), exponent);
    std::string out = negative ? "-" : "";
    // Exponents from -4 to 15 are written out in full: 1e15 becomes 1000000000000000.0, while 1e16
    // becomes 1e+16.
    if (exponent >= -4 && exponent < 16) {
        if (exponent >= 0) {
            const std::size_t intDigits = static_cast<std::size_t>(exponent) + 1;
            if (digits.size() <= intDigits) {
                // Too few digits to reach the point: 100 has the digit 1 and exponent 2, so two
                // zeros are added and then ".0", which keeps it distinct from an integer's text.
                out += digits + std::string(intDigits - digits.size(), '0') + ".0";
            } else {
                out += digits.substr(0, intDigits) + "." + digits.substr(intDigits);
            }
        } else {
            // 0.001 has exponent -3, so two zeros go between the point and its digit.
            out += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
        }
        return out;
    }
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += exponent < 0 ? "e-" : "e+";
    const std::string exp = std::to_string(exponent < 0 ? -exponent : exponent);
    // The exponent has at least two digits, so 5 is written as 05, as in 1e-05.
    if (exp.size() < 2) out += '0';
    out += exp;
    return out;
}

void Value::appendDescription(std::string& out) const {
    // A value can share one item many times over: the walk is charged item by item (writing an
    // item costs about two evaluations) and stops at the string limit, whatever the value's size
    // in memory.
    Work::steps(2);
    switch (kind()) {
    case Kind::boolean:
        out += asBool() ? "true" : "false";
        break;
    case Kind::integer:
        out += std::to_string(asInt());
        break;
    case Kind::number:
        out += formatDouble(asDouble());
        break;
    case Kind::string:
        Work::built(asString().size());
        out += asString();
        break;
    case Kind::array: {
        out += '[';
        bool first = true;
        for (const auto& item : asArray()) {
            if (!first) out += ", ";
            first = false;
            // Strings directly inside an array are quoted, without escaping; strings held by an
            // object go through the string case and stay bare. So ["a"] prints as ['a'] and {k:
            // "a"} as {k: a}.
            if (item.isString()) {
                Work::steps(1);
                Work::built(item.asString().size());
                out += '\'';
                out += item.asString();
                out += '\'';
            } else {
                item.appendDescription(out);
            }
            // Checked after each item, so a long walk ends soon after the limit is passed instead
            // of at the very end. The size includes whatever out held before the call.
            Limits::checkStringSize(out.size());
        }
        out += ']';
        break;
    }
    case Kind::object: {
        out += '{';
        bool first = true;
        for (const auto& [key, value] : asObject()) {
            if (!first) out += ", ";
            first = false;
            Work::built(key.size());
            out += key;
            out += ": ";
            value.appendDescription(out);
            Limits::checkStringSize(out.size());
        }
        out += '}';
        break;
    }
    case Kind::function:
        out += "[Function]";
        break;
    case Kind::macro:
        out += "[Macro " + asMacro().name + "]";
        break;
    // Both print nothing, though an array still writes its separators: [null, 1] gives [, 1].
    case Kind::null:
    case Kind::undefined:
        break;
    }
}

std::string Value::description() const {
    // A string at the top is returned as it is, unquoted and without a charge for the walk.
    if (isString()) return asString();
    std::string out;
    appendDescription(out);
    return out;
}

// Strings and containers are judged by emptiness alone, so "0", "false" and [0] are true.
bool Value::isTruthy() const noexcept {
    switch (kind()) {
    case Kind::boolean:
        return asBool();
    case Kind::integer:
        return asInt() != 0;
    case Kind::number:
        return asDouble() != 0; // NaN is true
    case Kind::string:
        return !asString().empty();
    case Kind::array:
        return !asArray().empty();
    case Kind::object:
        return !asObject().empty();
    case Kind::function:
    case Kind::macro:
        return true;
    case Kind::null:
    case Kind::undefined:
        return false;
    }
    return false;
}

bool Value::operator==(const Value& other) const {
    // Kinds must match exactly, so the integer 1 does not equal the double 1.0 here; isEquivalent
    // is the comparison that lets them match.
    if (kind() != other.kind()) return false;
    Work::steps(1);
    switch (kind()) {
    case Kind::boolean:
        return asBool() == other.asBool();
    case Kind::integer:
        return asInt() == other.asInt();
    case Kind::number:
        // NaN differs from itself, so an array holding NaN does not equal its own copy.
        return asDouble() == other.asDouble();
    case Kind::string:
        return Text::equal(asString(), other.asString());
    case Kind::array:
    case Kind::object:
        return sameContents(*this, other, [](const Value& x, const Value& y) { return x == y; });
    case Kind::function:
        return false;
    case Kind::macro:
        return asMacro() == other.asMacro();
    case Kind::null:
    case Kind::undefined:
        return true;
    }
    return false;
}

// Must agree with operator==: values that compare equal have to give the same hash. A change to
// one calls for a look at the other.
std::size_t Value::hash() const {
    Work::steps(1);
    switch (kind()) {
    case Kind::boolean:
        return asBool() ? 1 : 0;
    case Kind::integer:
        return std::hash<std::int64_t>{}(asInt());
    case Kind::number: {
        const double d = asDouble();
        // 0.0 and -0.0 are equal but have different bits, so both are sent to 0.
        return d == 0 ? 0 : std::hash<std::uint64_t>{}(std::bit_cast<std::uint64_t>(d));
    }
    case Kind::string:
        return Text::hash(asString());
    case Kind::array: {
        std::size_t seed = asArray().size();
        for (const auto& v : asArray()) Platform::hashCombine(seed, v.hash());
        return seed;
    }
    case Kind::object: {
        std::size_t seed = asObject().size();
        for (const auto& [k, v] : asObject()) {
            // Keys and values are mixed in by position, matching sameContents, where order counts
            // too.
            Platform::hashCombine(seed, Text::hash(k));
            Platform::hashCombine(seed, v.hash());
        }
        return seed;
    }
    case Kind::macro:
        return asMacro().hash();
    // These kinds have no contents to mix in; a shared hash costs only collisions.
    case Kind::function:
    case Kind::null:
    case Kind::undefined:
        return 0;
    }
    return 0;
}

bool Value::isEquivalent(const Value& other) const {
    Work::steps(1);
    if (isNumber() && other.isNumber()) {
        // Two ints are compared as ints, since large neighbours such as 9007199254740992 and
        // 9007199254740993 turn into the same double.
        if (isInt() && other.isInt()) return asInt() == other.asInt();
        return toDouble() == other.toDouble();
    }
    if (kind() != other.kind()) return false;
    switch (kind()) {
    case Kind::boolean:
        return asBool() == other.asBool();
    case Kind::string:
        return Text::equal(asString(), other.asString());
    case Kind::array:
    case Kind::object:
        // Recurses with the loose rule, so [1] and [1.0] are equivalent although operator== tells
        // them apart.
        return sameContents(*this, other, [](const Value& x, const Value& y) { return x.isEquivalent(y); });
    case Kind::macro:
        return asMacro() == other.asMacro();
    case Kind::null:
    case Kind::undefined:
        return true;
    // Functions end up here; ints and doubles have returned above.
    default:
        return false;
    }
}

namespace {

[[noreturn]] void unconvertible() {
    throw JinjaError::runtime("Cannot convert value of type Optional<Any> to Jinja Value");
}

template <class Map> Value objectFromMap(const Map& map) {
    // Sorts pointers to the entries, so no host data is copied. An unordered_map has no order of
    // its own, and sorting gives the object a fixed one.
    std::vector<const typename Map::value_type*> entries;
    entries.reserve(map.size());
    for (const auto& entry : map) entries.push_back(&entry);
    std::sort(entries.begin(), entries.end(),
              [](const auto* a, const auto* b) { return Text::compare(a->first, b->first) < 0; });
    Object o;
    // Written through the update, so canonically equivalent host keys become one key.
    for (const auto* entry : entries) o.updateValue(Value::fromAny(entry->second), Text::key(entry->first));
    return Value(std::move(o));
}

} // namespace

// std::any_cast matches the exact stored type and converts nothing, so an any holding a plain int
// or an unsigned value reaches the throw at the end.
Value Value::fromAny(const std::any& datum) {
    if (!datum.has_value()) return Value::null();
    if (const auto* v = std::any_cast<Value>(&datum)) return *v;
    if (const auto* s = std::any_cast<std::string>(&datum)) return Value(*s);
    if (const auto* s = std::any_cast<std::string_view>(&datum)) return Value(*s);
    // A null pointer becomes null, because a std::string cannot be built from one.
    if (const auto* s = std::any_cast<const char*>(&datum)) return *s ? Value(*s) : Value::null();
    // long and long long are distinct types even where they have the same width, so both are
    // tried.
    if (const auto* i = std::any_cast<long>(&datum)) return Value(*i);
    if (const auto* i = std::any_cast<long long>(&datum)) return Value(*i);
    if (const auto* d = std::any_cast<double>(&datum)) return Value(*d);
    // Widening is exact, which shows in print: 0.1f becomes 0.10000000149011612.
    if (const auto* f = std::any_cast<float>(&datum)) return Value(static_cast<double>(*f));
    if (const auto* b = std::any_cast<bool>(&datum)) return Value(*b);
    if (const auto* list = std::any_cast<std::vector<std::any>>(&datum)) {
        Array items;
        items.reserve(list->size());
        // Converts nested data recursively; one item that cannot be converted throws and abandons
        // the whole list.
        for (const auto& item : *list) items.push_back(fromAny(item));
        return Value(std::move(items));
    }
    if (const auto* map = std::any_cast<std::map<std::string, std::any>>(&datum)) return objectFromMap(*map);
    if (const auto* map = std::any_cast<std::unordered_map<std::string, std::any>>(&datum))
        return objectFromMap(*map);
    if (const auto* m = std::any_cast<Macro>(&datum)) return Value::macro(*m);
    if (datum.type() == typeid(std::nullptr_t)) return Value::null();
    unconvertible();
}

} // namespace Jinja
