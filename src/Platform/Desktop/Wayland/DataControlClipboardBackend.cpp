#include "Platform/Desktop/Wayland/DataControlClipboardBackend.h"

#include "Platform/Desktop/Wayland/WlrConnection.h"

#include "wlr-data-control-unstable-v1-client-protocol.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QSocketNotifier>
#include <QTimer>

#include <wayland-client.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <list>
#include <map>
#include <thread>

namespace Platform::Desktop {

namespace {

constexpr const char* kTextFormats[] = {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "TEXT",
                                        "STRING"};
constexpr std::size_t kSnapshotLimit = clipboardSnapshotLimit;
// Of the types another program offers, at most kReadFormatLimit are read (text first): an owner
// offering thousands would otherwise hold the reader a timeout for each. Types other than text beyond
// kOfferedTypeLimit, and names longer than kTypeNameLimit bytes, are not even kept.
constexpr std::size_t kReadFormatLimit = clipboardReadFormatLimit;
constexpr std::size_t kOfferedTypeLimit = 1024;
constexpr std::size_t kTypeNameLimit = 256;
// How long a reader of our own clipboard may take to read a large answer before it is given up.
constexpr auto kServeDeadline = std::chrono::seconds(10);

bool isTextFormat(const std::string& mime) {
    for (const char* format : kTextFormats)
        if (mime == format) return true;
    return false;
}

void writeAll(int fd, const char* data, std::size_t size) {
    for (std::size_t done = 0; done < size;) {
        ssize_t n = write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break; // the reader went away
        done += std::size_t(n);
    }
    close(fd);
}

// Writes the bytes to a reader that may be slow or never read at all: given up when `stop` is
// requested or the deadline passes.
void writeBounded(int fd, const QByteArray& bytes, std::stop_token stop) {
    const auto deadline = std::chrono::steady_clock::now() + kServeDeadline;
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    for (std::size_t done = 0; done < std::size_t(bytes.size());) {
        if (stop.stop_requested() || std::chrono::steady_clock::now() >= deadline) break;
        pollfd p{fd, POLLOUT, 0};
        const int ready = poll(&p, 1, 100);
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        const ssize_t n = write(fd, bytes.constData() + done, std::size_t(bytes.size()) - done);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break; // the reader went away
        done += std::size_t(n);
    }
    close(fd);
}

} // namespace

struct DataControlClipboardBackend::Impl {
    struct Source {
        Impl* owner = nullptr;
        zwlr_data_control_source_v1* proxy = nullptr;
        ClipboardSnapshot content;
        std::string token;
        OnServed onServed;
        bool cancelled = false;
    };

    std::shared_ptr<WlrConnection> connection;
    std::chrono::milliseconds readTimeout{1000};
    std::chrono::milliseconds totalReadTimeout{3000};
    // Writers of large answers to other programs; stopped and joined with the backend.
    struct Writer {
        std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
        std::jthread thread;
    };
    std::list<Writer> writers;

    ~Impl() {
        for (auto& writer : writers) writer.thread.request_stop();
    }

    // Hands the bytes to a reader. A small answer fits the pipe at once; a large one is written by a
    // thread of its own so a slow reader never holds up the event loop. Hold the lock.
    void serve(int fd, const QByteArray& bytes) {
        writers.remove_if([](const Writer& writer) { return writer.done->load(); });
        if (bytes.size() <= 32 * 1024) {
            writeAll(fd, bytes.constData(), std::size_t(bytes.size()));
            return;
        }
        Writer& writer = writers.emplace_back();
        writer.thread = std::jthread([fd, bytes, done = writer.done](std::stop_token stop) {
            writeBounded(fd, bytes, stop);
            done->store(true);
        });
    }
    zwlr_data_control_device_v1* device = nullptr;
    std::map<zwlr_data_control_offer_v1*, std::vector<std::string>> offers;
    zwlr_data_control_offer_v1* clipboardOffer = nullptr;
    zwlr_data_control_offer_v1* primaryOffer = nullptr;
    std::list<std::unique_ptr<Source>> sources;
    Source* clipboardSource = nullptr;
    Source* primarySource = nullptr;

    // Offers that are neither the clipboard's nor the selection's any more.
    void dropStaleOffers() {
        for (auto it = offers.begin(); it != offers.end();) {
            if (it->first != clipboardOffer && it->first != primaryOffer) {
                zwlr_data_control_offer_v1_destroy(it->first);
                it = offers.erase(it);
            } else {
                ++it;
            }
        }
    }

