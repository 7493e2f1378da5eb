#include "Platform/Desktop/AtspiTextTarget.h"

#include <atspi/atspi.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

namespace Platform::Desktop {

namespace {

bool rootHasAtspiBus() {
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    if (!connection || xcb_connection_has_error(connection)) {
        if (connection) xcb_disconnect(connection);
        return false;
    }
    bool found = false;
    const char* name = "AT_SPI_BUS";
    auto atomCookie = xcb_intern_atom(connection, 1, std::uint16_t(std::strlen(name)), name);
    if (auto* atom = xcb_intern_atom_reply(connection, atomCookie, nullptr)) {
        if (atom->atom != XCB_ATOM_NONE) {
            xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
            auto cookie =
                xcb_get_property(connection, 0, root, atom->atom, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024);
            if (auto* property = xcb_get_property_reply(connection, cookie, nullptr)) {
                found = xcb_get_property_value_length(property) > 0;
                std::free(property);
            }
        }
        std::free(atom);
    }
    xcb_disconnect(connection);
    return found;
}

bool hasState(AtspiAccessible* accessible, AtspiStateType state) {
    AtspiStateSet* states = atspi_accessible_get_state_set(accessible);
    if (!states) return false;
    bool result = atspi_state_set_contains(states, state);
    g_object_unref(states);
    return result;
}

// Depth-first search for the focused object below `node`, visiting at most `budget` objects.
AtspiAccessible* findFocused(AtspiAccessible* node, int& budget) {
    if (!node || --budget < 0) return nullptr;
    if (hasState(node, ATSPI_STATE_FOCUSED)) return static_cast<AtspiAccessible*>(g_object_ref(node));
    GError* error = nullptr;
    gint count = atspi_accessible_get_child_count(node, &error);
    if (error) {
        g_error_free(error);
        return nullptr;
    }
    for (gint i = 0; i < count && budget > 0; ++i) {
        AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, nullptr);
        if (!child) continue;
        AtspiAccessible* found = findFocused(child, budget);
        g_object_unref(child);
        if (found) return found;
    }
    return nullptr;
}

AtspiAccessible* focusedObject() {
    AtspiAccessible* desktop = atspi_get_desktop(0);
    if (!desktop) return nullptr;
    AtspiAccessible* result = nullptr;
    gint apps = atspi_accessible_get_child_count(desktop, nullptr);
    for (gint a = 0; a < apps && !result; ++a) {
        AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, a, nullptr);
        if (!app) continue;
        gint windows = atspi_accessible_get_child_count(app, nullptr);
        for (gint w = 0; w < windows && !result; ++w) {
            AtspiAccessible* window = atspi_accessible_get_child_at_index(app, w, nullptr);
            if (!window) continue;
            if (hasState(window, ATSPI_STATE_ACTIVE)) {
                int budget = 3000;
                result = findFocused(window, budget);
            }
            g_object_unref(window);
        }
        g_object_unref(app);
    }
    g_object_unref(desktop);
    return result;
}

} // namespace

struct AtspiTextTarget::Impl {
    bool initialized = false;
    AtspiEventListener* listener = nullptr;
    // The object that last announced it gained the focus (a reference we hold), so an insertion
    // need not search the focused application's tree, which is slow for large applications.
    AtspiAccessible* lastFocused = nullptr;

    bool initialize() {
        if (initialized) return true;
        if (!busAnnounced()) return false;
        if (atspi_init() > 1) return false; // 1 means already initialised
        atspi_set_timeout(800, 2000);
        initialized = true;
        listener = atspi_event_listener_new(&Impl::onFocus, this, nullptr);
        if (listener) atspi_event_listener_register(listener, "object:state-changed:focused", nullptr);
        return true;
    }

    static void onFocus(AtspiEvent* event, void* data) {
        auto* self = static_cast<Impl*>(data);
        if (event && event->detail1 == 1 && event->source) {
            if (self->lastFocused) g_object_unref(self->lastFocused);
            self->lastFocused = static_cast<AtspiAccessible*>(g_object_ref(event->source));
        }
        if (event) g_boxed_free(ATSPI_TYPE_EVENT, event);
    }

    AtspiAccessible* focused() {
        if (lastFocused && hasState(lastFocused, ATSPI_STATE_FOCUSED))
            return static_cast<AtspiAccessible*>(g_object_ref(lastFocused));
        return focusedObject();
    }

    ~Impl() {
        if (listener) {
            atspi_event_listener_deregister(listener, "object:state-changed:focused", nullptr);
            g_object_unref(listener);
        }
        if (lastFocused) g_object_unref(lastFocused);
    }
};

AtspiTextTarget::AtspiTextTarget() : impl_(std::make_unique<Impl>()) {
    impl_->initialize();
}

AtspiTextTarget::~AtspiTextTarget() = default;

