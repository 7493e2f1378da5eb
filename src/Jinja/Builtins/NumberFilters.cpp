// Filters that convert numbers or replace a missing value: abs, float, int, round, default.
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>

#include <locale.h>

#include "Jinja/Builtins/Functions.h"
#include "Jinja/Builtins/Support.h"

namespace Jinja::Filters {

using namespace Builtin;

namespace {

// Whole-string C strtod in the C locale, whatever the process locale is.
std::optional<double> parseDouble(const std::string& s) {
    if (s.empty()) return std::nullopt;
    // strtod skips leading white space by itself, so the whole-string rule needs this check first.
    // The end check below would not notice the skipped characters.
    if (std::string_view(" \t\n\v\f\r").find(s.front()) != std::string_view::npos) return std::nullopt;
    // Created on the first call and reused by all later ones, so the locale is not built again for
    // each number.
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", nullptr);
    char* end = nullptr;
    const double d = strtod_l(s.c_str(), &end, cLocale);
    // Anything left over rejects the text, as in "1.5x". A zero byte inside the text is refused
    // too, since strtod stops there, short of the full size.
    if (end != s.c_str() + s.size()) return std::nullopt;
    return d;
}

// An optional sign, then one or more digits of the base; the whole text, within 64 bits.
std::optional<std::int64_t> parseInteger(std::string_view s, int base) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        // Removes a single sign. from_chars accepts none for an unsigned target, so "--5" and
        // "+-5" fail.
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    // Magnitude as unsigned, so the smallest integer parses too.
    std::uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
    // `error` covers a text without digits and a magnitude beyond 64 bits, and the end check
    // refuses trailing characters as in "12a".
    if (error != std::errc() || end != s.data() + s.size()) return std::nullopt;
    if (negative) {
        // The negative range reaches one further than the positive one: 9223372036854775808 is
        // accepted with a minus sign and refused without.
        if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1)
            return std::nullopt;
        // Negates in unsigned arithmetic, which wraps instead of overflowing: for 5 it gives 2^64
        // - 5, which converts to -5. The smallest integer has no positive signed counterpart to
        // negate.
        return static_cast<std::int64_t>(0 - magnitude);
    }
    if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

// Besides the space separators this takes tab through carriage return, next line, and the line and
// paragraph separators.
bool isIntTrimmed(char32_t c) {
    return isSpaceSeparator(c) || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

} // namespace

Value abs(const Array& args, const KeywordArguments& kwargs, Environment&) {
    if (args.empty()) return Value(0);
    bindAfterPiped(args, kwargs, {});
    const Value& v = args.front();
    if (v.isInt()) {
        // The smallest 64-bit integer has no positive counterpart, so negating it would overflow.
        if (v.asInt() == std::numeric_limits<std::int64_t>::min())
            fail("Integer overflow in abs (" + v.description() + ")");
        return Value(v.asInt() < 0 ? -v.asInt() : v.asInt());
    }
    if (v.isDouble()) return Value(std::fabs(v.asDouble()));
    fail("abs filter requires number or integer");
}

// Integers are widened, doubles pass through, and a string counts only if all of it parses.
// Everything else, "12abc" included, gives the default.
Value floatFilter(const Array& args, const KeywordArguments& kwargs, Environment&) {
    if (args.empty()) return Value(0.0);
    const auto bound = bindAfterPiped(args, kwargs, {"default"}, {{"default", Value(0.0)}});
    const Value& v = args.front();
    if (v.isInt()) return Value(static_cast<double>(v.asInt()));
    if (v.isDouble()) return v;
    if (v.isString()) {
        if (const auto d = parseDouble(v.asString())) return Value(*d);
    }
    return bound.at("default");
}

// Tries the value's kinds in turn: integers pass unchanged, doubles are truncated and strings are
// parsed. What cannot be converted gives the default, never an error.
Value intFilter(const Array& args, const KeywordArguments& kwargs, Environment&) {
    if (args.empty()) return Value(0);
    const auto bound =
        bindAfterPiped(args, kwargs, {"default", "base"}, {{"default", Value(0)}, {"base", Value(10)}});
    const Value& fallback = bound.at("default");
    // A base that is not an integer counts as 10.
    const std::int64_t base = bound.at("base").isInt() ? bound.at("base").asInt() : 10;
    const Value& v = args.front();
    if (v.isInt()) return v;
    if (v.isDouble()) {
        const double d = v.asDouble();
        // Doubles without a 64-bit integer (infinite, NaN, out of range) give the default.
        if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) return fallback;
        // The conversion drops the fraction toward zero, so -2.7 gives -2. The range check above
        // must come first, as converting a double outside the range is undefined.
        return Value(static_cast<std::int64_t>(d));
    }
    if (!v.isString()) return fallback;