    static void offerMime(void* data, zwlr_data_control_offer_v1* offer, const char* mime) {
        auto* self = static_cast<Impl*>(data);
        auto it = self->offers.find(offer);
        if (it == self->offers.end() || !mime || std::strlen(mime) > kTypeNameLimit) return;
        auto& types = it->second;
        // Text is kept wherever it comes in the list, once; other types only up to the limit.
        if (isTextFormat(mime) ? std::find(types.begin(), types.end(), mime) == types.end()
                               : types.size() < kOfferedTypeLimit)
            types.emplace_back(mime);
    }
    static constexpr zwlr_data_control_offer_v1_listener offerListener{offerMime};

    static void dataOffer(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
        auto* self = static_cast<Impl*>(data);
        self->offers[offer];
        zwlr_data_control_offer_v1_add_listener(offer, &offerListener, self);
    }
    static void selection(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
        auto* self = static_cast<Impl*>(data);
        self->clipboardOffer = offer;
        self->dropStaleOffers();
    }
    static void finished(void* data, zwlr_data_control_device_v1* device) {
        auto* self = static_cast<Impl*>(data);
        zwlr_data_control_device_v1_destroy(device);
        self->device = nullptr;
    }
    static void primarySelection(void* data, zwlr_data_control_device_v1*,
                                 zwlr_data_control_offer_v1* offer) {
        auto* self = static_cast<Impl*>(data);
        self->primaryOffer = offer;
        self->dropStaleOffers();
    }
    static constexpr zwlr_data_control_device_v1_listener deviceListener{dataOffer, selection, finished,
                                                                         primarySelection};

    static void send(void* data, zwlr_data_control_source_v1*, const char* mimeType, int32_t fd) {
        auto* source = static_cast<Source*>(data);
        const QString mime = QString::fromUtf8(mimeType ? mimeType : "");
        for (const auto& [format, bytes] : source->content.formats) {
            if (format != mime) continue;
            // A reader whose own wait ended while the compositor stood still (a toolkit gives a
            // paste's read a second or so) has closed its end: what it asked for is no paste.
            pollfd reader{fd, POLLOUT, 0};
            const bool readerGone = poll(&reader, 1, 0) > 0 && (reader.revents & POLLERR);
            source->owner->serve(fd, bytes);
            if (readerGone && source->onServed)
                std::printf("[Parlandio] A reader of the clipboard had stopped waiting before it was served\n");
            if (source->onServed && isTextFormat(mime.toStdString()) && !readerGone) {
                // Served from whichever thread read the request; the caller hears of it on the main thread.
                auto onServed = source->onServed;
                QMetaObject::invokeMethod(
                    QCoreApplication::instance(), [onServed] { onServed(std::nullopt); },
                    Qt::QueuedConnection);
            }
            return;
        }
        close(fd);
    }
    static void cancelled(void* data, zwlr_data_control_source_v1* proxy) {
        auto* source = static_cast<Source*>(data);
        zwlr_data_control_source_v1_destroy(proxy);
        source->proxy = nullptr;
        source->cancelled = true;
    }
    static constexpr zwlr_data_control_source_v1_listener sourceListener{send, cancelled};

    // Offers the content as the clipboard's (or the selection's) new owner. Hold the lock.
    Source* own(ClipboardSnapshot content, std::string token, OnServed onServed, bool primary) {
        auto& c = *connection;
        if (!device || !c.dataControlManager()) return nullptr;
        if (primary && c.dataControlVersion() < 2) return nullptr;
        sources.remove_if([this](const auto& s) {
            return s->cancelled && s.get() != clipboardSource && s.get() != primarySource;
        });
        auto source = std::make_unique<Source>();
        source->owner = this;
        source->content = std::move(content);
        source->token = std::move(token);
        source->onServed = std::move(onServed);
        if (source->content.isEmpty()) {
            // Nothing to offer: the clipboard is emptied instead.
            if (primary)
                zwlr_data_control_device_v1_set_primary_selection(device, nullptr);
            else
                zwlr_data_control_device_v1_set_selection(device, nullptr);
            source->cancelled = true;
        } else {
            source->proxy = zwlr_data_control_manager_v1_create_data_source(c.dataControlManager());
            zwlr_data_control_source_v1_add_listener(source->proxy, &sourceListener, source.get());
            for (const auto& [format, bytes] : source->content.formats)
                zwlr_data_control_source_v1_offer(source->proxy, format.toUtf8().constData());
            if (primary)
                zwlr_data_control_device_v1_set_primary_selection(device, source->proxy);
            else
                zwlr_data_control_device_v1_set_selection(device, source->proxy);
        }
        Source* raw = source.get();
        sources.push_back(std::move(source));
        (primary ? primarySource : clipboardSource) = raw;
        // Sent without waiting: whether it still holds shows in `cancelled`, as the answers come.
        c.dispatchPending();
        return raw;
    }

