#pragma once

// Strings that keep canonically equivalent texts apart: a precomposed é (U+00E9) and e followed by
// U+0301 are two different keys. Equality, hashing and ordering look at the UTF-16 code units only;
// nothing is normalized.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Foundation/Error.h"

namespace Hub {

// Thrown by position arithmetic and slicing when a position leaves 0 ... count.
class IndexOutOfBoundsError : public Platform::Error {
public:
    IndexOutOfBoundsError() : Platform::Error("Index out of bounds") {}
};

// One character (extended grapheme cluster) as its UTF-16 code units.
class BinaryDistinctCharacter {
public:
    std::u16string bytes;

    BinaryDistinctCharacter() = default;
    BinaryDistinctCharacter(const char* utf8) : BinaryDistinctCharacter(std::string_view(utf8)) {}
    BinaryDistinctCharacter(std::string_view utf8);
    BinaryDistinctCharacter(const std::string& utf8) : BinaryDistinctCharacter(std::string_view(utf8)) {}
    explicit BinaryDistinctCharacter(std::u16string units) : bytes(std::move(units)) {}

    // BinaryDistinctCharacter('é', bytes: ["0xE9"])
    std::string description() const;

    friend bool operator==(const BinaryDistinctCharacter&, const BinaryDistinctCharacter&) = default;
};

class BinaryDistinctString {
public:
    // The code units exactly as they were taken from the source text; the only stored state.
    std::u16string value;

    BinaryDistinctString() = default;
    // From UTF-8 text; ill-formed sequences become U+FFFD.
    BinaryDistinctString(const char* utf8) : BinaryDistinctString(std::string_view(utf8)) {}
    BinaryDistinctString(std::string_view utf8);
    BinaryDistinctString(const std::string& utf8) : BinaryDistinctString(std::string_view(utf8)) {}
    explicit BinaryDistinctString(std::u16string units) : value(std::move(units)) {}
    explicit BinaryDistinctString(std::u16string_view units) : value(units) {}
    explicit BinaryDistinctString(const std::vector<BinaryDistinctCharacter>& characters);

    // Text views, computed on every call. Lone surrogates read as U+FFFD.
    std::string string() const;
    std::string description() const { return string(); }
    // Characters (extended grapheme clusters), not code units.
    std::int64_t count() const;
    std::int64_t endIndex() const { return count(); }
    bool empty() const noexcept { return value.empty(); }

    friend bool operator==(const BinaryDistinctString&, const BinaryDistinctString&) = default;
    // Unsigned code-unit order: a character above U+FFFF (high surrogate first) sorts before U+E000.
    friend std::strong_ordering operator<=>(const BinaryDistinctString& a, const BinaryDistinctString& b) {
        return a.value.compare(b.value) <=> 0;
    }
    friend BinaryDistinctString operator+(const BinaryDistinctString& a, const BinaryDistinctString& b) {
        return BinaryDistinctString(a.value + b.value);
    }

    bool hasPrefix(const BinaryDistinctString& prefix) const;
    bool hasSuffix(const BinaryDistinctString& suffix) const;
    // Unicode full lower-casing, independent of the locale.
    BinaryDistinctString lowercased() const;
    // Replaces every occurrence of `target`'s code units, left to right; an empty target changes nothing.
    BinaryDistinctString replacingOccurrences(const BinaryDistinctString& target,
                                              const BinaryDistinctString& replacement) const;

    // Character positions. `index` throws IndexOutOfBoundsError unless the result lies in 0 ... count.
    std::int64_t index(std::int64_t i, std::int64_t offsetBy) const;
    // i + offsetBy, or nothing when that sum is greater than `limitedBy` (or does not fit).
    static std::optional<std::int64_t> index(std::int64_t i, std::int64_t offsetBy, std::int64_t limitedBy);
    // The characters lower ..< upper; throws IndexOutOfBoundsError when lower < 0 or upper > count.
    BinaryDistinctString slice(std::int64_t lower, std::int64_t upper) const;
    // The characters from `lower` to the end.
    BinaryDistinctString slice(std::int64_t lower) const;

    // One entry per character, in text order.
    std::vector<BinaryDistinctCharacter> characters() const;
};

// A fast hash of code units (eight bytes per step, then a final avalanche so every bit of the result
// depends on every input bit; hash tables may use the low bits directly).
inline std::size_t hashCodeUnits(std::u16string_view units) noexcept {
    constexpr std::uint64_t multiplier = 0x9E3779B97F4A7C15ull;
    std::uint64_t h = units.size() * multiplier;
    const char16_t* p = units.data();
    std::size_t n = units.size();
    for (; n >= 4; n -= 4, p += 4) {
        const std::uint64_t word = std::uint64_t(p[0]) | std::uint64_t(p[1]) << 16 |
                                   std::uint64_t(p[2]) << 32 | std::uint64_t(p[3]) << 48;
        h = ((h << 5 | h >> 59) ^ word) * multiplier;
    }
    std::uint64_t tail = 0;
    for (std::size_t i = 0; i < n; ++i) tail |= std::uint64_t(p[i]) << (16 * i);
    h = ((h << 5 | h >> 59) ^ tail) * multiplier;
    h ^= h >> 32;
    h *= 0xD6E8FEB86659FD93ull;
    h ^= h >> 32;
    return static_cast<std::size_t>(h);
}

// UTF-16 <-> UTF-8 conversions used across the hub client. Ill-formed input becomes U+FFFD.
std::u16string utf16FromUtf8(std::string_view utf8);
std::string utf8FromUtf16(std::u16string_view utf16);

} // namespace Hub

template <> struct std::hash<Hub::BinaryDistinctString> {
    std::size_t operator()(const Hub::BinaryDistinctString& s) const noexcept {
        return Hub::hashCodeUnits(s.value);
    }
};

template <> struct std::hash<Hub::BinaryDistinctCharacter> {
    std::size_t operator()(const Hub::BinaryDistinctCharacter& c) const noexcept {
        return Hub::hashCodeUnits(c.bytes);
    }
};

namespace Hub {

// Merges `other` into `dictionary`: new keys are inserted, an existing key keeps
// strategy(current, incoming). `other` may be keyed by BinaryDistinctString or by UTF-8 text; text
// keys are converted first, so a precomposed é never meets e + U+0301.
template <class Map, class Other, class Strategy>
void merge(Map& dictionary, const Other& other, Strategy strategy) {
    for (const auto& [key, incoming] : other) {
        BinaryDistinctString converted(key);
        auto it = dictionary.find(converted);
        if (it == dictionary.end()) {
            dictionary.emplace(std::move(converted), incoming);
        } else {
            it->second = strategy(it->second, incoming);
        }
    }
}

// The merged copy; `dictionary` is unchanged.
template <class Map, class Other, class Strategy>
Map merging(const Map& dictionary, const Other& other, Strategy strategy) {
    Map result = dictionary;
    merge(result, other, std::move(strategy));
    return result;
}

} // namespace Hub
