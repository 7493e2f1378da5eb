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

xcb_intern_atom_cookie_t askAtom(xcb_connection_t* connection, const std::string& name) {
    return xcb_intern_atom(connection, 0, std::uint16_t(name.size()), name.c_str());
}

} // namespace

// Requests the server answers itself (atoms, properties, who owns a selection) are waited for; the
// owner's answers, which may take seconds, come as events on the event loop.
struct X11SelectionReader::Impl {
    // How a target's bytes become the format's.
    enum class Text { no, utf8, latin1 };

    struct Part {
        xcb_atom_t target = XCB_ATOM_NONE;
        xcb_atom_t property = XCB_ATOM_NONE;
        QString format;
        Text text = Text::no;
        QByteArray bytes;
        bool incremental = false; // INCR: the bytes come in pieces, each a new value of the property
        bool ended = false;
        bool complete = false;
    };

    struct Read {
        bool primary = false;
        xcb_atom_t selection = XCB_ATOM_NONE;
        xcb_window_t window = XCB_WINDOW_NONE;
        Part targets;
        std::vector<Part> parts;
        bool cut = false; // formats left out at the limit
        std::size_t open = 0;
        QTimer deadline;
        ClipboardBackend::OnSnapshot done;
        bool finished = false;
    };

    // The context of every call the event loop makes later: they end with this.
    QObject context;
    std::uint32_t ownClient = 0;
    std::uint32_t clientBits = 0;
    OwnContent ownContent;

    xcb_connection_t* connection = nullptr;
    xcb_window_t root = XCB_WINDOW_NONE;
    std::unique_ptr<QSocketNotifier> notifier;
    struct Atoms {
        xcb_atom_t clipboard, targets, incr, utf8, text, textPlain, targetsProperty;
        std::array<xcb_atom_t, clipboardReadFormatLimit> properties;
    } atoms{};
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

    bool connect() {
        if (connection && !xcb_connection_has_error(connection)) return true;
        if (connection) {
            // The old connection is gone, and so are the reads on it.
            for (auto& read : reads) finish(*read);
            dropNotifier();
            xcb_disconnect(connection);
            connection = nullptr;
        }
        connection = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(connection)) {
            xcb_disconnect(connection);
            connection = nullptr;
            return false;
        }
        root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
        const std::array<const char*, 6> names{"CLIPBOARD", "TARGETS", "INCR", "UTF8_STRING", "TEXT", "text/plain"};
        std::array<xcb_intern_atom_cookie_t, 6> cookies{};
        for (std::size_t i = 0; i < names.size(); ++i) cookies[i] = askAtom(connection, names[i]);
        const auto targetsProperty = askAtom(connection, "PARLANDIO_SELECTION_TARGETS");
        std::array<xcb_intern_atom_cookie_t, clipboardReadFormatLimit> propertyCookies{};
        for (std::size_t i = 0; i < propertyCookies.size(); ++i)
            propertyCookies[i] = askAtom(connection, "PARLANDIO_SELECTION_" + std::to_string(i));
        atoms.clipboard = internedAtom(connection, cookies[0]);
        atoms.targets = internedAtom(connection, cookies[1]);
        atoms.incr = internedAtom(connection, cookies[2]);
        atoms.utf8 = internedAtom(connection, cookies[3]);
        atoms.text = internedAtom(connection, cookies[4]);
        atoms.textPlain = internedAtom(connection, cookies[5]);
        atoms.targetsProperty = internedAtom(connection, targetsProperty);
        for (std::size_t i = 0; i < propertyCookies.size(); ++i)
            atoms.properties[i] = internedAtom(connection, propertyCookies[i]);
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
        if ((ownerWindow & clientBits) == ownClient) {
            // The toolkit answers its own process without asking the server.
            done(ownContent(primary));
            pumpSoon();
            return;
        }
        auto& read = *reads.emplace_back(std::make_unique<Read>());
        read.primary = primary;
        read.selection = selection;
        read.done = std::move(done);
        read.window = xcb_generate_id(connection);
        const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_create_window(connection, XCB_COPY_FROM_PARENT, read.window, root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
        read.targets.target = atoms.targets;
        read.targets.property = atoms.targetsProperty;
        xcb_convert_selection(connection, read.window, selection, atoms.targets, atoms.targetsProperty,
                              XCB_CURRENT_TIME);
        xcb_flush(connection);
        read.deadline.setSingleShot(true);
        Read* raw = &read;
        QObject::connect(&read.deadline, &QTimer::timeout, &context, [this, raw] { finish(*raw); });
        read.deadline.start(clipboardFirstAnswerBound);
        pumpSoon();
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
        if (xcb_connection_has_error(connection)) {
            for (auto& read : reads) finish(*read);
            dropNotifier();
            xcb_disconnect(connection);
            connection = nullptr;
        }
    }

