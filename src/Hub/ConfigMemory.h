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

// Asks for the whole 2 MiB pages inside [data, data + bytes) to be made large pages when they are
// first touched: one fault instead of 512. Does nothing where the system does not offer them.
void preferLargePages(void* data, std::size_t bytes) noexcept;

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

// Room for `extra` more elements in a table that can never hold more than `most` elements. Once it
// outgrows `direct` elements it takes room for `most` at once and never moves again: growing by
// doubling writes every element twice and touches twice the pages the table ends up with, which a
// fresh process pays for dearly. The room beyond what is used stays untouched (no memory is taken
// for it); the pages are made resident a MiB at a time, just ahead of use.
template <class Container> void growUpTo(Container& container, std::size_t extra, std::size_t most) {
    constexpr std::size_t direct = std::size_t(1) << 16;
    constexpr std::size_t step = std::size_t(1) << 20;
    constexpr std::size_t size = sizeof(*container.data());
    const std::size_t used = container.size();
    const std::size_t needed = used + extra;
    if (needed > container.capacity()) {
        if (needed <= direct || most < needed) return growResident(container, extra);
        Container fresh;
        fresh.reserve(most);
        fresh.insert(fresh.end(), std::make_move_iterator(container.begin()),
                     std::make_move_iterator(container.end()));
        container.swap(fresh);
        preferLargePages(container.data(), container.capacity() * size);
        // Resident up to the end of the MiB after the one the elements reach into.
        prefaultPages(container.data(),
                      std::min(container.capacity() * size, (needed * size / step + 2) * step));
        return;
    }
    if (container.capacity() <= 2 * direct) return;
    // Crossing into a MiB makes the next one resident.
    const std::size_t reached = needed * size / step;
    if (reached == used * size / step) return;
    auto* base = reinterpret_cast<unsigned char*>(container.data());
    const std::size_t from = (reached + 1) * step;
    const std::size_t to = std::min(container.capacity() * size, from + step);
    if (from < to) prefaultPages(base + from, to - from);
}

} // namespace Hub
