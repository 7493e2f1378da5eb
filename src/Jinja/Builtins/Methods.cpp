// Members of strings and objects reached with a dot: s.strip(), s.split(','), d.items(),
// d.get('k', 0), and plain entries d.key. Methods are function values holding a copy of their
// receiver.
#include "Jinja/Builtins/Functions.h"
#include "Jinja/Builtins/Support.h"

namespace Jinja::PropertyMembers {

using namespace Builtin;

namespace {

using Method = Value (*)(const std::string& receiver, const BoundArguments& bound);

// One row of the string method table. `parameters` and `defaults` go to resolveCallArguments() at
// call time, and `body` then reads the bound arguments by the same names, so a name must be
// spelled alike in the row and in the body.
struct StringMethod {
    const char* name;
    std::vector<std::string> parameters;
    BoundArguments defaults;
    Method body;
};

// Whole characters whose first scalar is white space, removed at either end.
std::string stripCharacters(const std::string& s, bool leading, bool trailing) {
    const auto chars = characters(s);
    std::size_t begin = 0, end = chars.size();
    if (leading)
        while (begin < end && isWhitespaceCharacter(chars[begin])) ++begin;
    // Stops at `begin`, so for a text of white space alone the two ends meet and nothing is
    // counted twice.
    if (trailing)
        while (end > begin && isWhitespaceCharacter(chars[end - 1])) --end;
    // Has to come before the offsets are computed: with no character left, chars[begin] may lie
    // past the end.
    if (begin == end) return {};
    // The characters are views into `s`, so pointer differences give byte offsets, and the result
    // is cut out with a single copy.
    const std::size_t from = static_cast<std::size_t>(chars[begin].data() - s.data());
    const std::size_t to = static_cast<std::size_t>(chars[end - 1].data() - s.data()) + chars[end - 1].size();
    return s.substr(from, to - from);
}

// Works in two modes. Without a string separator the text is cut at spaces and empty pieces are
// dropped, so " a  b" gives "a" and "b". With one, empty pieces are kept, so "a,,b" cut at ","
// gives "a", "" and "b".
Value split(const std::string& s, const BoundArguments& bound) {
    const Value& separator = bound.at("separator");
    const Value& maxsplit = bound.at("maxsplit");
    Array pieces;
    const auto add = [&](std::string_view piece) {
        pieces.emplace_back(std::string(piece));
        Limits::checkCollectionSize(pieces.size());
    };
    if (!separator.isString()) {
        std::size_t start = 0;
        while (start < s.size()) {
            // The minimum turns "not found" into the end of the text, so the last word is added
            // too. `start` then becomes size + 1 and the loop ends.
            const std::size_t space = std::min(s.find(' ', start), s.size());
            if (space > start) add(std::string_view(s).substr(start, space - start));
            start = space + 1;
        }
        return Value(std::move(pieces));
    }
    const std::string& sep = separator.asString();
    // An empty separator cuts nothing: the whole text is the one piece.
    if (sep.empty()) {
        add(s);
        return Value(std::move(pieces));
    }
    // A negative or non-integer maxsplit means no limit. Zero is a real limit: the loop never runs
    // and the whole text is one piece.
    const bool limited = maxsplit.isInt() && maxsplit.asInt() >= 0;
    const std::int64_t limit = limited ? maxsplit.asInt() : 0;
    std::size_t rest = 0;
    // Counts cuts, not pieces: "a,b,c" with a limit of 1 adds "a", moves `rest` to 2 and leaves
    // "b,c" as the second piece.
    for (std::int64_t cuts = 0; !limited || cuts < limit; ++cuts) {
        const std::size_t found = s.find(sep, rest);
        if (found == std::string::npos) break;
        add(std::string_view(s).substr(rest, found - rest));
        rest = found + sep.size();
    }
    // The remainder is added even when it is empty, so "a," gives "a" and "", and an empty text
    // gives one empty piece.
    add(std::string_view(s).substr(rest));
    return Value(std::move(pieces));
}

// Takes one of three paths: an empty `old` inserts between characters, no limit replaces
// everything through replaceAll(), and a limit replaces one occurrence at a time. A negative or
// non-integer count means no limit.
Value replaceMethod(const std::string& s, const BoundArguments& bound) {
    const Value& oldValue = bound.at("old");
    const Value& newValue = bound.at("new");
    if (!oldValue.isString() || !newValue.isString())
        fail("replace() requires 'old' and 'new' string arguments");
    const Value& countValue = bound.at("count");
    const bool limited = countValue.isInt() && countValue.asInt() >= 0;
    const std::int64_t count = limited ? countValue.asInt() : 0;
    const std::string& from = oldValue.asString();
    const std::string& to = newValue.asString();

    // Inserts before each character and once at the end, going by whole characters so that no
    // multi-byte sequence is split. "ab" with "-" gives "-a-b-", and with a count of 2 it gives
    // "-a-b".
    if (from.empty()) {
        const auto chars = characters(s);
        std::string out;
        std::int64_t inserted = 0;
        const auto insert = [&] {
            if (!limited || inserted < count) {
                out += to;
                ++inserted;
            }
        };
        for (const std::string_view c : chars) {
            insert();
            out += c;
            Limits::checkStringSize(out.size());
        }
        insert();
        return text(std::move(out));
    }
    // From here on `from` is not empty, which the subtraction of 1 from its size below depends on.
    if (!limited) return text(replaceAll(s, from, to));

    // Each replacement takes the first occurrence in the text produced so far. Nothing before the
    // last replacement's start (less the length of `old`) can hold a new occurrence, so the search
    // resumes there. When `new` feeds itself ('a' -> 'ab') every step moves the text behind it; the
    // moved bytes are bounded so that a huge count fails instead of running for hours.
    std::string t = s;
    std::size_t searchFrom = 0;
    std::uint64_t moved = 0;
    const std::uint64_t workLimit = std::uint64_t{8} * Limits::active().maxStringBytes;
    for (std::int64_t i = 0; i < count; ++i) {
        const std::size_t p = t.find(from, searchFrom);
        if (p == std::string::npos) break;
        t.replace(p, from.size(), to);
        Limits::checkStringSize(t.size());
        // Counts the bytes from the replacement to the end of the text, which is roughly what this
        // step had to write or shift.
        moved += t.size() - p;
        if (moved > workLimit) fail("replace() exceeds the work limit of the render");
        // A new match may begin up to from.size() - 1 bytes before `p`. In "aabb" with "ab"
        // replaced by "", the first match at 1 leaves "ab", so the search must go back to 0 to
        // find the second.
        searchFrom = p >= from.size() - 1 ? p - (from.size() - 1) : 0;
    }
    return Value(std::move(t));
}

// Shared by startswith and endswith. `name` is the parameter to read and must match the one in the
// method's table row.
Value affix(const std::string& s, const BoundArguments& bound, const char* name, const char* message,
            bool prefix) {
    const Value& v = bound.at(name);
    if (!v.isString()) fail(message);
    const std::string& a = v.asString();
    // Must precede the comparison, since the suffix offset s.size() - a.size() would wrap around
    // for a longer affix. An empty affix matches every text.
    if (a.size() > s.size()) return Value(false);
    return Value(prefix ? s.compare(0, a.size(), a) == 0 : s.compare(s.size() - a.size(), a.size(), a) == 0);
}

// Built on the first call and kept until the program ends. The function values made by
// evaluateStringProperty() hold references to these rows, so the table must stay unchanged once
// built.
const std::vector<StringMethod>& stringMethods() {
    static const std::vector<StringMethod> methods{
        {"upper", {}, {}, [](const std::string& s, const BoundArguments&) { return text(Text::toUpper(s)); }},
        {"lower", {}, {}, [](const std::string& s, const BoundArguments&) { return text(Text::toLower(s)); }},
        {"title", {}, {}, [](const std::string& s, const BoundArguments&) { return text(titleCase(s)); }},
        {"strip",
         {},
         {},
         [](const std::string& s, const BoundArguments&) { return Value(stripCharacters(s, true, true)); }},
        {"lstrip",
         {},
         {},
         [](const std::string& s, const BoundArguments&) { return Value(stripCharacters(s, true, false)); }},
        {"rstrip",
         {},
         {},
         [](const std::string& s, const BoundArguments&) { return Value(stripCharacters(s, false, true)); }},
        {"split", {"separator", "maxsplit"}, {{"separator", Value::null()}, {"maxsplit", Value(-1)}}, split},
        {"replace", {"old", "new", "count"}, {{"count", Value(-1)}}, replaceMethod},
        {"startswith",
         {"prefix"},
         {},
         [](const std::string& s, const BoundArguments& b) {
             return affix(s, b, "prefix", "startswith() requires a string prefix", true);
         }},
        {"endswith",
         {"suffix"},
         {},
         [](const std::string& s, const BoundArguments& b) {
             return affix(s, b, "suffix", "endswith() requires a string suffix", false);
         }},
    };
    return methods;
}

using ObjectMethod = Value (*)(const Object& receiver, const BoundArguments& bound);

// The object counterpart of StringMethod, differing only in the receiver type its body takes.
struct ObjectMethodRow {
    const char* name;
    std::vector<std::string> parameters;
    BoundArguments defaults;
    ObjectMethod body;
};

// Has the same lifetime rule as stringMethods(): bound methods refer to its rows after the lookup
// has returned.
const std::vector<ObjectMethodRow>& objectMethods() {
    static const std::vector<ObjectMethodRow> methods{
        {"items",
         {},
         {},
         [](const Object& o, const BoundArguments&) {
             Array out;
             out.reserve(o.size());
             // Each entry becomes a two-element array, key first, in the object's own iteration
             // order.
             for (const auto& [key, entry] : o) out.emplace_back(Array{Value(key), entry});
             return Value(std::move(out));
         }},
        {"get",
         {"key", "default"},
         {{"default", Value::null()}},
         [](const Object& o, const BoundArguments& b) {
             const Value& key = b.at("key");
             // Entry names are strings, so any other kind of key is looked up by its description.
             const Value* entry = findEntry(o, key.isString() ? key.asString() : key.description());
             // The default stands in only for a missing key. An entry that exists and holds null
             // is returned as null.
             return entry ? *entry : b.at("default");
         }},
        {"keys",
         {},
         {},
         [](const Object& o, const BoundArguments&) {
             Array out;
             out.reserve(o.size());
             for (const auto& [key, entry] : o) out.emplace_back(key);
             return Value(std::move(out));
         }},
        {"values", {}, {}, [](const Object& o, const BoundArguments&) { return Value(o.values()); }},
    };
    return methods;
}

} // namespace

// Finds the row by name and returns a function value without running the method. A name not in the
// table gives undefined, not an error.
Value evaluateStringProperty(const Value& receiver, const std::string& name) {
    for (const StringMethod& method : stringMethods()) {
        if (name != method.name) continue;
        // The receiver is captured by value, so the function can outlive the expression that
        // produced it. The row is captured by reference, which works because the table is static.
        return Value::function(
            [receiver, &method](const Array& args, const KeywordArguments& kwargs, Environment&) {
                // Arguments are bound when the function is called, so merely reading the member
                // cannot fail on them.
                const BoundArguments bound =
                    resolveCallArguments(args, kwargs, method.parameters, method.defaults);
                return method.body(receiver.asString(), bound);
            });
    }
    return Value::undefined();
}

Value evaluateObjectProperty(const Value& receiver, const std::string& name) {
    // Methods are searched before entries, so an object with an entry called "items" still yields
    // the method for d.items. Such an entry can be read with d.get('items').
    for (const ObjectMethodRow& method : objectMethods()) {
        if (name != method.name) continue;
        return Value::function(
            [receiver, &method](const Array& args, const KeywordArguments& kwargs, Environment&) {
                const BoundArguments bound =
                    resolveCallArguments(args, kwargs, method.parameters, method.defaults);
                return method.body(receiver.asObject(), bound);
            });
    }
    // Reached only when no method has the name. A missing entry ends in undefined.
    if (const Value* entry = findEntry(receiver.asObject(), name)) return *entry;
    return Value::undefined();
}

} // namespace Jinja::PropertyMembers
