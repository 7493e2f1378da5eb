#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

namespace InternalCollectionsUtilities {

// A generator seeded from the system's random source, for the shuffles without one.
inline std::mt19937_64 systemRandomGenerator() {
    std::random_device device;
    return std::mt19937_64((static_cast<std::uint64_t>(device()) << 32) ^ device());
}

// The offsets 0 ..< count in the order that `lessAt(a, b)` sorts them. Sorting offsets instead
// of the elements means a throwing comparison leaves the elements as they were.
template <class LessAt> std::vector<std::size_t> sortedOffsets(std::size_t count, LessAt&& lessAt) {
    std::vector<std::size_t> order(count);
    std::iota(order.begin(), order.end(), std::size_t(0));
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return static_cast<bool>(lessAt(a, b)); });
    return order;
}

} // namespace InternalCollectionsUtilities
