/*
 * Holds one client connection to a Wayland compositor and serves it from the Qt event loop.
 * Connecting binds the globals of interest, then three answered syncs in a row carry the state
 * from pending to ready; a display error ends in broken. A socket notifier reads events, whose
 * handlers fill the members under one recursive lock, while results for callers are queued to the
 * event loop and run without that lock. Other code can await an answer through a callback, send a
 * long series piece by piece, or block for a round trip with a time limit.
 */
#include "Platform/Desktop/Wayland/WlrConnection.h"

#include "fake-input-client-protocol.h"
#include "input-method-unstable-v2-client-protocol.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QSocketNotifier>
#include <QTimer>

#include <wayland-client.h>

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace Platform::Desktop {

namespace {
constexpr std::uint32_t kFakeInputKeysVersion = 4; // keyboard_key came with version 4

// Runs `work` on the event loop after the current event, unless the object is gone by then: a
// listener may drop the connection, which must not happen inside its own dispatch.
void later(const std::weak_ptr<WlrConnection>& weak, std::function<void(WlrConnection&)> work) {
    // Queued even when asked for on the same thread, so the work runs after the current handler
    // has returned. The locked pointer keeps the object alive while `work` runs; if it was the
    // last one, the connection is destroyed here, outside any dispatch.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [weak, work = std::move(work)] {
            if (auto self = weak.lock()) work(*self);
        },
        Qt::QueuedConnection);
}
} // namespace

// One answer awaited: the callback's proxy until the answer came or the bound passed.
struct WlrConnection::Sync {
    wl_callback* callback = nullptr;
    // Set inside the dispatch, on whichever thread read the answer. `finished` is set later, once
    // it is settled what `done` is told, and keeps it from being told twice.
    bool answered = false;
    bool finished = false;
    std::function<void(bool)> done;
    std::unique_ptr<QTimer> bound;
    // Weak, since the connection owns the Sync through its list; a strong pointer would keep both
    // alive for ever.
    std::weak_ptr<WlrConnection> owner;
};

// The C callbacks the client library calls while events are dispatched. Each gets as `data` the
// raw pointer given when its listener was added, so that object has to outlive the proxy. Slots
// for events of no interest still need a function, because the library aborts on a null one.
struct WlrConnection::Listener {
    static void global(void* data, wl_registry* registry, uint32_t name, const char* interface,
                       uint32_t version) {
        auto* self = static_cast<WlrConnection*>(data);
        const std::string_view which(interface);
        // The first global of each kind is taken and later ones are passed over. Binding above the
        // advertised version is a protocol error, so the lower number counts: a seat offered at 9
        // is bound at 5, one offered at 3 at 3.
        if (which == wl_seat_interface.name && !self->seat_) {
            self->seat_ = static_cast<wl_seat*>(
                wl_registry_bind(registry, name, &wl_seat_interface, std::min<uint32_t>(version, 5)));
            wl_seat_add_listener(self->seat_, &seatListener, self);
        } else if (which == zwp_input_method_manager_v2_interface.name && !self->inputMethodManager_) {
            self->inputMethodManager_ = static_cast<zwp_input_method_manager_v2*>(
                wl_registry_bind(registry, name, &zwp_input_method_manager_v2_interface, 1));
        } else if (which == zwp_virtual_keyboard_manager_v1_interface.name && !self->virtualKeyboardManager_) {
            self->virtualKeyboardManager_ = static_cast<zwp_virtual_keyboard_manager_v1*>(
                wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
        } else if (which == zwlr_data_control_manager_v1_interface.name && !self->dataControlManager_) {
            // Kept beside the proxy because requests that came with version 2 must not be sent to
            // a manager bound at 1.
            self->dataControlVersion_ = std::min<uint32_t>(version, 2);
            self->dataControlManager_ = static_cast<zwlr_data_control_manager_v1*>(wl_registry_bind(
                registry, name, &zwlr_data_control_manager_v1_interface, self->dataControlVersion_));
        } else if (which == org_kde_kwin_fake_input_interface.name && !self->fakeInput_ &&
                   version >= kFakeInputKeysVersion) {
            // KWin lists the global only for programs its desktop entries grant it to.
            self->fakeInput_ = static_cast<org_kde_kwin_fake_input*>(
                wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, kFakeInputKeysVersion));
            org_kde_kwin_fake_input_authenticate(self->fakeInput_, "Parlandio", "Diktierten Text einfügen");
        }
    }
    static void globalRemove(void*, wl_registry*, uint32_t) {}
    static constexpr wl_registry_listener registryListener{global, globalRemove};

