/*
 * Turns values and containers into readable text. debugText picks a form for the type at compile
 * time, taking the first branch that fits, and calls itself for the content of an optional;
 * string-like values go through quotedText. The array and dictionary functions walk a container
 * once and join what debugText returns for its elements. No state is kept between calls.
 */
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace InternalCollectionsUtilities {

// How a value shows inside a container's description: strings quoted with escapes, characters
// in single quotes, numbers and booleans as they read. A type may provide `debugDescription()`
// or a `debugText(const T&)` found by argument-dependent lookup.
inline std::string quotedText(std::string_view text, char quote) {
    std::string result(1, quote);
    for (const char c : text) {
        switch (c) {
        case '"':
            // The backslash is added just when this character is also the delimiter: a"b becomes
            // "a\"b" in double quotes but stays a"b inside single quotes.
            result += quote == '"' ? "\\\"" : "\"";
            break;
        case '\'':
            result += quote == '\'' ? "\\'" : "'";
            break;
        case '\\':
            result += "\\\\";
            break;
        case '\n':
            result += "\\n";
            break;
        case '\r':
            result += "\\r";
            break;
        case '\t':
            result += "\\t";
            break;
        case '\0':
            result += "\\0";
            break;
        default:
            result += c;
        }
    }
    result += quote;
    return result;
}

template <class T> std::string debugText(const T& value);

namespace detail {
template <class T>
concept HasDebugDescription = requires(const T& v) {
    { v.debugDescription() } -> std::convertible_to<std::string>;
};
template <class T>
concept Streamable = requires(std::ostream& out, const T& v) {
    out << v;
};
} // namespace detail

template <class T> std::string debugText(const T& value) {
    // bool and char are integral types too, so both must be tested before the integral branch;
    // otherwise true would read 1 and the letter A would read 65.
    if constexpr (std::is_same_v<T, bool>) {
        return value ? "true" : "false";
    } else if constexpr (std::is_same_v<T, char>) {
        return quotedText(std::string_view(&value, 1), '"');
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        // C strings also land here, so a char pointer must be non-null and end in a zero byte.
        return quotedText(std::string_view(value), '"');
    } else if constexpr (std::is_integral_v<T>) {
        return std::to_string(value);
    } else if constexpr (std::is_floating_point_v<T>) {
        char buffer[64];
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
        std::string text(buffer, result.ptr);
        // to_chars writes 3.0 as "3", so ".0" is added to keep it distinct from an integer. Text
        // with a point or an exponent, and "inf" or "nan", contains one of these letters and stays
        // as it is.
        if (text.find_first_of(".eni") == std::string::npos) text += ".0";
        return text;
    } else if constexpr (requires {
                             typename T::value_type;
                             requires std::same_as<T, std::optional<typename T::value_type>>;
                         }) {
        return value ? "Optional(" + debugText(*value) + ")" : std::string("nil");
    } else if constexpr (detail::HasDebugDescription<T>) {
        // Tested before streaming, so a type that offers both uses its debugDescription.
        return value.debugDescription();
    } else if constexpr (detail::Streamable<T>) {
        std::ostringstream out;
        out << value;
        return out.str();
    } else {
        return "(value)";
    }
}

// "[" + the elements' debug texts separated by ", " + "]".
template <class Collection> std::string arrayDescription(const Collection& collection) {
    std::string text = "[";
    bool first = true;
    for (const auto& element : collection) {
        if (!first) text += ", ";
        first = false;
        // The unqualified call lets argument-dependent lookup find an element type's own
        // debugText.
        text += debugText(element);
    }
    return text + "]";
}

// "[:]" when empty, else "[" + "key: value" pairs separated by ", " + "]".
template <class Collection> std::string dictionaryDescription(const Collection& collection) {
    std::string text = "[";
    bool first = true;
    for (const auto& [key, value] : collection) {
        if (!first) text += ", ";
        first = false;
        text += debugText(key);
        text += ": ";
        text += debugText(value);
    }
    // first is still true when the loop met no pair.
    if (first) return "[:]";
    return text + "]";
}

inline std::string addressString(const void* address) {
    static const char digits[] = "0123456789abcdef";
    auto value = reinterpret_cast<std::uintptr_t>(address);
    std::string text;
    // Digits come out lowest first and go in at the front: 0x2f yields f, then 2. The do-while
    // runs once even for zero, giving "0x0".
    do {
        text.insert(text.begin(), digits[value & 15]);
        value >>= 4;
    } while (value != 0);
    return "0x" + text;
}

} // namespace InternalCollectionsUtilities
