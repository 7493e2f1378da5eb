#include "Platform/Desktop/internal/X11SelectionReader.h"

#include <QSocketNotifier>
#include <QString>
#include <QTimer>

#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <string>
#include <vector>

namespace Platform::Desktop {

bool isSelectionBookkeeping(const QString& format) {
    static const QString names[] = {QStringLiteral("TARGETS"),         QStringLiteral("TIMESTAMP"),
                                    QStringLiteral("MULTIPLE"),        QStringLiteral("SAVE_TARGETS"),
                                    QStringLiteral("DELETE"),          QStringLiteral("INSERT_SELECTION"),
                                    QStringLiteral("INSERT_PROPERTY"), QStringLiteral("_QT_SELECTION")};
    if (format.startsWith(QLatin1String("application/x-qt-")) && format.contains(QLatin1String("TARGETS")))
        return true;
    return std::find(std::begin(names), std::end(names), format) != std::end(names);
}

namespace {

// Longer target names are no format anyone reads.
constexpr std::size_t selectionTargetNameLimit = 256;

xcb_atom_t internedAtom(xcb_connection_t* connection, xcb_intern_atom_cookie_t cookie) {
    auto* reply = xcb_intern_atom_reply(connection, cookie, nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return atom;
}

// The name an atom-name reply carries; empty where none or too long.
QString nameIn(const xcb_get_atom_name_reply_t* reply) {
    QString name;
    if (reply && std::size_t(xcb_get_atom_name_name_length(reply)) <= selectionTargetNameLimit)
        name = QString::fromLatin1(xcb_get_atom_name_name(reply), xcb_get_atom_name_name_length(reply));
    return name;
}

xcb_intern_atom_cookie_t askAtom(xcb_connection_t* connection, const std::string& name) {
    return xcb_intern_atom(connection, 0, std::uint16_t(name.size()), name.c_str());
}

} // namespace

// Nothing is waited for: the server's replies (who owns a selection, properties, atoms' names) are
// taken from the event loop as they come, as are the owner's answers, which may take seconds. The
// formats are asked one after the other, each with its own time (see the clipboard read bounds).
// Only the first connection interns its atoms at once, when the reader is made.
struct X11SelectionReader::Impl {
    struct Part {
        xcb_atom_t target = XCB_ATOM_NONE;
        QString format;
        QByteArray bytes;
        xcb_atom_t type = XCB_ATOM_NONE;
        int unit = 8;
        bool incremental = false; // INCR: the bytes come in pieces, each a new value of the property
        bool complete = false;
        // Its first answer is being read; a piece that comes meanwhile is read once it is known
        // to come in pieces.
        bool readingFirst = false, pieceWaiting = false;
        // The owner listed it and then refused it itself: nothing it had is lost.
        bool refused = false;
    };

    struct Read {
        std::uint64_t id = 0;
        bool primary = false;
        bool timed = false; // the server's time at the start is known
        xcb_atom_t selection = XCB_ATOM_NONE;
        xcb_window_t window = XCB_WINDOW_NONE;
        Part targets;
        std::vector<Part> parts;
        // The part asked now: -1 for the list of targets.
        std::ptrdiff_t asked = -1;
        std::size_t total = 0;
        bool cut = false; // formats offered but not read
        std::chrono::steady_clock::time_point ends;
        QTimer answerDeadline; // the owner stopped answering
        ClipboardBackend::OnSnapshot done;
        bool finished = false;
        std::uint32_t time = 0;
        // Where the read ends with no owner to ask: what it is.
        std::optional<ClipboardSnapshot> answered;
        bool naming = false; // the types' names are asked before the read ends

        Part& current() { return asked < 0 ? targets : parts[std::size_t(asked)]; }
    };

    // The context of every call the event loop makes later: they end with this.
    QObject context;
    OwnContent ownContent;