    static void capabilities(void* data, wl_seat* seat, uint32_t caps) {
        auto* self = static_cast<WlrConnection*>(data);
        // The event carries the whole set of capabilities each time, so a keyboard can appear or
        // go at any moment. When it goes, its keymap is cleared too, so that none is left from a
        // keyboard that is no longer there.
        const bool hasKeyboard = caps & WL_SEAT_CAPABILITY_KEYBOARD;
        if (hasKeyboard && !self->keyboard_) {
            self->keyboard_ = wl_seat_get_keyboard(seat);
            wl_keyboard_add_listener(self->keyboard_, &keyboardListener, self);
        } else if (!hasKeyboard && self->keyboard_) {
            wl_keyboard_destroy(self->keyboard_);
            self->keyboard_ = nullptr;
            self->seatKeymap_.clear();
        }
    }
    static void seatName(void*, wl_seat*, const char*) {}
    static constexpr wl_seat_listener seatListener{capabilities, seatName};

    static void keymap(void* data, wl_keyboard*, uint32_t format, int32_t fd, uint32_t size) {
        auto* self = static_cast<WlrConnection*>(data);
        // An unknown format, a size of zero or one from 64 MiB up leaves the stored keymap as it
        // was, and so does a failed mapping.
        if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 && size > 0 && size < (64u << 20)) {
            void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
            if (map != MAP_FAILED) {
                const char* text = static_cast<const char*>(map);
                // The size counts the terminating null, which strnlen leaves out; it also stops at
                // `size` if the text has none.
                self->seatKeymap_.assign(text, strnlen(text, size));
                munmap(map, size);
            }
        }
        // The descriptor belongs to the receiver, so it is closed on every path; otherwise each
        // new keymap would leak one.
        close(fd);
    }
    static void enter(void*, wl_keyboard*, uint32_t, wl_surface*, wl_array*) {}
    static void leave(void*, wl_keyboard*, uint32_t, wl_surface*) {}
    static void key(void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t) {}
    static void modifiers(void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
    static void repeatInfo(void*, wl_keyboard*, int32_t, int32_t) {}
    static constexpr wl_keyboard_listener keyboardListener{keymap, enter, leave, key, modifiers, repeatInfo};

    // A blocking round trip's answer.
    static void syncDone(void* data, wl_callback* callback, uint32_t) {
        *static_cast<bool*>(data) = true;
        wl_callback_destroy(callback);
    }
    static constexpr wl_callback_listener syncListener{syncDone};

    // An awaited answer: handled on the event loop, whichever thread read it.
    static void asyncDone(void* data, wl_callback* callback, uint32_t) {
        auto* sync = static_cast<Sync*>(data);
        wl_callback_destroy(callback);
        sync->callback = nullptr;
        sync->answered = true;
        // Only the raw pointer is carried, and it is looked up in the list before use: `fail` or
        // the destructor may have let go of the Sync by the time this runs. The list entry is
        // copied to `keep` so that the Sync survives its own removal.
        later(sync->owner, [sync](WlrConnection& self) {
            auto guard = self.lock();
            auto found = std::find_if(self.syncs_.begin(), self.syncs_.end(),
                                      [sync](const auto& s) { return s.get() == sync; });
            if (found == self.syncs_.end()) return;
            auto keep = *found;
            self.syncs_.erase(found);
            if (keep->finished) return;
            keep->finished = true;
            keep->bound.reset();
            // Unlocked before the call, so that `done` may use the connection without making other
            // threads wait.
            guard.unlock();
            if (keep->done) keep->done(true);
        });
    }
    static constexpr wl_callback_listener asyncListener{asyncDone};
};

