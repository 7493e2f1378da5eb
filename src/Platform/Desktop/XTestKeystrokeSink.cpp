#include "Platform/Desktop/XTestKeystrokeSink.h"

#include "Platform/Desktop/internal/X11Keyboard.h"

#include <xcb/xtest.h>

#include <bitset>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

namespace Platform::Desktop {

namespace {
constexpr std::uint32_t kControlL = 0xffe3;
constexpr std::uint32_t kShiftL = 0xffe1;
constexpr std::uint32_t kLeft = 0xff51;
constexpr std::uint32_t kV = 'v';
} // namespace

struct XTestKeystrokeSink::Impl {
    xcb_connection_t* connection = nullptr;
    xcb_window_t root = 0;
    bool hasXTest = false;
    std::unique_ptr<X11Keyboard> keyboard;
    std::chrono::milliseconds deadline{600};

    void fake(std::uint8_t type, xcb_keycode_t code) {
        xcb_test_fake_input(connection, type, code, XCB_CURRENT_TIME, root, 0, 0, 0);
    }

    // Waits for a round trip, so the server has handled every request sent before.
    void sync() { free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr)); }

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
        for (auto code : held) fake(XCB_KEY_RELEASE, code);
        if (!held.empty()) sync();
    }

    bool chord(std::uint32_t modifierKeysym, std::uint32_t keysym, std::int64_t repeat) {
        if (!connection || !hasXTest) return false;
        keyboard->refresh();
        auto modifier = keyboard->keycodeForKeysym(modifierKeysym);
        auto key = keyboard->keycodeForKeysym(keysym);
        if (!modifier || !key) return false;
        clearHeldKeys();
        fake(XCB_KEY_PRESS, *modifier);
        for (std::int64_t i = 0; i < repeat; ++i) {
            fake(XCB_KEY_PRESS, *key);
            fake(XCB_KEY_RELEASE, *key);
        }
        fake(XCB_KEY_RELEASE, *modifier);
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
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(connection, &xcb_test_id);
    impl_->hasXTest = extension && extension->present;
    impl_->keyboard = std::make_unique<X11Keyboard>(connection);
}

XTestKeystrokeSink::~XTestKeystrokeSink() {
    impl_->keyboard.reset();
    if (impl_->connection) xcb_disconnect(impl_->connection);
}

bool XTestKeystrokeSink::isAvailable() const {
    return impl_->connection && impl_->hasXTest;
}

bool XTestKeystrokeSink::paste() {
    return impl_->chord(kControlL, kV, 1);
}

bool XTestKeystrokeSink::selectLeft(std::int64_t count) {
    if (count <= 0) return true;
    return impl_->chord(kShiftL, kLeft, count);
}

} // namespace Platform::Desktop
