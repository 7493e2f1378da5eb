#include "Platform/Desktop/internal/X11SelectionReader.h"

#include <QSocketNotifier>
#include <QString>
#include <QTimer>

#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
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

// The name an atom-name reply carries (and frees it); empty where none or too long.
QString takeName(xcb_get_atom_name_reply_t* reply) {
    QString name;
    if (reply && std::size_t(xcb_get_atom_name_name_length(reply)) <= selectionTargetNameLimit)
        name = QString::fromLatin1(xcb_get_atom_name_name(reply), xcb_get_atom_name_name_length(reply));
    std::free(reply);
    return name;
}

xcb_intern_atom_cookie_t askAtom(xcb_connection_t* connection, const std::string& name) {
    return xcb_intern_atom(connection, 0, std::uint16_t(name.size()), name.c_str());
}

} // namespace

// Requests the server answers itself (atoms, properties, who owns a selection) are waited for; the
// owner's answers, which may take seconds, come as events on the event loop. The formats are asked
// one after the other, each with its own time (see the clipboard read bounds).
struct X11SelectionReader::Impl {
    struct Part {
        xcb_atom_t target = XCB_ATOM_NONE;
        QString format;
        QByteArray bytes;
        xcb_atom_t type = XCB_ATOM_NONE;
        int unit = 8;
        bool incremental = false; // INCR: the bytes come in pieces, each a new value of the property
        bool complete = false;
    };

    struct Read {
        bool primary = false;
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

        Part& current() { return asked < 0 ? targets : parts[std::size_t(asked)]; }
    };

    // The context of every call the event loop makes later: they end with this.
    QObject context;
    OwnContent ownContent;

    xcb_connection_t* connection = nullptr;
    xcb_window_t root = XCB_WINDOW_NONE;
    std::unique_ptr<QSocketNotifier> notifier;
    struct Atoms {
        xcb_atom_t clipboard, targets, incr, utf8, text, textPlain, targetsProperty, property;
    } atoms{};
    std::map<xcb_atom_t, QString> names;
    std::list<std::unique_ptr<Read>> reads;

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
        const std::array<const char*, 8> wanted{"CLIPBOARD",  "TARGETS",
                                                "INCR",       "UTF8_STRING",
                                                "TEXT",       "text/plain",
                                                "PARLANDIO_SELECTION_TARGETS", "PARLANDIO_SELECTION"};
        std::array<xcb_intern_atom_cookie_t, 8> cookies{};
        for (std::size_t i = 0; i < wanted.size(); ++i) cookies[i] = askAtom(connection, wanted[i]);
        std::array<xcb_atom_t*, 8> into{&atoms.clipboard, &atoms.targets,   &atoms.incr,            &atoms.utf8,
                                        &atoms.text,      &atoms.textPlain, &atoms.targetsProperty, &atoms.property};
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
        const xcb_atom_t selection = primary ? xcb_atom_t(XCB_ATOM_PRIMARY) : atoms.clipboard;
        auto* owner = xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, selection),
                                                    nullptr);
        const bool known = owner != nullptr;
        const xcb_window_t ownerWindow = owner ? owner->owner : xcb_window_t(XCB_WINDOW_NONE);
        std::free(owner);
        if (!known || ownerWindow == XCB_WINDOW_NONE) {
            ClipboardSnapshot nothing;
            nothing.whole = known;
            done(std::move(nothing));
            pumpSoon();
            return;
        }
        if (auto own = ownContent ? ownContent(ownerWindow, primary) : std::nullopt) {
            done(std::move(*own));
            pumpSoon();
            return;
        }
        auto& read = *reads.emplace_back(std::make_unique<Read>());
        read.primary = primary;
        read.selection = selection;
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
        xcb_convert_selection(connection, read.window, selection, atoms.targets, atoms.targetsProperty,
                              XCB_CURRENT_TIME);
        xcb_flush(connection);
        awaitAnswer(read, clipboardFirstAnswerBound);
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
        if (!connection) return;
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
            handle(event);
            std::free(event);
            if (!connection) return;
        }
        if (xcb_connection_has_error(connection)) dropConnection();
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
                end(*read, false); // the owner refused
                return;
            }
            takeProperty(*read, true);
        } else if (kind == XCB_PROPERTY_NOTIFY) {
            const auto* notify = reinterpret_cast<const xcb_property_notify_event_t*>(event);
            if (notify->state != XCB_PROPERTY_NEW_VALUE) return;
            Read* read = readOf(notify->window);
            if (read && read->current().incremental && notify->atom == propertyOf(*read)) takeProperty(*read, false);
        }
    }

    // Reads (and deletes, which asks an incremental owner for the next piece) the asked part's property.
    void takeProperty(Read& read, bool first) {
        Part& part = read.current();
        auto* reply = xcb_get_property_reply(
            connection,
            xcb_get_property(connection, 1, read.window, propertyOf(read), XCB_GET_PROPERTY_TYPE_ANY, 0,
                             std::uint32_t(clipboardSnapshotLimit / 4 + 1)),
            nullptr);
        if (!reply || reply->type == XCB_ATOM_NONE) {
            std::free(reply);
            end(read, false);
            return;
        }
        xcb_flush(connection);
        if (first && reply->type == atoms.incr) {
            part.incremental = true;
            std::free(reply);
            awaitAnswer(read, clipboardFormatAnswerBound);
            return;
        }
        const int length = xcb_get_property_value_length(reply);
        const bool more = reply->bytes_after > 0;
        if (part.type == XCB_ATOM_NONE) {
            part.type = reply->type;
            part.unit = reply->format;
        }
        part.bytes.append(static_cast<const char*>(xcb_get_property_value(reply)), qsizetype(length));
        std::free(reply);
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
        } else if (complete) {
            read.total += std::size_t(part.bytes.size());
        } else if (read.total + std::size_t(part.bytes.size()) > clipboardSnapshotLimit) {
            // No more room: the rest is not asked.
            read.cut = true;
            finish(read);
            return;
        }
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

    QString nameOf(xcb_atom_t atom) {
        if (const auto known = names.find(atom); known != names.end()) return known->second;
        return names[atom] = takeName(xcb_get_atom_name_reply(connection, xcb_get_atom_name(connection, atom), nullptr));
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
        // Names asked all at once; the server answers them itself.
        std::vector<std::pair<xcb_atom_t, xcb_get_atom_name_cookie_t>> asked;
        for (xcb_atom_t atom : targets)
            if (atom != XCB_ATOM_NONE && !names.count(atom)) asked.emplace_back(atom, xcb_get_atom_name(connection, atom));
        for (const auto& [atom, cookie] : asked) names[atom] = takeName(xcb_get_atom_name_reply(connection, cookie, nullptr));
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
    }

    void finish(Read& read) {
        if (read.finished) return;
        read.finished = true;
        read.answerDeadline.stop();
        ClipboardSnapshot result;
        result.whole = !read.cut && read.targets.complete;
        for (auto& part : read.parts) {
            // A format that did not arrive whole (or was refused, or not asked in time) is left out
            // rather than put back cut short.
            if (!part.complete) {
                result.whole = false;
                continue;
            }
            const QString type = connection ? nameOf(part.type) : QString();
            if (!type.isEmpty() && (type != part.format || part.unit != 8)) result.forms[part.format] = {type, part.unit};
            result.formats.emplace_back(part.format, std::move(part.bytes));
        }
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
}

X11SelectionReader::~X11SelectionReader() = default;

void X11SelectionReader::read(bool primary, ClipboardBackend::OnSnapshot done) {
    impl_->read(primary, std::move(done));
}

} // namespace Platform::Desktop