// Returns an object in any case. If connecting fails it is already broken and has no display, and
// no listener is told, so the caller has to look at the state. Otherwise it comes back pending,
// without having waited for the compositor. An empty name leaves the choice of display to the
// client library.
std::shared_ptr<WlrConnection> WlrConnection::start(const std::string& name) {
    std::shared_ptr<WlrConnection> connection(new WlrConnection);
    wl_display* display = wl_display_connect(name.empty() ? nullptr : name.c_str());
    if (!display) {
        connection->state_ = State::broken;
        connection->failure_ = std::string("no compositor listens (") + std::strerror(errno) + ")";
        return connection;
    }
    connection->display_ = display;
    auto guard = connection->lock();
    connection->registry_ = wl_display_get_registry(display);
    wl_registry_add_listener(connection->registry_, &Listener::registryListener, connection.get());
    connection->watch();
    connection->advance();
    return connection;
}

void WlrConnection::watch() {
    // The notifier belongs to the thread that creates it, so `start` has to be called on one that
    // runs a Qt event loop.
    notifier_ = std::make_unique<QSocketNotifier>(wl_display_get_fd(display_), QSocketNotifier::Read);
    std::weak_ptr<WlrConnection> weak = weak_from_this();
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this, weak] {
        // Waiting for the lock here would stall the event loop for as long as a worker's round
        // trip lasts.
        std::unique_lock guard(mutex_, std::try_to_lock);
        if (!guard) {
            // A worker waits for an answer and reads the socket itself: look again in a moment
            // rather than wait for it here.
            notifier_->setEnabled(false);
            QTimer::singleShot(5, QCoreApplication::instance(), [weak] {
                if (auto self = weak.lock(); self && self->notifier_) self->notifier_->setEnabled(true);
            });
            return;
        }
        dispatchPending();
        // Dispatching reports no result, so the display's error is looked at afterwards; this is
        // where a break becomes the broken state.
        if (!isAlive() && state_ != State::broken) {
            const int error = display_ ? wl_display_get_error(display_) : 0;
            fail(error ? std::string("the connection broke (") + std::strerror(error) + ")"
                       : "the connection broke");
        }
    });
}

void WlrConnection::advance() {
    // The globals, then the seat's capabilities, then the keyboard's keymap: each comes with the
    // answer to the one before.
    if (startStep_ == 3) {
        setState(State::ready);
        return;
    }
    ++startStep_;
    std::weak_ptr<WlrConnection> weak = weak_from_this();
    sync(
        [weak](bool answered) {
            auto self = weak.lock();
            if (!self || !answered || self->state_ != State::pending) return;
            // No bound is set for these steps, so a compositor that is slow to answer leaves the
            // connection pending instead of failing it.
            self->advance();
        },
        std::chrono::milliseconds::max());
}

// The first reason is kept and later calls do nothing. The state is final: nothing here leads out
// of broken, so going on takes a new connection.
void WlrConnection::fail(std::string why) {
    if (state_ == State::broken) return;
    failure_ = std::move(why);
    if (notifier_) notifier_->setEnabled(false);
    // Queued ahead of the answers below, so listeners hear of the break before those who await an
    // answer.
    setState(State::broken);
    // Everything still awaited gets its answer: none comes any more.
    for (auto& sync : std::exchange(syncs_, {})) {
        if (sync->callback) wl_callback_destroy(sync->callback);
        sync->callback = nullptr;
        if (sync->finished) continue;
        sync->finished = true;
        sync->bound.reset();
        if (sync->done) later(weak_from_this(), [done = sync->done](WlrConnection&) { done(false); });
    }
}

void WlrConnection::setState(State state) {
    state_ = state;
    later(weak_from_this(), [state](WlrConnection& self) {
        // A copy is walked because a listener may add or remove listeners. Each hears the state of
        // this change, while `state_` may have moved on by then.
        auto listeners = self.listeners_;
        for (auto& listener : listeners) listener(state);
    });
}