bool AtspiTextTarget::busAnnounced() {
    const char* address = std::getenv("AT_SPI_BUS_ADDRESS");
    if (address && *address) return true;
    return rootHasAtspiBus();
}

namespace {

// Toolkits read the length of inserted text in different units: Qt's bridge cuts or pads the
// text to that many UTF-16 code units, GTK's takes bytes. Either way a wrong count corrupts text
// beyond ASCII.
gint insertionLength(AtspiAccessible* accessible, const std::string& text) {
    // The application answers for its toolkit; the focused object itself may not know.
    AtspiAccessible* application = atspi_accessible_get_application(accessible, nullptr);
    gchar* toolkit = application ? atspi_accessible_get_toolkit_name(application, nullptr) : nullptr;
    if (application) g_object_unref(application);
    const bool countsUtf16 = toolkit && g_ascii_strncasecmp(toolkit, "qt", 2) == 0;
    g_free(toolkit);
    if (!countsUtf16) return gint(text.size());
    gint units = 0;
    for (const unsigned char byte : text) {
        if ((byte & 0xC0) != 0x80) ++units; // one per character ...
        if (byte >= 0xF0) ++units;          // ... and a second for those beyond the BMP
    }
    return units;
}

// Offsets in a toolkit's text: UTF-16 units for Qt, characters for the others.
gint offsetLength(AtspiAccessible* accessible, const std::string& text) {
    AtspiAccessible* application = atspi_accessible_get_application(accessible, nullptr);
    gchar* toolkit = application ? atspi_accessible_get_toolkit_name(application, nullptr) : nullptr;
    if (application) g_object_unref(application);
    const bool countsUtf16 = toolkit && g_ascii_strncasecmp(toolkit, "qt", 2) == 0;
    g_free(toolkit);
    gint units = 0;
    for (const unsigned char byte : text) {
        if ((byte & 0xC0) != 0x80) ++units;
        if (countsUtf16 && byte >= 0xF0) ++units;
    }
    return units;
}

} // namespace

EditableTextTarget::CaretCheck AtspiTextTarget::selectBeforeCaret(const std::string& text) {
    if (text.empty() || !impl_->initialize()) return CaretCheck::unknown;
    AtspiAccessible* focused = impl_->focused();
    if (!focused) return CaretCheck::unknown;
    CaretCheck result = CaretCheck::unknown;
    if (AtspiText* textInterface = atspi_accessible_get_text_iface(focused)) {
        GError* error = nullptr;
        const gint caret = atspi_text_get_caret_offset(textInterface, &error);
        const gint length = offsetLength(focused, text);
        if (!error && caret >= 0) {
            result = CaretCheck::moved;
            if (caret >= length) {
                gchar* before = atspi_text_get_text(textInterface, caret - length, caret, &error);
                if (!error && before && text == before) {
                    // Exactly the inserted range, nothing of what the user typed around it.
                    const bool done =
                        atspi_text_set_selection(textInterface, 0, caret - length, caret, nullptr) ||
                        atspi_text_add_selection(textInterface, caret - length, caret, nullptr);
                    result = done ? CaretCheck::selected : CaretCheck::unknown;
                }
                g_free(before);
            }
        }
        if (error) g_error_free(error);
        g_object_unref(textInterface);
    }
    g_object_unref(focused);
    return result;
}

bool AtspiTextTarget::replaceSelection(const std::string& text) {
    if (!impl_->initialize()) return false;
    AtspiAccessible* focused = impl_->focused();
    if (!focused) return false;
    bool done = false;
    AtspiText* textInterface = atspi_accessible_get_text_iface(focused);
    AtspiEditableText* editable = atspi_accessible_get_editable_text_iface(focused);
    if (textInterface && editable && hasState(focused, ATSPI_STATE_EDITABLE)) {
        GError* error = nullptr;
        gint caret = atspi_text_get_caret_offset(textInterface, &error);
        if (!error && caret >= 0) {
            gint position = caret;
            gint selections = atspi_text_get_n_selections(textInterface, nullptr);
            bool ok = true;
            if (selections > 0) {
                AtspiRange* range = atspi_text_get_selection(textInterface, 0, nullptr);
                if (range && range->end_offset > range->start_offset) {
                    position = range->start_offset;
                    ok = atspi_editable_text_delete_text(editable, range->start_offset, range->end_offset,
                                                         nullptr);
                }
                if (range) g_free(range);
            }
            if (ok)
                done = atspi_editable_text_insert_text(editable, position, text.c_str(),
                                                       insertionLength(focused, text), nullptr);
        }
        if (error) g_error_free(error);
    }
    if (textInterface) g_object_unref(textInterface);
    if (editable) g_object_unref(editable);
    g_object_unref(focused);
    return done;
}

} // namespace Platform::Desktop
