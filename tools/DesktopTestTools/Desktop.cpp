/*
 * Runs a window manager for the tests and acts on windows through the X server. The functions that
 * take a display open a connection of their own and close it again, so they share no state and
 * need no order among themselves. WindowManager keeps the one lasting thing, the openbox process,
 * from its construction to its destruction.
 */
#include "DesktopTestTools/Desktop.h"

#include "DesktopTestTools/EventLoop.h"
#include "DesktopTestTools/Process.h"

#include <QProcessEnvironment>
#include <QStandardPaths>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

namespace ParlandioTest {

QStringList missingPrograms(const QStringList& programs) {
    QStringList missing;
    for (const QString& program : programs)
        if (QStandardPaths::findExecutable(program).isEmpty()) missing << program;
    return missing;
}

namespace {
xcb_atom_t atom(xcb_connection_t* connection, const char* name) {
    // The 0 lets the server create the atom if it is not there yet, so XCB_ATOM_NONE comes back
    // only when there was no reply.
    auto* reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, std::uint16_t(std::strlen(name)), name), nullptr);
    xcb_atom_t result = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return result;
}

// Whether a client has taken the window manager's selection of the first screen.
bool managerPresent(const std::string& display) {
    xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
    bool present = false;
    if (!xcb_connection_has_error(connection)) {
        xcb_atom_t selection = atom(connection, "WM_S0");
        auto* owner = xcb_get_selection_owner_reply(connection,
                                                    xcb_get_selection_owner(connection, selection), nullptr);
        present = owner && owner->owner != XCB_NONE;
        std::free(owner);
    }
    // Needed after a failed connect too: xcb_connect returns an object in either case.
    xcb_disconnect(connection);
    return present;
}
} // namespace

WindowManager::WindowManager(const std::string& display) {
    // Without openbox, or if it does not start, running() stays false; the caller has to ask.
    if (QStandardPaths::findExecutable("openbox").isEmpty()) return;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", QString::fromStdString(display));
    process_.setProcessEnvironment(env);
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.setStandardOutputFile(QProcess::nullDevice());
    leadOwnGroup(process_);
    process_.start("openbox", {"--sm-disable"});
    if (!process_.waitForStarted()) return;
    // A started process is not yet a window manager: it counts as running once WM_S0 has an owner,
    // for which it has 10 seconds.
    running_ = waitUntil([&] { return managerPresent(display); }, 10000);
}

WindowManager::~WindowManager() {
    endProcess(process_);
}

bool requestWindowClose(const std::string& display, std::uint32_t window) {
    xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return false;
    }
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = atom(connection, "WM_PROTOCOLS");
    event.data.data32[0] = atom(connection, "WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(connection, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
    // xcb only buffers the event. Waiting for an unrelated reply sends it out and returns after
    // the server has handled it, before the connection closes. True therefore says that the
    // request was sent, not that the window closed.
    free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    xcb_disconnect(connection);
    return true;
}

bool setRootWindowProperty(const std::string& display, const std::string& name, const std::string& value) {
    xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
    const xcb_atom_t property =
        xcb_connection_has_error(connection) ? xcb_atom_t(XCB_ATOM_NONE) : atom(connection, name.c_str());
    if (property == XCB_ATOM_NONE) {
        xcb_disconnect(connection);
        return false;
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    // The checked variants leave their error to xcb_request_check, which waits for the server; the
    // plain ones would put it in the event queue, which is not read here.
    const xcb_void_cookie_t cookie =
        value.empty()
            ? xcb_delete_property_checked(connection, root, property)
            : xcb_change_property_checked(connection, XCB_PROP_MODE_REPLACE, root, property, XCB_ATOM_STRING,
                                          8, std::uint32_t(value.size()), value.data());
    xcb_generic_error_t* error = xcb_request_check(connection, cookie);
    const bool taken = error == nullptr;
    std::free(error);
    xcb_disconnect(connection);
    return taken;
}

} // namespace ParlandioTest