    // The types of an offer to read: text first, then the others in the order offered, as many as
    // the limit allows; `cut` tells whether some were left out.
    std::vector<std::string> typesToRead(zwlr_data_control_offer_v1* offer, bool& cut) const {
        std::vector<std::string> mimes;
        auto it = offers.find(offer);
        if (it == offers.end()) return mimes;
        for (const auto& mime : it->second)
            if (isTextFormat(mime)) mimes.push_back(mime);
        for (const auto& mime : it->second)
            if (!isTextFormat(mime)) mimes.push_back(mime);
        cut = mimes.size() > kReadFormatLimit;
        if (cut) mimes.resize(kReadFormatLimit);
        return mimes;
    }

    // Every format of the clipboard (or the selection) as it stands, blocking. Hold the lock.
    ClipboardSnapshot read(bool primary) {
        auto& c = *connection;
        // Who holds it now, as the compositor last told.
        c.roundtrip();
        Source* mine = primary ? primarySource : clipboardSource;
        if (mine && !mine->cancelled) return mine->content;
        zwlr_data_control_offer_v1* offer = primary ? primaryOffer : clipboardOffer;
        ClipboardSnapshot result;
        if (!offer || !offers.count(offer)) return result;
        bool cut = false;
        const std::vector<std::string> mimes = typesToRead(offer, cut);
        result.whole = !cut;
        // The whole read is bounded as well as each format: an owner that answers no request
        // holds the caller at most this long.
        const auto readDeadline = std::chrono::steady_clock::now() + totalReadTimeout;
        std::size_t total = 0;
        for (const auto& mime : mimes) {
            int fds[2];
            if (std::chrono::steady_clock::now() >= readDeadline || pipe2(fds, O_CLOEXEC) != 0) {
                result.whole = false;
                break;
            }
            zwlr_data_control_offer_v1_receive(offer, mime.c_str(), fds[1]);
            wl_display_flush(c.display());
            close(fds[1]);
            QByteArray bytes;
            bool complete = false;
            const auto deadline = std::min(readDeadline, std::chrono::steady_clock::now() + readTimeout);
            while (total + std::size_t(bytes.size()) <= kSnapshotLimit) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                pollfd p{fds[0], POLLIN, 0};
                if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0) break;
                char buffer[65536];
                ssize_t n = ::read(fds[0], buffer, sizeof buffer);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    complete = n == 0;
                    break;
                }
                bytes.append(buffer, qsizetype(n));
            }
            close(fds[0]);
            // A format that did not arrive whole is left out rather than put back cut short.
            if (!complete) {
                result.whole = false;
                continue;
            }
            total += std::size_t(bytes.size());
            result.formats.emplace_back(QString::fromStdString(mime), std::move(bytes));
        }
        return result;
    }

    // One read of another program's clipboard, served from the event loop: each type through a
    // pipe of its own, all at once.
    struct AsyncRead {
        struct Part {
            std::string mime;
            int fd = -1;
            QByteArray bytes;
            bool complete = false;
            std::unique_ptr<QSocketNotifier> notifier;
        };
        std::vector<Part> parts;
        std::size_t open = 0;
        QTimer deadline;
        OnSnapshot done;
        bool finished = false;
        bool cut = false; // formats left out at the limit
        std::chrono::steady_clock::time_point started;

        ~AsyncRead() {
            for (auto& part : parts) {
                part.notifier.reset();
                if (part.fd >= 0) close(part.fd);
            }
        }
    };
    std::list<std::shared_ptr<AsyncRead>> reads;

    void finishRead(const std::shared_ptr<AsyncRead>& read) {
        if (read->finished) return;
        read->finished = true;
        read->deadline.stop();
        ClipboardSnapshot result;
        result.whole = !read->cut;
        std::size_t total = 0;
        for (auto& part : read->parts) {
            part.notifier.reset();
            if (part.fd >= 0) close(part.fd);
            part.fd = -1;
            // A format that did not arrive whole is left out rather than put back cut short.
            if (!part.complete || total + std::size_t(part.bytes.size()) > kSnapshotLimit) {
                result.whole = false;
                continue;
            }
            total += std::size_t(part.bytes.size());
            result.formats.emplace_back(QString::fromStdString(part.mime), std::move(part.bytes));
        }
        auto done = std::move(read->done);
        // Freed after this event: its own timer or notifier may be what called.
        QTimer::singleShot(0, QCoreApplication::instance(), [this, weak = std::weak_ptr(read)] {
            if (auto r = weak.lock()) reads.remove(r);
        });
        if (done) done(std::move(result));
    }

    // Reads the offer as it stands once the compositor has answered what came before (so the
    // owner the user just copied from is the one read), all within `bound`. Hold the lock.
    void readAsync(bool primary, OnSnapshot done, std::chrono::milliseconds bound,
                   const std::shared_ptr<Impl>& self) {
        auto read = std::make_shared<AsyncRead>();
        read->done = std::move(done);
        read->started = std::chrono::steady_clock::now();
        reads.push_back(read);
        std::weak_ptr<AsyncRead> weakRead = read;
        std::weak_ptr<Impl> weakSelf = self;
        read->deadline.setSingleShot(true);
        QObject::connect(&read->deadline, &QTimer::timeout, [this, weakRead, weakSelf] {
            auto keep = weakSelf.lock();
            if (auto r = weakRead.lock(); keep && r) {
                auto guard = connection->lock();
                if (r->parts.empty()) r->parts.push_back({}); // not even the compositor answered
                finishRead(r);
            }
        });
        read->deadline.start(bound);
        connection->sync(
            [this, weakRead, weakSelf, primary](bool answered) {
                auto keep = weakSelf.lock();
                auto r = weakRead.lock();
                if (!keep || !r || r->finished) return;
                auto guard = connection->lock();
                if (!answered) {
                    r->parts.push_back({});
                    finishRead(r);
                    return;
                }
                startParts(r, primary);
            },
            bound);
    }

    void startParts(const std::shared_ptr<AsyncRead>& read, bool primary) {
        Source* mine = primary ? primarySource : clipboardSource;
        zwlr_data_control_offer_v1* offer = primary ? primaryOffer : clipboardOffer;
        if ((mine && !mine->cancelled) || !offer || !offers.count(offer)) {
            // Our own text, or nothing at all: known without asking anyone.
            ClipboardSnapshot result;
            if (mine && !mine->cancelled) result = mine->content;
            read->finished = true;
            read->deadline.stop();
            auto done = std::move(read->done);
            QTimer::singleShot(0, QCoreApplication::instance(), [this, weak = std::weak_ptr(read)] {
                if (auto r = weak.lock()) reads.remove(r);
            });
            if (done) done(std::move(result));
            return;
        }
        std::weak_ptr<AsyncRead> weakRead = read;
        for (const auto& mime : typesToRead(offer, read->cut)) {
            int fds[2];
            if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
                read->parts.push_back({});
                break;
            }
            zwlr_data_control_offer_v1_receive(offer, mime.c_str(), fds[1]);
            close(fds[1]);
            auto& part = read->parts.emplace_back();
            part.mime = mime;
            part.fd = fds[0];
        }
        connection->dispatchPending();
        read->open = read->parts.size();
        for (std::size_t i = 0; i < read->parts.size(); ++i) {
            auto& part = read->parts[i];
            if (part.fd < 0) {
                --read->open;
                continue;
            }
            part.notifier = std::make_unique<QSocketNotifier>(part.fd, QSocketNotifier::Read);
            QObject::connect(part.notifier.get(), &QSocketNotifier::activated, [this, weakRead, i] {
                auto r = weakRead.lock();
                if (!r || r->finished) return;
                onReadable(r, i);
            });
        }
        if (read->open == 0) finishRead(read);
    }

    void onReadable(const std::shared_ptr<AsyncRead>& read, std::size_t index) {
        auto& part = read->parts[index];
        for (;;) {
            char buffer[65536];
            const ssize_t n = ::read(part.fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) return;
            if (n > 0) {
                part.bytes.append(buffer, qsizetype(n));
                if (std::size_t(part.bytes.size()) <= kSnapshotLimit) continue;
            }
            part.complete = n == 0;
            break;
        }
        part.notifier.reset();
        close(part.fd);
        part.fd = -1;
        if (--read->open == 0) {
            auto guard = connection->lock();
            finishRead(read);
            return;
        }
        // The owner answers: the others get the time one type may take, no longer the time a
        // stalled compositor may take.
        const int left = read->deadline.remainingTime();
        if (left > int(readTimeout.count())) read->deadline.start(readTimeout);
    }

    bool holds(const std::string& token, bool primary) {
        connection->dispatchPending();
        Source* mine = primary ? primarySource : clipboardSource;
        return mine && !mine->cancelled && !token.empty() && mine->token == token;
    }
};

