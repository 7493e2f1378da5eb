#pragma once

// Fast element access to a step's logits: a Float16 array of shape [1, 1, V].

#include <bit>
#include <cstdint>

#include "Platform/Foundation/Float16.h"
#include "Platform/ML/MultiArray.h"

namespace dz::logits {

// All 65536 half-precision values in single precision, indexed by their bits (exact).
const float* halfToFloatTable() noexcept;

inline float toFloat(Platform::Float16 value) noexcept {
    return halfToFloatTable()[value.bits];
}

// Four single-precision lanes (one SSE register) and their integer twin.
using Float4 = float __attribute__((vector_size(16)));
using Int4 = std::int32_t __attribute__((vector_size(16)));

// e^x for x <= 0, lane by lane, to about one unit in the last place; x below -87 (and -inf, and
// NaN) gives a value under 1e-37 instead of 0, which no sum over a vocabulary can notice.
inline Float4 expNonPositive(Float4 x) noexcept {
    const Float4 zero = Float4{} + 0.0f;
    const Float4 lowest = Float4{} - 87.0f;
    x = x < zero ? x : zero;
    x = x > lowest ? x : lowest; // also takes NaN to the lowest value
    const Float4 n = (x * 1.44269504088896341f + 12582912.0f) - 12582912.0f; // round(x / ln 2)
    const Float4 r = x - n * 0.693359375f + n * 2.12194440e-4f;
    Float4 p = Float4{} + 1.9875691500e-4f;
    p = p * r + 1.3981999507e-3f;
    p = p * r + 8.3334519073e-3f;
    p = p * r + 4.1665795894e-2f;
    p = p * r + 1.6666665459e-1f;
    p = p * r + 5.0000001201e-1f;
    p = p * r * r + r + 1.0f;
    const Int4 exponent = (__builtin_convertvector(n, Int4) + 127) << 23;
    return p * std::bit_cast<Float4>(exponent);
}

inline float expNonPositive(float x) noexcept {
    return expNonPositive(Float4{x, x, x, x})[0];
}

// The scores of one step, addressed by token id through the array's last stride.
struct View {
    Platform::Float16* data = nullptr;
    std::int64_t count = 0;
    std::int64_t stride = 1;
    const float* table = halfToFloatTable();

    float operator[](std::int64_t id) const noexcept { return table[data[id * stride].bits]; }
    void suppress(std::int64_t id) const noexcept { data[id * stride] = negativeInfinity(); }
    // Suppresses ids [lower, upper), clamped to the vocabulary.
    void suppress(std::int64_t lower, std::int64_t upper) const noexcept;

    static Platform::Float16 negativeInfinity() noexcept { return Platform::Float16::fromBits(0xFC00); }
};

// The sum of e^(scores[id] - shift) over ids [begin, end), with shift at least every score there.
inline float sumOfExponentials(const View& scores, std::int64_t begin, std::int64_t end,
                               float shift) noexcept {
    Float4 sums[2] = {Float4{}, Float4{}};
    std::int64_t id = begin;
    for (; id + 8 <= end; id += 8) {
        for (int half = 0; half < 2; ++half) {
            const std::int64_t at = id + 4 * half;
            const Float4 values = {scores[at], scores[at + 1], scores[at + 2], scores[at + 3]};
            sums[half] += expNonPositive(values - shift);
        }
    }
    float total = 0;
    for (; id < end; ++id) total += expNonPositive(scores[id] - shift);
    const Float4 both = sums[0] + sums[1];
    return total + ((both[0] + both[1]) + (both[2] + both[3]));
}

// The largest score over ids [begin, end), NaN skipped; -inf when there is none.
inline float maximum(const View& scores, std::int64_t begin, std::int64_t end) noexcept {
    constexpr int lanes = 8;
    float best[lanes];
    for (float& b : best) b = -__builtin_inff();
    std::int64_t id = begin;
    for (; id + lanes <= end; id += lanes) {
        for (int lane = 0; lane < lanes; ++lane) {
            const float v = scores[id + lane];
            best[lane] = v > best[lane] ? v : best[lane];
        }
    }
    float result = -__builtin_inff();
    for (; id < end; ++id) result = scores[id] > result ? scores[id] : result;
    for (float b : best) result = b > result ? b : result;
    return result;
}

// The view of a [1, 1, V] Float16 array. Throws WhisperError(decodingLogitsFailed) for another
// shape or element type.
View view(const ML::MultiArray& logits);

} // namespace dz::logits
