/*
 * Owns the X selections CLIPBOARD and PRIMARY and answers their readers from a thread and a
 * display connection of its own. own() and release() record the new state under the mutex and post
 * the X work. serve() runs those jobs in order and then passes events to handle(), from where a
 * request goes through answer() and convert(), and a large format on through nextPiece(). A
 * generation count lets a job notice that it has been overtaken. onServed is queued to the Qt
 * application's thread, while onLost is called on the serving thread.
 */
#include "Platform/Desktop/internal/X11SelectionOwner.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <xcb/xcb.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Platform::Desktop {

namespace {

// A reader that takes no further piece of a large answer for this long is given up.
constexpr auto transferStall = std::chrono::seconds(10);
// The largest piece put into a property at once; larger formats go in pieces (INCR).
constexpr std::size_t pieceLimit = 256 * 1024;

// Waits for each answer, which suits the constructor's few fixed names; entriesOf() sends its
// requests in a batch instead. A name the server does not know yet is created, so None comes only
// from a failed request.
xcb_atom_t atomNamed(xcb_connection_t* connection, const QByteArray& name) {
    auto* reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, std::uint16_t(name.size()), name.constData()), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return atom;
}

// X counts the length of a property in units, so byte sizes are divided by this: 12 bytes are 12,
// 6 or 3 units of 8, 16 or 32 bits.
std::uint32_t unitBytes(int unit) {
    return unit == 32 ? 4 : unit == 16 ? 2 : 1;
}

} // namespace

// The mutex guards `selections` and `jobs`, and the atomics carry the state of a hand-over between
// the threads. The connection, window, atoms and pipe are set before the thread starts and stay
// unchanged until it has ended, so they are read without the lock.
struct X11SelectionOwner::Impl {
    // One format as it is served: its bytes under their own type and unit.
    struct Entry {
        QString format;
        xcb_atom_t target = XCB_ATOM_NONE;
        xcb_atom_t type = XCB_ATOM_NONE;
        int unit = 8;
        QByteArray bytes;
    };
    // The code that drops a selection writes Held{n}: the number goes to the first member, and the
    // rest falls back to not owned, without content, entries or callback. The generation therefore
    // has to stay first.
    struct Held {
        // Counts every own and release, so that the serving thread's answer to an older one
        // changes nothing.
        std::uint64_t generation = 0;
        bool owned = false;
        ClipboardSnapshot content;
        std::vector<Entry> entries;
        OnServed onServed;
    };
    // A large format going to a reader piece by piece, each once it deleted the one before.
    struct Transfer {
        xcb_window_t requestor;
        xcb_atom_t property, type;
        int unit;
        // Shares its data with the entry it came from, and keeps it: a transfer finishes with the
        // bytes it began with even when the selection gets new content meanwhile.
        QByteArray bytes;
        qsizetype sent = 0;
        std::chrono::steady_clock::time_point last;
    };

    xcb_connection_t* connection = nullptr;
    xcb_window_t window = XCB_WINDOW_NONE;
    // The part of a resource id that tells which client made it. With a resource mask of 0x1fffff,
    // window 0x2600007 belongs to client 0x2600000.
    std::uint32_t clientBits = 0;
    std::size_t piece = pieceLimit;
    struct Atoms {
        xcb_atom_t clipboard, targets, timestamp, multiple, incr, atomPair, manager, saveTargets, saveProperty, time;
    } atoms{};
    // Pipe that wakes serve() from its poll(): nudge() writes to the second end, serve() reads the
    // first. Both stay -1 where no pipe could be made.
    int wake[2] = {-1, -1};
    OnLost onLost;

    mutable std::mutex mutex;
    // Indexed by the `primary` flag: false is 0, true is 1.
    Held selections[2]; // CLIPBOARD, PRIMARY
    std::vector<std::function<void()>> jobs; // for the serving thread, in order
    std::vector<Transfer> transfers; // the serving thread's own
    // Set by any answer of the clipboard manager, also a refusal; the flag below tells the two
    // apart.
    std::atomic<bool> handedOver{false};
    std::atomic<bool> handOverRefused{false};
    // The last request for the selections, while the manager fetches: it renews the hand-over's bound.
    std::atomic<std::chrono::steady_clock::rep> lastRequest{0};
    std::jthread thread;

