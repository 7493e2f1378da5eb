#include "Hub/Downloader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <new>
#include <system_error>
#include <thread>

#include "Hub/HttpClient.h"

namespace fs = std::filesystem;

namespace Hub {

namespace {

// What failed, said once: the detail names the cause and the file.
std::string downloadErrorText(DownloadErrorKind kind, const std::string& detail) {
    if (!detail.empty()) return "The download failed: " + detail;
    switch (kind) {
    case DownloadErrorKind::invalidDownloadLocation:
        return "The download failed: the download location cannot be used";
    case DownloadErrorKind::tempFileNotFound:
        return "The download failed: its partial file is missing";
    case DownloadErrorKind::unexpectedError:
        break;
    }
    return "The download failed";
}

[[noreturn]] void throwErrno(const std::string& what, const fs::path& path) {
    throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

class Sha256 {
public:
    Sha256() : context_(EVP_MD_CTX_new()) { reset(); }
    ~Sha256() { EVP_MD_CTX_free(context_); }
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void reset() { EVP_DigestInit_ex(context_, EVP_sha256(), nullptr); }
    void update(const void* data, std::size_t size) { EVP_DigestUpdate(context_, data, size); }
    std::string hexDigest() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(context_, digest, &length);
        static const char* hex = "0123456789abcdef";
        std::string out;
        for (unsigned int i = 0; i < length; ++i) {
            out += hex[digest[i] >> 4];
            out += hex[digest[i] & 15];
        }
        return out;
    }

private:
    EVP_MD_CTX* context_;
};

void writeAll(int fd, const char* data, std::size_t size, const fs::path& path) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            throwErrno("cannot write the partial file", path);
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

// One block of the transfer in memory: a fixed capacity of Downloader::blockSize bytes, mapped on
// first use. The mapping asks for huge pages, since faulting in a block page by page costs about as
// much as receiving it; where the system has none, ordinary pages serve.
class BlockBuffer {
public:
    BlockBuffer() = default;
    ~BlockBuffer() { release(); }
    BlockBuffer(const BlockBuffer&) = delete;
    BlockBuffer& operator=(const BlockBuffer&) = delete;

    const char* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    std::size_t room() const noexcept { return Downloader::blockSize - size_; }
    void clear() noexcept { size_ = 0; }

    // Precondition: size <= room().
    void append(const char* bytes, std::size_t size) {
        if (!data_) map();
        std::memcpy(data_ + size_, bytes, size);
        size_ += size;
    }

private:
    static constexpr std::size_t hugePage = std::size_t(2) << 20;
    static constexpr std::size_t mappingSize = Downloader::blockSize + hugePage;

    void map() {
        void* mapping =
            ::mmap(nullptr, mappingSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapping == MAP_FAILED) throw std::bad_alloc();
        mapping_ = static_cast<char*>(mapping);
        const auto address = reinterpret_cast<std::uintptr_t>(mapping_);
        data_ = mapping_ + ((hugePage - address % hugePage) % hugePage);
        ::madvise(data_, Downloader::blockSize, MADV_HUGEPAGE); // advice only
    }

    void release() noexcept {
        if (mapping_) ::munmap(mapping_, mappingSize);
        mapping_ = data_ = nullptr;
        size_ = 0;
    }

    char* mapping_ = nullptr;
    char* data_ = nullptr;
    std::size_t size_ = 0;
};

// Gathers the body into blocks and appends each full block to the partial file on a thread of its
// own, while the caller receives the next block. The digest follows the bytes on a second thread as
// they arrive, not block by block, so it reads them while they are still in the processor's caches
// and is done almost as soon as the body is. A few blocks may wait, so a writer or a digest that
// falls behind for a moment (a busy disk, a busy machine) does not hold up the transfer; memory
// stays at `blockCount` blocks whatever the file size.
//
// The kernel is told to start writing each block to the disk as soon as it is in the file, so the
// disk works while the body streams and the sync before the final move finds only the last blocks
// left to do instead of the whole file.
class BlockWriter {
public:
    static constexpr std::size_t blockCount = 3;

