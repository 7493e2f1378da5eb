#include "Platform/Desktop/Wayland/KdeRoads.h"

#include "Platform/Desktop/DesktopBackends.h"
#include "Platform/Desktop/Wayland/KdeGlobalAccelHotkeySource.h"
#include "Platform/Desktop/Wayland/KwinActiveWindow.h"
#include "Platform/Desktop/Wayland/KwinFakeInputKeystrokeSink.h"
#include "Platform/Desktop/Wayland/WaylandRoads.h"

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
    // The paste keys through KWin's fake input and the clipboard through its data control, on one
    // connection served from the event loop: a KWin that is slow at the start (a busy login) costs
    // nothing, and they are taken as soon as it answers.
    KeystrokeSink* xtest = backends.keystrokes.get();
    auto clipboardFront = std::make_shared<ClipboardBackend*>(nullptr); // set once made below
    // KWin tells no client which window is active; a script of its own does, loaded once.
    auto activeWindow = std::make_shared<std::shared_ptr<KwinActiveWindow>>();
    chooseWaylandRoads(
        backends,
        [xtest, clipboardFront, activeWindow](const WaylandRoads::Made& made) -> std::shared_ptr<KeystrokeSink> {
            auto fakeInput = std::make_shared<KwinFakeInputKeystrokeSink>(made.connection);
            if (!fakeInput->usable()) return nullptr;
            // Until the script runs, the paste chord is the one for a window that cannot be told.
            if (!*activeWindow) *activeWindow = std::make_shared<KwinActiveWindow>();
            fakeInput->setActiveWindow(*activeWindow);
            if (xtest) {
                fakeInput->setX11Focus([xtest]() -> std::optional<std::vector<std::string>> {
                    if (!xtest->focusedClient()) return std::nullopt;
                    return xtest->focusedApplication();
                });
                // While the text is on the X clipboard only, a paste into a native window would read
                // the Wayland one, the user's old content: the chord goes only where an X11 window has
                // the focus (the X server then names its client).
                if (ClipboardBackend* front = *clipboardFront)
                    fakeInput->setClipboardReach([front, xtest] {
                        return !front->onlyX11Windows() || xtest->focusedClient().has_value();
                    });
            }
            return fakeInput;
        },
        true);
    *clipboardFront = backends.clipboard.get();
}

} // namespace Platform::Desktop
