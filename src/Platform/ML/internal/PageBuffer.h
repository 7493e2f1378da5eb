#pragma once

// Large working arrays of a prediction in pages of their own. Touching fresh small pages can cost
// more than the arithmetic done on them (several microseconds each on virtual machines), and a
// prediction's arrays are fresh every time, since freed memory goes back to the system. So they
// are mapped directly, in huge pages where the system allows it, start as zeros without being
// written, and are given back to the system as soon as they go.

#include <algorithm>
#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

#include "Platform/ML/internal/ComputeTeam.h"

namespace ML::internal {

// The huge page size the mappings are aligned to and made of where the system allows it.
inline constexpr std::size_t hugePageBytes = std::size_t(2) << 20;
// A rest of this much beyond whole huge pages takes a huge page of its own: little goes unused,
// and the arrays there are read through far fewer translations.
inline constexpr std::size_t hugePageRest = hugePageBytes / 4 * 3;

// `bytes` of zeros in a mapping of their own: whole huge pages where possible, the rest beyond
// them in small pages, faulted in at once beside huge pages, from half a huge page on, or for
// memory that will be `usedWhole` (a smaller mapping otherwise faults in as it is used); throws
// std::bad_alloc.
void* mapPages(std::size_t bytes, std::size_t& mappedBytes, void*& mapping, bool usedWhole = false);
void unmapPages(void* mapping, std::size_t mappedBytes) noexcept;
// Gives the whole pages of the mapping from byte `from` on back to the system; they read as zeros
// if touched again.
void discardPages(void* mapping, std::size_t mappedBytes, std::size_t from) noexcept;
// Faults the pages of bytes [from, from + count) of the mapping in with one call (advice only
// where the system cannot).
void faultInPages(void* mapping, std::size_t mappedBytes, std::size_t from, std::size_t count) noexcept;

template <class T> class PageBuffer {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

public:
    PageBuffer() = default;
    explicit PageBuffer(std::size_t count) { assign(count); }
    ~PageBuffer() { release(); }
    PageBuffer(PageBuffer&& other) noexcept { swap(other); }
    PageBuffer& operator=(PageBuffer&& other) noexcept {
        PageBuffer(std::move(other)).swap(*this);
        return *this;
    }
    PageBuffer(const PageBuffer&) = delete;
    PageBuffer& operator=(const PageBuffer&) = delete;

    // `count` zeros in fresh pages, in place of what the buffer held.
    void assign(std::size_t count) {
        release();
        if (count == 0) return;
        data_ = static_cast<T*>(mapPages(count * sizeof(T), mappedBytes_, mapping_));
        size_ = count;
    }
    // Gives the pages back to the system.
    void release() noexcept {
        if (mapping_) unmapPages(mapping_, mappedBytes_);
        mapping_ = nullptr;
        data_ = nullptr;
        mappedBytes_ = size_ = 0;
    }
    // Gives the pages from element `from` on back to the system (those only partly after it
    // stay); the elements there read as zeros afterwards.
    void discardFrom(std::size_t from) noexcept {
        if (mapping_ && from < size_) discardPages(mapping_, mappedBytes_, from * sizeof(T));
    }
    // Faults the pages of elements [from, from + count) in with one call.
    void faultIn(std::size_t from, std::size_t count) noexcept {
        if (mapping_ && from < size_)
            faultInPages(mapping_, mappedBytes_, from * sizeof(T), std::min(count, size_ - from) * sizeof(T));
    }
    // Faults the whole buffer in up front, a huge page per task of the team, for a buffer that is
    // used in full: first touches spread over a team's threads are far slower (they wait for each
    // other at every fresh huge page), and on one thread tens of megabytes took tens of
    // milliseconds.
    void faultIn(ComputeTeam& team) {
        constexpr std::size_t perPage = hugePageBytes / sizeof(T);
        team.forEach(int((size_ + perPage - 1) / perPage),
                     [&](int page, int) { faultIn(std::size_t(page) * perPage, perPage); });
    }
    void swap(PageBuffer& other) noexcept {
        std::swap(mapping_, other.mapping_);
        std::swap(mappedBytes_, other.mappedBytes_);
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
    }

    T* data() noexcept { return data_; }
    const T* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    T& operator[](std::size_t i) noexcept { return data_[i]; }
    const T& operator[](std::size_t i) const noexcept { return data_[i]; }
    T* begin() noexcept { return data_; }
    T* end() noexcept { return data_ + size_; }
    const T* begin() const noexcept { return data_; }
    const T* end() const noexcept { return data_ + size_; }

private:
    void* mapping_ = nullptr;
    std::size_t mappedBytes_ = 0;
    T* data_ = nullptr;
    std::size_t size_ = 0;
};

} // namespace ML::internal
