#include "Platform/Desktop/XTestKeystrokeSink.h"

#include "Platform/Desktop/internal/X11Keyboard.h"

#include <QTimer>

#include <xcb/xcbext.h>
#include <xcb/xtest.h>

#include <bitset>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace Platform::Desktop {

struct XTestKeystrokeSink::Impl {
    xcb_connection_t* connection = nullptr;
    xcb_window_t root = 0;
    xcb_atom_t windowManagerSelection = XCB_ATOM_NONE; // WM_S<screen>, owned by the window manager
    bool hasXTest = false;
    std::unique_ptr<X11Keyboard> keyboard;
    std::chrono::milliseconds deadline{600};
    // The keysyms that may be released for the user; empty: any held key.
    std::vector<std::uint32_t> chordKeysyms;
    // Round trips whose answers are awaited, in the order they were asked (the server answers so),
    // and the timer that looks for them while there are any.
    std::deque<std::pair<unsigned int, std::function<void()>>> awaited;
    QTimer answerPoll;

    // Tells every awaited round trip the server has answered; all of them once the connection broke.
    void tellAnswered() {
        while (!awaited.empty()) {
            if (!xcb_connection_has_error(connection)) {
                void* reply = nullptr;
                xcb_generic_error_t* error = nullptr;
                if (!xcb_poll_for_reply(connection, awaited.front().first, &reply, &error)) break;
                free(reply);
                free(error);
            }
            auto answered = std::move(awaited.front().second);
            awaited.pop_front();
            answered();
        }
        if (awaited.empty()) answerPoll.stop();
    }

    bool releasable(xcb_keycode_t code) {
        if (chordKeysyms.empty()) return true;
        for (std::uint32_t keysym : chordKeysyms)
            if (keyboard->keycodeForKeysym(keysym) == code) return true;
        return false;
    }

    void fake(std::uint8_t type, xcb_keycode_t code) {
        xcb_test_fake_input(connection, type, code, XCB_CURRENT_TIME, root, 0, 0, 0);
    }

    // Waits for a round trip, so the server has handled every request sent before.
    void sync() { free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr)); }
    // The X window with the keyboard focus; none where no X window has it (on a Wayland session: a
    // native window has it).
    std::optional<xcb_window_t> focus() {
        if (!connection) return std::nullopt;
        auto* reply = xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr);
        if (!reply) return std::nullopt;
        const xcb_window_t window = reply->focus;
        free(reply);
        if (window == XCB_NONE || window == XCB_INPUT_FOCUS_POINTER_ROOT || window == root)
            return std::nullopt;
        return window;
    }

    std::bitset<256> pressedKeys() {
        std::bitset<256> keys;
        if (auto* reply = xcb_query_keymap_reply(connection, xcb_query_keymap(connection), nullptr)) {
            for (int i = 0; i < 256; ++i)
                if (reply->keys[i / 8] & (1 << (i % 8))) keys.set(i);
            free(reply);
        }
        return keys;
    }

    // The keys the user still holds. Lock keys toggle and are never held for long, so every key
    // counts: the hot key itself matters as much as its modifiers, because while it is down the
    // server delivers every key event to the client whose grab it activated, not to the focused
    // window.
    std::vector<xcb_keycode_t> heldKeys() {
        auto keys = pressedKeys();
        std::vector<xcb_keycode_t> held;
        for (int code = 8; code < 256; ++code)
            if (keys.test(code)) held.push_back(xcb_keycode_t(code));
        return held;
    }

    // Gives the user's keys a moment to come up; releases what is still held afterwards, which also
    // ends a grab the hot key has activated.
    void clearHeldKeys() {
        auto until = std::chrono::steady_clock::now() + deadline;
        auto held = heldKeys();
        while (!held.empty() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            held = heldKeys();
        }
        // Only keys of the hot-key chords: a key the user holds on purpose stays down.
        bool released = false;
        for (auto code : held) {
            if (!releasable(code)) continue;
            fake(XCB_KEY_RELEASE, code);
            released = true;
        }
        if (released) sync();
    }

    // Presses the modifiers, then the key `repeat` times, then lets the modifiers go.
    bool chord(std::vector<std::uint32_t> modifierKeysyms, std::uint32_t keysym, std::int64_t repeat) {
        if (!connection || !hasXTest) return false;
        keyboard->refresh();
        std::vector<xcb_keycode_t> modifiers;
        for (std::uint32_t modifierKeysym : modifierKeysyms) {
            auto modifier = keyboard->keycodeForKeysym(modifierKeysym);
            if (!modifier) return false;
            modifiers.push_back(*modifier);
        }
        auto key = keyboard->keycodeForKeysym(keysym);
        if (!key) return false;
        clearHeldKeys();
        for (auto modifier : modifiers) fake(XCB_KEY_PRESS, modifier);
        for (std::int64_t i = 0; i < repeat; ++i) {
            fake(XCB_KEY_PRESS, *key);
            fake(XCB_KEY_RELEASE, *key);
        }
        for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) fake(XCB_KEY_RELEASE, *it);
        sync();
        return true;
    }
};

