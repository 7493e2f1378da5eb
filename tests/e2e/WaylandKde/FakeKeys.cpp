// Presses a chord in a KWin session through the fake-input protocol, as a keyboard would:
// `parlandio-fake-keys CODE...` with Linux input key codes, pressed in order and released in
// reverse. Exits 2 when KWin does not grant the protocol to this program.
#include "DesktopTestTools/EventLoop.h"
#include "Platform/Desktop/Wayland/KwinFakeInputKeystrokeSink.h"
#include "Platform/Desktop/Wayland/WlrConnection.h"

#include <QCoreApplication>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    // A loaded KWin may take seconds to answer a new client; the connection is served from the
    // event loop, as the application's is.
    auto connection = Platform::Desktop::WlrConnection::start();
    ParlandioTest::waitUntil([&] { return connection->state() != Platform::Desktop::WlrConnection::State::pending; },
                             60000);
    if (connection->state() != Platform::Desktop::WlrConnection::State::ready) {
        std::fprintf(stderr, "KWin did not answer\n");
        return 1;
    }
    Platform::Desktop::KwinFakeInputKeystrokeSink sink(connection);
    if (!sink.usable()) {
        std::fprintf(stderr, "fake input not granted\n");
        return 2;
    }
    std::vector<std::uint32_t> codes;
    for (int i = 1; i < argc; ++i) codes.push_back(std::uint32_t(std::strtoul(argv[i], nullptr, 10)));
    // The moment the key goes out, on the steady clock the tests read: a test times its press from it.
    std::printf("sent %lld\n", static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                        std::chrono::steady_clock::now().time_since_epoch())
                                                        .count()));
    std::fflush(stdout);
    std::optional<bool> handled;
    sink.sendChord(
        codes,
        [&](bool ok) {
            handled = ok;
            QCoreApplication::quit();
        },
        std::chrono::milliseconds(20000));
    if (!handled) QCoreApplication::exec();
    return handled.value_or(false) ? 0 : 1;
}
