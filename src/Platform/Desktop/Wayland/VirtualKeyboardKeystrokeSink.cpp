/*
 * Types key chords through a virtual keyboard made by the compositor, and keeps what was last
 * learned about the focused window. The constructor finds a keymap, hands it over in shared memory
 * and leaves the keyboard null when a step before that fails, which isAvailable reports. Chords
 * look their keys up in the same keymap text that the compositor received, then go out through the
 * connection, which also brings the answer. The state sits in a shared Impl: a chord under way
 * holds it, while a pending focus answer only looks whether it still exists.
 */
#include "Platform/Desktop/Wayland/VirtualKeyboardKeystrokeSink.h"

#include "Platform/Desktop/Wayland/WlrConnection.h"

#include "virtual-keyboard-unstable-v1-client-protocol.h"

#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <sys/mman.h>
#include <unistd.h>

#include <chrono>

namespace Platform::Desktop {

namespace {

constexpr std::uint32_t kPressed = 1;
constexpr std::uint32_t kReleased = 0;
// Wayland key codes are the kernel's; XKB numbers the same keys 8 higher.
constexpr std::uint32_t kXkbOffset = 8;

// A keymap from the XKB defaults ($XKB_DEFAULT_LAYOUT and friends, else the system's), as text.
std::string defaultKeymap() {
    // An empty string stands for failure at any step. The text is copied before it is freed,
    // because xkbcommon hands over a malloc'ed string that belongs to the caller.
    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (!context) return {};
    std::string text;
    if (xkb_keymap* keymap = xkb_keymap_new_from_names(context, nullptr, XKB_KEYMAP_COMPILE_NO_FLAGS)) {
        if (char* s = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1)) {
            text = s;
            std::free(s);
        }
        xkb_keymap_unref(keymap);
    }
    xkb_context_unref(context);
    return text;
}

// The protocol's time stamps have 32 bits, so the value wraps after about 49.7 days of the clock's
// running; only differences between stamps mean something.
std::uint32_t nowMs() {
    return std::uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now().time_since_epoch())
                             .count());
}

} // namespace

// The sink's destructor ends the keyboard and sets it to null; the destructor here releases only
// the XKB objects, once the last holder has let go. A chord that runs later therefore has to look
// at keyboard again.
struct VirtualKeyboardKeystrokeSink::Impl {
    std::shared_ptr<WlrConnection> connection;
    FocusQuery focus;
    std::optional<FocusedWindow> focused; // as the last learnFocus was told
    zwp_virtual_keyboard_v1* keyboard = nullptr;
    std::string keymapText;
    xkb_context* context = nullptr;
    xkb_keymap* keymap = nullptr;

    ~Impl() {
        if (keymap) xkb_keymap_unref(keymap);
        if (context) xkb_context_unref(context);
    }

    // The XKB key code of the key that gives the keysym on the first level of the first layout.
    std::optional<xkb_keycode_t> keycodeFor(std::uint32_t keysym) const {
        // The lowest matching key code wins. A keysym that needs Shift or another layout is not
        // found, so chords name the unshifted key and list Shift as a key of its own.
        if (!keymap) return std::nullopt;
        for (xkb_keycode_t code = xkb_keymap_min_keycode(keymap); code <= xkb_keymap_max_keycode(keymap);
             ++code) {
            const xkb_keysym_t* syms = nullptr;
            int count = xkb_keymap_key_get_syms_by_level(keymap, code, 0, 0, &syms);
            for (int i = 0; i < count; ++i)
                if (syms[i] == keysym) return code;
        }
        return std::nullopt;
    }

