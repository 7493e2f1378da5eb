#include "Platform/Desktop/Wayland/KdeRoads.h"

#include "Platform/Desktop/DesktopBackends.h"
#include "Platform/Desktop/Wayland/KdeGlobalAccelHotkeySource.h"
#include "Platform/Desktop/Wayland/KwinFakeInputKeystrokeSink.h"

#include <memory>

namespace Platform::Desktop {

void applyKdeRoads(DesktopBackends& backends) {
    if (KdeGlobalAccelHotkeySource::isAvailable()) {
        // The replaced source may be referenced by what was chosen before: it stays alive.
        if (backends.hotkeys) backends.keepAlive.push_back(std::shared_ptr<HotkeySource>(std::move(backends.hotkeys)));
        backends.hotkeys = std::make_unique<KdeGlobalAccelHotkeySource>();
        backends.roads.hotkeys = "KDE-Kurzbefehle (Systemeinstellungen › Kurzbefehle › Parlandio)";
        backends.roads.hotkeysOnlyInX11Windows = false;
        backends.roads.advice.clear();
    }
    auto fakeInput = std::make_unique<KwinFakeInputKeystrokeSink>();
    if (fakeInput->usable()) {
        if (backends.keystrokes)
            backends.keepAlive.push_back(std::shared_ptr<KeystrokeSink>(std::move(backends.keystrokes)));
        backends.keystrokes = std::move(fakeInput);
        backends.roads.insertion = "Bedienungshilfen (AT-SPI), sonst Zwischenablage und Einfügen per KWin-Eingabe";
    } else {
        // KWin grants its input only to programs installed with a desktop entry that asks for it.
        if (!backends.roads.advice.empty()) backends.roads.advice += " ";
        backends.roads.advice += "Für das Einfügen in Wayland-Fenster ohne Bedienungshilfen Parlandio installieren "
                                 "(cmake --install), dann erlaubt KWin ihm die Eingabe.";
    }
}

} // namespace Platform::Desktop
