#include "DesktopTestTools/HotkeyProbe.h"

#include "Platform/Desktop/internal/X11Keyboard.h"

#include <xcb/xcb.h>

#include <cstdlib>

namespace ParlandioTest {

using Status = Platform::Desktop::HotkeySource::GrabStatus;

Status probeHotkey(const std::string& display, std::uint32_t keysym, std::uint32_t modifierKeys) {
    xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return Status::unavailable;
    }
    Status status = Status::noSuchKey;
    {
        Platform::Desktop::X11Keyboard keyboard(connection);
        if (auto keycode = keyboard.keycodeForKeysym(keysym)) {
            xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
            std::uint16_t modifiers = keyboard.modifierMask(modifierKeys);
            xcb_grab_server(connection);
            xcb_void_cookie_t cookie = xcb_grab_key_checked(connection, 1, root, modifiers, *keycode,
                                                            XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
            if (xcb_generic_error_t* error = xcb_request_check(connection, cookie)) {
                std::free(error);
                status = Status::heldByAnotherProgram;
            } else {
                xcb_ungrab_key(connection, *keycode, root, modifiers);
                status = Status::ok;
            }
            xcb_ungrab_server(connection);
            std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
        }
    }
    xcb_disconnect(connection);
    return status;
}

} // namespace ParlandioTest
