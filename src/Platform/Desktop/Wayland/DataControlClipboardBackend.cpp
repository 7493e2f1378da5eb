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
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <list>
#include <map>
#include <optional>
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

} // namespace

void writeToReader(int fd, const QByteArray& bytes, std::stop_token stop) {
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
            writeToReader(fd, bytes, stop);
            done->store(true);
        });
    }
    std::weak_ptr<Impl> self;
    zwlr_data_control_device_v1* device = nullptr;
    std::map<zwlr_data_control_offer_v1*, std::vector<std::string>> offers;
    // Every new clipboard (selection) of another program the compositor told of counts one up: a
    // read notes where the count stood as it ended, so a copy made since is seen. Our own sets are
    // told back to us too, in order: they are not counted. [0] the clipboard, [1] the selection.
    std::uint64_t offered[2] = {0, 0};
    unsigned ownSetsUntold[2] = {0, 0};
    std::optional<std::uint64_t> offeredAtRead[2];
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
        self->newOffer(false);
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
        self->newOffer(true);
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
            if (source->onServed && isTextFormat(mime.toStdString())) {
                // Served from whichever thread read the request; the caller hears of it on the main thread.
                auto onServed = source->onServed;
                QMetaObject::invokeMethod(
                    QCoreApplication::instance(),
                    [onServed, waited = !readerGone] { onServed({std::nullopt, waited}); }, Qt::QueuedConnection);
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

    // Offers the content as the clipboard's (or the selection's) new owner, where nobody copied since
    // the last read of it (a dictation's text) or since our last put (a put-back). Hold the lock.
    Source* own(ClipboardSnapshot content, std::string token, OnServed onServed, bool primary) {
        auto& c = *connection;
        if (!device || !c.dataControlManager()) return nullptr;
        if (primary && c.dataControlVersion() < 2) return nullptr;
        c.dispatchPending();
        Source* mine = primary ? primarySource : clipboardSource;
        const bool newerCopy = token.empty() ? mine && mine->cancelled
                                             : offeredAtRead[primary] && *offeredAtRead[primary] != offered[primary];
        if (newerCopy) return nullptr;
        sources.remove_if([this](const auto& s) {
            return s->cancelled && s.get() != clipboardSource && s.get() != primarySource;
        });
        auto source = std::make_unique<Source>();
        source->owner = this;
        source->content = std::move(content);
        source->token = std::move(token);
        source->onServed = std::move(onServed);
        ++ownSetsUntold[primary];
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

    // One read of another program's clipboard, served from the event loop: the types one after
    // the other, each through a pipe of its own (see the clipboard read bounds).
    struct AsyncRead {
        bool primary = false;
        std::vector<std::string> mimes; // to read, in this order
        std::size_t asked = 0;          // the type read now
        std::uint64_t requests = 0;     // requests made, so a late answer to an earlier one is told
        std::uint64_t offeredAtPlan = 0; // the clipboard read is the one that came with this count
        int fd = -1;
        QByteArray bytes;
        std::unique_ptr<QSocketNotifier> notifier;
        ClipboardSnapshot result;
        std::size_t total = 0;
        QTimer deadline; // the owner (or the compositor) stopped answering
        std::chrono::steady_clock::time_point ends;
        OnSnapshot done;
        bool finished = false;
        bool answered = false; // the compositor told who holds the clipboard

        ~AsyncRead() { closePipe(); }
        void closePipe() {
            notifier.reset();
            if (fd >= 0) close(fd);
            fd = -1;
        }
        // The next answer may take `bound`, within what is left of the whole read.
        void await(std::chrono::milliseconds bound) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(ends - std::chrono::steady_clock::now());
            deadline.start(std::max(std::chrono::milliseconds(0), std::min(bound, left)));
        }
    };
    std::list<std::shared_ptr<AsyncRead>> reads;

    // Another program took the clipboard (or the selection): a read under way reads the new one
    // instead, from the event loop (the news may come on a worker's round trip). Hold the lock.
    void newOffer(bool primary) {
        if (ownSetsUntold[primary] > 0) {
            --ownSetsUntold[primary];
            return;
        }
        ++offered[primary];
        if (reads.empty()) return;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [weak = self, primary] {
                auto keep = weak.lock();
                if (!keep) return;
                auto guard = keep->connection->lock();
                for (const auto& read : std::list(keep->reads))
                    if (read->primary == primary && read->answered && !read->finished &&
                        read->offeredAtPlan != keep->offered[primary])
                        keep->readAgain(read);
            },
            Qt::QueuedConnection);
    }
    zwlr_data_control_offer_v1* currentOffer(bool primary) const { return primary ? primaryOffer : clipboardOffer; }

    // The user copied while the old content was read: what they copied is the content to keep, so
    // it is read from the start, within what is left of the read's time. Hold the lock.
    void readAgain(const std::shared_ptr<AsyncRead>& read) {
        std::printf("[Parlandio] The %s changed while it was read; the new content is read instead\n",
                    read->primary ? "primary selection" : "clipboard");
        read->closePipe();
        read->result = {};
        read->total = 0;
        read->asked = 0;
        read->mimes.clear();
        plan(read);
        askNext(read, self);
    }

    // Hold the lock.
    void finishRead(const std::shared_ptr<AsyncRead>& read) {
        if (read->finished) return;
        read->finished = true;
        if (read->answered) offeredAtRead[read->primary] = read->offeredAtPlan;
        read->deadline.stop();
        read->closePipe();
        // Every type read whole; what did arrive whole is kept either way.
        if (!read->answered || read->asked < read->mimes.size()) read->result.whole = false;
        auto done = std::move(read->done);
        // Freed after this event: its own timer or notifier may be what called.
        QTimer::singleShot(0, QCoreApplication::instance(), [this, weak = std::weak_ptr(read)] {
            if (auto r = weak.lock()) reads.remove(r);
        });
        if (done) done(std::move(read->result));
    }

    // Reads the offer as it stands once the compositor has answered what came before (so the
    // owner the user just copied from is the one read). Hold the lock.
    void readAsync(bool primary, OnSnapshot done, const std::shared_ptr<Impl>& self) {
        auto read = std::make_shared<AsyncRead>();
        read->primary = primary;
        read->done = std::move(done);
        read->ends = std::chrono::steady_clock::now() + clipboardReadTotalBound;
        reads.push_back(read);
        std::weak_ptr<AsyncRead> weakRead = read;
        std::weak_ptr<Impl> weakSelf = self;
        read->deadline.setSingleShot(true);
        QObject::connect(&read->deadline, &QTimer::timeout, [this, weakRead, weakSelf] {
            auto keep = weakSelf.lock();
            if (auto r = weakRead.lock(); keep && r) {
                auto guard = connection->lock();
                finishRead(r);
            }
        });
        read->await(clipboardFirstAnswerBound);
        connection->sync(
            [this, weakRead, weakSelf](bool answered) {
                auto keep = weakSelf.lock();
                auto r = weakRead.lock();
                if (!keep || !r || r->finished) return;
                auto guard = connection->lock();
                if (!answered) {
                    finishRead(r);
                    return;
                }
                r->answered = true;
                plan(r);
                askNext(r, weakSelf);
            },
            clipboardFirstAnswerBound);
    }

    void plan(const std::shared_ptr<AsyncRead>& read) {
        read->offeredAtPlan = offered[read->primary];
        Source* mine = read->primary ? primarySource : clipboardSource;
        if (mine && !mine->cancelled) {
            // Our own text: known without asking anyone.
            read->result = mine->content;
            return;
        }
        zwlr_data_control_offer_v1* offer = currentOffer(read->primary);
        if (!offer || !offers.count(offer)) return; // nothing at all
        bool cut = false;
        read->mimes = typesToRead(offer, cut);
        read->result.whole = !cut;
    }

    // Asks for the next type; its time starts once the compositor has handed the request on.
    void askNext(const std::shared_ptr<AsyncRead>& read, const std::weak_ptr<Impl>& weakSelf) {
        if (std::chrono::steady_clock::now() >= read->ends) {
            finishRead(read);
            return;
        }
        if (read->offeredAtPlan != offered[read->primary]) {
            readAgain(read);
            return;
        }
        if (read->asked >= read->mimes.size()) {
            finishRead(read);
            return;
        }
        zwlr_data_control_offer_v1* offer = currentOffer(read->primary);
        int fds[2];
        if (!offers.count(offer) || pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
            finishRead(read);
            return;
        }
        zwlr_data_control_offer_v1_receive(offer, read->mimes[read->asked].c_str(), fds[1]);
        close(fds[1]);
        read->fd = fds[0];
        read->bytes.clear();
        std::weak_ptr<AsyncRead> weakRead = read;
        read->notifier = std::make_unique<QSocketNotifier>(read->fd, QSocketNotifier::Read);
        QObject::connect(read->notifier.get(), &QSocketNotifier::activated, [this, weakRead, weakSelf] {
            auto keep = weakSelf.lock();
            auto r = weakRead.lock();
            if (!keep || !r || r->finished) return;
            auto guard = connection->lock();
            onReadable(r, weakSelf);
        });
        read->await(clipboardReadTotalBound);
        const std::uint64_t request = ++read->requests;
        connection->sync(
            [this, weakRead, weakSelf, request](bool answered) {
                auto keep = weakSelf.lock();
                auto r = weakRead.lock();
                if (!keep || !r || r->finished || r->requests != request) return;
                auto guard = connection->lock();
                if (!answered) {
                    finishRead(r);
                    return;
                }
                r->await(clipboardFormatAnswerBound);
            },
            clipboardReadTotalBound);
        connection->dispatchPending();
    }

    void onReadable(const std::shared_ptr<AsyncRead>& read, const std::weak_ptr<Impl>& weakSelf) {
        for (;;) {
            char buffer[65536];
            const ssize_t n = ::read(read->fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) {
                // Each piece renews the time of the type.
                read->await(clipboardFormatAnswerBound);
                return;
            }
            if (n > 0) {
                read->bytes.append(buffer, qsizetype(n));
                if (read->total + std::size_t(read->bytes.size()) <= kSnapshotLimit) continue;
                // No more room: the rest is not read.
                finishRead(read);
                return;
            }
            read->closePipe();
            if (n == 0) {
                read->total += std::size_t(read->bytes.size());
                read->result.formats.emplace_back(QString::fromStdString(read->mimes[read->asked]),
                                                  std::move(read->bytes));
            } else {
                // A type that did not arrive whole is left out rather than put back cut short.
                read->result.whole = false;
            }
            ++read->asked;
            askNext(read, weakSelf);
            return;
        }
    }

    bool holds(const std::string& token, bool primary) {
        connection->dispatchPending();
        Source* mine = primary ? primarySource : clipboardSource;
        return mine && !mine->cancelled && !token.empty() && mine->token == token;
    }
};