    // Presses the keys in order and releases them in reverse, without waiting. Hold the lock.
    bool sendChord(const std::vector<std::uint32_t>& keysyms) {
        if (!keyboard) return false;
        std::vector<xkb_keycode_t> codes;
        // All keys are looked up before the first one goes out, so a missing keysym fails the
        // chord without leaving a modifier pressed.
        for (auto keysym : keysyms) {
            auto code = keycodeFor(keysym);
            if (!code) return false;
            codes.push_back(*code);
        }
        // The modifier state follows the keys as they go down and up.
        xkb_state* state = xkb_state_new(keymap);
        if (!state) return false;
        // The protocol carries modifiers in a request of their own. For Ctrl+V the compositor gets
        // Ctrl down, Control active, V down, Control active, V up, Control active, Ctrl up, none
        // active.
        auto sendModifiers = [&] {
            zwp_virtual_keyboard_v1_modifiers(keyboard, xkb_state_serialize_mods(state, XKB_STATE_MODS_DEPRESSED),
                                              xkb_state_serialize_mods(state, XKB_STATE_MODS_LATCHED),
                                              xkb_state_serialize_mods(state, XKB_STATE_MODS_LOCKED),
                                              xkb_state_serialize_layout(state, XKB_STATE_LAYOUT_EFFECTIVE));
        };
        const std::uint32_t time = nowMs();
        for (auto code : codes) {
            // The V key, for example, is 55 to XKB and 47 to the kernel, and 47 is what goes out.
            // The local state takes the XKB number.
            zwp_virtual_keyboard_v1_key(keyboard, time, code - kXkbOffset, kPressed);
            xkb_state_update_key(state, code, XKB_KEY_DOWN);
            sendModifiers();
        }
        for (auto it = codes.rbegin(); it != codes.rend(); ++it) {
            zwp_virtual_keyboard_v1_key(keyboard, time, *it - kXkbOffset, kReleased);
            xkb_state_update_key(state, *it, XKB_KEY_UP);
            sendModifiers();
        }
        xkb_state_unref(state);
        connection->dispatchPending();
        // A living connection does not yet mean that the compositor handled the keys; the public
        // sendChord leaves that answer to sendInParts.
        return connection->isAlive();
    }
};

// The connection must not be null. Its lock is held to the end of the constructor, and each early
// return leaves the keyboard null.
VirtualKeyboardKeystrokeSink::VirtualKeyboardKeystrokeSink(std::shared_ptr<WlrConnection> connection,
                                                           FocusQuery focus)
    : impl_(std::make_shared<Impl>()) {
    impl_->connection = std::move(connection);
    impl_->focus = std::move(focus);
    auto& c = *impl_->connection;
    auto guard = c.lock();
    if (!c.virtualKeyboardManager() || !c.seat()) return;

    std::string text = c.seatKeymap();
    if (text.empty()) text = defaultKeymap();
    impl_->context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (!impl_->context || text.empty()) return;
    // Parsed from the very text that is sent below: key codes are looked up in this copy and
    // interpreted by the compositor with its own, so the two must agree.
    impl_->keymap = xkb_keymap_new_from_string(impl_->context, text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                               XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!impl_->keymap) return;

    // An anonymous file in memory: it needs no path, and the compositor gets the descriptor over
    // the socket.
    const int fd = memfd_create("parlandio-keymap", MFD_CLOEXEC);
    if (fd < 0) return;
    const std::size_t size = text.size() + 1; // the compositor reads a terminated string
    bool written = true;
    // A write may take only part of the text, so each round goes on from done. An error or a count
    // of zero ends the loop with written false.
    for (std::size_t done = 0; done < size && written;) {
        ssize_t n = write(fd, text.c_str() + done, size - done);
        written = n > 0;
        if (written) done += std::size_t(n);
    }
    if (written) {
        impl_->keyboard =
            zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(c.virtualKeyboardManager(), c.seat());
        // The keymap has to reach the compositor before the first key; the protocol treats a key
        // without one as an error.
        zwp_virtual_keyboard_v1_keymap(impl_->keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd,
                                       std::uint32_t(size));
        impl_->keymapText = std::move(text);
        // Not waited for: a keymap the compositor refuses breaks the connection, which is then made
        // again.
        c.dispatchPending();
    }
    // libwayland duplicates a descriptor when it queues the request, so this one can be closed
    // even if the request has not left yet.
    close(fd);
}