    xcb_connection_t* connection = nullptr;
    xcb_window_t root = XCB_WINDOW_NONE;
    std::unique_ptr<QSocketNotifier> notifier;
    struct Atoms {
        xcb_atom_t clipboard, targets, incr, utf8, text, textPlain, targetsProperty, property, time;
    } atoms{};
    std::map<xcb_atom_t, QString> names;
    std::list<std::unique_ptr<Read>> reads;
    std::uint64_t nextId = 1;
    // Replies awaited, in the order asked; each is taken with the read it belongs to, where that
    // has not ended meanwhile.
    struct Pending {
        unsigned int sequence;
        std::uint64_t read;
        std::function<void(Read&, void* reply)> take;
    };
    std::deque<Pending> pending;

    ~Impl() {
        reads.clear();
        disconnect();
    }

    // The notifier may be what called: it goes once the event is over.
    void dropNotifier() {
        if (!notifier) return;
        notifier->setEnabled(false);
        notifier.release()->deleteLater();
    }

    void disconnect() {
        notifier.reset();
        if (connection) xcb_disconnect(connection);
        connection = nullptr;
    }

    // The old connection is gone, and so are the reads on it.
    void dropConnection() {
        for (auto& read : reads) finish(*read);
        dropNotifier();
        xcb_disconnect(connection);
        connection = nullptr;
        names.clear();
        pending.clear();
    }

    bool connect() {
        if (connection && !xcb_connection_has_error(connection)) return true;
        if (connection) dropConnection();
        connection = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(connection)) {
            xcb_disconnect(connection);
            connection = nullptr;
            return false;
        }
        root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
        const std::array<const char*, 9> wanted{"CLIPBOARD",   "TARGETS",
                                                "INCR",        "UTF8_STRING",
                                                "TEXT",        "text/plain",
                                                "PARLANDIO_SELECTION_TARGETS", "PARLANDIO_SELECTION",
                                                "PARLANDIO_SELECTION_TIME"};
        std::array<xcb_intern_atom_cookie_t, 9> cookies{};
        for (std::size_t i = 0; i < wanted.size(); ++i) cookies[i] = askAtom(connection, wanted[i]);
        std::array<xcb_atom_t*, 9> into{&atoms.clipboard, &atoms.targets,   &atoms.incr,            &atoms.utf8,
                                        &atoms.text,      &atoms.textPlain, &atoms.targetsProperty, &atoms.property,
                                        &atoms.time};
        for (std::size_t i = 0; i < wanted.size(); ++i) *into[i] = internedAtom(connection, cookies[i]);
        notifier = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(connection), QSocketNotifier::Read);
        QObject::connect(notifier.get(), &QSocketNotifier::activated, &context, [this] { pump(); });
        return true;
    }

    void read(bool primary, ClipboardBackend::OnSnapshot done) {
        if (!connect()) {
            ClipboardSnapshot nothing;
            nothing.whole = false;
            done(std::move(nothing));
            return;
        }
        auto& read = *reads.emplace_back(std::make_unique<Read>());
        read.id = nextId++;
        read.primary = primary;
        read.selection = primary ? xcb_atom_t(XCB_ATOM_PRIMARY) : atoms.clipboard;
        read.done = std::move(done);
        read.ends = std::chrono::steady_clock::now() + clipboardReadTotalBound;
        read.window = xcb_generate_id(connection);
        const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_create_window(connection, XCB_COPY_FROM_PARENT, read.window, root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
        read.answerDeadline.setSingleShot(true);
        Read* raw = &read;
        QObject::connect(&read.answerDeadline, &QTimer::timeout, &context, [this, raw] { finish(*raw); });
        read.targets.target = atoms.targets;
        // The server's time first (a change of the window's property tells it), then the owner: a
        // put over this read with that time fails where another program copied since.
        xcb_change_property(connection, XCB_PROP_MODE_APPEND, read.window, atoms.time, XCB_ATOM_INTEGER, 32, 0, nullptr);
        expect(read, xcb_get_selection_owner(connection, read.selection).sequence,
               [this](Read& read, void* reply) { ownerKnown(read, static_cast<xcb_get_selection_owner_reply_t*>(reply)); });
        awaitAnswer(read, clipboardFirstAnswerBound);
    }

    // Awaits a reply of the server for this read, without holding the event loop.
    void expect(const Read& read, unsigned int sequence, std::function<void(Read&, void*)> take) {
        pending.push_back({sequence, read.id, std::move(take)});
        xcb_flush(connection);
        pumpSoon();
    }

    void ownerKnown(Read& read, const xcb_get_selection_owner_reply_t* owner) {
        const xcb_window_t ownerWindow = owner ? owner->owner : xcb_window_t(XCB_WINDOW_NONE);
        if (!owner || ownerWindow == XCB_WINDOW_NONE) {
            ClipboardSnapshot nothing;
            nothing.whole = owner != nullptr;
            read.answered = std::move(nothing);
        } else if (auto own = ownContent ? ownContent(ownerWindow, read.primary) : std::nullopt) {
            read.answered = std::move(*own);
        }
        if (read.answered) {
            // The time of the read is known once the server told it: before this reply.
            if (read.timed) finish(read);
            return;
        }
        xcb_convert_selection(connection, read.window, read.selection, atoms.targets, atoms.targetsProperty,
                              XCB_CURRENT_TIME);
        xcb_flush(connection);
        pumpSoon();
    }

    // The owner has this long for its next answer, within what is left of the whole read.
    static void awaitAnswer(Read& read, std::chrono::milliseconds bound) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(read.ends - std::chrono::steady_clock::now());
        read.answerDeadline.start(std::max(std::chrono::milliseconds(0), std::min(bound, left)));
    }

