#pragma once

#include <mutex>
#include <type_traits>
#include <utility>

namespace ZuvudiDedi {

// A plain, non-recursive mutual-exclusion lock for very short critical sections (a copy or an
// assignment). Uncontended, it takes and releases without a system call.
class UnfairLock {
public:
    UnfairLock() = default;
    UnfairLock(const UnfairLock&) = delete;
    UnfairLock& operator=(const UnfairLock&) = delete;

    // Runs `body` under the lock and returns its result. The lock is released also when `body`
    // throws; the exception passes on unchanged. `body` must not take this lock again.
    template <class Body> decltype(auto) withLock(Body&& body) {
        std::lock_guard guard(mutex_);
        return std::forward<Body>(body)();
    }

private:
    std::mutex mutex_;
};

// One stored value that is read and written only under its own lock.
//
// Each read and each write is atomic with respect to the others. `modify` runs its change under a
// single hold, so two threads modifying the same value never lose one another's change. A copy of
// a PropertyLock takes a snapshot of the value under the source's lock and gets a lock of its own.
// Code running under the lock (`modify`, `withValue`) must not touch the same PropertyLock.
template <class Value> class PropertyLock {
public:
    PropertyLock() requires std::is_default_constructible_v<Value> : value_() {}
    PropertyLock(Value wrappedValue) : value_(std::move(wrappedValue)) {}

    PropertyLock(const PropertyLock& other) : value_(other.get()) {}
    PropertyLock& operator=(const PropertyLock& other) {
        if (this != &other) set(other.get());
        return *this;
    }

    // A copy of the value, taken under the lock.
    Value get() const {
        return lock_.withLock([&]() -> Value { return value_; });
    }
    operator Value() const { return get(); }

    // Stores a new value; the old one is released inside the same hold.
    void set(Value newValue) {
        lock_.withLock([&] { value_ = std::move(newValue); });
    }
    PropertyLock& operator=(Value newValue) {
        set(std::move(newValue));
        return *this;
    }

    // Changes the value in place under one hold and returns what `change` returns. When `change`
    // throws, what it changed so far stays and the exception passes on.
    template <class Change> decltype(auto) modify(Change&& change) {
        return lock_.withLock([&]() -> decltype(auto) { return std::forward<Change>(change)(value_); });
    }

    // Reads the value in place under the lock (for encoding without a copy).
    template <class Reader> decltype(auto) withValue(Reader&& reader) const {
        return lock_.withLock(
            [&]() -> decltype(auto) { return std::forward<Reader>(reader)(std::as_const(value_)); });
    }

private:
    mutable UnfairLock lock_;
    Value value_;
};

} // namespace ZuvudiDedi