    // Trimming goes by scalars because some of the trimmed characters take several bytes in UTF-8.
    // What remains is encoded again for parsing.
    const std::vector<char32_t> all = scalars(v.asString());
    std::size_t begin = 0, end = all.size();
    while (begin < end && isIntTrimmed(all[begin])) ++begin;
    while (end > begin && isIntTrimmed(all[end - 1])) --end;
    std::string textValue;
    Work::built(end - begin);
    for (std::size_t i = begin; i < end; ++i) append(textValue, all[i]);

    // A prefix decides the base whatever the `base` argument says: "0x1F" gives 31. It is
    // recognised only at the very start, so a sign in front of it prevents the match.
    if (textValue.size() >= 2 && textValue[0] == '0') {
        const char marker = textValue[1];
        int prefixBase = 0;
        if (marker == 'b' || marker == 'B') prefixBase = 2;
        if (marker == 'o' || marker == 'O') prefixBase = 8;
        if (marker == 'x' || marker == 'X') prefixBase = 16;
        if (prefixBase) {
            if (const auto n = parseInteger(std::string_view(textValue).substr(2), prefixBase))
                return Value(*n);
            // A recognised prefix with bad digits, such as "0x" or "0b2", does not go on to the
            // attempts below.
            return fallback;
        }
    }
    // The requested base is tried first and decimal second: "19" with base 8 fails on the 9 and
    // then parses as 19. The range test keeps to the bases from_chars permits.
    if (base != 10 && base >= 2 && base <= 36 && !textValue.empty())
        if (const auto n = parseInteger(textValue, static_cast<int>(base))) return Value(*n);
    if (const auto n = parseInteger(textValue, 10)) return Value(*n);
    return fallback;
}

// Scales by a power of ten, rounds to a whole number and scales back: 3.14159 at precision 2 goes
// through 314.159 and 314 to 3.14. A number always comes back as a double, even when it was an
// integer, while other values return unchanged.
Value round(const Array& args, const KeywordArguments& kwargs, Environment&) {
    if (args.empty()) return Value(0.0);
    const auto bound = bindAfterPiped(args, kwargs, {"precision", "method"},
                                      {{"precision", Value(0)}, {"method", Value("common")}});
    const Value& v = args.front();
    if (!v.isNumber()) return v;
    const double value = v.toDouble();
    const std::int64_t precision = bound.at("precision").isInt() ? bound.at("precision").asInt() : 0;
    const std::string method = bound.at("method").isString() ? bound.at("method").asString() : "common";
    // A negative precision rounds to the left of the point: with -2, 1234 is scaled to about
    // 12.34, rounded to 12 and scaled back to 1200.
    const double factor = std::pow(10.0, static_cast<double>(precision));
    // std::round takes halves away from zero, so 2.5 gives 3 and -2.5 gives -3.
    if (method == "common") return Value(std::round(value * factor) / factor);
    if (method == "ceil") return Value(std::ceil(value * factor) / factor);
    if (method == "floor") return Value(std::floor(value * factor) / factor);
    // An unknown method name leaves the number unrounded and raises no error.
    return Value(value);
}

Value defaultFilter(const Array& args, const KeywordArguments& kwargs, Environment&) {
    const Value v = args.empty() ? Value::undefined() : args.front();
    const auto bound =
        bindAfterPiped(args, kwargs, {"default_value", "boolean"}, {{"boolean", Value(false)}});
    if (v.isUndefined()) return bound.at("default_value");
    // With `boolean` set, the value false is replaced as well. Null, zero and the empty string
    // still pass through unchanged.
    if (bound.at("boolean").isTruthy() && v.isBoolean() && !v.asBool()) return bound.at("default_value");
    return v;
}

} // namespace Jinja::Filters
