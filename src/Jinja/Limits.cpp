#include "Jinja/Limits.h"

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

ActiveLimits::ActiveLimits(const Limits& limits) : previous_(activeLimits) {
    activeLimits = &limits;
}
ActiveLimits::~ActiveLimits() {
    activeLimits = previous_;
}

} // namespace Jinja
