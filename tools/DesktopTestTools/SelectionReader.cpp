/*
 * Asks the owner of an X selection for one target and collects the answer through a property on a
 * window of its own. read() sends the request, waitFor() picks the awaited event out of the queue
 * and take() fetches and deletes the property. An owner with much data answers with type INCR, and
 * read() then repeats the last two steps for each piece. Connection, window and property are
 * shared by all requests, so one transfer has to end before the next begins.
 */
#include "SelectionReader.h"

#include "XcbTool.h"

#include <poll.h>

#include <chrono>
#include <cstdlib>
#include <memory>

namespace ParlandioTest {

std::ostream& operator<<(std::ostream& out, const SelectionTarget& target) {
    return out << target.bytes.size() << " bytes of " << target.type << "/" << target.unit << " beginning "
               << target.bytes.left(40).toHex().toStdString();
}

SelectionReader::SelectionReader() : c_(xcb_connect(nullptr, nullptr)) {
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    window_ = xcb_generate_id(c_);
    // PropertyNotify comes only to clients that selected it on the window; without this mask
    // read() would see no piece of an INCR transfer. SelectionNotify needs no mask.
    const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
    property_ = internAtom(c_, "PARLANDIO_TEST_READ");
}

SelectionReader::~SelectionReader() {
    xcb_disconnect(c_);
}

std::optional<SelectionTarget> SelectionReader::read(const char* selection, const std::string& target) {
    xcb_convert_selection(c_, window_, internAtom(c_, selection), internAtom(c_, target.c_str()), property_,
                          XCB_CURRENT_TIME);
    xcb_flush(c_);
    std::unique_ptr<xcb_generic_event_t, decltype(&std::free)> event(waitFor(XCB_SELECTION_NOTIFY),
                                                                     &std::free);
    // The owner reports a refusal by a notify event whose property is None.
    if (!event || reinterpret_cast<xcb_selection_notify_event_t*>(event.get())->property == XCB_ATOM_NONE)
        return std::nullopt;
    auto first = take();
    // Taking the INCR marker also deleted the property, which tells the owner to send the first
    // piece.
    if (!first || first->type != "INCR") return first;
    SelectionTarget whole;
    for (;;) {
        std::unique_ptr<xcb_generic_event_t, decltype(&std::free)> notify(waitFor(XCB_PROPERTY_NOTIFY, true),
                                                                          &std::free);
        // Each piece has its own 20 s, so a long transfer may take longer than that in all.
        if (!notify) return std::nullopt;
        auto piece = take();
        if (!piece) return std::nullopt;
        // A property of zero length is the owner's end mark, not data. Pieces of 5, 5 and 0 bytes
        // give 10 bytes.
        if (piece->bytes.isEmpty()) return whole;
        whole.bytes += piece->bytes;
        whole.type = piece->type;
        whole.unit = piece->unit;
    }
}

std::vector<std::string> SelectionReader::targets(const char* selection) {
    std::vector<std::string> names;
    const auto list = read(selection, "TARGETS");
    // A list of atoms has unit 32, four bytes each: 12 bytes hold three atoms. Any other unit
    // gives an empty list.
    if (!list || list->unit != 32) return names;
    const auto* atoms = reinterpret_cast<const xcb_atom_t*>(list->bytes.constData());
    for (qsizetype i = 0; i < list->bytes.size() / 4; ++i) names.push_back(nameOf(atoms[i]));
    return names;
}

// The caller frees the event it gets. Events of other kinds met on the way are freed and lost, so
// waits must follow the order in which the events come.
xcb_generic_event_t* SelectionReader::waitFor(int kind, bool newValue) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    pollfd p{xcb_get_file_descriptor(c_), POLLIN, 0};
    while (std::chrono::steady_clock::now() < deadline) {
        // The queue is emptied before poll(): a reply read earlier may have brought events along,
        // and the socket would not become readable for those.
        while (xcb_generic_event_t* event = xcb_poll_for_event(c_)) {
            // The top bit marks events sent by another client, as the owner's SelectionNotify is:
            // 159 & 0x7f = 31. With newValue, the notices of our own deletions in take() are
            // passed over.
            const bool wanted = (event->response_type & 0x7f) == kind &&
                                (!newValue || reinterpret_cast<xcb_property_notify_event_t*>(event)->state ==
                                                  XCB_PROPERTY_NEW_VALUE);
            if (wanted) return event;
            std::free(event);
        }
        poll(&p, 1, 50);
    }
    return nullptr;
}

std::optional<SelectionTarget> SelectionReader::take() {
    // The 1 deletes the property once it is read to its end, the sign for an INCR owner to go on.
    // The length counts 4-byte units, so up to 256 MiB come in one reply.
    auto* reply = xcb_get_property_reply(
        c_, xcb_get_property(c_, 1, window_, property_, XCB_GET_PROPERTY_TYPE_ANY, 0, 1u << 26), nullptr);
    if (!reply || reply->type == XCB_ATOM_NONE) {
        std::free(reply);
        return std::nullopt;
    }
    SelectionTarget target{QByteArray(static_cast<const char*>(xcb_get_property_value(reply)),
                                      xcb_get_property_value_length(reply)),
                           nameOf(reply->type), reply->format};
    std::free(reply);
    // Nothing here waits for another reply, so what is still buffered is sent before the next
    // wait.
    xcb_flush(c_);
    return target;
}

std::string SelectionReader::nameOf(xcb_atom_t atom) {
    auto* reply = xcb_get_atom_name_reply(c_, xcb_get_atom_name(c_, atom), nullptr);
    std::string name =
        reply ? std::string(xcb_get_atom_name_name(reply), std::size_t(xcb_get_atom_name_name_length(reply)))
              : "";
    std::free(reply);
    return name;
}

} // namespace ParlandioTest