DataControlClipboardBackend::DataControlClipboardBackend(std::shared_ptr<WlrConnection> connection,
                                                         std::chrono::milliseconds readTimeout,
                                                         std::chrono::milliseconds totalReadTimeout)
    : impl_(std::make_shared<Impl>()) {
    // A reader that closes its end before everything was written must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    impl_->connection = std::move(connection);
    impl_->readTimeout = readTimeout;
    impl_->totalReadTimeout = totalReadTimeout;
    auto& c = *impl_->connection;
    auto guard = c.lock();
    if (!c.dataControlManager() || !c.seat()) return;
    impl_->device = zwlr_data_control_manager_v1_get_data_device(c.dataControlManager(), c.seat());
    zwlr_data_control_device_v1_add_listener(impl_->device, &Impl::deviceListener, impl_.get());
    // The device's first answer (who holds the clipboard now) comes on the event loop; a read waits
    // for the compositor's answers first.
    c.dispatchPending();
}

DataControlClipboardBackend::~DataControlClipboardBackend() {
    auto guard = impl_->connection->lock();
    for (auto& source : impl_->sources)
        if (source->proxy) zwlr_data_control_source_v1_destroy(source->proxy);
    for (auto& [offer, mimes] : impl_->offers) zwlr_data_control_offer_v1_destroy(offer);
    if (impl_->device) zwlr_data_control_device_v1_destroy(impl_->device);
    wl_display_flush(impl_->connection->display());
}