VirtualKeyboardKeystrokeSink::~VirtualKeyboardKeystrokeSink() {
    // Taken because chords use the keyboard under the same lock, so it cannot vanish in the middle
    // of one.
    auto guard = impl_->connection->lock();
    if (impl_->keyboard) {
        zwp_virtual_keyboard_v1_destroy(impl_->keyboard);
        impl_->keyboard = nullptr; // a chord still under way ends without it
        // The request to destroy the keyboard would otherwise wait in the client's buffer until
        // something else flushed it.
        wl_display_flush(impl_->connection->display());
    }
}

bool VirtualKeyboardKeystrokeSink::isAvailable() const {
    auto guard = impl_->connection->lock();
    return impl_->keyboard && impl_->connection->isAlive();
}

// Empty where the constructor did not get as far as a keyboard.
std::string VirtualKeyboardKeystrokeSink::keymap() const {
    return impl_->keymapText;
}

void VirtualKeyboardKeystrokeSink::learnFocus(std::function<void(bool known)> told) {
    // Forgotten before asking, so that until the answer comes the focus counts as unknown and not
    // as the window from the time before.
    impl_->focused.reset();
    if (!impl_->focus) return told(false);
    // The answer may outlive the sink (its road gone meanwhile): the waiting insertion hears of it
    // all the same.
    std::weak_ptr<Impl> weak = impl_;
    impl_->focus([weak, told = std::move(told)](std::optional<FocusedWindow> window) {
        // Taken before the window is moved away on the next line.
        const bool known = window.has_value();
        if (auto impl = weak.lock()) impl->focused = std::move(window);
        told(known);
    });
}

std::optional<std::uint64_t> VirtualKeyboardKeystrokeSink::focusedWindow() {
    if (!impl_->focused) return std::nullopt;
    return impl_->focused->id;
}

std::optional<std::vector<std::string>> VirtualKeyboardKeystrokeSink::focusedApplication() {
    // A window without an application id counts as unknown, the same as no answer.
    if (!impl_->focused || impl_->focused->appId.empty()) return std::nullopt;
    return std::vector<std::string>{impl_->focused->appId};
}

void VirtualKeyboardKeystrokeSink::sendPaste(PasteKeys keys, std::function<void(bool sent)> sent) {
    switch (keys) {
    case PasteKeys::shiftInsert:
        return sendChord({kShiftL, kInsert}, std::move(sent));
    case PasteKeys::controlShiftV:
        return sendChord({kControlL, kShiftL, kV}, std::move(sent));
    case PasteKeys::controlV:
        return sendChord({kControlL, kV}, std::move(sent));
    case PasteKeys::none:
        break;
    }
    // No keys were asked for, so nothing is sent and the caller hears false at once, within this
    // call.
    sent(false);
}

void VirtualKeyboardKeystrokeSink::sendChord(const std::vector<std::uint32_t>& keysyms,
                                             std::function<void(bool handled)> handled) {
    // The chord may outlive the sink (its road gone meanwhile): it holds what it sends through.
    std::shared_ptr<Impl> impl = impl_;
    // The chord goes as a single part, so its presses and releases stay together; the lambda has
    // no use for the number it is given.
    impl_->connection->sendInParts(
        1, [impl, keysyms](std::int64_t) { return impl->sendChord(keysyms); }, std::move(handled), chordBound);
}

void VirtualKeyboardKeystrokeSink::whenDesktopAnswers(std::function<void()> answered) {
    // The longest possible duration means waiting without a practical bound, and answered runs
    // whatever result sync reports.
    impl_->connection->sync([answered = std::move(answered)](bool) { answered(); },
                            std::chrono::milliseconds::max());
}

} // namespace Platform::Desktop
