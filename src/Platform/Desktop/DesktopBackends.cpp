#include "Platform/Desktop/DesktopBackends.h"

#include "Platform/Desktop/AtspiTextTarget.h"
#include "Platform/Desktop/QtClipboardBackend.h"
#include "Platform/Desktop/X11HotkeySource.h"
#include "Platform/Desktop/XTestKeystrokeSink.h"

#include <chrono>

namespace Platform::Desktop {

DesktopBackends::~DesktopBackends() = default;

bool TextTargetChain::replaceSelection(const std::string& text) {
    for (auto* target : targets_)
        if (target && target->replaceSelection(text)) return true;
    return false;
}

EditableTextTarget::CaretCheck TextTargetChain::selectBeforeCaret(const std::string& text) {
    for (auto* target : targets_) {
        if (!target) continue;
        auto check = target->selectBeforeCaret(text);
        if (check != CaretCheck::unknown) return check;
    }
    return CaretCheck::unknown;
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
    backends.hotkeys = std::move(hotkeys);
    backends.keystrokes = std::move(keystrokes);
    backends.clipboard = std::make_unique<QtClipboardBackend>();
    backends.textTarget = std::make_unique<TextTargetChain>(std::vector<EditableTextTarget*>{accessibility.get()});
    backends.isTrusted = [xtest] { return xtest->isAvailable(); };
    backends.roads.hotkeys = "X11-Tastenkürzel";
    backends.roads.insertion = "Bedienungshilfen (AT-SPI), sonst Zwischenablage und Einfügen per XTest";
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
    return backends;
}

} // namespace Platform::Desktop
