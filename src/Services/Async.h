#pragma once

// Main-thread tasks: coroutines that run on the Qt event loop's thread and change state only where
// they await. Work that leaves the main thread goes through offload(); sleeps through sleepFor().
//
// Not QCoro::Task: with g++ 12 a QCoro task that is awaited as a temporary, or dropped before it
// ends, is destroyed from inside its own final-suspend awaiter and the frame is freed twice. This
// task never destroys itself there: a dropped task runs on and frees its frame by flowing off the end.
// g++ 12 also destroys some temporaries of a co_await expression twice, so await named objects:
// `auto load = offload(...); co_await load;`, never `co_await offload(...)` with captures that own memory.

#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>
#include <QThreadPool>
#include <QTimer>

#include <chrono>
#include <coroutine>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace Parlandio {

template <class T = void> class Task;

namespace detail {

struct PromiseBase {
    std::coroutine_handle<> continuation;
    std::exception_ptr error;
    bool detached = false;

    std::suspend_never initial_suspend() noexcept { return {}; }

    // A dropped task does not suspend at its end, so its frame is freed by flowing off the end;
    // otherwise it suspends and hands control to its awaiter, if any.
    struct FinalAwaiter {
        PromiseBase* promise;
        bool await_ready() noexcept { return promise->detached && !promise->continuation; }
        std::coroutine_handle<> await_suspend(std::coroutine_handle<>) noexcept {
            if (promise->continuation) return promise->continuation;
            return std::noop_coroutine();
        }
        void await_resume() noexcept {}
    };
    FinalAwaiter final_suspend() noexcept { return {this}; }

    void unhandled_exception() { error = std::current_exception(); }
};

template <class T> struct Promise : PromiseBase {
    std::optional<T> value;
    Task<T> get_return_object();
    template <class U> void return_value(U&& v) { value.emplace(std::forward<U>(v)); }
};

template <> struct Promise<void> : PromiseBase {
    Task<void> get_return_object();
    void return_void() {}
};

} // namespace detail

// Starts at once, like a called function, and runs until its first suspension. Awaiting it resumes
// the awaiter when it ends; dropping it lets it run to its end on its own.
template <class T> class Task {
public:
    using promise_type = detail::Promise<T>;

    explicit Task(std::coroutine_handle<promise_type> handle) : handle_(handle) {}
    Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Task& operator=(Task&& other) noexcept {
        if (this != &other) {
            release();
            handle_ = std::exchange(other.handle_, {});
        }
        return *this;
    }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task() { release(); }

    bool isReady() const { return !handle_ || handle_.done(); }

    bool await_ready() const noexcept { return handle_.done(); }
    void await_suspend(std::coroutine_handle<> awaiting) noexcept {
        handle_.promise().continuation = awaiting;
    }
    T await_resume() {
        auto& promise = handle_.promise();
        if (promise.error) std::rethrow_exception(promise.error);
        if constexpr (!std::is_void_v<T>) return std::move(*promise.value);
    }

private:
    void release() {
        if (!handle_) return;
        if (handle_.done()) {
            handle_.destroy();
        } else {
            handle_.promise().detached = true;
        }
        handle_ = {};
    }

    std::coroutine_handle<promise_type> handle_;
};

namespace detail {
template <class T> Task<T> Promise<T>::get_return_object() {
    return Task<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}
inline Task<void> Promise<void>::get_return_object() {
    return Task<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}
} // namespace detail

// Resumes the awaiting task from the event loop after the duration.
struct sleepFor {
    std::chrono::milliseconds duration;
    explicit sleepFor(std::chrono::milliseconds d) : duration(d) {}
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) const {
        QTimer::singleShot(duration, QCoreApplication::instance(), [handle] { handle.resume(); });
    }
    void await_resume() const noexcept {}
};

// Runs `work` on the global thread pool (or on `pool`); the awaiting task resumes on the main
// thread with its result, or with its exception rethrown.
template <class F, class R = std::invoke_result_t<F>> struct offload {
    F work;
    QThreadPool* pool;
    std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> result{};
    std::exception_ptr error;

    explicit offload(F w, QThreadPool* on = QThreadPool::globalInstance()) : work(std::move(w)), pool(on) {}
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) {
        pool->start([this, handle] {
            try {
                if constexpr (std::is_void_v<R>) {
                    work();
                } else {
                    result.emplace(work());
                }
            } catch (...) {
                error = std::current_exception();
            }
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [handle] { handle.resume(); }, Qt::QueuedConnection);
        });
    }
    R await_resume() {
        if (error) std::rethrow_exception(error);
        if constexpr (!std::is_void_v<R>) return std::move(*result);
    }
};

// Runs the event loop until the task has ended (for tests and start-up code).
template <class T> void waitFor(const Task<T>& task) {
    while (!task.isReady()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

} // namespace Parlandio