    BlockWriter(int fd, fs::path path, Sha256* hasher, std::int64_t written)
        : fd_(fd), path_(std::move(path)), hasher_(hasher), written_(written) {
        writing_ = std::thread([this] { writeLoop(); });
        try {
            if (hasher_) hashing_ = std::thread([this] { hashLoop(); });
        } catch (...) {
            stop();
            throw;
        }
    }

    // Blocks already handed over still reach the file (unless a write failed); the bytes of a
    // block not handed over are dropped.
    ~BlockWriter() { stop(); }

    // Appends body bytes; every block that fills up goes to the file. Throws a write error of an
    // earlier block.
    void append(const char* data, std::size_t size) {
        while (size > 0) {
            if (!claimed_) claim();
            Slot& slot = slots_[submitted_ % blockCount];
            const std::size_t take = std::min(size, slot.bytes.room());
            slot.bytes.append(data, take);
            data += take;
            size -= take;
            const bool full = slot.bytes.room() == 0;
            if (full) {
                submit(true);
            } else if (hasher_) {
                {
                    std::lock_guard lock(mutex_);
                    visible_ = slot.bytes.size();
                }
                hashable_.notify_one();
            }
        }
    }

    // Hands the bytes of a partly filled block to the file as well (the end of a body, or a cut).
    void flush() {
        if (claimed_ && !slots_[submitted_ % blockCount].bytes.empty()) submit(false);
    }

    // Waits until every block handed over is in the file and every byte appended is in the digest;
    // a write error is thrown here.
    void drain() {
        std::unique_lock lock(mutex_);
        released_.wait(lock, [&] { return released() == submitted_ && (!hasher_ || hashed_ == visible_); });
        if (error_) std::rethrow_exception(error_);
    }

    // Only while drained.
    std::int64_t written() const { return written_; }

    // Only while drained, after the file was cleared: the bytes of the block being filled and the
    // digest are dropped as well.
    void restart() {
        std::lock_guard lock(mutex_);
        if (claimed_) slots_[submitted_ % blockCount].bytes.clear();
        visible_ = 0;
        hashed_ = 0;
        written_ = 0;
        if (hasher_) hasher_->reset();
    }

private:
    struct Slot {
        BlockBuffer bytes;
        bool full = false;
    };

    // Waits until the next slot's old block is in the file and in the digest, then fills it anew.
    void claim() {
        std::unique_lock lock(mutex_);
        released_.wait(lock, [&] { return error_ || submitted_ - released() < blockCount; });
        if (error_) std::rethrow_exception(error_);
        slots_[submitted_ % blockCount].bytes.clear();
        claimed_ = true;
    }

    void submit(bool fullBlock) {
        {
            std::lock_guard lock(mutex_);
            slots_[submitted_ % blockCount].full = fullBlock;
            ++submitted_;
            visible_ = 0;
        }
        claimed_ = false;
        writable_.notify_one();
        hashable_.notify_one();
    }

    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        writable_.notify_all();
        hashable_.notify_all();
        writing_.join();
        if (hashing_.joinable()) hashing_.join();
    }

    // Blocks both threads are done with; their slots can be filled again.
    std::uint64_t released() const { return hasher_ ? std::min(writtenCount_, hashedCount_) : writtenCount_; }