bool DataControlClipboardBackend::canSetSelection() const {
    auto guard = impl_->connection->lock();
    return impl_->device && impl_->connection->dataControlVersion() >= 2;
}

bool DataControlClipboardBackend::isAvailable() const {
    auto guard = impl_->connection->lock();
    return impl_->device && impl_->connection->isAlive();
}

ClipboardSnapshot DataControlClipboardBackend::snapshot() {
    auto guard = impl_->connection->lock();
    return impl_->read(false);
}

void DataControlClipboardBackend::snapshotAsync(OnSnapshot done) {
    auto guard = impl_->connection->lock();
    impl_->readAsync(false, std::move(done), asyncReadBound, impl_);
}

void DataControlClipboardBackend::selectionSnapshotAsync(OnSnapshot done) {
    auto guard = impl_->connection->lock();
    impl_->readAsync(true, std::move(done), asyncReadBound, impl_);
}

ClipboardSnapshot DataControlClipboardBackend::selectionSnapshot() {
    auto guard = impl_->connection->lock();
    return impl_->read(true);
}

void DataControlClipboardBackend::putText(const std::string& text, const std::string& token,
                                          OnServed onServed, bool alsoSelection) {
    ClipboardSnapshot content;
    const QByteArray bytes = QByteArray::fromStdString(text);
    for (const char* format : kTextFormats) content.formats.emplace_back(QString::fromLatin1(format), bytes);
    content.formats.emplace_back(QString::fromLatin1(tokenFormat), QByteArray::fromStdString(token));
    // Clipboard managers honour this hint and keep the dictation out of their history.
    content.formats.emplace_back(QStringLiteral("x-kde-passwordManagerHint"), QByteArrayLiteral("secret"));
    auto guard = impl_->connection->lock();
    if (alsoSelection) impl_->own(content, token, onServed, true);
    impl_->own(std::move(content), token, std::move(onServed), false);
}

bool DataControlClipboardBackend::holdsToken(const std::string& token) {
    auto guard = impl_->connection->lock();
    return impl_->holds(token, false);
}

bool DataControlClipboardBackend::selectionHoldsToken(const std::string& token) {
    auto guard = impl_->connection->lock();
    return impl_->holds(token, true);
}

void DataControlClipboardBackend::restore(const ClipboardSnapshot& snapshot) {
    auto guard = impl_->connection->lock();
    impl_->own(snapshot, {}, {}, false);
}

void DataControlClipboardBackend::restoreSelection(const ClipboardSnapshot& snapshot) {
    auto guard = impl_->connection->lock();
    impl_->own(snapshot, {}, {}, true);
}

} // namespace Platform::Desktop
