/*
 * Holds, per thread, the limits and the work meter of the current render, and throws a JinjaError
 * when a size or the meter goes over. ActiveLimits swaps a pointer in and puts the previous one
 * back, so nested guards must end in reverse order. Budget differs: only the one that found no
 * meter installs its own and removes it.
 */
#include "Jinja/Limits.h"

#include <cstdint>
#include <string>

#include "Jinja/Error.h"

namespace Jinja {

namespace {
thread_local const Limits* activeLimits = nullptr;
}

const Limits& Limits::defaults() {
    static const Limits limits;
    return limits;
}

const Limits& Limits::active() {
    return activeLimits ? *activeLimits : defaults();
}

void Limits::checkStringSize(std::size_t bytes) {
    const std::size_t limit = active().maxStringBytes;
    if (bytes > limit)
        throw JinjaError::runtime("String exceeds the limit of " + std::to_string(limit) + " bytes");
}

void Limits::checkCollectionSize(std::size_t count) {
    const std::size_t limit = active().maxCollectionSize;
    if (count > limit)
        throw JinjaError::runtime("Collection exceeds the limit of " + std::to_string(limit) + " elements");
}

namespace Work {

namespace detail {
constinit thread_local Meter* meter = nullptr;

void exceeded() {
    // The meter stays over its limit: whatever runs while the error unwinds fails again at once.
    throw JinjaError::runtime(std::string(meter->activity) + " exceeded " + std::to_string(meter->steps) +
                              " evaluation steps");
}
} // namespace detail

Budget::Budget(std::uint64_t limit, const char* activity) {
    if (detail::meter) return;
    own_.steps = limit;
    own_.activity = activity;
    // Saturates instead of wrapping: the default 50,000,000 steps become 9,600,000,000 units,
    // while a limit above UINT64_MAX / 192 becomes UINT64_MAX.
    own_.limit = limit > UINT64_MAX / unitsPerStep ? UINT64_MAX : limit * unitsPerStep;
    detail::meter = &own_;
    owner_ = true;
}

Budget::~Budget() {
    if (owner_) detail::meter = nullptr;
}

} // namespace Work

ActiveLimits::ActiveLimits(const Limits& limits) : previous_(activeLimits) {
    // Only the address is kept, so the Limits object must outlive this guard.
    activeLimits = &limits;
}
ActiveLimits::~ActiveLimits() {
    activeLimits = previous_;
}

} // namespace Jinja
