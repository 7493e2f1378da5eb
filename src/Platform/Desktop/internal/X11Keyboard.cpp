/*
 * Turns keysyms into keycodes and modifier keys into the server's modifier bits, using tables that
 * refresh() reads from the X server. The answers are a snapshot: when the user's keyboard mapping
 * changes, they stay as they were until refresh() runs again. Within refresh() both tables must be
 * loaded before the masks, because maskHolding() looks a key up in one and then in the other.
 */
#include "Platform/Desktop/internal/X11Keyboard.h"

#include "Platform/Desktop/KeyMapping.h"

#include <cstdlib>

namespace Platform::Desktop {

namespace {
constexpr std::uint32_t kNumLock = 0xff7f;
constexpr std::uint32_t kAltL = 0xffe9;
constexpr std::uint32_t kAltR = 0xffea;
constexpr std::uint32_t kMetaL = 0xffe7;
constexpr std::uint32_t kSuperL = 0xffeb;
constexpr std::uint32_t kSuperR = 0xffec;
} // namespace

X11Keyboard::X11Keyboard(xcb_connection_t* connection) : connection_(connection) {
    refresh();
}

X11Keyboard::~X11Keyboard() {
    if (symbols_) xcb_key_symbols_free(symbols_);
}

void X11Keyboard::refresh() {
    if (symbols_) xcb_key_symbols_free(symbols_);
    symbols_ = xcb_key_symbols_alloc(connection_);
    // Eight empty lists also stand if the request below fails; the masks then take their
    // fallbacks.
    modifierKeycodes_.assign(8, {});
    auto cookie = xcb_get_modifier_mapping(connection_);
    if (auto* reply = xcb_get_modifier_mapping_reply(connection_, cookie, nullptr)) {
        xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(reply);
        int perModifier = reply->keycodes_per_modifier;
        // The reply is one flat array, row after row, with zeros in unused places. With four keys
        // per modifier, the second key of Mod1 (row 3) is at 3 * 4 + 1 = 13.
        for (int mod = 0; mod < 8; ++mod)
            for (int i = 0; i < perModifier; ++i)
                if (xcb_keycode_t code = codes[mod * perModifier + i]) modifierKeycodes_[mod].push_back(code);
        std::free(reply);
    }
    numLockMask_ = maskHolding(kNumLock, 0);
    // The first two tries fall back to 0, so that a miss can be told from a find; only the last
    // one names the customary bit.
    altMask_ = maskHolding(kAltL, 0);
    if (!altMask_) altMask_ = maskHolding(kAltR, 0);
    if (!altMask_) altMask_ = maskHolding(kMetaL, XCB_MOD_MASK_1);
    superMask_ = maskHolding(kSuperL, 0);
    if (!superMask_) superMask_ = maskHolding(kSuperR, XCB_MOD_MASK_4);
}

std::optional<xcb_keycode_t> X11Keyboard::keycodeForKeysym(std::uint32_t keysym) const {
    if (!symbols_) return std::nullopt;
    xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols_, keysym);
    if (!codes) return std::nullopt;
    std::optional<xcb_keycode_t> result;
    // A keysym may sit on several keys; the first one counts.
    if (codes[0] != XCB_NO_SYMBOL) result = codes[0];
    std::free(codes);
    return result;
}

std::uint16_t X11Keyboard::maskHolding(std::uint32_t keysym, std::uint16_t fallback) const {
    auto code = keycodeForKeysym(keysym);
    if (!code) return fallback;
    for (int mod = 0; mod < 8; ++mod)
        for (auto c : modifierKeycodes_[mod])
            if (c == *code) return std::uint16_t(1u << mod);
    return fallback;
}

std::uint16_t X11Keyboard::modifierMask(std::uint32_t modifierKeys) const {
    std::uint16_t mask = 0;
    if (modifierKeys & modifierShift) mask |= XCB_MOD_MASK_SHIFT;
    if (modifierKeys & modifierControl) mask |= XCB_MOD_MASK_CONTROL;
    if (modifierKeys & modifierAlt) mask |= altMask_;
    if (modifierKeys & modifierSuper) mask |= superMask_;
    return mask;
}

} // namespace Platform::Desktop
