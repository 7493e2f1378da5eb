#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dz {

// How well a decoded window compresses: its size over its DEFLATE-compressed size. A window
// caught in a loop repeats itself and compresses far better than speech does.
struct TextUtilities {
    // Tokens as 4-byte little-endian integers. Positive infinity when compression fails.
    static float compressionRatio(const std::vector<std::int64_t>& tokens);
    // UTF-8 bytes of the text. Positive infinity for an empty text or a failed compression.
    static float compressionRatio(std::string_view text);
};

inline float compressionRatio(const std::vector<std::int64_t>& tokens) {
    return TextUtilities::compressionRatio(tokens);
}
inline float compressionRatio(std::string_view text) {
    return TextUtilities::compressionRatio(text);
}

} // namespace dz