XTestKeystrokeSink::XTestKeystrokeSink(const char* displayName, std::chrono::milliseconds keyReleaseDeadline)
    : impl_(std::make_unique<Impl>()) {
    impl_->deadline = keyReleaseDeadline;
    int screenNumber = 0;
    xcb_connection_t* connection = xcb_connect(displayName, &screenNumber);
    if (!connection || xcb_connection_has_error(connection)) {
        if (connection) xcb_disconnect(connection);
        return;
    }
    impl_->connection = connection;
    auto it = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
    impl_->root = it.data->root;
    const std::string selection = "WM_S" + std::to_string(screenNumber);
    if (auto* atom = xcb_intern_atom_reply(
            connection, xcb_intern_atom(connection, 0, std::uint16_t(selection.size()), selection.c_str()),
            nullptr)) {
        impl_->windowManagerSelection = atom->atom;
        free(atom);
    }
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(connection, &xcb_test_id);
    impl_->hasXTest = extension && extension->present;
    impl_->keyboard = std::make_unique<X11Keyboard>(connection);
    impl_->answerPoll.setInterval(5);
    QObject::connect(&impl_->answerPoll, &QTimer::timeout, [impl = impl_.get()] { impl->tellAnswered(); });
}

XTestKeystrokeSink::~XTestKeystrokeSink() {
    impl_->keyboard.reset();
    if (impl_->connection) xcb_disconnect(impl_->connection);
}

void XTestKeystrokeSink::setChordKeys(const std::vector<std::uint32_t>& keysyms) {
    impl_->chordKeysyms = keysyms;
}

bool XTestKeystrokeSink::keysHeld() {
    return impl_->connection && !impl_->heldKeys().empty();
}

bool XTestKeystrokeSink::isAvailable() const {
    return impl_->connection && impl_->hasXTest;
}

std::optional<std::uint64_t> XTestKeystrokeSink::focusedWindow() {
    const auto focus = impl_->focus();
    if (!focus) return std::nullopt;
    xcb_connection_t* c = impl_->connection;
    xcb_window_t window = *focus;
    // The focus may move between children of one application window; the top level stays.
    for (int depth = 0; depth < 32; ++depth) {
        auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr);
        if (!tree) return std::nullopt;
        const xcb_window_t parent = tree->parent;
        free(tree);
        if (parent == impl_->root || parent == XCB_NONE) return window;
        window = parent;
    }
    return window;
}

std::optional<std::uint64_t> XTestKeystrokeSink::focusedClient() {
    const auto focus = impl_->focus();
    if (!focus) return std::nullopt;
    xcb_connection_t* c = impl_->connection;
    const std::uint32_t clientBits = ~xcb_get_setup(c)->resource_id_mask;
    const std::uint64_t client = *focus & clientBits;
    // A window manager holds the focus on a window of its own where no application window has it;
    // Wayland compositors do so while a native window has the focus, and the window manager then
    // fetches the clipboard for whoever reads it there. Its fetches say nothing of a paste.
    auto* owner =
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, impl_->windowManagerSelection), nullptr);
    const bool windowManagers = owner && owner->owner != XCB_NONE && (owner->owner & clientBits) == client;
    free(owner);
    if (windowManagers) return std::nullopt;
    return client;
}

std::optional<std::vector<std::string>> XTestKeystrokeSink::focusedApplication() {
    const auto focus = impl_->focus();
    if (!focus) return std::nullopt;
    xcb_connection_t* c = impl_->connection;
    xcb_window_t window = *focus;
    // The focus may sit on a child of the application's top-level window; the class is on the latter.
    for (int depth = 0; depth < 16 && window != XCB_NONE && window != impl_->root; ++depth) {
        auto* property = xcb_get_property_reply(
            c, xcb_get_property(c, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256), nullptr);
        if (property) {
            const int length = xcb_get_property_value_length(property);
            if (length > 0) {
                // Two strings, each ending in a zero byte: the instance, then the class.
                const char* value = static_cast<const char*>(xcb_get_property_value(property));
                std::string both(value, std::size_t(length));
                std::vector<std::string> names;
                std::size_t start = 0;
                while (start < both.size() && names.size() < 2) {
                    std::size_t end = both.find('\0', start);
                    if (end == std::string::npos) end = both.size();
                    names.push_back(both.substr(start, end - start));
                    start = end + 1;
                }
                free(property);
                return names;
            }
            free(property);
        }
        auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr);
        if (!tree) break;
        window = tree->parent;
        free(tree);
    }
    return std::nullopt;
}

bool XTestKeystrokeSink::paste(PasteKeys keys) {
    switch (keys) {
    case PasteKeys::shiftInsert:
        return impl_->chord({kShiftL}, kInsert, 1);
    case PasteKeys::controlShiftV:
        return impl_->chord({kControlL, kShiftL}, kV, 1);
    case PasteKeys::controlV:
        return impl_->chord({kControlL}, kV, 1);
    case PasteKeys::none:
        return false;
    }
    return false;
}

void XTestKeystrokeSink::whenDesktopAnswers(std::function<void()> answered) {
    if (!impl_->connection) {
        answered();
        return;
    }
    impl_->awaited.emplace_back(xcb_get_input_focus(impl_->connection).sequence, std::move(answered));
    xcb_flush(impl_->connection);
    if (!impl_->answerPoll.isActive()) impl_->answerPoll.start();
}

} // namespace Platform::Desktop