    void writeLoop() {
        std::unique_lock lock(mutex_);
        for (;;) {
            writable_.wait(lock, [&] { return writtenCount_ < submitted_ || stopping_; });
            if (writtenCount_ == submitted_) return;
            const Slot& slot = slots_[writtenCount_ % blockCount];
            // After a failed write the file ends at the last whole block; later blocks are dropped.
            const bool skip = error_ != nullptr;
            lock.unlock();
            std::exception_ptr failure;
            bool startWriteback = false;
            const std::int64_t offset = written_;
            const std::size_t length = slot.bytes.size();
            if (!skip) {
                try {
                    writeAll(fd_, slot.bytes.data(), length, path_);
                    written_ += static_cast<std::int64_t>(length);
                    // Full blocks only: a partly filled one ends the body, where the sync follows at
                    // once, or an attempt that was cut.
                    startWriteback = slot.full;
                } catch (...) {
                    failure = std::current_exception();
                }
            }
            lock.lock();
            if (failure && !error_) error_ = failure;
            ++writtenCount_;
            lock.unlock();
            released_.notify_all();
            // Only advice (it may wait for room in the disk's queue, so the block is released
            // first): the sync before the move is what makes the file durable.
            if (startWriteback)
                ::sync_file_range(fd_, offset, static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
            lock.lock();
        }
    }

    void hashLoop() {
        std::unique_lock lock(mutex_);
        for (;;) {
            // The block after the last one hashed is either handed over (hashed to its end) or the
            // one being filled (hashed as far as it is visible).
            hashable_.wait(lock,
                           [&] { return hashedCount_ < submitted_ || hashed_ < visible_ || stopping_; });
            const bool handedOver = hashedCount_ < submitted_;
            if (!handedOver && hashed_ >= visible_) return; // stopping
            const Slot& slot = slots_[hashedCount_ % blockCount];
            const std::size_t end = handedOver ? slot.bytes.size() : visible_;
            const std::size_t begin = hashed_;
            lock.unlock();
            hasher_->update(slot.bytes.data() + begin, end - begin);
            lock.lock();
            hashed_ = end;
            if (handedOver && hashed_ == slot.bytes.size()) {
                ++hashedCount_;
                hashed_ = 0;
            }
            lock.unlock();
            released_.notify_all();
            lock.lock();
        }
    }

    int fd_;
    fs::path path_;
    Sha256* hasher_;
    // Written by the writer's thread; read by the caller only while drained.
    std::int64_t written_;
    std::mutex mutex_;
    std::condition_variable writable_;
    std::condition_variable hashable_;
    std::condition_variable released_;
    Slot slots_[blockCount];
    // The caller's own: whether it fills slot `submitted_ % blockCount`.
    bool claimed_ = false;
    std::uint64_t submitted_ = 0;
    std::uint64_t writtenCount_ = 0;
    std::uint64_t hashedCount_ = 0;
    // Bytes of the block being filled that the digest may read, and bytes of block `hashedCount_`
    // already in the digest.
    std::size_t visible_ = 0;
    std::size_t hashed_ = 0;
    bool stopping_ = false;
    std::exception_ptr error_;
    std::thread writing_;
    std::thread hashing_;
};

// Sleeps for `seconds` unless `stop` is requested first; returns false when stopped.
bool pause(std::stop_token stop, double seconds) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    return !wake.wait_for(lock, stop, std::chrono::duration<double>(seconds), [] { return false; }) &&
           !stop.stop_requested();
}

// The start offset of a "Content-Range: bytes START-END/TOTAL" value.
std::optional<std::int64_t> contentRangeStart(const std::string& value) {
    const auto bytes = value.find("bytes");
    if (bytes == std::string::npos) return std::nullopt;
    std::size_t i = bytes + 5;
    while (i < value.size() && value[i] == ' ') ++i;
    std::int64_t start = 0;
    const auto [end, error] = std::from_chars(value.data() + i, value.data() + value.size(), start);
    // No digits, too many for the type, or no range after them: not an answer to our request.
    if (error != std::errc() || end == value.data() + value.size() || *end != '-') return std::nullopt;
    return start;
}

} // namespace

DownloadError::DownloadError(DownloadErrorKind kind, std::string detail)
    : Platform::CaseError<DownloadErrorKind>(kind, downloadErrorText(kind, detail)),
      detail_(std::move(detail)) {}

