// parlandio-clipboard-holder: keeps what the application held on the clipboard after it ended.
// Started by the application at its quit on its road (the X server, or a Wayland compositor's data
// control), it reads the hand-over (see ClipboardHandOver) on its
// standard input, takes each selection only where no other program copied since the application
// took it, and serves every format as given. It says on standard output what it took
// ("holding CLIPBOARD", "holding PRIMARY"; "newer CLIPBOARD" where another program's copy stays),
// then "ready", and ends as soon as it holds nothing any more: another program copied.
#include "Platform/Desktop/ClipboardBackend.h"
#include "Platform/Desktop/Wayland/DataControlHolder.h"
#include "Platform/Desktop/internal/X11SelectionOwner.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <unistd.h>

#include <cstdio>
#include <cstring>

using Platform::Desktop::ClipboardHandOver;
using Platform::Desktop::X11SelectionOwner;

namespace {

QByteArray readAll(int fd) {
    QByteArray bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return bytes;
        bytes.append(buffer, got);
    }
}

} // namespace

int main(int argc, char* argv[]) {
    const bool wayland = argc == 2 && std::strcmp(argv[1], "wayland") == 0;
    if (argc != 2 || (!wayland && std::strcmp(argv[1], "x11") != 0)) {
        std::fprintf(stderr, "usage: parlandio-clipboard-holder x11|wayland < hand-over\n");
        return 2;
    }
    const auto handOver = ClipboardHandOver::decode(readAll(0));
    if (!handOver) {
        std::fprintf(stderr, "parlandio-clipboard-holder: the hand-over on standard input is not whole\n");
        return 2;
    }
    const auto tell = [&](Platform::Desktop::HolderAnswer held) {
        for (const bool primary : {false, true}) {
            const auto& given = primary ? handOver->selection : handOver->clipboard;
            const bool holding = primary ? held.selection : held.clipboard;
            if (given) std::printf("%s %s\n", holding ? "holding" : "newer", primary ? "PRIMARY" : "CLIPBOARD");
        }
        std::printf("ready\n");
        std::fflush(stdout);
        // Nobody reads on: the application has ended.
        std::freopen("/dev/null", "w", stdout);
    };
    if (wayland) {
        // The compositor's data control (from $WAYLAND_DISPLAY).
        Platform::Desktop::holdDataControlSelection(*handOver, tell);
        return 0;
    }
    QCoreApplication application(argc, argv);
    const auto endWhenEmpty = [](X11SelectionOwner& owner) {
        if (!owner.held(false) && !owner.held(true)) QCoreApplication::quit();
    };
    X11SelectionOwner* ownerOf = nullptr;
    X11SelectionOwner owner([&](bool) {
        QMetaObject::invokeMethod(
            &application, [&] { endWhenEmpty(*ownerOf); }, Qt::QueuedConnection);
    });
    ownerOf = &owner;
    if (!owner.isConnected()) {
        std::fprintf(stderr, "parlandio-clipboard-holder: no X display\n");
        return 1;
    }
    // With the time the application took it: the server refuses it where another program copied since.
    if (handOver->clipboard) owner.own(false, *handOver->clipboard, {}, handOver->clipboard->readTime);
    if (handOver->selection) owner.own(true, *handOver->selection, {}, handOver->selection->readTime);
    owner.whenSettled([&] {
        tell(Platform::Desktop::HolderAnswer{owner.held(false).has_value(), owner.held(true).has_value()});
        endWhenEmpty(owner);
    });
    return application.exec();
}