// Asks for an answer and returns without waiting; `answered` is called later from the event loop,
// even if the connection is already broken. A bound creates a QTimer, so such a call belongs on
// the event loop's thread. A bound of `milliseconds::max()` means no timer.
void WlrConnection::sync(std::function<void(bool)> answered, std::chrono::milliseconds bound) {
    auto guard = lock();
    if (state_ == State::broken || !isAlive()) {
        later(weak_from_this(), [answered](WlrConnection&) {
            if (answered) answered(false);
        });
        return;
    }
    auto sync = std::make_shared<Sync>();
    sync->done = std::move(answered);
    sync->owner = weak_from_this();
    sync->callback = wl_display_sync(display_);
    wl_callback_add_listener(sync->callback, &Listener::asyncListener, sync.get());
    if (bound != std::chrono::milliseconds::max()) {
        sync->bound = std::make_unique<QTimer>();
        sync->bound->setSingleShot(true);
        sync->bound->setTimerType(Qt::PreciseTimer); // a bound never ends before its time
        Sync* raw = sync.get();
        std::weak_ptr<WlrConnection> weak = weak_from_this();
        QObject::connect(sync->bound.get(), &QTimer::timeout, [weak, raw] {
            auto self = weak.lock();
            if (!self) return;
            auto guard = self->lock();
            auto found = std::find_if(self->syncs_.begin(), self->syncs_.end(),
                                      [raw](const auto& s) { return s.get() == raw; });
            if (found == self->syncs_.end()) return;
            auto keep = *found;
            // If the answer is read at 99 ms of a 100 ms bound but its queued work has not run
            // yet, the timer leaves the Sync alone and the caller is told true.
            if (keep->finished || keep->answered) return; // its answer is on its way to the loop
            self->syncs_.erase(found);
            keep->finished = true;
            // A late answer then goes to a destroyed proxy, which the client library drops.
            if (keep->callback) wl_callback_destroy(keep->callback);
            keep->callback = nullptr;
            guard.unlock();
            if (keep->done) keep->done(false);
            // The timer goes with the Sync, after its own signal.
            QTimer::singleShot(0, QCoreApplication::instance(), [keep] {});
        });
        sync->bound->start(bound);
    }
    // The list now holds the owning pointer that keeps the proxy's raw one valid. The call after
    // it sends the request and may already read the answer, yet `done` still comes through the
    // event loop.
    syncs_.push_back(std::move(sync));
    dispatchPending();
}

namespace {
struct Series {
    std::int64_t parts = 0;
    std::int64_t next = 0;
    std::function<bool(std::int64_t)> send;
    std::function<void(bool)> done;
    std::chrono::milliseconds bound;
};

// Sends the part at `next` under the lock, then awaits an answer before the following one, so at
// most one part of a series is unanswered. With three parts the indexes are 0, 1, 2, and
// `done(true)` follows the third answer. A refused part, a lost connection or a passed bound ends
// the series with `done(false)`.
void sendNext(const std::weak_ptr<WlrConnection>& weak, const std::shared_ptr<Series>& series) {
    auto self = weak.lock();
    bool queued = false;
    if (self) {
        auto guard = self->lock();
        queued = self->isAlive() && series->send(series->next);
    }
    if (!queued) {
        series->done(false);
        return;
    }
    self->sync(
        [weak, series](bool answered) {
            if (answered && ++series->next < series->parts) {
                sendNext(weak, series);
                return;
            }
            series->done(answered);
        },
        series->bound);
}
} // namespace

void WlrConnection::sendInParts(std::int64_t parts, std::function<bool(std::int64_t)> send,
                                std::function<void(bool)> done, std::chrono::milliseconds bound) {
    // At least one part is sent, so `parts` of 0 still calls `send(0)`. If that first part cannot
    // be queued, `done(false)` runs before this returns.
    auto series = std::make_shared<Series>(Series{std::max<std::int64_t>(parts, 1), 0, std::move(send),
                                                  std::move(done), bound});
    sendNext(weak_from_this(), series);
}

