#include "Platform/Desktop/Wayland/KdeRoads.h"

#include "Platform/Desktop/DesktopBackends.h"
#include "Platform/Desktop/Wayland/KdeGlobalAccelHotkeySource.h"
#include "Platform/Desktop/Wayland/KwinActiveWindow.h"
#include "Platform/Desktop/Wayland/KwinFakeInputKeystrokeSink.h"

#include <algorithm>
#include <memory>

namespace Platform::Desktop {

void applyKdeRoads(DesktopBackends& backends) {
    auto& roads = backends.roads;
    if (KdeGlobalAccelHotkeySource::isAvailable()) {
        // The replaced source may be referenced by what was chosen before: it stays alive.
        if (backends.hotkeys)
            backends.keepAlive.push_back(std::shared_ptr<HotkeySource>(std::move(backends.hotkeys)));
        backends.hotkeys = std::make_unique<KdeGlobalAccelHotkeySource>();
        // The service's answer to the grab names who holds a key: nothing is asked before it.
        backends.keyOwner = nullptr;
        roads.hotkeys = DesktopRoads::Hotkeys::kdeShortcuts;
        roads.hotkeysOnlyInX11Windows = false;
        std::erase(roads.advice, DesktopRoads::Advice::bindDesktopShortcut);
    }
    auto fakeInput = std::make_unique<KwinFakeInputKeystrokeSink>();
    if (fakeInput->usable()) {
        // KWin tells no client which window is active; a script of its own does. Until it runs the
        // paste chord is the one for a window that cannot be told.
        fakeInput->setActiveWindow(std::make_shared<KwinActiveWindow>());
        if (KeystrokeSink* xtest = backends.keystrokes.get())
            fakeInput->setX11Focus([xtest]() -> std::optional<std::vector<std::string>> {
                if (!xtest->focusedClient()) return std::nullopt;
                return xtest->focusedApplication();
            });
        if (ClipboardBackend* clipboard = backends.clipboard.get(); clipboard && backends.keystrokes) {
            // While the text is on the X clipboard only, a paste into a native window would read the
            // Wayland one, the user's old content: the chord goes only where an X11 window has the
            // focus (the X server then names its client).
            KeystrokeSink* xtest = backends.keystrokes.get();
            fakeInput->setClipboardReach([clipboard, xtest] {
                return !clipboard->onlyX11Windows() || xtest->focusedClient().has_value();
            });
        }
        if (backends.keystrokes)
            backends.keepAlive.push_back(std::shared_ptr<KeystrokeSink>(std::move(backends.keystrokes)));
        backends.keystrokes = std::move(fakeInput);
        roads.pasteKeys = InsertionRoad::fakeInput;
        roads.pasteOnlyInX11Windows = false;
    } else {
        // KWin grants its input only to programs installed with a desktop entry that asks for it.
        roads.advice.push_back(DesktopRoads::Advice::installForKwin);
    }
}

} // namespace Platform::Desktop
