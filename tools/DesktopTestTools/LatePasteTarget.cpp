// A window for the desktop tests that pastes as a terminal does, on Shift+Insert from PRIMARY, but
// asks for the selection only a while after the keys came, so a test can act between the paste
// keys and the fetch. Its title is the first argument.
//
// Every event is one line on standard output: ready | chord | pasted <text> | refused | no answer
// Options:
//   --clipboard              paste CLIPBOARD instead of PRIMARY
//   --fetch-after MS         ask for the selection MS milliseconds after the keys (default 0)
//   --signal-on-chord PID    send SIGTERM to PID when the keys come, before asking
//   --signal-after-fetch PID send SIGTERM to PID once the text has come
// A line "signal <ms>" tells when a signal went, on the steady clock in milliseconds.
#include "XcbTool.h"

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <poll.h>
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace {

using ParlandioTest::internAtom;
using ParlandioTest::sayLine;

using Clock = std::chrono::steady_clock;
constexpr xcb_keysym_t insertKey = 0xff63;

xcb_connection_t* connection = nullptr;

void signalProcess(pid_t& pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    pid = 0;
    sayLine("signal " + std::to_string(ParlandioTest::steadyMilliseconds()));
}

} // namespace

int main(int argc, char* argv[]) {
    if (argc < 2) return 2;
    const std::string title = argv[1];
    bool clipboard = false;
    int fetchAfter = 0;
    pid_t signalOnChord = 0, signalAfterFetch = 0;
    for (int i = 2; i < argc; ++i) {
        const std::string option = argv[i];
        const bool valued = i + 1 < argc;
        if (option == "--clipboard") {
            clipboard = true;
        } else if (option == "--fetch-after" && valued) {
            fetchAfter = std::atoi(argv[++i]);
        } else if (option == "--signal-on-chord" && valued) {
            signalOnChord = pid_t(std::atol(argv[++i]));
        } else if (option == "--signal-after-fetch" && valued) {
            signalAfterFetch = pid_t(std::atol(argv[++i]));
        } else {
            return 2;
        }
    }
    connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection)) return 1;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    const xcb_window_t window = xcb_generate_id(connection);
    const std::uint32_t values[] = {screen->white_pixel, XCB_EVENT_MASK_KEY_PRESS |
                                                             XCB_EVENT_MASK_STRUCTURE_NOTIFY |
                                                             XCB_EVENT_MASK_PROPERTY_CHANGE};
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 400, 60, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK,
                      values);
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        std::uint32_t(title.size()), title.data());
    const xcb_atom_t selection = clipboard ? internAtom(connection, "CLIPBOARD") : xcb_atom_t(XCB_ATOM_PRIMARY);
    const xcb_atom_t utf8 = internAtom(connection, "UTF8_STRING"), property = internAtom(connection, "PARLANDIO_PASTE");
    xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(connection);
    xcb_map_window(connection, window);
    xcb_flush(connection);

    std::optional<Clock::time_point> fetchAt, answerBy;
    while (!xcb_connection_has_error(connection)) {
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
            switch (event->response_type & 0x7f) {
            case XCB_MAP_NOTIFY:
                xcb_set_input_focus(connection, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
                xcb_flush(connection);
                sayLine("ready");
                break;
            case XCB_KEY_PRESS: {
                const auto* press = reinterpret_cast<xcb_key_press_event_t*>(event);
                if (xcb_key_symbols_get_keysym(symbols, press->detail, 0) == insertKey &&
                    (press->state & XCB_MOD_MASK_SHIFT)) {
                    sayLine("chord");
                    signalProcess(signalOnChord);
                    fetchAt = Clock::now() + std::chrono::milliseconds(fetchAfter);
                }
                break;
            }
            case XCB_SELECTION_NOTIFY: {
                const auto* notify = reinterpret_cast<xcb_selection_notify_event_t*>(event);
                if (!answerBy || notify->requestor != window) break;
                answerBy.reset();
                if (notify->property == XCB_NONE) {
                    sayLine("refused");
                    break;
                }
                auto* reply = xcb_get_property_reply(
                    connection, xcb_get_property(connection, 1, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 16),
                    nullptr);
                std::string text;
                if (reply) {
                    text.assign(static_cast<const char*>(xcb_get_property_value(reply)),
                                std::size_t(xcb_get_property_value_length(reply)));
                    std::free(reply);
                }
                sayLine("pasted " + text);
                signalProcess(signalAfterFetch);
                break;
            }
            default:
                break;
            }
            std::free(event);
        }
        if (fetchAt && Clock::now() >= *fetchAt) {
            fetchAt.reset();
            // At the current time, not the keys' time: the answer then depends on what the owner
            // holds when the request comes, not on how its time compares with the owner's.
            xcb_convert_selection(connection, window, selection, utf8, property, XCB_CURRENT_TIME);
            xcb_flush(connection);
            answerBy = Clock::now() + std::chrono::seconds(3);
        }
        if (answerBy && Clock::now() >= *answerBy) {
            answerBy.reset();
            sayLine("no answer");
        }
        pollfd descriptor{xcb_get_file_descriptor(connection), POLLIN, 0};
        ::poll(&descriptor, 1, 5);
    }
    xcb_key_symbols_free(symbols);
    return 0;
}