// Proxies go before the display they belong to, and the flush hands their destroy requests to the
// socket before it closes. Answers still awaited are dropped without calling their `done`.
WlrConnection::~WlrConnection() {
    auto guard = lock();
    notifier_.reset();
    for (auto& sync : syncs_)
        if (sync->callback) wl_callback_destroy(sync->callback);
    syncs_.clear();
    if (keyboard_) wl_keyboard_destroy(keyboard_);
    if (fakeInput_) org_kde_kwin_fake_input_destroy(fakeInput_);
    if (inputMethodManager_) zwp_input_method_manager_v2_destroy(inputMethodManager_);
    if (virtualKeyboardManager_) zwp_virtual_keyboard_manager_v1_destroy(virtualKeyboardManager_);
    if (dataControlManager_) zwlr_data_control_manager_v1_destroy(dataControlManager_);
    if (seat_) wl_seat_destroy(seat_);
    if (registry_) wl_registry_destroy(registry_);
    if (display_) {
        wl_display_flush(display_);
        wl_display_disconnect(display_);
    }
}

// A display error is never cleared by the client library, so once this is false it stays false.
bool WlrConnection::isAlive() const {
    return display_ && wl_display_get_error(display_) == 0;
}

// Handles what has arrived without blocking, and sends what is waiting. Call with the lock held,
// since handlers change the members.
void WlrConnection::dispatchPending() {
    if (!isAlive()) return;
    // Reading may be prepared only while no event is queued, hence the loop. Each successful
    // preparation must end in a read or a cancel, or other threads that read would wait for this
    // one.
    while (wl_display_prepare_read(display_) != 0) {
        if (wl_display_dispatch_pending(display_) < 0) return;
    }
    // A compositor that does not read leaves the rest in the client library's buffer; it goes with
    // the next flush.
    wl_display_flush(display_);
    pollfd fd{wl_display_get_fd(display_), POLLIN, 0};
    if (poll(&fd, 1, 0) > 0) {
        if (wl_display_read_events(display_) < 0) return;
    } else {
        wl_display_cancel_read(display_);
    }
    wl_display_dispatch_pending(display_);
    wl_display_flush(display_);
}

bool WlrConnection::roundtrip(std::chrono::milliseconds timeout) {
    return waitForAnswer(timeout, nullptr);
}

bool WlrConnection::roundtrip(std::unique_lock<std::recursive_mutex>& held, std::chrono::milliseconds timeout) {
    return waitForAnswer(timeout, &held);
}

// Blocks until the compositor has answered one sync, and returns true only if that came in time
// and the connection still works. With `held`, the lock is free while polling and held again on
// return. A timeout of zero sends the request but fails without waiting.
bool WlrConnection::waitForAnswer(std::chrono::milliseconds timeout, std::unique_lock<std::recursive_mutex>* held) {
    if (!isAlive()) return false;
    bool done = false;
    wl_callback* callback = wl_display_sync(display_);
    wl_callback_add_listener(callback, &Listener::syncListener, &done);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool ok = true;
    while (!done) {
        if (wl_display_dispatch_pending(display_) < 0) {
            ok = false;
            break;
        }
        if (done) break;
        if (wl_display_prepare_read(display_) != 0) continue;
        // The socket may be full: flush what fits, the rest goes once the compositor has read.
        wl_display_flush(display_);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd fd{wl_display_get_fd(display_), POLLIN, 0};
        // Polled and read without the lock where the caller lets it go: the client library guards
        // its own reading, and whoever holds the lock meanwhile may read too (each waits for the
        // other's read, never for the lock). Events are handled only with the lock held.
        if (held) held->unlock();
        // Polls in slices of at most 100 ms, because another thread may read this answer and leave
        // the socket silent; the loop then looks at `done` again. With 250 ms left it polls for
        // 100, and with none left -1 stands for the time being up.
        const int polled = left.count() <= 0 ? -1 : poll(&fd, 1, int(std::min<long long>(left.count(), 100)));
        const bool readable = polled > 0 && (fd.revents & (POLLIN | POLLHUP | POLLERR));
        bool read = true;
        if (readable) {
            read = wl_display_read_events(display_) >= 0;
        } else {
            wl_display_cancel_read(display_);
        }
        // Taken back before any way out of the loop, as the callback is destroyed and events are
        // dispatched under the lock.
        if (held) held->lock();
        if (polled < 0 || !read) {
            ok = false;
            break;
        }
    }
    if (!done) {
        // A late answer then goes to a destroyed proxy, which the client library drops, and never
        // to this frame's flag.
        wl_callback_destroy(callback);
        ok = false;
    }
    return ok && isAlive();
}

} // namespace Platform::Desktop
