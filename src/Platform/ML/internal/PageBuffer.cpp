#include "Platform/ML/internal/PageBuffer.h"

#include <sys/mman.h>

#include <cstdint>

namespace ML::internal {

namespace {

constexpr std::size_t hugePage = std::size_t(2) << 20;
constexpr std::size_t smallPage = 4096;

std::size_t roundUp(std::size_t value, std::size_t to) {
    return (value + to - 1) / to * to;
}

} // namespace

void* mapPages(std::size_t bytes, std::size_t& mappedBytes, void*& mapping) {
    // From half a huge page on: at most as much again in rounding, for a fraction of the faults.
    const bool huge = bytes >= hugePage / 2;
    const std::size_t used = roundUp(bytes, huge ? hugePage : smallPage);
    const std::size_t asked = used + (huge ? hugePage : 0); // room to align the start
    void* raw = ::mmap(nullptr, asked, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    if (!huge) {
        mapping = raw;
        mappedBytes = asked;
        return raw;
    }
    // Huge pages need a start on a huge-page boundary: the ends around it go back at once.
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = roundUp(start, hugePage);
    if (aligned > start) ::munmap(raw, aligned - start);
    const std::size_t tail = asked - (aligned - start) - used;
    if (tail > 0) ::munmap(reinterpret_cast<void*>(aligned + used), tail);
    void* data = reinterpret_cast<void*>(aligned);
    ::madvise(data, used, MADV_HUGEPAGE); // advice only: small pages if the system has none
    mapping = data;
    mappedBytes = used;
    return data;
}

void unmapPages(void* mapping, std::size_t mappedBytes) noexcept {
    ::munmap(mapping, mappedBytes);
}

void discardPages(void* mapping, std::size_t mappedBytes, std::size_t from) noexcept {
    const std::size_t page = mappedBytes % hugePage == 0 ? hugePage : smallPage;
    const std::size_t begin = roundUp(from, page);
    if (begin < mappedBytes)
        ::madvise(static_cast<char*>(mapping) + begin, mappedBytes - begin, MADV_DONTNEED);
}

} // namespace ML::internal
