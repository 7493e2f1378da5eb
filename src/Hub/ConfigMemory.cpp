#include "Hub/ConfigMemory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace Hub {

void prefaultPages(void* data, std::size_t bytes) noexcept {
    constexpr std::size_t minimum = 64 << 10;
    if (data == nullptr || bytes < minimum) return;
    static const std::uintptr_t pageSize = [] {
        const long size = ::sysconf(_SC_PAGESIZE);
        return size > 0 ? static_cast<std::uintptr_t>(size) : std::uintptr_t(4096);
    }();
    // Whole pages only; the partial ones at either end are shared with neighbouring allocations.
    const auto begin = (reinterpret_cast<std::uintptr_t>(data) + pageSize - 1) & ~(pageSize - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(pageSize - 1);
    if (end <= begin) return;
    // Fails on kernels before 5.14 and on memory that is not private anonymous; either way the
    // pages simply fault in later.
    (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
}

void preferLargePages(void* data, std::size_t bytes) noexcept {
    constexpr std::uintptr_t large = std::uintptr_t(2) << 20;
    const auto begin = (reinterpret_cast<std::uintptr_t>(data) + large - 1) & ~(large - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(large - 1);
    if (end <= begin) return;
    (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

} // namespace Hub
