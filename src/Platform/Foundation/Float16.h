/*
 * Converts between 32-bit floats and 16-bit halves by integer work on their bit patterns, so it
 * also runs in constant expressions. Construction from a float narrows through fromFloat, which is
 * where precision is lost; reading as a float widens through toFloat, which is exact.
 */
#pragma once

#include <bit>
#include <cstdint>

namespace Platform {

// IEEE 754 binary16 stored as its bits; conversions round to nearest, ties to even.
struct Float16 {
    std::uint16_t bits = 0;

    constexpr Float16() = default;
    constexpr explicit Float16(float value) : bits(fromFloat(value)) {}

    static constexpr Float16 fromBits(std::uint16_t raw) {
        Float16 h;
        h.bits = raw;
        return h;
    }

    constexpr operator float() const { return toFloat(bits); }

    // Compared as floats, not as bits: +0 equals -0, and a NaN differs from itself.
    friend constexpr bool operator==(Float16 a, Float16 b) { return float(a) == float(b); }

    static constexpr std::uint16_t fromFloat(float value) {
        const std::uint32_t f = std::bit_cast<std::uint32_t>(value);
        const std::uint32_t sign = (f >> 16) & 0x8000u;
        const std::uint32_t absBits = f & 0x7fffffffu;
        if (absBits >= 0x7f800000u) { // Inf or NaN; keep NaN quiet and non-zero
            return static_cast<std::uint16_t>(sign | 0x7c00u | (absBits > 0x7f800000u ? 0x200u : 0u));
        }
        // 0x477ff000 is 65520, midway between the largest half, 65504, and 65536; the tie goes to
        // infinity.
        if (absBits >= 0x477ff000u) { // rounds to a value beyond the largest half
            return static_cast<std::uint16_t>(sign | 0x7c00u);
        }
        if (absBits < 0x38800000u) { // below the smallest normal half: subnormal or zero
            if (absBits < 0x33000000u) return static_cast<std::uint16_t>(sign); // < half of min subnormal
            const std::uint32_t exponent = absBits >> 23;
            const std::uint32_t mantissa = (absBits & 0x7fffffu) | 0x800000u;
            // The shift leaves a count of 2^-24 steps: 2^-24 itself has exponent 103, so shift 23
            // and result 1.
            const std::uint32_t shift = 126u - exponent; // 14..24
            std::uint32_t half = mantissa >> shift;
            const std::uint32_t rest = mantissa & ((1u << shift) - 1u);
            const std::uint32_t halfway = 1u << (shift - 1u);
            if (rest > halfway || (rest == halfway && (half & 1u))) ++half;
            return static_cast<std::uint16_t>(sign | half);
        }
        // Subtracting 112 << 23 moves the exponent bias from 127 to 15: 1.0f, 0x3f800000, becomes
        // 0x3c00.
        std::uint32_t half = ((absBits - 0x38000000u) >> 13);
        const std::uint32_t rest = absBits & 0x1fffu;
        // A carry out of the mantissa runs into the exponent, which is the correct next power of
        // two; it cannot reach infinity, as that range returned above.
        if (rest > 0x1000u || (rest == 0x1000u && (half & 1u))) ++half;
        return static_cast<std::uint16_t>(sign | half);
    }

    static constexpr float toFloat(std::uint16_t h) {
        const std::uint32_t sign = (std::uint32_t(h) & 0x8000u) << 16;
        const std::uint32_t exponent = (h >> 10) & 0x1fu;
        std::uint32_t mantissa = h & 0x3ffu;
        if (exponent == 0x1f) return std::bit_cast<float>(sign | 0x7f800000u | (mantissa << 13));
        if (exponent == 0) {
            if (mantissa == 0) return std::bit_cast<float>(sign);
            // Shifts until the implicit leading bit appears: mantissa 1 takes ten shifts, e ends
            // at 9, and exponent 103 gives 2^-24.
            int e = -1;
            do {
                ++e;
                mantissa <<= 1;
            } while ((mantissa & 0x400u) == 0);
            return std::bit_cast<float>(sign | ((112u - e) << 23) | ((mantissa & 0x3ffu) << 13));
        }
        return std::bit_cast<float>(sign | ((exponent + 112u) << 23) | (mantissa << 13));
    }
};

static_assert(sizeof(Float16) == 2, "Float16 must stay two bytes: arrays of it are model storage");

} // namespace Platform