    Read* readOf(xcb_window_t window) {
        for (auto& read : reads)
            if (read->window == window && !read->finished) return read.get();
        return nullptr;
    }

    void handle(const xcb_generic_event_t* event) {
        const auto kind = event->response_type & 0x7f;
        if (kind == XCB_SELECTION_NOTIFY) {
            const auto* notify = reinterpret_cast<const xcb_selection_notify_event_t*>(event);
            Read* read = readOf(notify->requestor);
            if (!read) return;
            Part* part = nullptr;
            if (!read->targets.ended) {
                if (notify->target == atoms.targets) part = &read->targets;
            } else {
                for (auto& candidate : read->parts)
                    if (!candidate.ended && !candidate.incremental &&
                        (notify->property == XCB_ATOM_NONE ? candidate.target == notify->target
                                                           : candidate.property == notify->property))
                        part = &candidate;
            }
            if (!part) return;
            if (notify->property == XCB_ATOM_NONE) {
                end(*read, *part, false); // the owner refused
                return;
            }
            takeProperty(*read, *part, true);
        } else if (kind == XCB_PROPERTY_NOTIFY) {
            const auto* notify = reinterpret_cast<const xcb_property_notify_event_t*>(event);
            if (notify->state != XCB_PROPERTY_NEW_VALUE) return;
            Read* read = readOf(notify->window);
            if (!read) return;
            Part* part = nullptr;
            if (read->targets.incremental && !read->targets.ended && read->targets.property == notify->atom)
                part = &read->targets;
            for (auto& candidate : read->parts)
                if (candidate.incremental && !candidate.ended && candidate.property == notify->atom)
                    part = &candidate;
            if (part) takeProperty(*read, *part, false);
        }
    }

    // Reads (and deletes, which asks an incremental owner for the next piece) the part's property.
    void takeProperty(Read& read, Part& part, bool first) {
        auto* reply = xcb_get_property_reply(
            connection,
            xcb_get_property(connection, 1, read.window, part.property, XCB_GET_PROPERTY_TYPE_ANY, 0,
                             std::uint32_t(clipboardSnapshotLimit / 4 + 1)),
            nullptr);
        if (!reply || reply->type == XCB_ATOM_NONE) {
            std::free(reply);
            end(read, part, false);
            return;
        }
        if (first && reply->type == atoms.incr) {
            part.incremental = true;
            std::free(reply);
            xcb_flush(connection);
            return;
        }
        const int length = xcb_get_property_value_length(reply);
        const bool more = reply->bytes_after > 0;
        part.bytes.append(static_cast<const char*>(xcb_get_property_value(reply)), qsizetype(length));
        std::free(reply);
        xcb_flush(connection);
        if (more || std::size_t(part.bytes.size()) > clipboardSnapshotLimit) {
            end(read, part, false);
            return;
        }
        if (!part.incremental || length == 0) end(read, part, true);
    }

    void end(Read& read, Part& part, bool complete) {
        part.ended = true;
        part.complete = complete;
        if (&part == &read.targets) {
            if (!complete) {
                finish(read);
                return;
            }
            ask(read);
            return;
        }
        if (--read.open == 0) {
            finish(read);
            return;
        }
        // The owner answers: the others get the time one format may take, no longer the time a
        // stalled owner may take.
        if (read.deadline.remainingTime() > int(clipboardFurtherFormatBound.count()))
            read.deadline.start(clipboardFurtherFormatBound);
    }

