// Input for the sway session tests, as a user's keyboard and a running input method would give it:
//   parlandio-wlr-input keys KEYSYM-NAME...   presses a chord on a virtual keyboard (sway's
//                                            bindings see it like any keyboard's)
//   parlandio-wlr-input hold-input-method S   holds the seat's input method for S seconds, as
//                                            fcitx5 or IBus would
#include "DesktopTestTools/EventLoop.h"
#include "Platform/Desktop/Wayland/VirtualKeyboardKeystrokeSink.h"
#include "Platform/Desktop/Wayland/WlrConnection.h"

#include "input-method-unstable-v2-client-protocol.h"

#include <QCoreApplication>

#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s keys KEYSYM... | hold-input-method SECONDS\n", argv[0]);
        return 2;
    }
    // The connection is served from an event loop, as the application's is.
    QCoreApplication application(argc, argv);
    auto connection = Platform::Desktop::WlrConnection::start();
    ParlandioTest::waitUntil([&] { return connection->state() != Platform::Desktop::WlrConnection::State::pending; },
                             6000);
    if (connection->state() != Platform::Desktop::WlrConnection::State::ready) {
        std::fprintf(stderr, "no compositor\n");
        return 1;
    }
    const std::string command = argv[1];
    if (command == "keys") {
        std::vector<std::uint32_t> keysyms;
        for (int i = 2; i < argc; ++i) {
            const xkb_keysym_t keysym = xkb_keysym_from_name(argv[i], XKB_KEYSYM_CASE_INSENSITIVE);
            if (keysym == XKB_KEY_NoSymbol) {
                std::fprintf(stderr, "unknown key %s\n", argv[i]);
                return 2;
            }
            keysyms.push_back(keysym);
        }
        Platform::Desktop::VirtualKeyboardKeystrokeSink keyboard(connection);
        // The moment the key goes out, on the steady clock the tests read: a test times its press from it.
        std::printf("sent %lld\n", static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                            std::chrono::steady_clock::now().time_since_epoch())
                                                            .count()));
        std::fflush(stdout);
        std::optional<bool> handled;
        keyboard.sendChord(keysyms, [&](bool ok) {
            handled = ok;
            QCoreApplication::quit();
        });
        if (!handled) QCoreApplication::exec();
        return handled.value_or(false) ? 0 : 1;
    }
    if (command == "hold-input-method") {
        auto guard = connection->lock();
        if (!connection->inputMethodManager()) return 1;
        auto* method = zwp_input_method_manager_v2_get_input_method(connection->inputMethodManager(), connection->seat());
        connection->roundtrip();
        std::printf("holding\n");
        std::fflush(stdout);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[2]));
        while (std::chrono::steady_clock::now() < until) {
            // Events of the input method are not listened to: a compositor's activation is ignored.
            connection->roundtrip();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        zwp_input_method_v2_destroy(method);
        connection->roundtrip();
        return 0;
    }
    return 2;
}
