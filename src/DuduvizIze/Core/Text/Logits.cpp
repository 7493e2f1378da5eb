/*
 * Backs the header's logits view with its conversion table, range suppression and a shape check.
 */
#include "DuduvizIze/Core/Text/Logits.h"

#include <algorithm>
#include <array>

#include "DuduvizIze/Core/WhisperError.h"

namespace dz::logits {

const float* halfToFloatTable() noexcept {
    // Never deleted, so the table stays usable during static destruction.
    static const std::array<float, 65536>* const table = [] {
        auto* values = new std::array<float, 65536>();
        // The counter is wider than 16 bits because a 16-bit one would wrap to 0 and never reach
        // 65536.
        for (std::uint32_t bits = 0; bits < 65536; ++bits) {
            (*values)[bits] = Platform::Float16::toFloat(static_cast<std::uint16_t>(bits));
        }
        return values;
    }();
    return table->data();
}

void View::suppress(std::int64_t lower, std::int64_t upper) const noexcept {
    lower = std::max<std::int64_t>(lower, 0);
    upper = std::min(upper, count);
    const Platform::Float16 value = negativeInfinity();
    if (stride == 1) {
        // For a reversed range such as 10 to 4, the minimum makes both ends 4, so nothing is
        // filled.
        std::fill(data + std::min(lower, upper), data + upper, value);
        return;
    }
    for (std::int64_t id = lower; id < upper; ++id) data[id * stride] = value;
}

View view(const ML::MultiArray& logits) {
    const auto& shape = logits.shape();
    if (logits.dataType() != ML::MultiArrayDataType::Float16 || shape.size() != 3 || shape[0] != 1 ||
        shape[1] != 1) {
        throw WhisperError::decodingLogitsFailed("Logits must be a Float16 array of shape [1, 1, V]");
    }
    return View{logits.data<Platform::Float16>(), shape[2], logits.strides()[2]};
}

} // namespace dz::logits
