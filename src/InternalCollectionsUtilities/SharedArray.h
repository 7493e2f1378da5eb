#pragma once

#include <atomic>
#include <cstddef>
#include <utility>
#include <vector>

namespace InternalCollectionsUtilities {

// A growable array with copy-on-write storage: copies share one buffer, and the first change
// through a shared copy copies it. An empty array holds no buffer. The element type may still be
// incomplete where the array is declared (recursive values keep themselves in these).
template <class T> class SharedArray {
public:
    SharedArray() noexcept = default;
    explicit SharedArray(std::vector<T> items) {
        if (!items.empty() || items.capacity() != 0) box_ = new Box{{1}, std::move(items)};
    }
    SharedArray(const SharedArray& other) noexcept : box_(other.box_) { retain(); }
    SharedArray(SharedArray&& other) noexcept : box_(std::exchange(other.box_, nullptr)) {}
    SharedArray& operator=(const SharedArray& other) noexcept {
        SharedArray copy(other);
        swap(copy);
        return *this;
    }
    SharedArray& operator=(SharedArray&& other) noexcept {
        SharedArray moved(std::move(other));
        swap(moved);
        return *this;
    }
    ~SharedArray() { release(); }

    void swap(SharedArray& other) noexcept { std::swap(box_, other.box_); }

    const std::vector<T>& get() const noexcept { return box_ ? box_->items : empty(); }
    std::size_t size() const noexcept { return box_ ? box_->items.size() : 0; }
    bool isEmpty() const noexcept { return size() == 0; }
    const T& operator[](std::size_t i) const noexcept { return box_->items[i]; }

    // The array for changing, copied first when another owner shares it.
    std::vector<T>& mut() {
        if (box_ == nullptr) {
            box_ = new Box{{1}, {}};
        } else if (box_->refs.load(std::memory_order_acquire) != 1) {
            Box* copy = new Box{{1}, box_->items};
            release();
            box_ = copy;
        }
        return box_->items;
    }
    // Takes the elements out, leaving this array empty; no copy when this was the only owner.
    std::vector<T> take() {
        if (box_ == nullptr) return {};
        std::vector<T> items = isUnique() ? std::move(box_->items) : box_->items;
        release();
        box_ = nullptr;
        return items;
    }

    bool isUnique() const noexcept {
        return box_ == nullptr || box_->refs.load(std::memory_order_acquire) == 1;
    }
    const void* identity() const noexcept { return box_; }

private:
    struct Box {
        std::atomic<std::size_t> refs;
        std::vector<T> items;
    };
    static const std::vector<T>& empty() noexcept {
        static const std::vector<T> none;
        return none;
    }
    void retain() noexcept {
        if (box_) box_->refs.fetch_add(1, std::memory_order_relaxed);
    }
    void release() noexcept {
        if (box_ && box_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete box_;
    }

    Box* box_ = nullptr;
};

} // namespace InternalCollectionsUtilities
