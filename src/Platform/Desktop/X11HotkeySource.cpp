#include "Platform/Desktop/X11HotkeySource.h"

#include "Platform/Desktop/internal/X11Keyboard.h"

#include <QSocketNotifier>
#include <QTimer>

#include <xcb/xcb.h>
// The XKB header names a field `explicit`, a keyword in C++.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include <cstdlib>
#include <map>
#include <set>
#include <utility>
#include <vector>

namespace Platform::Desktop {

struct X11HotkeySource::Impl {
    struct Grab {
        xcb_keycode_t keycode; // 0 while the keymap has no key for the keysym
        std::uint16_t modifiers;
        std::uint32_t keysym;
        std::uint32_t modifierKeys;
    };

    xcb_connection_t* connection = nullptr;
    xcb_window_t root = 0;
    std::unique_ptr<X11Keyboard> keyboard;
    std::unique_ptr<QSocketNotifier> notifier;
    std::map<std::uint32_t, Grab> grabs;
    std::function<void(std::uint32_t)> handler;
    // The XKB extension's first event code; 0 without the extension.
    std::uint8_t xkbFirstEvent = 0;

    std::vector<std::uint16_t> lockVariants() const {
        std::uint16_t caps = XCB_MOD_MASK_LOCK;
        std::uint16_t num = keyboard->numLockMask();
        std::vector<std::uint16_t> variants{0, caps};
        if (num) {
            variants.push_back(num);
            variants.push_back(caps | num);
        }
        return variants;
    }

    void ungrabVariants(const Grab& grab) { ungrabVariants(grab, lockVariants()); }
    void ungrabVariants(const Grab& grab, const std::vector<std::uint16_t>& variants) {
        if (!grab.keycode) return;
        for (auto extra : variants)
            xcb_ungrab_key(connection, grab.keycode, root, std::uint16_t(grab.modifiers | extra));
        xcb_flush(connection);
    }