struct Downloader::Job {
    std::string url;
    std::optional<std::string> token;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::int64_t> expectedSize;
    double timeout = 10;
    int numRetries = 5;
    std::int64_t resumeSize = 0;
    std::optional<std::string> expectedSha256;
};

Downloader::Downloader(fs::path destination, fs::path incompleteDestination, bool inBackground,
                       std::int64_t chunkSize)
    : destination_(std::move(destination)), incompleteDestination_(std::move(incompleteDestination)),
      inBackground_(inBackground), chunkSize_(chunkSize) {}

Downloader::~Downloader() {
    std::lock_guard lock(taskMutex_);
    if (task_.joinable()) {
        task_.request_stop();
        task_.join();
    }
}

Downloader::Stream
Downloader::startDownload(const std::string& url, const std::optional<std::string>& token,
                          const std::optional<std::vector<std::pair<std::string, std::string>>>& headers,
                          std::optional<std::int64_t> expectedSize, double timeout, int numRetries,
                          std::optional<std::string> expectedSha256) {
    std::lock_guard lock(taskMutex_);
    if (task_.joinable()) {
        task_.request_stop();
        task_.join();
    }
    Job job;
    job.url = url;
    job.token = token;
    if (headers) job.headers = *headers;
    job.expectedSize = expectedSize;
    job.timeout = timeout;
    job.numRetries = numRetries;
    job.resumeSize = incompleteFileSize(incompleteDestination_);
    job.expectedSha256 = std::move(expectedSha256);
    auto stream = broadcaster_.subscribe();
    task_ = std::jthread([this, job = std::move(job)](std::stop_token stop) { run(stop, job); });
    return stream;
}

void Downloader::cancel() {
    {
        std::lock_guard lock(taskMutex_);
        if (task_.joinable()) task_.request_stop();
    }
    broadcaster_.broadcast(DownloadState::failed(std::make_exception_ptr(NetworkError::cancelled())));
}

std::int64_t Downloader::incompleteFileSize(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return 0;
    return static_cast<std::int64_t>(info.st_size);
}

