// JSON text of a value for tojson: keys sorted at every level, a solidus written as "\/",
// non-ASCII left as UTF-8 (the filter escapes it afterwards when asked to), doubles in their
// shortest round-trip form. The pretty layout puts one member or element per line, two spaces per
// level, "key": value, and writes empty containers as [] and {}.
#include <algorithm>
#include <cmath>

#include "Jinja/Builtins/Support.h"
#include "Jinja/Coding.h"

namespace Jinja::Builtin {

namespace {

// Characters that need no escape are copied in whole runs: each one that does first flushes the
// run before it, then moves `plain` past itself. For a/b the slash at index 1 flushes "a", adds \/
// and sets `plain` to 2, and the append after the loop writes "b".
void writeString(std::string& out, std::string_view s) {
    static const char* const hex = "0123456789abcdef";
    Work::decoded(s.size());
    out += '"';
    std::size_t plain = 0; // start of the run of characters written as they are
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed and
        // would be taken for control characters.
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\' && c != '/') continue;
        out.append(s, plain, i - plain);
        plain = i + 1;
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '/':
            out += "\\/";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    out.append(s, plain, s.size() - plain);
    out += '"';
}

// Does nothing in the compact layout, so write() can call it without asking which layout is in
// use.
void newline(std::string& out, bool pretty, int level) {
    if (!pretty) return;
    out += '\n';
    out.append(static_cast<std::size_t>(level) * 2, ' ');
}

// Recurses once per nesting level. Checking the size on entry to every value stops an oversized
// result during the walk instead of after it.
void write(std::string& out, const Value& value, bool pretty, int level) {
    Limits::checkStringSize(out.size());
    Work::steps(1);
    switch (value.kind()) {
    case Value::Kind::boolean:
        out += value.asBool() ? "true" : "false";
        return;
    case Value::Kind::integer:
        out += std::to_string(value.asInt());
        return;
    case Value::Kind::number:
        // JSON has no spelling for NaN or the infinities, so such a number fails the whole
        // encoding.
        if (!std::isfinite(value.asDouble())) throw EncodingFailure{};
        out += formatDouble(value.asDouble());
        return;
    case Value::Kind::string:
        writeString(out, value.asString());
        return;
    case Value::Kind::null:
    case Value::Kind::undefined:
        out += "null";
        return;
    case Value::Kind::function:
        throw EncodingFailure{};
    case Value::Kind::macro:
        // A macro is written as the value codedForm() gives for it, at the same level, since it
        // takes the macro's own place in the layout.
        write(out, codedForm(value.asMacro()), pretty, level);
        return;
    case Value::Kind::array: {
        const Array& items = value.asArray();
        if (items.empty()) {
            out += "[]";
            return;
        }
        out += '[';
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (i) out += ',';
            newline(out, pretty, level + 1);
            write(out, items[i], pretty, level + 1);
        }
        newline(out, pretty, level);
        out += ']';
        return;
    }
    case Value::Kind::object: {
        const Object& entries = value.asObject();
        if (entries.isEmpty()) {
            out += "{}";
            return;
        }
        // Pointers are sorted rather than the entries, which avoids copying nested values. They
        // stay valid because `entries` is not changed during the walk.
        std::vector<std::pair<const std::string*, const Value*>> sorted;
        sorted.reserve(entries.size());
        for (const auto& [key, entry] : entries) sorted.emplace_back(&key, &entry);
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const auto& a, const auto& b) { return compareStrings(*a.first, *b.first) < 0; });
        out += '{';
        for (std::size_t i = 0; i < sorted.size(); ++i) {
            if (i) out += ',';
            newline(out, pretty, level + 1);
            writeString(out, *sorted[i].first);
            out += pretty ? ": " : ":";
            write(out, *sorted[i].second, pretty, level + 1);
        }
        // One level less than the members, so the closing brace lines up with the line that opened
        // the object.
        newline(out, pretty, level);
        out += '}';
        return;
    }
    }
}

} // namespace

std::string writeJson(const Value& value, bool pretty) {
    std::string out;
    write(out, value, pretty, 0);
    // write() checks before it appends, so the last value and the closing brackets are measured
    // only here.
    Limits::checkStringSize(out.size());
    return out;
}

} // namespace Jinja::Builtin
