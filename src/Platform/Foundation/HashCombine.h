#pragma once

#include <cstddef>

namespace Platform {

// Mixes `value` into `seed`, so that hashes of the parts make one hash of a whole.
inline void hashCombine(std::size_t& seed, std::size_t value) noexcept {
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

} // namespace Platform
