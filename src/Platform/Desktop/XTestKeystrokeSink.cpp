#include "Platform/Desktop/XTestKeystrokeSink.h"

#include "Platform/Desktop/internal/X11Keyboard.h"

#include <xcb/xtest.h>

#include <bitset>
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

    // The held keys bound to Shift, Control or Mod1..Mod5, except Num Lock.
    std::vector<xcb_keycode_t> heldModifiers() {
        auto keys = pressedKeys();
        std::vector<xcb_keycode_t> held;
        const auto& mods = keyboard->modifierKeycodes();
        for (int mod = 0; mod < 8; ++mod) {
            if (mod == 1) continue; // Lock
            if ((1u << mod) == keyboard->numLockMask()) continue;
            for (auto code : mods[mod])
                if (keys.test(code)) held.push_back(code);
        }
        return held;
    }

    // Gives the user's modifiers a moment to come up; releases what is still held afterwards.
    void clearHeldModifiers() {
        auto until = std::chrono::steady_clock::now() + deadline;
        auto held = heldModifiers();
        while (!held.empty() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            held = heldModifiers();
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
        clearHeldModifiers();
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

XTestKeystrokeSink::XTestKeystrokeSink(const char* displayName,
                                       std::chrono::milliseconds modifierReleaseDeadline)
    : impl_(std::make_unique<Impl>()) {
    impl_->deadline = modifierReleaseDeadline;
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