DataControlClipboardBackend::DataControlClipboardBackend(std::shared_ptr<WlrConnection> connection)
    : impl_(std::make_shared<Impl>()) {
    impl_->self = impl_;
    // A reader that closes its end before everything was written must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    impl_->connection = std::move(connection);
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

void DataControlClipboardBackend::snapshotAsync(OnSnapshot done) {
    auto guard = impl_->connection->lock();
    impl_->readAsync(false, std::move(done), impl_);
}

void DataControlClipboardBackend::selectionSnapshotAsync(OnSnapshot done) {
    auto guard = impl_->connection->lock();
    impl_->readAsync(true, std::move(done), impl_);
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

void DataControlClipboardBackend::whenSettled(std::function<void()> done) {
    impl_->connection->sync([done = std::move(done)](bool) { done(); }, std::chrono::milliseconds::max());
}

void DataControlClipboardBackend::handOverBeforeQuit() {
    ClipboardHandOver handOver;
    {
        auto guard = impl_->connection->lock();
        impl_->connection->dispatchPending();
        for (const bool primary : {false, true}) {
            const Impl::Source* mine = primary ? impl_->primarySource : impl_->clipboardSource;
            if (mine && !mine->cancelled && !mine->content.isEmpty())
                (primary ? handOver.selection : handOver.clipboard) = mine->content;
        }
    }
    if (!handOver.clipboard && !handOver.selection) return;
    // The holder takes it over from our source, which must stand until it did.
    handToClipboardHolder("wayland", handOver);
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
