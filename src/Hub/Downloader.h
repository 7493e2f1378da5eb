#pragma once

// Resumable transfer of one file from an HTTP address into a partial file that outlives
// interruptions; the finished file is moved to its destination. States reach every subscriber
// through a small fan-out.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Platform/Foundation/Error.h"

namespace Hub {

// A queue that one consumer reads and any thread writes; unbounded.
template <class T> class StateStream {
public:
    void push(T value) {
        {
            std::lock_guard lock(mutex_);
            items_.push_back(std::move(value));
        }
        ready_.notify_all();
    }

    // The next value; absent when `stop` is requested before one arrives.
    std::optional<T> next(std::stop_token stop = {}) {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, stop, [&] { return !items_.empty(); });
        if (items_.empty()) return std::nullopt;
        T value = std::move(items_.front());
        items_.pop_front();
        return value;
    }

private:
    std::mutex mutex_;
    std::condition_variable_any ready_;
    std::deque<T> items_;
};

// Fans states out to every live subscriber; a new subscriber first receives the latest state
// (or the initial state when nothing was broadcast yet).
template <class T> class Broadcaster {
public:
    explicit Broadcaster(std::optional<T> initialState) : initialState_(std::move(initialState)) {}

    std::shared_ptr<StateStream<T>> subscribe() {
        auto stream = std::make_shared<StateStream<T>>();
        std::lock_guard lock(mutex_);
        subscribers_.push_back(stream);
        if (latestState_) {
            stream->push(*latestState_);
        } else if (initialState_) {
            stream->push(*initialState_);
        }
        return stream;
    }

    void broadcast(const T& state) {
        std::vector<std::shared_ptr<StateStream<T>>> live;
        {
            std::lock_guard lock(mutex_);
            latestState_ = state;
            // A subscriber whose stream nobody holds any more is dropped.
            std::erase_if(subscribers_, [](const auto& weak) { return weak.expired(); });
            for (const auto& weak : subscribers_) {
                if (auto stream = weak.lock()) live.push_back(std::move(stream));
            }
        }
        for (auto& stream : live) stream->push(state);
    }

    std::optional<T> latestState() const {
        std::lock_guard lock(mutex_);
        return latestState_;
    }

private:
    mutable std::mutex mutex_;
    std::optional<T> initialState_;
    std::optional<T> latestState_;
    std::vector<std::weak_ptr<StateStream<T>>> subscribers_;
};

enum class DownloadErrorKind { invalidDownloadLocation, unexpectedError, tempFileNotFound };

class DownloadError : public Platform::CaseError<DownloadErrorKind> {
public:
    explicit DownloadError(DownloadErrorKind kind, std::string detail = {});
    // What went wrong, beyond the case.
    const std::string& detail() const noexcept { return detail_; }

private:
    std::string detail_;
};

class Downloader {
public:
    struct DownloadState {
        enum class Kind { downloading, completed, failed, notStarted };
        Kind kind = Kind::notStarted;
        double fraction = 0;               // downloading: share of the expected size received
        std::optional<double> speed;       // downloading: bytes per second, when known
        std::filesystem::path destination; // completed
        std::exception_ptr error;          // failed

        static DownloadState downloading(double fraction, std::optional<double> speed) {
            return {Kind::downloading, fraction, speed, {}, nullptr};
        }
        static DownloadState completed(std::filesystem::path destination) {
            return {Kind::completed, 0, std::nullopt, std::move(destination), nullptr};
        }
        static DownloadState failed(std::exception_ptr error) {
            return {Kind::failed, 0, std::nullopt, {}, std::move(error)};
        }
    };
    using Stream = std::shared_ptr<StateStream<DownloadState>>;

    static constexpr std::int64_t defaultChunkSize = 10485760;
    // Bytes gather in memory and reach the file in blocks of this size.
    static constexpr std::size_t blockSize = 10485760;
    static constexpr std::size_t stagingSize = 16384;
    // A cut transfer that wrote at least this much since its last try renews the retry budget.
    static constexpr std::int64_t minimumProgress = 1 << 20;

    Downloader(std::filesystem::path destination, std::filesystem::path incompleteDestination,
               bool inBackground = false, std::int64_t chunkSize = defaultChunkSize);
    // Stops a running transfer and waits for it.
    ~Downloader();
    Downloader(const Downloader&) = delete;
    Downloader& operator=(const Downloader&) = delete;

    // Starts the transfer on a thread of its own and returns a new subscription. Never throws:
    // every failure arrives as a `failed` state. A token (also an empty one) is sent as a bearer
    // authorization, but only to the origin of `url`. With `expectedSha256`, the finished content
    // must have that digest (lower-case hexadecimal) or the transfer fails and the partial file
    // is cleared.
    Stream startDownload(const std::string& url, const std::optional<std::string>& token,
                         const std::optional<std::vector<std::pair<std::string, std::string>>>& headers,
                         std::optional<std::int64_t> expectedSize, double timeout, int numRetries,
                         std::optional<std::string> expectedSha256 = std::nullopt);

    // Stops the transfer; subscribers receive `failed` with a cancelled network error. The partial
    // file keeps what was written.
    void cancel();

    // Size of the file at `path`; 0 when it cannot be read.
    static std::int64_t incompleteFileSize(const std::filesystem::path& path);

    const std::filesystem::path& destination() const { return destination_; }
    const std::filesystem::path& incompleteDestination() const { return incompleteDestination_; }
    std::int64_t chunkSize() const { return chunkSize_; }

private:
    struct Job;
    void run(std::stop_token stop, const Job& job);

    std::filesystem::path destination_;
    std::filesystem::path incompleteDestination_;
    bool inBackground_;
    std::int64_t chunkSize_;
    Broadcaster<DownloadState> broadcaster_{DownloadState{}};
    std::mutex taskMutex_;
    std::jthread task_;
};

// Replaces the file at `destination` by `source`, creating the destination's folders, and makes the
// new name durable. A folder at the destination is left alone: std::filesystem::filesystem_error.
void moveDownloadedFile(const std::filesystem::path& source, const std::filesystem::path& destination);
// Makes the entries of a folder (a rename into it) durable.
void syncFolder(const std::filesystem::path& folder);

} // namespace Hub
