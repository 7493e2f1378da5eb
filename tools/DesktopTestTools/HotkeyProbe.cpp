/*
 * Tries out a key grab on an X display and sends chords of fake key events to one. Both parts open
 * their own xcb connection and turn keysyms into keycodes through an X11Keyboard, which is
 * destroyed before its connection is closed. Failures come back as a status or false.
 */
#include "DesktopTestTools/HotkeyProbe.h"

#include "Platform/Desktop/internal/X11Keyboard.h"

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdlib>
#include <optional>

namespace ParlandioTest {

using Status = Platform::Desktop::HotkeySource::GrabStatus;

Status probeHotkey(const std::string& display, std::uint32_t keysym, std::uint32_t modifierKeys) {
    xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
    // xcb_connect never returns null: a failed connection is an object in an error state that
    // still has to be released with xcb_disconnect.
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return Status::unavailable;
    }
    // Stands when the keysym has no keycode on this display; nothing is grabbed then.
    Status status = Status::noSuchKey;
    {
        Platform::Desktop::X11Keyboard keyboard(connection);
        if (auto keycode = keyboard.keycodeForKeysym(keysym)) {
            xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
            std::uint16_t modifiers = keyboard.modifierMask(modifierKeys);
            xcb_grab_server(connection);
            xcb_void_cookie_t cookie = xcb_grab_key_checked(connection, 1, root, modifiers, *keycode,
                                                            XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
            // The check waits for the server's verdict, so the outcome is known while the server
            // is still held. Any error counts as the key being taken.
            if (xcb_generic_error_t* error = xcb_request_check(connection, cookie)) {
                std::free(error);
                status = Status::heldByAnotherProgram;
            } else {
                xcb_ungrab_key(connection, *keycode, root, modifiers);
                status = Status::ok;
            }
            xcb_ungrab_server(connection);
            // Waiting for this reply sends the queued ungrabs and ensures that the server has
            // handled them before the connection closes.
            std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
        }
    }
    xcb_disconnect(connection);
    return status;
}

struct KeyPresser::Impl {
    xcb_connection_t* connection;
    std::optional<Platform::Desktop::X11Keyboard> keyboard;

    explicit Impl(const std::string& display) : connection(xcb_connect(display.c_str(), nullptr)) {
        if (!xcb_connection_has_error(connection)) keyboard.emplace(connection);
    }
    ~Impl() {
        // Members are destroyed only after this body, so without the reset the keyboard would
        // outlive its connection.
        keyboard.reset();
        xcb_disconnect(connection);
    }
    std::optional<std::vector<xcb_keycode_t>> keycodes(const std::vector<std::uint32_t>& chord) const {
        if (!keyboard) return std::nullopt;
        std::vector<xcb_keycode_t> codes;
        for (std::uint32_t keysym : chord) {
            auto code = keyboard->keycodeForKeysym(keysym);
            // One missing key fails the whole chord, so press never sends part of it.
            if (!code) return std::nullopt;
            codes.push_back(*code);
        }
        return codes;
    }
};

KeyPresser::KeyPresser(const std::string& display) : impl_(std::make_unique<Impl>(display)) {}

KeyPresser::~KeyPresser() = default;

bool KeyPresser::ready(const std::vector<std::uint32_t>& chord) const {
    return impl_->keycodes(chord).has_value();
}

bool KeyPresser::press(const std::vector<std::uint32_t>& chord) {
    const auto codes = impl_->keycodes(chord);
    if (!codes) return false;
    xcb_connection_t* connection = impl_->connection;
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    for (xcb_keycode_t code : *codes)
        xcb_test_fake_input(connection, XCB_KEY_PRESS, code, XCB_CURRENT_TIME, root, 0, 0, 0);
    // For Shift, Insert the releases go Insert, Shift, so the modifier is held for as long as the
    // key.
    for (auto code = codes->rbegin(); code != codes->rend(); ++code)
        xcb_test_fake_input(connection, XCB_KEY_RELEASE, *code, XCB_CURRENT_TIME, root, 0, 0, 0);
    // A round trip: the server has handled everything sent before it.
    xcb_get_input_focus_reply_t* reply =
        xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr);
    const bool answered = reply != nullptr;
    std::free(reply);
    return answered;
}

} // namespace ParlandioTest
