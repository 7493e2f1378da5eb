#pragma once

// Fast element access to a step's logits: a Float16 array of shape [1, 1, V].

#include <cstdint>

#include "Platform/Foundation/Float16.h"
#include "Platform/ML/MultiArray.h"

namespace dz::logits {

// Half to single precision through a table of all 65536 values (exact).
float toFloat(Platform::Float16 value) noexcept;

// The scores of one step, addressed by token id through the array's last stride.
struct View {
    Platform::Float16* data = nullptr;
    std::int64_t count = 0;
    std::int64_t stride = 1;

    float operator[](std::int64_t id) const noexcept { return toFloat(data[id * stride]); }
    void suppress(std::int64_t id) const noexcept { data[id * stride] = negativeInfinity(); }
    // Suppresses ids [lower, upper), clamped to the vocabulary.
    void suppress(std::int64_t lower, std::int64_t upper) const noexcept;

    static Platform::Float16 negativeInfinity() noexcept { return Platform::Float16::fromBits(0xFC00); }
};

// The view of a [1, 1, V] Float16 array. Throws WhisperError(decodingLogitsFailed) for another
// shape or element type.
View view(const ML::MultiArray& logits);

} // namespace dz::logits
