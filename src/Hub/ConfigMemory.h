#pragma once

// Memory for the large tables made from configuration files (a tokenizer's vocabulary, merges and
// their indexes). Such a table is written all over right after it is allocated, so its pages are
// made resident in one call beforehand rather than one page fault at a time; on virtual machines
// a fault can cost tens of microseconds, which adds up to most of a load's time.

#include <algorithm>
#include <cstddef>
#include <iterator>

namespace Hub {

// Makes the whole pages inside [data, data + bytes) resident and writable. Does nothing for
// less than 64 KiB, and where the system cannot (the pages then come one fault at a time, as
// usual). The contents are unchanged.
void prefaultPages(void* data, std::size_t bytes) noexcept;

// Room in a vector or string for `count` elements in all, all of it resident. The new block is made
// resident before the elements move into it, so the move does not fault in its pages one by one.
template <class Container> void reserveResident(Container& container, std::size_t count) {
    if (count <= container.capacity()) return;
    Container fresh;
    fresh.reserve(count);
    prefaultPages(fresh.data(), fresh.capacity() * sizeof(*fresh.data()));
    if (container.empty()) {
        container.swap(fresh);
        return;
    }
    fresh.insert(fresh.end(), std::make_move_iterator(container.begin()),
                 std::make_move_iterator(container.end()));
    container.swap(fresh);
}

// Room for `extra` more elements, growing by doubling as a vector does.
template <class Container> void growResident(Container& container, std::size_t extra) {
    const std::size_t needed = container.size() + extra;
    if (needed <= container.capacity()) return;
    reserveResident(container, std::max({needed, container.capacity() * 2, std::size_t(64)}));
}

} // namespace Hub
