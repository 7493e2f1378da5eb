/*
 * Keeps one stop flag per window in a hash map. Each operation holds the mutex for its whole
 * lookup or change, so threads can set, poll and remove flags without further locking.
 */
#include "ZuvudiDedi/EarlyStopActor.h"

#include <cstring>

namespace ZuvudiDedi {

std::size_t EarlyStopActor::UUIDHash::operator()(const Platform::UUID& id) const noexcept {
    // The identifiers are random, so any eight of their bytes spread well.
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    std::memcpy(&a, id.bytes.data(), 8);
    std::memcpy(&b, id.bytes.data() + 8, 8);
    // Multiplying one half first keeps identifiers with equal halves from all cancelling to zero.
    return static_cast<std::size_t>(a ^ (b * 0x9E3779B97F4A7C15ull));
}

void EarlyStopActor::set(bool value, const Platform::UUID& windowId) {
    std::lock_guard guard(mutex_);
    shouldStop_[windowId] = value;
}

bool EarlyStopActor::get(const Platform::UUID& windowId) const {
    std::lock_guard guard(mutex_);
    // find() rather than operator[], so that polling adds no entry.
    const auto found = shouldStop_.find(windowId);
    return found != shouldStop_.end() && found->second;
}

std::optional<bool> EarlyStopActor::remove(const Platform::UUID& windowId) {
    std::lock_guard guard(mutex_);
    const auto found = shouldStop_.find(windowId);
    if (found == shouldStop_.end()) return std::nullopt;
    // Copied first, since erasing invalidates the iterator.
    const bool value = found->second;
    shouldStop_.erase(found);
    return value;
}

} // namespace ZuvudiDedi
