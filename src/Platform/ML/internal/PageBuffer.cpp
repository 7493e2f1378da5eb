#include "Platform/ML/internal/PageBuffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>

namespace ML::internal {

namespace {

constexpr std::size_t hugePage = hugePageBytes;
constexpr std::size_t smallPage = 4096;

std::size_t roundUp(std::size_t value, std::size_t to) {
    return (value + to - 1) / to * to;
}

// Faults the pages of [at, at + bytes) in with one call; advice only (they fault in as they are
// touched where the system cannot).
void populate(void* at, std::size_t bytes) {
#ifdef MADV_POPULATE_WRITE
    ::madvise(at, bytes, MADV_POPULATE_WRITE);
#else
    (void)at;
    (void)bytes;
#endif
}

} // namespace

void* mapPages(std::size_t bytes, std::size_t& mappedBytes, void*& mapping, bool usedWhole) {
    std::size_t used = roundUp(std::max<std::size_t>(bytes, 1), smallPage);
    // Whole huge pages as far as they go; the rest in small pages, faulted in at once (far faster
    // than one by one), rather than a huge page that is partly never used but resident all the same.
    // A rest of three quarters of a huge page or more is one all the same (hugePageRest).
    if (used % hugePage >= hugePageRest) used = roundUp(used, hugePage);
    const std::size_t body = used / hugePage * hugePage;
    if (body == 0) {
        void* raw = ::mmap(nullptr, used, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (raw == MAP_FAILED) throw std::bad_alloc();
        if (usedWhole || used >= hugePage / 2) populate(raw, used);
        mapping = raw;
        mappedBytes = used;
        return raw;
    }
    const std::size_t asked = used + hugePage; // room to align the start
    void* raw = ::mmap(nullptr, asked, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    // Huge pages need a start on a huge-page boundary: the ends around it go back at once.
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = roundUp(start, hugePage);
    if (aligned > start) ::munmap(raw, aligned - start);
    const std::size_t tail = asked - (aligned - start) - used;
    if (tail > 0) ::munmap(reinterpret_cast<void*>(aligned + used), tail);
    auto* data = reinterpret_cast<char*>(aligned);
    ::madvise(data, used, MADV_HUGEPAGE); // advice only: small pages if the system has none
    if (used > body) populate(data + body, used - body);
    mapping = data;
    mappedBytes = used;
    return data;
}

void unmapPages(void* mapping, std::size_t mappedBytes) noexcept {
    ::munmap(mapping, mappedBytes);
}

void faultInPages(void* mapping, std::size_t mappedBytes, std::size_t from, std::size_t count) noexcept {
    // Whole small pages around the range: advice wants a page-aligned start.
    const std::size_t begin = from / smallPage * smallPage,
                      end = std::min(mappedBytes, roundUp(from + count, smallPage));
    if (begin < end) populate(static_cast<char*>(mapping) + begin, end - begin);
}

void discardPages(void* mapping, std::size_t mappedBytes, std::size_t from) noexcept {
    const std::size_t begin = roundUp(from, smallPage); // a huge page is split where it is cut
    if (begin < mappedBytes)
        ::madvise(static_cast<char*>(mapping) + begin, mappedBytes - begin, MADV_DONTNEED);
}

} // namespace ML::internal
