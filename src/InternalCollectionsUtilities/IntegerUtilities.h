#pragma once

#include <bit>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>

namespace InternalCollectionsUtilities {

// Shifts that give 0 for a distance of the word width or more, where the built-in operators are
// undefined.
constexpr std::uint64_t shiftLeft(std::uint64_t value, std::uint64_t distance) noexcept {
    return distance >= 64 ? 0 : value << distance;
}
constexpr std::uint64_t shiftRight(std::uint64_t value, std::uint64_t distance) noexcept {
    return distance >= 64 ? 0 : value >> distance;
}

// The smallest power of two not below the value; 0 for values of 0 or less.
template <std::integral T> constexpr T roundUpToPowerOfTwo(T value) noexcept {
    if (value <= 0) return 0;
    using U = std::make_unsigned_t<T>;
    const U v = static_cast<U>(value);
    const int width = std::numeric_limits<U>::digits;
    const int shift = width - std::countl_zero(static_cast<U>(v - 1));
    if (shift >= width) return 0; // not representable
    return static_cast<T>(U(1) << shift);
}

template <std::integral T> constexpr T nonzeroBitCount(T value) noexcept {
    return static_cast<T>(std::popcount(static_cast<std::make_unsigned_t<T>>(value)));
}

// The number of set bits below a bit position.
template <std::integral T> constexpr int rankOfBit(T value, int position) noexcept {
    using U = std::make_unsigned_t<T>;
    const U v = static_cast<U>(value);
    const int width = std::numeric_limits<U>::digits;
    if (position <= 0) return 0;
    if (position >= width) return std::popcount(v);
    return std::popcount(static_cast<U>(v & ((U(1) << position) - 1)));
}

// The position of the set bit of rank n (0 = lowest), by binary descent over halves.
template <class U>
requires(std::same_as<U, std::uint64_t> || std::same_as<U, std::uint32_t> ||
         std::same_as<U, std::uint16_t>) constexpr std::optional<int> bitRanked(U word, unsigned n) noexcept {
    int base = 0;
    std::uint64_t w = word;
    for (int half = std::numeric_limits<U>::digits / 2; half >= 2; half /= 2) {
        const auto c = static_cast<unsigned>(std::popcount((w >> base) & ((std::uint64_t(1) << half) - 1)));
        if (n >= c) {
            n -= c;
            base += half;
        }
    }
    const unsigned b = (w >> base) & 1;
    if (n > b) return std::nullopt;
    if (n >= b) base += 1;
    if (((w >> base) & 1) != 0 && base < std::numeric_limits<U>::digits) return base;
    return std::nullopt;
}

// The most significant set bit (these names count from the most significant end).
constexpr std::optional<int> firstSetBit(std::uint64_t value) noexcept {
    if (value == 0) return std::nullopt;
    return 63 - std::countl_zero(value);
}
constexpr std::optional<int> lastSetBit(std::uint64_t value) noexcept {
    if (value == 0) return std::nullopt;
    return std::countr_zero(value);
}

constexpr std::uint64_t reversedBits(std::uint64_t v) noexcept {
    v = ((v >> 1) & 0x5555555555555555ull) | ((v & 0x5555555555555555ull) << 1);
    v = ((v >> 2) & 0x3333333333333333ull) | ((v & 0x3333333333333333ull) << 2);
    v = ((v >> 4) & 0x0F0F0F0F0F0F0F0Full) | ((v & 0x0F0F0F0F0F0F0F0Full) << 4);
    v = ((v >> 8) & 0x00FF00FF00FF00FFull) | ((v & 0x00FF00FF00FF00FFull) << 8);
    v = ((v >> 16) & 0x0000FFFF0000FFFFull) | ((v & 0x0000FFFF0000FFFFull) << 16);
    return (v >> 32) | (v << 32);
}

} // namespace InternalCollectionsUtilities
