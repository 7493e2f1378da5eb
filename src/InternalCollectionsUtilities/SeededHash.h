#pragma once

#include <concepts>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

namespace InternalCollectionsUtilities {

// A 64-bit hash with a 64-bit seed mixed in. The hash tables take the low bits of it as a bucket,
// so every bit of the input must reach the low bits: identity hashes of integers would cluster.
// Each table seeds with its own storage address, so probe sequences differ from table to table
// and from run to run.
namespace hashing {

inline std::uint64_t foldedMultiply(std::uint64_t a, std::uint64_t b) noexcept {
    const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
    return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

inline constexpr std::uint64_t k0 = 0x9e3779b97f4a7c15ull;
inline constexpr std::uint64_t k1 = 0xbf58476d1ce4e5b9ull;
inline constexpr std::uint64_t k2 = 0x94d049bb133111ebull;
inline constexpr std::uint64_t k3 = 0xd6e8feb86659fd93ull;

inline std::uint64_t load64(const unsigned char* p) noexcept {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
inline std::uint64_t load32(const unsigned char* p) noexcept {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

inline std::uint64_t hashWord(std::uint64_t value, std::uint64_t seed) noexcept {
    const std::uint64_t s = seed ^ k3;
    return foldedMultiply(foldedMultiply(value ^ s, k1) ^ (s >> 7), k2);
}

inline std::uint64_t hashBytes(const void* data, std::size_t size, std::uint64_t seed) noexcept {
    const auto* p = static_cast<const unsigned char*>(data);
    std::uint64_t h = seed ^ k3 ^ (static_cast<std::uint64_t>(size) * k0);
    std::size_t n = size;
    while (n >= 16) {
        h = foldedMultiply(load64(p) ^ k1 ^ h, load64(p + 8) ^ k2);
        p += 16;
        n -= 16;
    }
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    if (n >= 8) {
        a = load64(p);
        b = load64(p + n - 8);
    } else if (n >= 4) {
        a = load32(p);
        b = load32(p + n - 4);
    } else if (n > 0) {
        a = (static_cast<std::uint64_t>(p[0]) << 16) | (static_cast<std::uint64_t>(p[n >> 1]) << 8) |
            p[n - 1];
    }
    h = foldedMultiply(a ^ k1 ^ h, b ^ k2 ^ n);
    return foldedMultiply(h ^ k3, k0);
}

} // namespace hashing

// The element hash of the ordered containers: `SeededHash<T>{}(value, seed)`. Specialize it for
// other element types; the fallback feeds `std::hash` through the 64-bit mixer.
template <class T, class = void> struct SeededHash {
    std::uint64_t operator()(const T& value, std::uint64_t seed) const {
        return hashing::hashWord(static_cast<std::uint64_t>(std::hash<T>{}(value)), seed);
    }
};

template <class T>
struct SeededHash<T, std::enable_if_t<std::is_integral_v<T> || std::is_enum_v<T> || std::is_pointer_v<T>>> {
    std::uint64_t operator()(T value, std::uint64_t seed) const noexcept {
        if constexpr (std::is_pointer_v<T>)
            return hashing::hashWord(reinterpret_cast<std::uintptr_t>(value), seed);
        else
            return hashing::hashWord(static_cast<std::uint64_t>(value), seed);
    }
};

// Strings hash their bytes, so std::string, std::string_view and C strings agree and can look
// each other up.
struct StringSeededHash {
    using is_transparent = void;
    std::uint64_t operator()(std::string_view text, std::uint64_t seed) const noexcept {
        return hashing::hashBytes(text.data(), text.size(), seed);
    }
};
template <> struct SeededHash<std::string> : StringSeededHash {};
template <> struct SeededHash<std::string_view> : StringSeededHash {};

} // namespace InternalCollectionsUtilities
