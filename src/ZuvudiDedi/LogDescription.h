/*
 * Picks the text form of a value at compile time: logDescription tests the type in one chain of
 * branches and the first match wins, so the order of the branches decides what a type that fits
 * several of them prints. logDebugDescription is the variant for values inside a list or an
 * optional; the two call each other, which carries nesting to any depth. A type of its own joins
 * in through a description() member, a free description function or a stream operator.
 */
#pragma once

// The plain textual description of a value, as a log line shows it: strings as they are,
// numbers in their shortest round-trip form ("0.1", "1.0"), lists as ["a", "b"].

#include <charconv>
#include <concepts>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/Float16.h"
#include "Platform/Foundation/UUID.h"

namespace ZuvudiDedi {

namespace detail {

std::string describeDouble(double value);
std::string describeFloat(float value);
std::string describeFloat16(Platform::Float16 value);

template <class T>
concept HasDescriptionMember = requires(const T& v) {
    { v.description() } -> std::convertible_to<std::string>;
};

// The unqualified call is found by argument-dependent lookup, so the function has to live in the
// namespace of T.
template <class T>
concept HasDescriptionFunction = requires(const T& v) {
    { description(v) } -> std::convertible_to<std::string_view>;
};

template <class T>
concept Streamable = requires(std::ostream& os, const T& v) {
    os << v;
};

template <class T> struct IsVector : std::false_type {};
template <class T, class A> struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};

} // namespace detail

// Declared ahead for logDebugDescription: with built-in and std types, argument-dependent lookup
// would not find a later declaration.
template <class T> std::string logDescription(const T& value);

// Inside lists and optionals, texts are quoted so their borders stay visible.
template <class T> std::string logDebugDescription(const T& value) {
    // Quotes inside the text are not escaped, and a char is no text here: a vector holding 'a'
    // prints [a], one holding "a" prints ["a"].
    if constexpr (std::is_convertible_v<const T&, std::string_view> && !std::is_same_v<T, std::nullptr_t>) {
        return "\"" + std::string(std::string_view(value)) + "\"";
    } else {
        return logDescription(value);
    }
}

template <class T> std::string logDescription(const T& value) {
    // bool and char come before the integral branch, which would print true as 1 and 'a' as 97.
    if constexpr (std::is_same_v<T, bool>) {
        return value ? "true" : "false";
    } else if constexpr (std::is_same_v<T, char>) {
        return std::string(1, value);
    } else if constexpr (std::is_convertible_v<const T&, std::string_view> &&
                         !std::is_same_v<T, std::nullptr_t>) {
        return std::string(std::string_view(value));
    } else if constexpr (std::is_integral_v<T>) {
        return std::to_string(value);
    } else if constexpr (std::is_same_v<T, float>) {
        return detail::describeFloat(value);
    } else if constexpr (std::is_floating_point_v<T>) {
        return detail::describeDouble(static_cast<double>(value));
    } else if constexpr (std::is_same_v<T, Platform::Float16>) {
        return detail::describeFloat16(value);
    } else if constexpr (std::is_same_v<T, Platform::UUID>) {
        return value.uuidString();
    } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
        return value.string();
    } else if constexpr (std::is_base_of_v<Platform::Error, T>) {
        // Tested before std::exception, so a type that is both gives its localized description and
        // not what().
        return value.localizedDescription();
    } else if constexpr (std::is_base_of_v<std::exception, T>) {
        return value.what();
    } else if constexpr (detail::IsOptional<T>::value) {
        // An optional holding "a" gives Optional("a"), an empty one nil.
        return value ? "Optional(" + logDebugDescription(*value) + ")" : "nil";
    } else if constexpr (detail::IsVector<T>::value) {
        std::string text = "[";
        bool first = true;
        for (const auto& element : value) {
            if (!first) text += ", ";
            first = false;
            text += logDebugDescription(element);
        }
        return text + "]";
    } else if constexpr (detail::HasDescriptionMember<T>) {
        return std::string(value.description());
    } else if constexpr (detail::HasDescriptionFunction<T>) {
        return std::string(description(value));
    } else if constexpr (std::is_enum_v<T>) {
        // Reached only by enums without a description of their own.
        return std::to_string(static_cast<std::underlying_type_t<T>>(value));
    } else if constexpr (detail::Streamable<T>) {
        std::ostringstream out;
        out << value;
        return out.str();
    } else {
        // The condition depends on T, so it fails only when a type really ends up in this branch.
        static_assert(sizeof(T) == 0, "no log description for this type");
    }
}

} // namespace ZuvudiDedi