    // Answers read from the socket while waiting for a reply wake no notifier: handled from the
    // event loop as soon as it runs.
    void pumpSoon() {
        QTimer::singleShot(0, &context, [this] { pump(); });
    }

    void pump() {
        for (bool more = true; more && connection;) {
            more = false;
            while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
                handle(event);
                std::free(event);
                if (!connection) return;
            }
            // Replies come in the order asked; an event read with one may be handled before it.
            while (!pending.empty()) {
                void* reply = nullptr;
                xcb_generic_error_t* error = nullptr;
                if (!xcb_poll_for_reply(connection, pending.front().sequence, &reply, &error)) break;
                std::free(error);
                Pending taken = std::move(pending.front());
                pending.pop_front();
                if (Read* read = readWithId(taken.read)) taken.take(*read, reply);
                std::free(reply);
                more = true;
                if (!connection) return;
            }
        }
        if (connection && xcb_connection_has_error(connection)) dropConnection();
    }

    Read* readWithId(std::uint64_t id) {
        for (auto& read : reads)
            if (read->id == id && !read->finished) return read.get();
        return nullptr;
    }

    Read* readOf(xcb_window_t window) {
        for (auto& read : reads)
            if (read->window == window && !read->finished) return read.get();
        return nullptr;
    }

    xcb_atom_t propertyOf(const Read& read) const {
        return read.asked < 0 ? atoms.targetsProperty : atoms.property;
    }

    void handle(const xcb_generic_event_t* event) {
        const auto kind = event->response_type & 0x7f;
        if (kind == XCB_SELECTION_NOTIFY) {
            const auto* notify = reinterpret_cast<const xcb_selection_notify_event_t*>(event);
            Read* read = readOf(notify->requestor);
            if (!read || read->current().incremental || notify->target != read->current().target) return;
            if (notify->property == XCB_ATOM_NONE) {
                read->current().refused = true; // the owner refused
                end(*read, false);
                return;
            }
            takeProperty(*read, true);
        } else if (kind == XCB_PROPERTY_NOTIFY) {
            const auto* notify = reinterpret_cast<const xcb_property_notify_event_t*>(event);
            if (notify->state != XCB_PROPERTY_NEW_VALUE) return;
            Read* read = readOf(notify->window);
            if (read && notify->atom == atoms.time) {
                read->time = notify->time;
                read->timed = true;
                if (read->answered) finish(*read);
                return;
            }
            if (!read || notify->atom != propertyOf(*read)) return;
            if (read->current().incremental) takeProperty(*read, false);
            else if (read->current().readingFirst) read->current().pieceWaiting = true;
        }
    }

    // Reads (and deletes, which asks an incremental owner for the next piece) the asked part's property.
    void takeProperty(Read& read, bool first) {
        if (first) read.current().readingFirst = true;
        expect(read,
               xcb_get_property(connection, 1, read.window, propertyOf(read), XCB_GET_PROPERTY_TYPE_ANY, 0,
                                std::uint32_t(clipboardSnapshotLimit / 4 + 1))
                   .sequence,
               [this, first](Read& read, void* reply) {
                   propertyTaken(read, first, static_cast<xcb_get_property_reply_t*>(reply));
               });
    }

    void propertyTaken(Read& read, bool first, const xcb_get_property_reply_t* reply) {
        Part& part = read.current();
        if (first) part.readingFirst = false;
        if (!reply || reply->type == XCB_ATOM_NONE) {
            end(read, false);
            return;
        }
        if (first && reply->type == atoms.incr) {
            part.incremental = true;
            awaitAnswer(read, clipboardFormatAnswerBound);
            if (part.pieceWaiting) takeProperty(read, false);
            return;
        }
        const int length = xcb_get_property_value_length(reply);
        const bool more = reply->bytes_after > 0;
        if (part.type == XCB_ATOM_NONE) {
            part.type = reply->type;
            part.unit = reply->format;
        }
        part.bytes.append(static_cast<const char*>(xcb_get_property_value(reply)), qsizetype(length));
        if (more || read.total + std::size_t(part.bytes.size()) > clipboardSnapshotLimit) {
            end(read, false);
            return;
        }
        if (!part.incremental || length == 0) {
            end(read, true);
            return;
        }
        // Each piece renews the time of the format.
        awaitAnswer(read, clipboardFormatAnswerBound);
    }

    // The asked part ended (the owner answered): the next is asked.
    void end(Read& read, bool complete) {
        Part& part = read.current();
        part.complete = complete;
        if (read.asked < 0) {
            plan(read);
            return;
        }
        if (complete) {
            read.total += std::size_t(part.bytes.size());
        } else if (read.total + std::size_t(part.bytes.size()) > clipboardSnapshotLimit) {
            // No more room: the rest is not asked.
            read.cut = true;
            finish(read);
            return;
        }
        askNext(read);
    }

    void askNext(Read& read) {
        ++read.asked;
        if (std::size_t(read.asked) >= read.parts.size() || std::chrono::steady_clock::now() >= read.ends) {
            finish(read);
            return;
        }
        Part& next = read.current();
        xcb_convert_selection(connection, read.window, read.selection, next.target, atoms.property, XCB_CURRENT_TIME);
        xcb_flush(connection);
        awaitAnswer(read, clipboardFormatAnswerBound);
    }

    // Asks the server for the names of these atoms not known yet; `then` runs once all are known.
    void learnNames(Read& read, const std::vector<xcb_atom_t>& atomsToName, std::function<void(Read&)> then) {
        std::vector<xcb_atom_t> unknown;
        for (xcb_atom_t atom : atomsToName)
            if (atom != XCB_ATOM_NONE && !names.count(atom) &&
                std::find(unknown.begin(), unknown.end(), atom) == unknown.end())
                unknown.push_back(atom);
        if (unknown.empty() || !connection || xcb_connection_has_error(connection)) {
            then(read);
            return;
        }
        // Asked all at once; the last reply goes on with the read.
        for (std::size_t i = 0; i < unknown.size(); ++i) {
            const xcb_atom_t atom = unknown[i];
            const bool last = i + 1 == unknown.size();
            expect(read, xcb_get_atom_name(connection, atom).sequence,
                   [this, atom, last, then](Read& read, void* reply) {
                       names[atom] = nameIn(static_cast<const xcb_get_atom_name_reply_t*>(reply));
                       if (last) then(read);
                   });
        }
    }

    // The formats to ask, from the list of targets: text first, as many as the limit allows. A list
    // that is not one of atoms (or none at all) is no list: the text formats are asked directly,
    // and what else the owner had is not known.
    void plan(Read& read) {
        const Part& list = read.targets;
        const bool atoms32 = list.complete && list.unit == 32 && (list.type == XCB_ATOM_ATOM || list.type == atoms.targets);
        const std::array<xcb_atom_t, 4> texts{atoms.utf8, XCB_ATOM_STRING, atoms.text, atoms.textPlain};
        std::vector<xcb_atom_t> targets;
        if (atoms32) {
            const auto* offered = reinterpret_cast<const xcb_atom_t*>(list.bytes.constData());
            targets.assign(offered, offered + list.bytes.size() / qsizetype(sizeof(xcb_atom_t)));
        } else {
            read.cut = true;
            targets.assign(texts.begin(), texts.end());
        }
        learnNames(read, targets, [this, targets](Read& read) { planned(read, targets); });
    }

    void planned(Read& read, const std::vector<xcb_atom_t>& targets) {
        const std::array<xcb_atom_t, 4> texts{atoms.utf8, XCB_ATOM_STRING, atoms.text, atoms.textPlain};
        std::vector<Part> planned;
        for (xcb_atom_t atom : targets) {
            // Server resources, not content.
            const bool resource = atom == XCB_ATOM_PIXMAP || atom == XCB_ATOM_BITMAP || atom == XCB_ATOM_DRAWABLE ||
                                  atom == XCB_ATOM_COLORMAP || atom == XCB_ATOM_WINDOW;
            if (atom == XCB_ATOM_NONE || resource) continue;
            const QString& name = names[atom];
            if (name.isEmpty() || isSelectionBookkeeping(name)) continue;
            if (std::any_of(planned.begin(), planned.end(), [atom](const Part& p) { return p.target == atom; })) continue;
            Part& part = planned.emplace_back();
            part.target = atom;
            part.format = name;
        }
        // The standard text targets, then other text, then the rest.
        const auto rank = [&texts](const Part& part) {
            if (std::find(texts.begin(), texts.end(), part.target) != texts.end()) return 0;
            return part.format.startsWith(QLatin1String("text/")) ? 1 : 2;
        };
        std::stable_sort(planned.begin(), planned.end(),
                         [&rank](const Part& a, const Part& b) { return rank(a) < rank(b); });
        if (planned.size() > clipboardReadFormatLimit) {
            planned.resize(clipboardReadFormatLimit);
            read.cut = true;
        }
        read.parts = std::move(planned);
        read.asked = -1;
        askNext(read);
    }

    // The read ends: the types' names are asked first, then it is told.
    void finish(Read& read) {
        if (read.finished || read.naming) return;
        read.answerDeadline.stop();
        std::vector<xcb_atom_t> types;
        for (const auto& part : read.parts)
            if (part.complete) types.push_back(part.type);
        read.naming = true;
        learnNames(read, types, [this](Read& read) { deliver(read); });
    }

    void deliver(Read& read) {
        if (read.finished) return;
        read.finished = true;
        read.answerDeadline.stop();
        ClipboardSnapshot result;
        if (read.answered) {
            result = std::move(*read.answered);
        } else {
            result.whole = !read.cut && read.targets.complete;
            for (auto& part : read.parts) {
                // A format that did not arrive whole (or was not asked in time) is left out rather
                // than put back cut short; one the owner refused itself was never there to lose.
                if (!part.complete) {
                    if (!part.refused) result.whole = false;
                    continue;
                }
                const auto name = names.find(part.type);
                const QString type = name != names.end() ? name->second : QString();
                if (!type.isEmpty() && (type != part.format || part.unit != 8))
                    result.forms[part.format] = {type, part.unit};
                result.formats.emplace_back(part.format, std::move(part.bytes));
            }
        }
        if (result.readTime == 0) result.readTime = read.time;
        if (connection && !xcb_connection_has_error(connection)) {
            // An owner still sending pieces finds the window gone and stops.
            xcb_destroy_window(connection, read.window);
            xcb_flush(connection);
        }
        auto done = std::move(read.done);
        // Freed after this event: its own timer may be what called.
        Read* raw = &read;
        QTimer::singleShot(0, &context, [this, raw] {
            reads.remove_if([raw](const auto& r) { return r.get() == raw; });
        });
        if (done) done(std::move(result));
    }
};

X11SelectionReader::X11SelectionReader(OwnContent ownContent) : impl_(std::make_unique<Impl>()) {
    impl_->ownContent = std::move(ownContent);
    // The atoms are interned now, not when a dictation reads.
    impl_->connect();
}

X11SelectionReader::~X11SelectionReader() = default;

void X11SelectionReader::read(bool primary, ClipboardBackend::OnSnapshot done) {
    impl_->read(primary, std::move(done));
}

} // namespace Platform::Desktop
