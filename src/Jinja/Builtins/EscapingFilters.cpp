// Filters that turn a value into text for HTML and XML, JSON, URLs and people.
#include <algorithm>
#include <charconv>
#include <cmath>

#include <unicode/uchar.h>

#include "Jinja/Builtins/Functions.h"
#include "Jinja/Builtins/Support.h"

namespace Jinja::Filters {

using namespace Builtin;

namespace {

// Renders piped values as text for markup, JSON, query strings and human readers. A filter takes
// the piped value from the front of args, binds the remaining arguments with bindAfterPiped(), and
// mostly answers a missing or unsuitable value with a fixed text such as "" or null instead of
// raising an error. The file-local helpers do the byte and layout work: percentEncode() serves
// urlencode, prettyPrint() recurses for pprint, and escapeNonASCII() is a second pass over the
// JSON that tojson has produced. No state is kept between calls, and loops that build long output
// measure it against Limits as it grows.
bool isQueryCharacter(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("-._~!$&'()*+,;=:@/?").find(static_cast<char>(c)) != std::string_view::npos;
}

// Percent-encodes every byte outside the query set, and the bytes of `alsoEncode`.
std::string percentEncode(std::string_view s, std::string_view alsoEncode = {}) {
    static const char* const hex = "0123456789ABCDEF";
    std::string out;
    for (const char ch : s) {
        // A plain char may be signed, and a negative value shifted right would index before the
        // hex table. As unsigned bytes, a two-byte letter such as é (C3 A9) becomes %C3%A9.
        const auto c = static_cast<unsigned char>(ch);
        // alsoEncode overrides the query set. The percent sign is in neither by default, so it is
        // encoded too: "%20" in the input comes out as "%2520".
        if (isQueryCharacter(c) && alsoEncode.find(ch) == std::string_view::npos) {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    Limits::checkStringSize(out.size());
    return out;
}

// Appends value to out and recurses with depth + 1 for nested entries. The caller has already
// placed the cursor, so an opening bracket gets no padding, only the lines after it do. An object
// holding a list of one number prints as five lines, with the number indented by four spaces.
// Quotes inside strings are not escaped, so the result need not parse as JSON.
void prettyPrint(std::string& out, const Value& value, int depth) {
    // Runs on entry for every nested value, so a huge structure stops partway instead of being
    // built in full first.
    Limits::checkStringSize(out.size());
    const std::string pad(static_cast<std::size_t>(depth) * 2, ' ');
    if (value.isString()) {
        out += '"';
        out += value.asString();
        out += '"';
    } else if (value.isObject()) {
        // An empty object returns early to stay on one line; the general path would put a blank
        // line between its brackets.
        if (value.asObject().isEmpty()) {
            out += "{}";
            return;
        }
        out += "{\n";
        bool firstEntry = true;
        for (const auto& [key, entry] : value.asObject()) {
            if (!firstEntry) out += ",\n";
            firstEntry = false;
            out += pad + "  \"" + key + "\": ";
            prettyPrint(out, entry, depth + 1);
        }
        out += "\n" + pad + "}";
    } else if (value.isArray()) {
        if (value.asArray().empty()) {
            out += "[]";
            return;
        }
        out += "[\n";
        bool firstItem = true;
        for (const Value& item : value.asArray()) {
            if (!firstItem) out += ",\n";
            firstItem = false;
            out += pad + "  ";
            prettyPrint(out, item, depth + 1);
        }
        out += "\n" + pad + "]";
    } else {
        value.appendDescription(out);
    }
}

// substr() clamps the count, so an s shorter than prefix compares unequal instead of reading past
// its end.
bool startsWith(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

} // namespace

// Works on finished JSON, where characters beyond ASCII occur only inside string literals.
// Replacing them with escapes therefore keeps the text valid, and quotes and existing backslashes
// pass through untouched.
std::string escapeNonASCII(std::string_view json) {
    std::string out;
    out.reserve(json.size());
    // One UTF-16 code unit as \uXXXX.
    const auto unit = [&](unsigned value) {
        static constexpr char hex[] = "0123456789abcdef";
        out += "\\u";
        // Takes the shifts 12, 8, 4 and 0, so there are always four digits with leading zeros:
        // 0xE9 gives 00e9.
        for (int shift = 12; shift >= 0; shift -= 4) out += hex[(value >> shift) & 0xF];
    };
    // The loop has no increment because decode() moves i past the character it reads.
    for (std::size_t i = 0; i < json.size();) {
        const char32_t c = decode(json, i);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c <= 0xFFFF) {
            unit(static_cast<unsigned>(c));
        } else {
            const char32_t v = c - 0x10000;
            unit(0xD800 + static_cast<unsigned>(v >> 10));
            unit(0xDC00 + static_cast<unsigned>(v & 0x3FF));
        }
    }
    Limits::checkStringSize(out.size());
    return out;
}

// A value that is not a string, even a number, gives "". That test comes before the binding, so a
// wrong keyword is reported only when the value is a string.
Value forceescape(const Array& args, const KeywordArguments& kwargs, Environment&) {
    if (args.empty() || !args.front().isString()) return Value("");
    bindAfterPiped(args, kwargs, {});
    return Value(escapeHtml(args.front().asString()));
}

// Binding here, before delegating, reports a wrong keyword even when the value is not a string,
// which forceescape() alone would not do.
Value escape(const Array& args, const KeywordArguments& kwargs, Environment& env) {
    bindAfterPiped(args, kwargs, {});
    return forceescape(args, kwargs, env);
}

// Hands the piped value back unchanged and with its type kept; no marker is attached to it here.
Value safe(const Array& args, const KeywordArguments& kwargs, Environment&) {
    bindAfterPiped(args, kwargs, {});
    return args.empty() ? Value("") : args.front();
}

Value tojson(const Array& args, const KeywordArguments& kwargs, Environment&) {
    if (args.empty()) return Value("null");
    const auto bound = bindAfterPiped(args, kwargs, {"indent", "ensure_ascii"},
                                      {{"indent", Value::null()}, {"ensure_ascii", Value(true)}});
    const Value& indentValue = bound.at("indent");
    // indent acts only as a switch: 1 and 4 both select the same pretty layout, because the width
    // is not passed on. Zero, negative numbers and other types give compact JSON.
    const bool pretty = indentValue.isInt() && indentValue.asInt() >= 1;
    std::string json;
    // A value that cannot be encoded turns the whole result into null. Only EncodingFailure is
    // absorbed; other errors still reach the caller.
    try {
        json = writeJson(args.front(), pretty);
    } catch (const EncodingFailure&) {
        return Value("null");
    }
    if (bound.at("ensure_ascii").isTruthy()) json = escapeNonASCII(json);
    return Value(std::move(json));
}

// A string is encoded whole and keeps its "=" and "&", so "a=1&b=2" stays as it is. An object
// becomes name=value items, in which those characters are encoded: q with the value "a&b" gives
// q=a%26b. Other types give "".
Value urlencode(const Array& args, const KeywordArguments& kwargs, Environment&) {
    if (args.empty()) return Value("");
    bindAfterPiped(args, kwargs, {});
    const Value& v = args.front();
    if (v.isString()) return Value(percentEncode(v.asString()));
    if (!v.isObject()) return Value("");
    // Names and values of query items also encode the characters that would break the item
    // structure.
    std::string out;
    for (const auto& [key, entry] : v.asObject()) {
        // An empty out marks the first item. This holds even for an empty key with an empty value,
        // since each item adds at least "=".
        if (!out.empty()) out += '&';
        out += percentEncode(key, "&=+#");
        out += '=';
        out += percentEncode(entry.description(), "&=+#");
        Limits::checkStringSize(out.size());
    }
    return Value(std::move(out));
}

// Walks the text as alternating runs of separators and words. Separators are copied as they are;
// each word is stripped of surrounding punctuation, tested for a link target, and then either
// wrapped in an anchor or put back in its original form.
Value urlize(const Array& args, const KeywordArguments& kwargs, Environment&) {
    if (args.empty() || !args.front().isString()) return Value("");
    const auto bound =
        bindAfterPiped(args, kwargs, {"trim_url_limit", "nofollow", "target", "rel", "extra_schemes"},
                       {{"trim_url_limit", Value::null()},
                        {"nofollow", Value(false)},
                        {"target", Value::null()},
                        {"rel", Value::null()},
                        {"extra_schemes", Value::null()}});
    const Value& limitValue = bound.at("trim_url_limit");
    const bool limited = limitValue.isInt();
    // A negative limit counts as 0, which reduces the link text to "...". A value that is not an
    // integer switches trimming off.
    const std::int64_t limit = limited ? std::max<std::int64_t>(limitValue.asInt(), 0) : 0;
    const bool nofollow = bound.at("nofollow").isTruthy();
    const Value& target = bound.at("target");
    const Value& rel = bound.at("rel");
    // This list is consulted only for words with a colon that none of the earlier prefix tests
    // accept. Extra schemes are lower-cased because they are compared with the lower-cased word.
    std::vector<std::string> schemes{"http", "https", "mailto"};
    if (bound.at("extra_schemes").isArray())
        for (const Value& scheme : bound.at("extra_schemes").asArray())
            if (scheme.isString()) schemes.push_back(Text::toLower(scheme.asString()));

    // buildAttributes
    std::string attributes;
    if (nofollow) attributes += " rel=\"nofollow\"";
    if (target.isString()) attributes += " target=\"" + escapeHtml(target.asString()) + "\"";
    if (rel.isString()) attributes += " rel=\"" + escapeHtml(rel.asString()) + "\"";

    const std::string& s = args.front().asString();
    // Word separators: tab, line feed, form feed, carriage return and Unicode separators (Z*).
    const auto isSeparator = [](char32_t c) {
        // Unicode classes these four as control characters, so the category test below would miss
        // them.
        if (c == '\t' || c == '\n' || c == '\f' || c == '\r') return true;
        const auto category = u_charType(static_cast<UChar32>(c));
        return category == U_SPACE_SEPARATOR || category == U_LINE_SEPARATOR ||
               category == U_PARAGRAPH_SEPARATOR;
    };
    std::string out;
    std::size_t i = 0;
    while (i < s.size()) {
        // Copy separators.
        std::size_t wordStart = i;
        while (wordStart < s.size()) {
            // Decoding moves a copy of the position, so the first character that is not a
            // separator stays unread for the word scan.
            std::size_t next = wordStart;
            if (!isSeparator(decode(s, next))) break;
            wordStart = next;
        }
        out.append(s, i, wordStart - i);
        if (wordStart >= s.size()) break;
        std::size_t wordEnd = wordStart;
        while (wordEnd < s.size()) {
            std::size_t next = wordEnd;
            if (isSeparator(decode(s, next))) break;
            wordEnd = next;
        }
        // Must happen before the continue statements below, or the same word would be scanned
        // forever. The word holds at least one character, so every round makes progress.
        i = wordEnd;
        const std::string_view original = std::string_view(s).substr(wordStart, wordEnd - wordStart);
        std::string_view word = original;
        std::string lead;
        while (!word.empty() && (word.front() == '(' || word.front() == '[')) {
            lead += word.front();
            word.remove_prefix(1);
        }
        std::string trail;
        // Inserting at the front keeps the order while peeling from the back: "(word)," leaves
        // "word", with "(" in lead and ")," in trail.
        while (!word.empty() && std::string_view(".,:;!?)\"]").find(word.back()) != std::string_view::npos) {
            trail.insert(trail.begin(), word.back());
            word.remove_suffix(1);
        }
        if (word.empty()) {
            out += original;
            continue;
        }
        const std::string lw = Text::toLower(word);
        std::string href;
        if (startsWith(lw, "http://") || startsWith(lw, "https://")) {
            href = word;
        } else if (startsWith(lw, "www.")) {
            href = (word.find('@') != std::string_view::npos ? "mailto:" : "https://") + std::string(word);
        } else if (startsWith(lw, "mailto:")) {
            href = word;
        } else if (word.find('@') != std::string_view::npos) {
            href = "mailto:" + std::string(word);
        } else if (word.find(':') != std::string_view::npos) {
            // Takes the first non-empty piece between colons as the scheme, so "tel:5" and
            // ":tel:5" both give "tel". That word becomes a link only if extra_schemes lists tel;
            // a word of colons alone leaves the scheme empty.
            std::string_view rest = lw;
            std::string_view scheme;
            while (!rest.empty()) {
                const std::size_t colon = rest.find(':');
                scheme = rest.substr(0, colon);
                if (!scheme.empty()) break;
                rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
            }
            if (!scheme.empty() && std::find(schemes.begin(), schemes.end(), scheme) != schemes.end())
                href = word;
        }
        if (href.empty()) {
            out += original;
            continue;
        }
        std::string linkText(word);
        if (limited) {
            // Counts characters, not bytes, so no multi-byte letter is cut. The dots come on top
            // of the limit: 5 turns "abcdefgh" into "abcde...", while href keeps the full target.
            const auto chars = characters(word);
            if (static_cast<std::int64_t>(chars.size()) > limit) {
                linkText.clear();
                for (std::int64_t k = 0; k < limit; ++k) linkText += chars[static_cast<std::size_t>(k)];
                linkText += "...";
            }
        }
        out += lead + "<a href=\"" + escapeHtml(href) + "\"" + attributes + ">" + escapeHtml(linkText) +
               "</a>" + trail;
        Limits::checkStringSize(out.size());
    }
    return text(std::move(out));
}

Value xmlattr(const Array& args, const KeywordArguments& kwargs, Environment&) {
    if (args.empty() || !args.front().isObject()) return Value("");
    const auto bound = bindAfterPiped(args, kwargs, {"autospace"}, {{"autospace", Value(true)}});
    std::string list;
    for (const auto& [key, entry] : args.front().asObject()) {
        // Skipped entries are not checked, so a bad key raises an error only when it has a value.
        // False and "" are not skipped.
        if (entry.isNull() || entry.isUndefined()) continue;
        for (const char bad : {' ', '/', '>', '='})
            if (key.find(bad) != std::string::npos)
                fail("Invalid character in XML attribute key: '" + key + "'");
        if (!list.empty()) list += ' ';
        list += key + "=\"" + escapeMarkup(entry.description(), true) + "\"";
        Limits::checkStringSize(list.size());
    }
    // The leading space lets the result follow a tag name directly. An empty list gets none, so
    // the tag stays unchanged.
    if (bound.at("autospace").isTruthy() && !list.empty()) list.insert(list.begin(), ' ');
    return Value(std::move(list));
}

Value filesizeformat(const Array& args, const KeywordArguments& kwargs, Environment&) {
    if (args.empty()) return Value("");
    const auto bound = bindAfterPiped(args, kwargs, {"binary"}, {{"binary", Value(false)}});
    const Value& v = args.front();
    if (!v.isNumber()) return Value("");
    const double size = v.toDouble();
    const bool binary = bound.at("binary").isTruthy();
    const double base = binary ? 1024 : 1000;
    // NaN compares false with everything and would otherwise reach the conversion to int below,
    // which is undefined for it.
    if (std::isnan(size)) return Value("nan Bytes");
    if (size < base) {
        // Sizes beyond the integer range keep their sign (there is no integer to show).
        if (size < -9.2e18) return Value("-inf Bytes");
        // Truncates towards zero, so 999.9 shows as "999 Bytes". Negative sizes also end up here,
        // whatever their magnitude; the guard above keeps the cast within the 64-bit range.
        return Value(std::to_string(static_cast<std::int64_t>(size)) + " Bytes");
    }
    // The power of the base picks the prefix: 1500000 gives 2.06, floored to 2, hence "1.5 MB".
    // The clamp keeps the prefix index within the eight letters, so larger sizes just get more
    // digits.
    const double e = std::isinf(size) ? 8 : std::floor(std::log(size) / std::log(base));
    const int i = static_cast<int>(std::clamp(e, 1.0, 8.0));
    const char prefix = binary ? "KMGTPEZY"[i - 1] : "kMGTPEZY"[i - 1];
    // Locale-free: the user's locale never turns the point into a comma.
    char buffer[400];
    // The largest double has 309 digits before the point, so the buffer always has room and the
    // conversion cannot fail for lack of space.
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, size / std::pow(base, i), std::chars_format::fixed, 1);
    return Value(std::string(buffer, result.ptr) + " " + prefix + (binary ? "iB" : "B"));
}

// Starts at depth 0 with an empty buffer. A string is quoted even at the top level, so abc prints
// with its quotes.
Value pprint(const Array& args, const KeywordArguments& kwargs, Environment&) {
    if (args.empty()) return Value("");
    bindAfterPiped(args, kwargs, {});
    std::string out;
    prettyPrint(out, args.front(), 0);
    return text(std::move(out));
}

} // namespace Jinja::Filters
