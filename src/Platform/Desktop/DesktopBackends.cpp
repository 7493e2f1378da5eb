#include "Platform/Desktop/DesktopBackends.h"

#include "Platform/Desktop/AtspiTextTarget.h"
#include "Platform/Desktop/QtClipboardBackend.h"
#include "Platform/Desktop/Wayland/DataControlClipboardBackend.h"
#include "Platform/Desktop/Wayland/GnomeCustomShortcuts.h"
#include "Platform/Desktop/Wayland/InputMethodTextTarget.h"
#include "Platform/Desktop/Wayland/VirtualKeyboardKeystrokeSink.h"
#include "Platform/Desktop/Wayland/WlrConnection.h"
#include "Platform/Desktop/Wayland/WlrSwayIpc.h"
#include "Platform/Desktop/Wayland/KdeRoads.h"
#include "Platform/Desktop/Wayland/PortalGlobalShortcutsHotkeySource.h"
#include "Platform/Desktop/X11HotkeySource.h"
#include "Platform/Desktop/XTestKeystrokeSink.h"

#include <chrono>
#include <utility>

namespace Platform::Desktop {

DesktopBackends::~DesktopBackends() = default;

bool TextTargetChain::replaceSelection(const std::string& text) {
    auto* first = std::exchange(selector_, nullptr);
    if (first && first->replaceSelection(text)) return true;
    for (auto* target : targets_)
        if (target && target != first && target->replaceSelection(text)) return true;
    return false;
}

EditableTextTarget::CaretCheck TextTargetChain::selectBeforeCaret(const std::string& text) {
    selector_ = nullptr;
    for (auto* target : targets_) {
        if (!target) continue;
        auto check = target->selectBeforeCaret(text);
        if (check == CaretCheck::selected) selector_ = target;
        if (check != CaretCheck::unknown) return check;
    }
    return CaretCheck::unknown;
}

std::optional<std::string> TextTargetChain::characterBeforeInsertion() {
    for (auto* target : targets_) {
        if (!target) continue;
        if (auto character = target->characterBeforeInsertion()) return character;
    }
    return std::nullopt;
}

namespace {

// The X server's roads: key grabs, XTest and the X clipboard. On a Wayland session they run
// through XWayland and reach X11 windows only; the session's own roads are put in front of them.
void chooseX11(DesktopBackends& backends) {
    auto hotkeys = std::make_unique<X11HotkeySource>();
    // The insertion waits for the user's keys without blocking the event loop; the sink itself
    // only releases what is still held after that.
    auto keystrokes = std::make_unique<XTestKeystrokeSink>(nullptr, std::chrono::milliseconds(0));
    auto* xtest = keystrokes.get();
    auto accessibility = std::make_shared<AtspiTextTarget>();
    backends.keepAlive.push_back(accessibility);
    backends.accessibility = accessibility.get();
    backends.hotkeys = std::move(hotkeys);
    backends.keystrokes = std::move(keystrokes);
    backends.clipboard = std::make_unique<QtClipboardBackend>();
    backends.textTarget = std::make_unique<TextTargetChain>(std::vector<EditableTextTarget*>{accessibility.get()});
    backends.isTrusted = [xtest] { return xtest->isAvailable(); };
    backends.roads.hotkeys = "X11-Tastenkürzel";
    backends.roads.insertion = "Bedienungshilfen (AT-SPI), sonst Zwischenablage und Einfügen per XTest";
}

// The roads wlroots compositors offer to any client: the input-method and virtual-keyboard
// protocols reach native windows, data control sets the Wayland clipboard without a window. Each is
// taken only where the compositor offers it; what it does not offer stays on the X11 road.
void chooseWlroots(DesktopBackends& backends) {
    auto connection = WlrConnection::connect(backends.session.waylandDisplay);
    if (!connection) return;
    backends.keepAlive.insert(backends.keepAlive.begin(), connection);
    std::shared_ptr<WlrSwayIpc> sway;
    if (backends.session.isSway()) {
        sway = std::make_shared<WlrSwayIpc>();
        if (sway->socketPath().empty()) sway.reset();
    }

    std::string insertion = "Bedienungshilfen (AT-SPI)";
    std::vector<EditableTextTarget*> targets{backends.accessibility};
    std::shared_ptr<InputMethodTextTarget> inputMethod;
    if (connection->inputMethodManager()) {
        inputMethod = std::make_shared<InputMethodTextTarget>(connection);
        backends.keepAlive.push_back(inputMethod);
        targets.push_back(inputMethod.get());
        insertion += ", Eingabemethode des Compositors";
    }
    backends.textTarget = std::make_unique<TextTargetChain>(targets);

    VirtualKeyboardKeystrokeSink* virtualKeyboard = nullptr;
    if (connection->virtualKeyboardManager()) {
        VirtualKeyboardKeystrokeSink::FocusQuery focus;
        if (sway) {
            focus = [sway]() -> std::optional<VirtualKeyboardKeystrokeSink::FocusedWindow> {
                auto window = sway->focusedWindow();
                if (!window) return std::nullopt;
                return VirtualKeyboardKeystrokeSink::FocusedWindow{window->id, window->appId};
            };
        }
        auto sink = std::make_unique<VirtualKeyboardKeystrokeSink>(connection, std::move(focus));
        if (sink->isAvailable()) {
            virtualKeyboard = sink.get();
            backends.keystrokes = std::move(sink);
        }
    }

    bool dataControl = false;
    if (connection->dataControlManager()) {
        auto clipboard = std::make_unique<DataControlClipboardBackend>(connection);
        if (clipboard->isAvailable()) {
            backends.clipboard = std::move(clipboard);
            dataControl = true;
        }
    }
    insertion += dataControl ? ", sonst Wayland-Zwischenablage" : ", sonst X11-Zwischenablage";
    insertion += virtualKeyboard ? " und Einfügen per virtueller Tastatur" : " und Einfügen per XTest (nur X11-Fenster)";
    backends.roads.insertion = insertion;

    if (virtualKeyboard || inputMethod) {
        auto previous = backends.isTrusted;
        backends.isTrusted = [virtualKeyboard, inputMethod, previous] {
            return (virtualKeyboard && virtualKeyboard->isAvailable()) || (inputMethod && inputMethod->isAvailable()) ||
                   (previous && previous());
        };
    }

    // Hot keys: the compositor's own bindings run `parlandio --toggle`; the X11 grab still serves
    // X11 windows.
    bool bound = false;
    if (sway) {
        // A line that runs the program with --toggle, wherever the program lies.
        if (auto config = sway->config()) {
            std::size_t start = 0;
            while (!bound && start < config->size()) {
                std::size_t end = config->find('\n', start);
                if (end == std::string::npos) end = config->size();
                const std::string line = config->substr(start, end - start);
                bound = line.find("parlandio") != std::string::npos && line.find("--toggle") != std::string::npos;
                start = end + 1;
            }
        }
    }
    if (bound) {
        backends.roads.hotkeys = "Tastenbelegung von sway (parlandio --toggle)";
        backends.roads.hotkeysOnlyInX11Windows = false;
        backends.roads.advice.clear();
    } else {
        backends.roads.advice = "Für alle Fenster die bindsym-Zeilen aus den Einstellungen in die Konfiguration "
                                "des Compositors übernehmen.";
    }
}

} // namespace

DesktopBackends DesktopBackends::choose(const DesktopSession& session) {
    DesktopBackends backends;
    backends.session = session;
    chooseX11(backends);
    if (session.isWayland()) {
        backends.roads.hotkeysOnlyInX11Windows = true;
        backends.roads.hotkeys = "X11-Tastenkürzel (nur in X11-Fenstern)";
        backends.roads.insertion = "Bedienungshilfen (AT-SPI), sonst Zwischenablage und Einfügen per XTest "
                                   "(nur in X11-Fenstern)";
        backends.roads.advice = "Für alle Fenster ein Tastenkürzel des Desktops anlegen, das "
                                "„parlandio --toggle“ (und „parlandio --correct“) ausführt.";
    }
    if (session.isWayland() && session.family == DesktopSession::Family::kde) applyKdeRoads(backends);
    if (session.isWayland() && session.family == DesktopSession::Family::gnome) {
        // GNOME runs the commands through its own custom shortcuts, which the settings write.
        if (GnomeCustomShortcuts::isInstalled()) {
            backends.roads.hotkeys = "GNOME-Tastenkürzel (parlandio --toggle)";
            backends.roads.hotkeysOnlyInX11Windows = false;
            backends.roads.advice.clear();
        } else {
            backends.roads.advice = "Für alle Fenster in den Einstellungen unter „Desktop“ die GNOME-Tastenkürzel "
                                    "anlegen.";
        }
    }
    if (session.isWayland() &&
        (session.family == DesktopSession::Family::wlroots || session.family == DesktopSession::Family::other))
        chooseWlroots(backends);
    // Where no desktop road serves the keys from every window, the shortcut portal may: it stands in
    // front of the road chosen so far and hands the keys back to it where it binds nothing.
    if (session.isWayland() && backends.roads.hotkeysOnlyInX11Windows && PortalGlobalShortcutsHotkeySource::isOffered()) {
        backends.hotkeys = std::make_unique<PortalGlobalShortcutsHotkeySource>(std::move(backends.hotkeys));
        backends.roads.hotkeys = "Desktop-Portal (GlobalShortcuts), wo es bindet; sonst " + backends.roads.hotkeys;
    }
    return backends;
}

} // namespace Platform::Desktop
