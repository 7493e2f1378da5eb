#pragma once

// Internal to the X11 code of this module: it includes xcb, whose names must stay out of the public
// headers (they collide with the toolkit and with ours).

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace Platform::Desktop {

// The keyboard mapping of one connection: keysyms to keycodes and the modifier bits that hold
// Num Lock, Alt and Super on the running server.
class X11Keyboard {
public:
    explicit X11Keyboard(xcb_connection_t* connection);
    ~X11Keyboard();
    X11Keyboard(const X11Keyboard&) = delete;
    X11Keyboard& operator=(const X11Keyboard&) = delete;

    void refresh();

    std::optional<xcb_keycode_t> keycodeForKeysym(std::uint32_t keysym) const;
    std::uint16_t numLockMask() const { return numLockMask_; }
    // ModifierKey bits to the server's modifier mask.
    std::uint16_t modifierMask(std::uint32_t modifierKeys) const;
    // The keycodes bound to each of the eight modifiers (index 0 Shift ... 7 Mod5).
    const std::vector<std::vector<xcb_keycode_t>>& modifierKeycodes() const { return modifierKeycodes_; }

private:
    std::uint16_t maskHolding(std::uint32_t keysym, std::uint16_t fallback) const;

    xcb_connection_t* connection_;
    xcb_key_symbols_t* symbols_ = nullptr;
    std::vector<std::vector<xcb_keycode_t>> modifierKeycodes_;
    std::uint16_t numLockMask_ = 0;
    std::uint16_t altMask_ = XCB_MOD_MASK_1;
    std::uint16_t superMask_ = XCB_MOD_MASK_4;
};

} // namespace Platform::Desktop