    // Grabs every lock variant of the combination, or none.
    bool grabVariants(const Grab& grab) {
        std::vector<xcb_void_cookie_t> cookies;
        for (auto extra : lockVariants())
            cookies.push_back(xcb_grab_key_checked(connection, 1, root, std::uint16_t(grab.modifiers | extra),
                                                   grab.keycode, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
        bool failed = false;
        for (auto cookie : cookies) {
            if (xcb_generic_error_t* error = xcb_request_check(connection, cookie)) {
                failed = true;
                std::free(error);
            }
        }
        if (failed) ungrabVariants(grab);
        return !failed;
    }

    // Grabs live on key codes. After the keyboard mapping changed (another layout, a virtual
    // keyboard's keymap through XWayland) the old codes may carry other keys: a grab whose key or
    // modifiers moved is released and taken again where they are now. The server also announces a
    // new keymap whenever typing moves to another keyboard (a second keyboard, synthesized keys),
    // mostly with nothing moved: those grabs are left alone, since a press that arrives between
    // release and grab would be lost.
    void regrabAfterMappingChange() {
        const std::vector<std::uint16_t> oldVariants = lockVariants();
        keyboard->refresh();
        const bool locksMoved = lockVariants() != oldVariants;
        std::vector<std::pair<Grab*, Grab>> moved; // the grab and what it was
        for (auto& [id, grab] : grabs) {
            const Grab before = grab;
            auto keycode = keyboard->keycodeForKeysym(grab.keysym);
            grab.keycode = keycode ? *keycode : 0;
            grab.modifiers = keyboard->modifierMask(grab.modifierKeys);
            if (locksMoved || grab.keycode != before.keycode || grab.modifiers != before.modifiers)
                moved.emplace_back(&grab, before);
        }
        if (moved.empty()) return;
        // All released first: a grab may move to the code another one leaves.
        for (const auto& [grab, before] : moved) ungrabVariants(before, oldVariants);
        down.clear();
        for (const auto& [grab, before] : moved)
            if (grab->keycode && !grabVariants(*grab)) grab->keycode = 0;
        xcb_flush(connection);
    }

    // Keys of our grabs that are down; a press of a key that is down is the keyboard's auto-repeat.
    std::set<xcb_keycode_t> down;

    static std::uint8_t typeOf(const xcb_generic_event_t* event) { return event->response_type & 0x7f; }

    void handlePress(const xcb_key_press_event_t* press) {
        if (!down.insert(press->detail).second) return; // held down: auto-repeat, not a new press
        std::uint16_t ignored = XCB_MOD_MASK_LOCK | keyboard->numLockMask();
        std::uint16_t state = press->state & ~ignored & 0xff;
        for (const auto& [id, grab] : grabs) {
            if (grab.keycode && grab.keycode == press->detail && grab.modifiers == state) {
                if (handler) handler(id);
                break;
            }
        }
    }

    void drainEvents() {
        if (!connection) return;
        // Grabbing again waits for replies, and a press that arrives meanwhile is read into the
        // library's queue, which the socket notifier never announces: the queue is read again after.
        bool mappingChanged = true;
        while (mappingChanged) {
            mappingChanged = false;
            drainQueue(mappingChanged);
            // One change (a new layout) arrives as several events; the keys are grabbed again once.
            if (mappingChanged) regrabAfterMappingChange();
        }
    }

    void drainQueue(bool& mappingChanged) {
        xcb_generic_event_t* event = xcb_poll_for_event(connection);
        while (event) {
            xcb_generic_event_t* next = nullptr;
            switch (typeOf(event)) {
            case XCB_KEY_PRESS:
                handlePress(reinterpret_cast<xcb_key_press_event_t*>(event));
                break;
            case XCB_KEY_RELEASE: {
                auto* release = reinterpret_cast<xcb_key_release_event_t*>(event);
                // On a server without detectable auto-repeat, a repeat arrives as a release and a
                // press with the same time stamp; the key stays down.
                next = xcb_poll_for_queued_event(connection);
                if (next && typeOf(next) == XCB_KEY_PRESS) {
                    auto* press = reinterpret_cast<xcb_key_press_event_t*>(next);
                    if (press->detail == release->detail && press->time == release->time) {
                        std::free(next);
                        next = nullptr;
                        break;
                    }
                }
                down.erase(release->detail);
                break;
            }
            case XCB_MAPPING_NOTIFY: {
                auto* mapping = reinterpret_cast<xcb_mapping_notify_event_t*>(event);
                if (mapping->request != XCB_MAPPING_POINTER) mappingChanged = true;
                break;
            }
            default:
                // A client of the keyboard extension hears of a new keymap through its events.
                if (xkbFirstEvent && typeOf(event) == xkbFirstEvent) {
                    const std::uint8_t xkbType = reinterpret_cast<const std::uint8_t*>(event)[1];
                    if (xkbType == XCB_XKB_NEW_KEYBOARD_NOTIFY || xkbType == XCB_XKB_MAP_NOTIFY) mappingChanged = true;
                }
                break;
            }
            std::free(event);
            event = next ? next : xcb_poll_for_event(connection);
        }
    }
};

namespace {

// Without it a held key repeats as release-press pairs, and when a busy process reads the release
// before the press has arrived, the repeat looks like a second press. With it the server sends
// repeats as presses only, and the release when the key really goes up.
// Also asks for the keyboard extension's keymap events, which replace the core ones for its clients;
// answers the extension's first event code (0 without it).
std::uint8_t requestDetectableAutoRepeat(xcb_connection_t* connection) {
    const xcb_query_extension_reply_t* xkb = xcb_get_extension_data(connection, &xcb_xkb_id);
    if (!xkb || !xkb->present) return 0;
    std::free(xcb_xkb_use_extension_reply(
        connection, xcb_xkb_use_extension(connection, XCB_XKB_MAJOR_VERSION, XCB_XKB_MINOR_VERSION),
        nullptr));
    const std::uint32_t flag = XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT;
    std::free(xcb_xkb_per_client_flags_reply(
        connection, xcb_xkb_per_client_flags(connection, XCB_XKB_ID_USE_CORE_KBD, flag, flag, 0, 0, 0),
        nullptr));
    const std::uint16_t keymapEvents = XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY;
    // "All" selects every detail of the other events only: the keymap's parts are named for its own
    // notice, else a changed key (xmodmap, a core keymap request) is never told.
    const std::uint16_t keymapParts = XCB_XKB_MAP_PART_KEY_TYPES | XCB_XKB_MAP_PART_KEY_SYMS |
                                      XCB_XKB_MAP_PART_MODIFIER_MAP | XCB_XKB_MAP_PART_EXPLICIT_COMPONENTS |
                                      XCB_XKB_MAP_PART_KEY_ACTIONS | XCB_XKB_MAP_PART_KEY_BEHAVIORS |
                                      XCB_XKB_MAP_PART_VIRTUAL_MODS | XCB_XKB_MAP_PART_VIRTUAL_MOD_MAP;
    xcb_xkb_select_events(connection, XCB_XKB_ID_USE_CORE_KBD, keymapEvents, 0, keymapEvents, keymapParts,
                          keymapParts, nullptr);
    return xkb->first_event;
}

} // namespace

X11HotkeySource::X11HotkeySource(const char* displayName) : impl_(std::make_unique<Impl>()) {
    int screenNumber = 0;
    xcb_connection_t* connection = xcb_connect(displayName, &screenNumber);
    if (!connection || xcb_connection_has_error(connection)) {
        if (connection) xcb_disconnect(connection);
        return;
    }
    impl_->connection = connection;
    impl_->xkbFirstEvent = requestDetectableAutoRepeat(connection);
    auto it = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
    impl_->root = it.data->root;
    impl_->keyboard = std::make_unique<X11Keyboard>(connection);
    impl_->notifier =
        std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(connection), QSocketNotifier::Read);
    Impl* impl = impl_.get();
    QObject::connect(impl_->notifier.get(), &QSocketNotifier::activated, [impl] { impl->drainEvents(); });
}

X11HotkeySource::~X11HotkeySource() {
    if (!impl_->connection) return;
    impl_->notifier.reset();
    for (const auto& [id, grab] : impl_->grabs) impl_->ungrabVariants(grab);
    impl_->keyboard.reset();
    xcb_disconnect(impl_->connection);
}

bool X11HotkeySource::isConnected() const {
    return impl_->connection != nullptr;
}

HotkeySource::GrabStatus X11HotkeySource::grab(std::uint32_t id, std::uint32_t keysym,
                                               std::uint32_t modifierKeys) {
    if (!impl_->connection) return GrabStatus::unavailable;
    ungrab(id);
    auto keycode = impl_->keyboard->keycodeForKeysym(keysym);
    if (!keycode) return GrabStatus::noSuchKey;
    Impl::Grab grab{*keycode, impl_->keyboard->modifierMask(modifierKeys), keysym, modifierKeys};
    if (!impl_->grabVariants(grab)) return GrabStatus::heldByAnotherProgram;
    impl_->grabs[id] = grab;
    // Replies may have queued events that the socket notifier will not announce again.
    Impl* impl = impl_.get();
    QTimer::singleShot(0, impl_->notifier.get(), [impl] { impl->drainEvents(); });
    return GrabStatus::ok;
}

void X11HotkeySource::ungrab(std::uint32_t id) {
    auto it = impl_->grabs.find(id);
    if (it == impl_->grabs.end()) return;
    Impl::Grab grab = it->second;
    impl_->grabs.erase(it);
    // Another id may share the combination (it never does through HotkeyManager); keep its grab.
    for (const auto& [other, g] : impl_->grabs)
        if (g.keycode == grab.keycode && g.modifiers == grab.modifiers) return;
    impl_->ungrabVariants(grab);
}

void X11HotkeySource::setPressedHandler(std::function<void(std::uint32_t id)> handler) {
    impl_->handler = std::move(handler);
}

} // namespace Platform::Desktop