    // Asks for each format the list of targets offers, all at once: text first, as the toolkit
    // names it, then every other target under its own name.
    void ask(Read& read) {
        const auto* offered = reinterpret_cast<const xcb_atom_t*>(read.targets.bytes.constData());
        std::vector<xcb_atom_t> targets(offered, offered + read.targets.bytes.size() / qsizetype(sizeof(xcb_atom_t)));
        // The toolkit's "text/plain": the first of these the owner offers.
        const std::array<std::pair<xcb_atom_t, Text>, 4> texts{{{atoms.utf8, Text::utf8},
                                                                {XCB_ATOM_STRING, Text::latin1},
                                                                {atoms.text, Text::latin1},
                                                                {atoms.textPlain, Text::utf8}}};
        for (const auto& [atom, text] : texts) {
            if (std::find(targets.begin(), targets.end(), atom) == targets.end()) continue;
            Part& part = read.parts.emplace_back();
            part.target = atom;
            part.format = QStringLiteral("text/plain");
            part.text = text;
            break;
        }
        std::vector<xcb_atom_t> others;
        for (xcb_atom_t atom : targets) {
            const bool text = std::any_of(texts.begin(), texts.end(), [atom](const auto& t) { return t.first == atom; });
            // Server resources, not content.
            const bool resource = atom == XCB_ATOM_PIXMAP || atom == XCB_ATOM_BITMAP || atom == XCB_ATOM_DRAWABLE ||
                                  atom == XCB_ATOM_COLORMAP || atom == XCB_ATOM_WINDOW;
            if (atom != XCB_ATOM_NONE && !text && !resource &&
                std::find(others.begin(), others.end(), atom) == others.end())
                others.push_back(atom);
        }
        std::vector<xcb_get_atom_name_cookie_t> cookies;
        cookies.reserve(others.size());
        for (xcb_atom_t atom : others) cookies.push_back(xcb_get_atom_name(connection, atom));
        std::vector<Part> named;
        for (std::size_t i = 0; i < others.size(); ++i) {
            auto* reply = xcb_get_atom_name_reply(connection, cookies[i], nullptr);
            if (!reply) continue;
            const int length = xcb_get_atom_name_name_length(reply);
            const QString name = QString::fromLatin1(xcb_get_atom_name_name(reply), length);
            std::free(reply);
            if (name.isEmpty() || std::size_t(length) > selectionTargetNameLimit || isSelectionBookkeeping(name))
                continue;
            Part part;
            part.target = others[i];
            part.format = name;
            named.push_back(std::move(part));
        }
        // Text first, as far as the limit goes.
        std::stable_partition(named.begin(), named.end(),
                              [](const Part& part) { return part.format.startsWith(QLatin1String("text/")); });
        for (auto& part : named) {
            if (read.parts.size() >= clipboardReadFormatLimit) {
                read.cut = true;
                break;
            }
            read.parts.push_back(std::move(part));
        }
        for (std::size_t i = 0; i < read.parts.size(); ++i) {
            read.parts[i].property = atoms.properties[i];
            xcb_convert_selection(connection, read.window, read.selection, read.parts[i].target,
                                  read.parts[i].property, XCB_CURRENT_TIME);
        }
        xcb_flush(connection);
        read.open = read.parts.size();
        if (read.open == 0) finish(read);
    }

    void finish(Read& read) {
        if (read.finished) return;
        read.finished = true;
        read.deadline.stop();
        ClipboardSnapshot result;
        result.whole = read.targets.complete && !read.cut;
        std::size_t total = 0;
        for (auto& part : read.parts) {
            // A format that did not arrive whole is left out rather than put back cut short.
            if (!part.complete || total + std::size_t(part.bytes.size()) > clipboardSnapshotLimit) {
                result.whole = false;
                continue;
            }
            QByteArray bytes = std::move(part.bytes);
            if (part.text != Text::no && bytes.endsWith('\0')) bytes.chop(1);
            if (part.text == Text::latin1) bytes = QString::fromLatin1(bytes).toUtf8();
            total += std::size_t(bytes.size());
            result.formats.emplace_back(part.format, std::move(bytes));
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

X11SelectionReader::X11SelectionReader(std::uint32_t ownClient, std::uint32_t clientBits, OwnContent ownContent)
    : impl_(std::make_unique<Impl>()) {
    impl_->ownClient = ownClient;
    impl_->clientBits = clientBits;
    impl_->ownContent = std::move(ownContent);
}

X11SelectionReader::~X11SelectionReader() = default;

void X11SelectionReader::read(bool primary, ClipboardBackend::OnSnapshot done) {
    impl_->read(primary, std::move(done));
}

} // namespace Platform::Desktop