void Downloader::run(std::stop_token stop, const Job& job) {
    const fs::path& partial = incompleteDestination_;
    int fd = -1;
    try {
        HttpHeaders headers;
        for (const auto& [name, value] : job.headers) headers.add(name, value);
        if (job.token) headers.set("Authorization", "Bearer " + *job.token);

        std::int64_t resumeSize = job.resumeSize;
        const auto expected = job.expectedSize;
        // A partial file longer than the content can only hold wrong bytes: start over.
        if (expected && resumeSize > *expected) {
            if (::truncate(partial.c_str(), 0) != 0) throwErrno("cannot clear the partial file", partial);
            resumeSize = 0;
        }
        std::int64_t downloadedSize = resumeSize;
        if (resumeSize > 0) {
            broadcaster_.broadcast(DownloadState::downloading(
                expected && *expected > 0 ? static_cast<double>(resumeSize) / static_cast<double>(*expected)
                                          : 0.0,
                std::nullopt));
        } else {
            broadcaster_.broadcast(DownloadState::downloading(0, std::nullopt));
        }

        fd = ::open(partial.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) throwErrno("cannot open the partial file", partial);

        std::optional<Sha256> hasher;
        if (job.expectedSha256) hasher.emplace();
        auto hashPrefix = [&](std::int64_t size) {
            if (!hasher) return;
            hasher->reset();
            if (size <= 0) return;
            const int reader = ::open(partial.c_str(), O_RDONLY | O_CLOEXEC);
            if (reader < 0) throwErrno("cannot read the partial file", partial);
            std::vector<char> block(1 << 20);
            std::int64_t left = size;
            while (left > 0) {
                const ssize_t got =
                    ::read(reader, block.data(),
                           static_cast<std::size_t>(std::min<std::int64_t>(left, block.size())));
                if (got < 0 && errno == EINTR) continue;
                if (got <= 0) {
                    ::close(reader);
                    throwErrno("cannot read the partial file", partial);
                }
                hasher->update(block.data(), static_cast<std::size_t>(got));
                left -= got;
            }
            ::close(reader);
        };
        hashPrefix(resumeSize);
        if (::lseek(fd, 0, SEEK_END) < 0) throwErrno("cannot seek in the partial file", partial);

        // A partial file that already holds every byte needs no request.
        const bool alreadyComplete = expected && resumeSize > 0 && resumeSize == *expected;
        if (!alreadyComplete) {
            // Progress as the bytes arrive, at every hundredth of the file (at most a block apart)
            // and at its end, with the speed since the previous report: a bar that moved only per
            // written block stood still for seconds on a slow link. A piece of the body that spans
            // several marks reports each of them, so no report is more than a hundredth past the
            // one before. A retry resumes from the bytes on disk, a little behind those received;
            // the reports wait until they pass the last one, so the fraction goes back only when
            // the file really starts over.
            auto lastTime = std::chrono::steady_clock::now();
            std::int64_t lastBytes = downloadedSize;
            const std::int64_t reportStep =
                expected && *expected > 0
                    ? std::clamp<std::int64_t>(*expected / 100, 1, static_cast<std::int64_t>(blockSize))
                    : 0;
            std::int64_t reported = downloadedSize;
            const auto reportReceived = [&](std::int64_t total) {
                if (!reportStep || total <= reported) return;
                const std::int64_t nextMark = (reported / reportStep + 1) * reportStep;
                if (total < nextMark && total != *expected) return;
                const auto now = std::chrono::steady_clock::now();
                const double elapsed = std::chrono::duration<double>(now - lastTime).count();
                std::optional<double> speed;
                if (elapsed > 0) speed = static_cast<double>(total - lastBytes) / elapsed;
                for (std::int64_t mark = nextMark; mark <= total && mark < *expected; mark += reportStep) {
                    broadcaster_.broadcast(DownloadState::downloading(
                        static_cast<double>(mark) / static_cast<double>(*expected), speed));
                    reported = mark;
                }
                if (total == *expected) {
                    broadcaster_.broadcast(DownloadState::downloading(1.0, speed));
                    reported = total;
                }
                lastTime = now;
                lastBytes = total;
            };
            BlockWriter writer(fd, partial, hasher ? &*hasher : nullptr, downloadedSize);
            auto restartFromZero = [&] {
                writer.drain();
                if (::ftruncate(fd, 0) != 0) throwErrno("cannot clear the partial file", partial);
                if (::lseek(fd, 0, SEEK_SET) < 0) throwErrno("cannot seek in the partial file", partial);
                writer.restart();
                lastBytes = 0;
                reported = 0;
            };

            int retries = job.numRetries;
            bool restartedAfterRefusedRange = false;
            const auto originalParts = parseUrl(job.url);
            const std::string originalOrigin = originalParts ? urlOrigin(*originalParts) : std::string();

            for (;;) {
                writer.drain();
                downloadedSize = writer.written();
                lastTime = std::chrono::steady_clock::now();
                lastBytes = downloadedSize;
                const std::int64_t requestedFrom = downloadedSize;

                HttpRequest request;
                request.url = job.url;
                request.headers = headers;
                request.idleTimeout = job.timeout;
                if (requestedFrom > 0)
                    request.headers.set("Range", "bytes=" + std::to_string(requestedFrom) + "-");

                HttpCallbacks callbacks;
                callbacks.isCancelled = [&] { return stop.stop_requested(); };
                bool refusedRange = false;
                // Where the body of this answer begins in the file.
                std::int64_t bodyStart = requestedFrom;
                callbacks.onResponse = [&](const HttpResponse& response) {
                    const long status = response.statusCode;
                    if (status >= 300 && status < 400) return;
                    if (status == 416 && requestedFrom > 0) {
                        refusedRange = true;
                        return;
                    }
                    if (status < 200 || status > 299) {
                        // Which server said what: a server error is no missing file.
                        const auto parts = parseUrl(request.url);
                        throw DownloadError(DownloadErrorKind::unexpectedError,
                                            "HTTP status " + std::to_string(status) + " from " +
                                                (parts ? parts->host : request.url));
                    }
                    if (requestedFrom > 0) {
                        if (status == 200) {
                            // The server ignored the range and sends everything from the start.
                            restartFromZero();
                            bodyStart = 0;
                        } else if (status == 206) {
                            const auto range = response.headers.value("Content-Range");
                            const auto start = range ? contentRangeStart(*range) : std::nullopt;
                            if (!start || *start != requestedFrom)
                                throw DownloadError(DownloadErrorKind::unexpectedError,
                                                    "the answer does not start at the requested byte");
                        }
                    }
                };
                std::int64_t received = 0;
                bool overlong = false;
                callbacks.onBody = [&](const char* data, std::size_t size) {
                    if (refusedRange) return;
                    received += static_cast<std::int64_t>(size);
                    // A body that runs past the promised size is not the file (a server that sends
                    // without end would otherwise fill the disk).
                    if (expected && bodyStart + received > *expected) {
                        overlong = true;
                        throw DownloadError(DownloadErrorKind::unexpectedError,
                                            "the server sent more than the " + std::to_string(*expected) +
                                                " bytes the file has");
                    }
                    writer.append(data, size);
                    reportReceived(bodyStart + received);
                };

                // Redirects are followed here; the authorization goes only to the origin it was
                // meant for.
                bool responseSeen = false;
                HttpResponse response;
                try {
                    int redirects = 0;
                    for (;;) {
                        response = performHttpRequest(request, callbacks, &responseSeen);
                        const long status = response.statusCode;
                        const auto location = response.headers.value("Location");
                        if (status < 300 || status > 399 || status == 304 || !location) break;
                        // A loop is the server's answer, not a cut: it is never retried.
                        if (++redirects > 10)
                            throw DownloadError(DownloadErrorKind::unexpectedError,
                                                "redirect loop (still redirected after 10 redirects, to " +
                                                    *location + ")");
                        const auto next = resolveUrl(request.url, *location);
                        if (!next)
                            throw DownloadError(DownloadErrorKind::unexpectedError,
                                                "unusable redirect to " + *location);
                        const auto nextParts = parseUrl(*next);
                        if (!nextParts || urlOrigin(*nextParts) != originalOrigin)
                            request.headers.remove("Authorization");
                        request.url = *next;
                        responseSeen = false;
                    }
                    if (response.statusCode >= 300 && response.statusCode <= 399)
                        throw DownloadError(DownloadErrorKind::unexpectedError,
                                            "HTTP status " + std::to_string(response.statusCode));
                    if (refusedRange) {
                        // The partial file claims bytes the server does not have: start over once.
                        if (restartedAfterRefusedRange)
                            throw DownloadError(DownloadErrorKind::unexpectedError, "HTTP status 416");
                        restartedAfterRefusedRange = true;
                        restartFromZero();
                        continue;
                    }
                    writer.flush();
                    writer.drain();
                } catch (const DownloadError&) {
                    // Nothing of an overlong body can be trusted, the bytes before it included.
                    if (overlong) restartFromZero();
                    throw;
                } catch (const NetworkError& error) {
                    // Every byte received so far is kept, the part of a block too: a link that
                    // drops every few MiB still makes progress with each retry.
                    writer.flush();
                    writer.drain();
                    if (error.code() == NetworkErrorCode::cancelled) throw;
                    // A stop is a cancellation, whatever failure it happened to meet.
                    if (stop.stop_requested()) throw NetworkError::cancelled();
                    // Only a failure while the body streams is retried, from the bytes on disk.
                    if (!responseSeen) throw;
                    // The budget counts retries without progress; bytes that reached the file
                    // renew it.
                    if (writer.written() - bodyStart >= minimumProgress) retries = 5;
                    if (retries <= 0) throw;
                    if (!pause(stop, 1.0)) throw NetworkError::cancelled();
                    --retries;
                    if (::lseek(fd, 0, SEEK_END) < 0) throwErrno("cannot seek in the partial file", partial);
                    continue;
                }
                break;
            }
        }

        const off_t size = ::lseek(fd, 0, SEEK_END);
        if (size < 0) throwErrno("cannot seek in the partial file", partial);
        if (expected && static_cast<std::int64_t>(size) != *expected)
            throw DownloadError(DownloadErrorKind::unexpectedError, "received " + std::to_string(size) +
                                                                        " bytes, expected " +
                                                                        std::to_string(*expected));
        if (hasher && hasher->hexDigest() != *job.expectedSha256) {
            // Wrong content never becomes the file, and resuming it could never succeed.
            if (::ftruncate(fd, 0) != 0) throwErrno("cannot clear the partial file", partial);
            throw DownloadError(DownloadErrorKind::unexpectedError,
                                "the content does not match its SHA-256 digest");
        }
        if (stop.stop_requested()) throw NetworkError::cancelled();
        // The content is on disk before its name says it is complete, so a power cut never leaves
        // a finished name on missing data.
        if (::fsync(fd) != 0) throwErrno("cannot sync the partial file", partial);
        ::close(fd);
        fd = -1;
        moveDownloadedFile(partial, destination_);
        broadcaster_.broadcast(DownloadState::completed(destination_));
    } catch (const DownloadError& error) {
        if (fd >= 0) ::close(fd);
        // Every failure names the file it was about.
        const std::string file = "while downloading " + destination_.filename().string();
        broadcaster_.broadcast(DownloadState::failed(std::make_exception_ptr(
            DownloadError(error.kind(), error.detail().empty() ? file : error.detail() + " " + file))));
    } catch (const NetworkError& error) {
        if (fd >= 0) ::close(fd);
        if (error.code() == NetworkErrorCode::cancelled) {
            broadcaster_.broadcast(DownloadState::failed(std::current_exception()));
        } else {
            const auto parts = parseUrl(job.url);
            broadcaster_.broadcast(DownloadState::failed(std::make_exception_ptr(NetworkError(
                error.code(), "the download of " + destination_.filename().string() + " from " +
                                  (parts ? parts->host : job.url) + " failed: " + error.what()))));
        }
    } catch (...) {
        if (fd >= 0) ::close(fd);
        broadcaster_.broadcast(DownloadState::failed(std::current_exception()));
    }
}

void syncFolder(const fs::path& folder) {
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throwErrno("cannot open the folder", folder);
    const int result = ::fsync(fd);
    const int error = errno;
    ::close(fd);
    // Some file systems cannot sync a folder; the rename itself has happened.
    if (result != 0 && error != EINVAL && error != EROFS) {
        errno = error;
        throwErrno("cannot sync the folder", folder);
    }
}

void moveDownloadedFile(const fs::path& source, const fs::path& destination) {
    // A file in the way is replaced by the rename itself, atomically, so a reader never finds the
    // destination missing. A folder is never removed here: what it holds is not the downloader's.
    const auto status = fs::symlink_status(destination);
    if (fs::is_directory(status)) {
        throw fs::filesystem_error("a folder stands where the downloaded file should go", destination,
                                   std::make_error_code(std::errc::is_a_directory));
    }
    if (destination.has_parent_path()) fs::create_directories(destination.parent_path());
    fs::rename(source, destination);
    syncFolder(destination.parent_path());
}

} // namespace Hub