    explicit Impl(OnLost lost) : onLost(std::move(lost)) {
        connection = xcb_connect(nullptr, nullptr);
        // xcb_connect returns an object even when it fails, and that object still has to be
        // disconnected. The null pointer left here is what own(), release() and the other calls to
        // the server test first; no thread is started.
        if (xcb_connection_has_error(connection)) {
            xcb_disconnect(connection);
            connection = nullptr;
            return;
        }
        const xcb_setup_t* setup = xcb_get_setup(connection);
        clientBits = ~setup->resource_id_mask;
        const std::size_t requestBytes = std::size_t(xcb_get_maximum_request_length(connection)) * 4;
        // The maximum is counted in units of four bytes. Some room is left beside the data, and
        // rounding down to a multiple of 4 keeps a piece from cutting a 16- or 32-bit unit in two.
        // A maximum of 65535 units is 262140 bytes and gives pieces of 261116; a much larger one
        // gives the limit of 262144.
        piece = std::min(pieceLimit, (requestBytes - 1024) & ~std::size_t(3));
        window = xcb_generate_id(connection);
        // Its own property changes tell the server's time.
        const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
        // Never mapped: it is the owner the server names, the requestor in handOver() and the
        // place for the property of serverTime().
        xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, xcb_setup_roots_iterator(setup).data->root, 0, 0,
                          1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
        atoms.clipboard = atomNamed(connection, "CLIPBOARD");
        atoms.targets = atomNamed(connection, "TARGETS");
        atoms.timestamp = atomNamed(connection, "TIMESTAMP");
        atoms.multiple = atomNamed(connection, "MULTIPLE");
        atoms.incr = atomNamed(connection, "INCR");
        atoms.atomPair = atomNamed(connection, "ATOM_PAIR");
        atoms.manager = atomNamed(connection, "CLIPBOARD_MANAGER");
        atoms.saveTargets = atomNamed(connection, "SAVE_TARGETS");
        atoms.saveProperty = atomNamed(connection, "PARLANDIO_SAVE_TARGETS");
        atoms.time = atomNamed(connection, "PARLANDIO_TIME");
        // Non-blocking at both ends, so that the drain loop in serve() stops at an empty pipe and
        // nudge() never waits on a full one. Without a pipe, posted jobs still run when the 100 ms
        // timeout of poll() ends.
        if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) wake[0] = wake[1] = -1;
        // Started last, because serve() uses the window, the atoms and the pipe right away.
        thread = std::jthread([this](std::stop_token stop) { serve(stop); });
    }

    ~Impl() {
        // The thread uses the connection and the pipe, so it has to end before either is closed.
        // The nudge spares the wait for the poll() timeout. Jobs still queued at this point may
        // not run.
        if (thread.joinable()) {
            thread.request_stop();
            nudge();
            thread.join();
        }
        if (connection) xcb_disconnect(connection);
        for (int fd : wake)
            if (fd >= 0) close(fd);
    }

    // Events the main thread's waits for replies read from the socket wake no poll: the serving
    // thread looks at once.
    void nudge() const {
        if (wake[1] >= 0) {
            const char byte = 0;
            // The result can be ignored: a full pipe already holds bytes that will wake the
            // thread.
            [[maybe_unused]] const auto written = write(wake[1], &byte, 1);
        }
    }

    xcb_atom_t selectionAtom(bool primary) const { return primary ? xcb_atom_t(XCB_ATOM_PRIMARY) : atoms.clipboard; }

    // The server handles requests in order, so after a change of owner the answer shows whether
    // that change was accepted. A failed round trip counts as not ours.
    bool serverSaysOurs(xcb_atom_t selection) const {
        auto* owner = xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, selection), nullptr);
        const bool ours = owner && owner->owner == window;
        std::free(owner);
        nudge();
        return ours;
    }

    std::vector<Entry> entriesOf(const ClipboardSnapshot& content) const {
        std::vector<Entry> entries;
        std::vector<xcb_intern_atom_cookie_t> cookies;
        // Every name is asked for before the first answer is awaited, so many formats cost about
        // as much waiting as one. Each format adds exactly two cookies, target then type, which
        // the loop below relies on.
        for (const auto& [format, bytes] : content.formats) {
            Entry& entry = entries.emplace_back();
            entry.format = format;
            entry.bytes = bytes;
            const auto form = content.forms.find(format);
            // A format without a recorded form is served under its own name as the type, in units
            // of 8 bits.
            const QByteArray type = (form != content.forms.end() ? form->second.type : format).toUtf8();
            if (form != content.forms.end()) entry.unit = form->second.unit;
            const QByteArray name = format.toUtf8();
            cookies.push_back(xcb_intern_atom(connection, 0, std::uint16_t(name.size()), name.constData()));
            cookies.push_back(xcb_intern_atom(connection, 0, std::uint16_t(type.size()), type.constData()));
        }
        for (std::size_t i = 0; i < entries.size(); ++i) {
            for (xcb_atom_t* atom : {&entries[i].target, &entries[i].type}) {
                // The comparison adds 1 for the type: entry 1 takes its target from cookie 2 and
                // its type from cookie 3.
                auto* reply = xcb_intern_atom_reply(connection, cookies[2 * i + (atom == &entries[i].type)], nullptr);
                *atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
                std::free(reply);
            }
        }
        nudge();
        // A unit the bytes do not fill goes as bytes.
        for (auto& entry : entries)
            if (entry.unit != 8 && entry.unit != 16 && entry.unit != 32) entry.unit = 8;
        // Six bytes marked as 32-bit units would leave two over, so they go as six units of 8
        // bits.
        for (auto& entry : entries)
            if (entry.bytes.size() % qsizetype(unitBytes(entry.unit)) != 0) entry.unit = 8;
        // Readers ask by atom, so a format without one could not be requested.
        std::erase_if(entries, [](const Entry& entry) { return entry.target == XCB_ATOM_NONE; });
        return entries;
    }

    // Runs `job` on the serving thread, after every one posted before.
    void post(std::function<void()> job) {
        {
            const std::lock_guard lock(mutex);
            jobs.push_back(std::move(job));
        }
        nudge();
    }

    // The server's time now, from a change of our own window's property. Serving thread; what
    // comes meanwhile is handled.
    std::uint32_t serverTime() {
        // Appending nothing leaves the property's data as it is, yet the server reports the change
        // with its time.
        xcb_change_property(connection, XCB_PROP_MODE_APPEND, window, atoms.time, XCB_ATOM_INTEGER, 32, 0, nullptr);
        xcb_flush(connection);
        // Call this without the lock, since a request handled meanwhile takes it. The loop ends
        // only when the connection broke.
        while (xcb_generic_event_t* event = xcb_wait_for_event(connection)) {
            const auto* property = reinterpret_cast<const xcb_property_notify_event_t*>(event);
            if ((event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY && property->window == window &&
                property->atom == atoms.time) {
                const std::uint32_t time = property->time;
                std::free(event);
                return time;
            }
            handle(event);
            std::free(event);
        }
        return XCB_CURRENT_TIME;
    }

    // held() returns the new content at once, while the server hears of it later from the serving
    // thread. If the server refuses, that job empties the selection again and does not call
    // onLost. Empty content counts as a release.
    void own(bool primary, ClipboardSnapshot content, OnServed onServed, std::uint32_t since) {
        if (!connection) return;
        if (content.isEmpty()) {
            release(primary);
            return;
        }
        std::uint64_t generation;
        {
            const std::lock_guard lock(mutex);
            Held& held = selections[primary];
            generation = ++held.generation;
            held.owned = true;
            held.content = std::move(content);
            // A `since` of 0 means that the time is not known yet. The job puts the real one here,
            // and release() needs it to give the selection up.
            held.content.readTime = since;
            held.onServed = std::move(onServed);
        }
        post([this, primary, generation, since] {
            ClipboardSnapshot content;
            {
                // The content is copied out, because entriesOf() and serverTime() wait for the
                // server and must do so without the lock.
                const std::lock_guard lock(mutex);
                if (selections[primary].generation != generation) return;
                content = selections[primary].content;
            }
            std::vector<Entry> entries = entriesOf(content);
            const std::uint32_t time = since != 0 ? since : serverTime();
            {
                const std::lock_guard lock(mutex);
                // Checked a second time, as another own() or release() may have come during those
                // waits; its state must not be overwritten with older entries.
                if (selections[primary].generation != generation) return;
                selections[primary].entries = std::move(entries);
                selections[primary].content.readTime = time;
            }
            // With the time of what it replaces, the server refuses it where another program took
            // the selection after that.
            xcb_set_selection_owner(connection, window, selectionAtom(primary), time);
            const bool ours = serverSaysOurs(selectionAtom(primary));
            const std::lock_guard lock(mutex);
            // Newer content may have arrived during the last round trip. The generation shows
            // that, and such content is left alone.
            if (!ours && selections[primary].generation == generation) selections[primary] = Held{generation};
        });
    }

    std::optional<ClipboardSnapshot> held(bool primary) const {
        const std::lock_guard lock(mutex);
        if (!selections[primary].owned) return std::nullopt;
        return selections[primary].content;
    }

    // The content is forgotten before the server is told, so a request that arrives in between is
    // refused. A selection that is not owned is left as it is, without a job.
    void release(bool primary) {
        if (!connection) return;
        std::uint32_t time;
        {
            const std::lock_guard lock(mutex);
            Held& held = selections[primary];
            if (!held.owned) return;
            time = held.content.readTime;
            held = Held{held.generation + 1};
        }
        post([this, primary, time] {
            // Only while ours, and with the time it was taken with: a newer owner keeps it, also one
            // that took it with that same time (our holder).
            if (time == 0 || !serverSaysOurs(selectionAtom(primary))) return;
            xcb_set_selection_owner(connection, XCB_WINDOW_NONE, selectionAtom(primary), time);
            xcb_flush(connection);
        });
    }

    // Jobs run in order, so `done` is called after the work of every earlier own() and release(),
    // and then on the application's thread. Without a connection it runs at once, inside this
    // call.
    void whenSettled(std::function<void()> done) {
        if (!connection) {
            done();
            return;
        }
        post([done = std::move(done)]() mutable {
            QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(done), Qt::QueuedConnection);
        });
    }

    // A clipboard manager owns the selection CLIPBOARD_MANAGER for as long as it runs, so the
    // question is only whether there is an owner.
    bool managerRuns() const {
        if (!connection) return false;
        auto* owner =
            xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, atoms.manager), nullptr);
        const bool runs = owner && owner->owner != XCB_WINDOW_NONE;
        std::free(owner);
        nudge();
        return runs;
    }

    // Asks the clipboard manager to save what is held and waits for its answer. The serving thread
    // sends the request and answers the manager's fetches, so they go on while the caller waits. A
    // refusal and a timeout both give false.
    bool handOver() {
        if (!connection) return false;
        // Reset before the request is posted, or the result of an earlier hand-over would end the
        // wait at once.
        handedOver = false;
        handOverRefused = false;
        using Clock = std::chrono::steady_clock;
        const auto start = Clock::now();
        // The start counts as a request, so the manager has the full bound for its first fetch.
        lastRequest = start.time_since_epoch().count();
        // No list of targets in the property: the manager saves them all.
        post([this] {
            xcb_convert_selection(connection, window, atoms.manager, atoms.saveTargets, atoms.saveProperty,
                                  XCB_CURRENT_TIME);
            xcb_flush(connection);
        });
        // As a reader gives an owner: each format its time from the last request, renewed by each.
        serveEventsWhile([&] {
            const auto now = Clock::now();
            const auto last = Clock::time_point(Clock::duration(lastRequest.load()));
            return !handedOver && now < last + clipboardFormatAnswerBound && now < start + clipboardReadTotalBound;
        });
        return handedOver && !handOverRefused;
    }

    // The serving thread.
    void serve(std::stop_token stop) {
        pollfd polled[2] = {{xcb_get_file_descriptor(connection), POLLIN, 0}, {wake[0], POLLIN, 0}};
        while (!stop.stop_requested() && !xcb_connection_has_error(connection)) {
            // The timeout also bounds how late a stalled transfer is noticed. Where only the
            // connection is polled, the second entry keeps its revents of 0.
            poll(polled, wake[0] >= 0 ? 2 : 1, 100);
            if (polled[1].revents & POLLIN) {
                char drained[64];
                // Several nudges may have piled up, and one pass serves them all.
                while (read(wake[0], drained, sizeof drained) > 0) {
                }
            }
            std::vector<std::function<void()>> due;
            {
                const std::lock_guard lock(mutex);
                // Taken out together and run without the lock, which the jobs take themselves. A
                // job posted meanwhile waits for the next pass, which its nudge brings on.
                due.swap(jobs);
            }
            for (auto& job : due) job();
            // Comes after the jobs, because their round trips may have read events from the socket
            // into xcb's queue, where poll() does not see them.
            while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
                handle(event);
                std::free(event);
            }
            const auto now = std::chrono::steady_clock::now();
            std::erase_if(transfers, [now](const Transfer& transfer) { return now - transfer.last > transferStall; });
        }
        // The server went away, and with it what this held.
        if (!xcb_connection_has_error(connection)) return;
        for (const bool primary : {false, true}) {
            {
                const std::lock_guard lock(mutex);
                if (!selections[primary].owned) continue;
                selections[primary] = Held{selections[primary].generation + 1};
            }
            // Called without the lock, so the callback can ask held(). It hears only of selections
            // that were owned, and nothing after a requested stop, which returns above.
            if (onLost) onLost(primary);
        }
    }

    void handle(const xcb_generic_event_t* event) {
        // The top bit marks an event sent by another client. The manager's SelectionNotify carries
        // it: type 31 arrives as 159.
        switch (event->response_type & 0x7f) {
        case XCB_SELECTION_REQUEST:
            answer(*reinterpret_cast<const xcb_selection_request_event_t*>(event));
            break;
        case XCB_PROPERTY_NOTIFY:
            nextPiece(*reinterpret_cast<const xcb_property_notify_event_t*>(event));
            break;
        case XCB_SELECTION_NOTIFY: {
            const auto* notify = reinterpret_cast<const xcb_selection_notify_event_t*>(event);
            if (notify->selection == atoms.manager) {
                // None means a refusal; the server itself answers so where nobody owns the manager
                // selection. This flag is stored first, because handOver() reads it once it sees
                // `handedOver`.
                handOverRefused = notify->property == XCB_ATOM_NONE;
                handedOver = true;
            }
            break;
        }
        case XCB_SELECTION_CLEAR: {
            // Another program took the selection: what this held goes, unless it took it back since.
            const auto* clear = reinterpret_cast<const xcb_selection_clear_event_t*>(event);
            const bool primary = clear->selection == XCB_ATOM_PRIMARY;
            if (!primary && clear->selection != atoms.clipboard) break;
            if (serverSaysOurs(clear->selection)) break;
            {
                const std::lock_guard lock(mutex);
                // A clear that follows our own release() finds nothing owned, and nobody is told.
                if (!selections[primary].owned) break;
                selections[primary] = Held{selections[primary].generation + 1};
            }
            if (onLost) onLost(primary);
            break;
        }
        default:
            break;
        }
    }

    // Collected under the lock and passed on after it is released.
    struct Served {
        OnServed onServed;
        QString format;
    };

    // Each request gets a SelectionNotify, a refused one too, because the reader waits for it.
    void answer(const xcb_selection_request_event_t& request) {
        lastRequest = std::chrono::steady_clock::now().time_since_epoch().count();
        const bool primary = request.selection == XCB_ATOM_PRIMARY;
        // Older clients may name no property; by convention the target's atom then serves as one.
        // MULTIPLE cannot do without, as its property holds the list of pairs.
        const xcb_atom_t property = request.property == XCB_ATOM_NONE ? request.target : request.property;
        std::vector<Served> served;
        bool given = false;
        {
            const std::lock_guard lock(mutex);
            const Held& held = selections[primary];
            if ((primary || request.selection == atoms.clipboard) && held.owned) {
                if (request.target == atoms.multiple && request.property != XCB_ATOM_NONE)
                    given = convertMultiple(request.requestor, request.property, held, served);
                else
                    given = convert(request.requestor, request.target, property, held, served);
            }
        }
        // Told before the reader hears its answer, so the main thread hears of the fetch first.
        const std::uint32_t client = request.requestor & clientBits;
        // Only formats get into `served`, so a look at TARGETS or TIMESTAMP does not count as a
        // fetch. A large format is reported when its transfer begins, not when it is complete.
        for (auto& one : served)
            if (one.onServed)
                QMetaObject::invokeMethod(
                    QCoreApplication::instance(),
                    [onServed = std::move(one.onServed), format = one.format, client] { onServed(format, client); },
                    Qt::QueuedConnection);
        xcb_selection_notify_event_t notify{};
        notify.response_type = XCB_SELECTION_NOTIFY;
        // Time, selection and target are repeated from the request, so that the reader can match
        // the answer to it.
        notify.time = request.time;
        notify.requestor = request.requestor;
        notify.selection = request.selection;
        notify.target = request.target;
        notify.property = given ? property : xcb_atom_t(XCB_ATOM_NONE);
        xcb_send_event(connection, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT,
                       reinterpret_cast<const char*>(&notify));
        xcb_flush(connection);
    }

    // Puts one target of what is held into the requestor's property. Hold the lock.
    bool convert(xcb_window_t requestor, xcb_atom_t target, xcb_atom_t property, const Held& held,
                 std::vector<Served>& served) {
        // The list starts with the three targets that are no formats, so two held formats give
        // five atoms.
        if (target == atoms.targets) {
            std::vector<xcb_atom_t> list{atoms.targets, atoms.timestamp, atoms.multiple};
            for (const auto& entry : held.entries) list.push_back(entry.target);
            xcb_change_property(connection, XCB_PROP_MODE_REPLACE, requestor, property, XCB_ATOM_ATOM, 32,
                                std::uint32_t(list.size()), list.data());
            return true;
        }
        if (target == atoms.timestamp) {
            const std::uint32_t time = XCB_CURRENT_TIME;
            xcb_change_property(connection, XCB_PROP_MODE_REPLACE, requestor, property, XCB_ATOM_INTEGER, 32, 1, &time);
            return true;
        }
        const auto entry = std::find_if(held.entries.begin(), held.entries.end(),
                                        [target](const Entry& e) { return e.target == target; });
        if (entry == held.entries.end()) return false;
        if (std::size_t(entry->bytes.size()) > piece) {
            const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
            // Asked for before the property is written, so that its deletion by the reader cannot
            // be missed; that deletion calls for the first piece. Event masks are kept per client,
            // so the reader's own choice of events is not affected.
            xcb_change_window_attributes(connection, requestor, XCB_CW_EVENT_MASK, &events);
            const auto size = std::uint32_t(entry->bytes.size());
            // No data goes out yet: under the type INCR the property holds only the total size.
            xcb_change_property(connection, XCB_PROP_MODE_REPLACE, requestor, property, atoms.incr, 32, 1, &size);
            transfers.push_back(
                {requestor, property, entry->type, entry->unit, entry->bytes, 0, std::chrono::steady_clock::now()});
        } else {
            xcb_change_property(connection, XCB_PROP_MODE_REPLACE, requestor, property, entry->type,
                                std::uint8_t(entry->unit), std::uint32_t(entry->bytes.size()) / unitBytes(entry->unit),
                                entry->bytes.constData());
        }
        served.push_back({held.onServed, entry->format});
        return true;
    }

    // MULTIPLE: the requestor's property lists pairs of target and property; each is converted,
    // and a pair that could not be has its property set to None. Hold the lock.
    bool convertMultiple(xcb_window_t requestor, xcb_atom_t property, const Held& held, std::vector<Served>& served) {
        // Reads at most 1024 units of 32 bits, which is 512 pairs. This round trip happens under
        // the lock, so held() on another thread waits for it.
        auto* reply = xcb_get_property_reply(
            connection, xcb_get_property(connection, 0, requestor, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024),
            nullptr);
        if (!reply || reply->format != 32) {
            std::free(reply);
            return false;
        }
        const auto* values = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply));
        std::vector<xcb_atom_t> pairs(values, values + xcb_get_property_value_length(reply) / 4);
        const xcb_atom_t type = reply->type;
        std::free(reply);
        // An atom without a partner at the end is passed back unchanged. If text is asked into A
        // and an unknown target into B, the list goes back as text, A, unknown, None.
        for (std::size_t i = 0; i + 1 < pairs.size(); i += 2)
            if (pairs[i] == atoms.multiple || pairs[i + 1] == XCB_ATOM_NONE ||
                !convert(requestor, pairs[i], pairs[i + 1], held, served))
                pairs[i + 1] = XCB_ATOM_NONE;
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, requestor, property,
                            type == XCB_ATOM_NONE ? atoms.atomPair : type, 32, std::uint32_t(pairs.size()), pairs.data());
        // True even where every pair failed, because the list itself tells the reader which ones
        // did.
        return true;
    }

    // The reader took the last piece: the next one, and an empty one at the end.
    void nextPiece(const xcb_property_notify_event_t& event) {
        // Our own writes are reported as well, as new values; only a deletion means that the
        // reader took the piece.
        if (event.state != XCB_PROPERTY_DELETE) return;
        const auto it = std::find_if(transfers.begin(), transfers.end(), [&](const Transfer& transfer) {
            return transfer.requestor == event.window && transfer.property == event.atom;
        });
        if (it == transfers.end()) return;
        // With pieces of 262144 bytes, 600000 bytes go as 262144, 262144 and 75712. The deletion
        // after that finds 0 bytes left, and the empty property tells the reader that the data is
        // complete.
        const qsizetype size = std::min(qsizetype(piece), it->bytes.size() - it->sent);
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, it->requestor, it->property, it->type,
                            std::uint8_t(it->unit), std::uint32_t(size) / unitBytes(it->unit),
                            it->bytes.constData() + it->sent);
        it->sent += size;
        it->last = std::chrono::steady_clock::now();
        // Each piece renews the bound of handOver() too, so a large format fetched by the manager
        // does not run into it while it moves.
        lastRequest = it->last.time_since_epoch().count();
        // Copied, because erase() below makes `it` invalid.
        const xcb_window_t requestor = it->requestor;
        if (size == 0) {
            transfers.erase(it);
            // One MULTIPLE request can start several transfers to the same window, and its events
            // are needed until the last of them ends.
            const bool more = std::any_of(transfers.begin(), transfers.end(),
                                          [requestor](const Transfer& t) { return t.requestor == requestor; });
            if (!more) {
                const std::uint32_t none = XCB_EVENT_MASK_NO_EVENT;
                xcb_change_window_attributes(connection, requestor, XCB_CW_EVENT_MASK, &none);
            }
        }
        xcb_flush(connection);
    }
};

X11SelectionOwner::X11SelectionOwner(OnLost onLost) : impl_(std::make_unique<Impl>(std::move(onLost))) {}
// Defined here, where Impl is a complete type, as the unique_ptr needs to delete it.
X11SelectionOwner::~X11SelectionOwner() = default;

// Tells whether the display was reached at construction; a connection that breaks later does not
// change the answer.
bool X11SelectionOwner::isConnected() const {
    return impl_->connection != nullptr;
}

std::uint32_t X11SelectionOwner::window() const {
    return impl_->window;
}

void X11SelectionOwner::own(bool primary, ClipboardSnapshot content, OnServed onServed, std::uint32_t since) {
    impl_->own(primary, std::move(content), std::move(onServed), since);
}

void X11SelectionOwner::whenSettled(std::function<void()> done) {
    impl_->whenSettled(std::move(done));
}

std::optional<ClipboardSnapshot> X11SelectionOwner::held(bool primary) const {
    return impl_->held(primary);
}

void X11SelectionOwner::release(bool primary) {
    impl_->release(primary);
}

bool X11SelectionOwner::managerRuns() const {
    return impl_->managerRuns();
}

bool X11SelectionOwner::handOver() {
    return impl_->handOver();
}

} // namespace Platform::Desktop
