#include "Platform/Desktop/DesktopBackends.h"

#include "Platform/Desktop/AtspiTextTarget.h"
#include "Platform/Desktop/QtClipboardBackend.h"
#include "Platform/Desktop/Wayland/DataControlClipboardBackend.h"
#include "Platform/Desktop/Wayland/GnomeCustomShortcuts.h"
#include "Platform/Desktop/Wayland/InputMethodTextTarget.h"
#include "Platform/Desktop/Wayland/KdeRoads.h"
#include "Platform/Desktop/Wayland/PortalGlobalShortcutsHotkeySource.h"
#include "Platform/Desktop/Wayland/RemoteDesktopKeystrokeSink.h"
#include "Platform/Desktop/Wayland/RemoteDesktopPortal.h"
#include "Platform/Desktop/Wayland/SwayConfigScan.h"
#include "Platform/Desktop/Wayland/SwayReloadWatch.h"
#include "Platform/Desktop/Wayland/VirtualKeyboardKeystrokeSink.h"
#include "Platform/Desktop/Wayland/WaylandRoads.h"
#include "Platform/Desktop/Wayland/WlrConnection.h"
#include "Platform/Desktop/Wayland/WlrSwayIpc.h"
#include "Platform/Desktop/X11HotkeySource.h"
#include "Platform/Desktop/XTestKeystrokeSink.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace Platform::Desktop {

DesktopBackends::~DesktopBackends() = default;

bool TextTargetChain::replaceSelection(const std::string& text) {
    auto* first = std::exchange(selector_, nullptr);
    inserter_ = nullptr;
    if (first && first->replaceSelection(text)) {
        inserter_ = first;
        return true;
    }
    for (auto* target : targets_)
        if (target && target != first && target->replaceSelection(text)) {
            inserter_ = target;
            return true;
        }
    return false;
}

InsertionRoad TextTargetChain::road() const {
    return inserter_ ? inserter_->road() : InsertionRoad::accessibility;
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

// What follows the desktop after the start: the roads as they stand now, and whom to tell when
// they change.
struct RoadsFollower {
    DesktopRoads roads;
    DesktopRoads chosen; // as the choice at start answered them
    std::function<void(const DesktopRoads&)> changed;

    void update(const std::function<void(DesktopRoads&)>& change) {
        DesktopRoads next = roads;
        change(next);
        if (next == roads) return;
        roads = next;
        if (changed) changed(roads);
    }
};

namespace {

void removeAdvice(DesktopRoads& roads, DesktopRoads::Advice advice) {
    std::erase(roads.advice, advice);
}

void addAdvice(DesktopRoads& roads, DesktopRoads::Advice advice) {
    if (std::find(roads.advice.begin(), roads.advice.end(), advice) == roads.advice.end())
        roads.advice.push_back(advice);
}

std::shared_ptr<RoadsFollower> follower(DesktopBackends& backends) {
    if (backends.roadsFollower) return backends.roadsFollower;
    auto follow = std::make_shared<RoadsFollower>();
    backends.keepAlive.push_back(follow);
    std::weak_ptr<RoadsFollower> weak = follow;
    backends.followRoads = [weak](std::function<void(const DesktopRoads&)> changed) {
        auto follow = weak.lock();
        if (!follow) return;
        follow->changed = std::move(changed);
        // What changed between the choice and now (the hot keys registered meanwhile) is told at once.
        if (follow->roads != follow->chosen) follow->changed(follow->roads);
    };
    return follow;
}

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
    auto clipboard = std::make_unique<QtClipboardBackend>();
    // mutter's XWayland carries the X clipboard to native windows whatever has the focus; the
    // others only while an X11 window has it.
    clipboard->setOnlyX11Windows(backends.session.isWayland() &&
                                 backends.session.family != DesktopSession::Family::gnome);
    backends.clipboard = std::move(clipboard);
    backends.textTarget =
        std::make_unique<TextTargetChain>(std::vector<EditableTextTarget*>{accessibility.get()});
    backends.isTrusted = [xtest] { return xtest->isAvailable(); };
    backends.roads = {};
    if (backends.session.isWayland()) {
        backends.roads.hotkeysOnlyInX11Windows = true;
        backends.roads.pasteOnlyInX11Windows = true;
        backends.roads.advice = {DesktopRoads::Advice::bindDesktopShortcut};
    }
}

} // namespace

void applyWaylandRoads(DesktopRoads& roads, const WaylandRoads& wayland, bool kwin) {
    const bool ready = wayland.ready();
    roads.waylandPending = !ready;
    roads.inputMethod = wayland.inputMethod() != nullptr;
    roads.waylandClipboard = wayland.clipboard() != nullptr;
    const auto keys = wayland.keys();
    roads.pasteKeys = keys ? keys->road() : InsertionRoad::xtestPaste;
    roads.pasteOnlyInX11Windows = !keys;
    // KWin grants its input only to programs installed with a desktop entry that asks for it; what
    // it grants is known once it answered.
    if (kwin && ready && !keys) {
        addAdvice(roads, DesktopRoads::Advice::installForKwin);
    } else {
        removeAdvice(roads, DesktopRoads::Advice::installForKwin);
    }
}

void chooseWaylandRoads(DesktopBackends& backends, WaylandRoads::MakeKeys makeKeys, bool kwin) {
    auto wayland = std::make_shared<WaylandRoads>(backends.session.waylandDisplay, std::move(makeKeys));
    // Made first, gone last: the fronts below and the roads' users hold on to it.
    backends.keepAlive.insert(backends.keepAlive.begin(), wayland);
    auto keys = std::make_unique<WaylandKeys>(wayland, std::move(backends.keystrokes));
    backends.keystrokes = std::move(keys);
    backends.clipboard = std::make_unique<WaylandClipboard>(wayland, std::move(backends.clipboard));
    auto inputMethod = std::make_shared<WaylandInputMethod>(wayland);
    backends.keepAlive.push_back(inputMethod);
    backends.textTarget = std::make_unique<TextTargetChain>(
        std::vector<EditableTextTarget*>{backends.accessibility, inputMethod.get()});
    auto previous = backends.isTrusted;
    std::weak_ptr<WaylandRoads> weakRoads = wayland;
    backends.isTrusted = [weakRoads, previous] {
        auto wayland = weakRoads.lock();
        if (wayland && (wayland->keys() || wayland->inputMethod())) return true;
        return previous && previous();
    };
    applyWaylandRoads(backends.roads, *wayland, kwin);
    auto follow = follower(backends);
    backends.roadsFollower = follow;
    std::weak_ptr<RoadsFollower> weakFollow = follow;
    wayland->onChange([weakFollow, weakRoads, kwin] {
        auto follow = weakFollow.lock();
        auto wayland = weakRoads.lock();
        if (follow && wayland)
            follow->update([&](DesktopRoads& roads) { applyWaylandRoads(roads, *wayland, kwin); });
    });
}

namespace {

// The desktop's own binding that runs `parlandio --toggle` serves the keys from every window; until
// it does, the X11 grab serves X11 windows and `missing` tells the user how to add it.
void applyDesktopBinding(DesktopRoads& roads, DesktopRoads::Hotkeys road, DesktopRoads::Advice missing,
                         bool serves) {
    roads.hotkeys = serves ? road : DesktopRoads::Hotkeys::x11Grab;
    roads.hotkeysOnlyInX11Windows = !serves;
    if (serves) {
        removeAdvice(roads, missing);
    } else {
        addAdvice(roads, missing);
    }
    removeAdvice(roads, DesktopRoads::Advice::bindDesktopShortcut);
}

void applySwayBindings(DesktopRoads& roads, bool bound) {
    applyDesktopBinding(roads, DesktopRoads::Hotkeys::swayBindings, DesktopRoads::Advice::addSwayLines,
                        bound);
}

bool swayBindsToggle(const WlrSwayIpc& sway, const std::optional<std::string>& config) {
    return config && swayConfigBindsToggle(*config, swayConfigFile(sway.socketPath()).parent_path());
}

// Hot keys on sway: its own bindings run `parlandio --toggle`; the X11 grab still serves X11
// windows. The bindings are read again whenever sway reloads its configuration.
void chooseSwayBindings(DesktopBackends& backends, const std::shared_ptr<WlrSwayIpc>& sway) {
    if (!sway) {
        // Another wlroots compositor: its configuration is its own.
        addAdvice(backends.roads, DesktopRoads::Advice::addSwayLines);
        removeAdvice(backends.roads, DesktopRoads::Advice::bindDesktopShortcut);
        return;
    }
    applySwayBindings(backends.roads, swayBindsToggle(*sway, sway->config()));
    auto follow = follower(backends);
    std::weak_ptr<RoadsFollower> weak = follow;
    auto watch = std::make_shared<SwayReloadWatch>(sway->socketPath(), [weak, sway] {
        sway->askConfig([weak, sway](std::optional<std::string> config) {
            auto follow = weak.lock();
            if (!follow) return;
            const bool bound = swayBindsToggle(*sway, config);
            follow->update([bound](DesktopRoads& roads) { applySwayBindings(roads, bound); });
        });
    });
    backends.keepAlive.push_back(watch);
    backends.roadsFollower = follow;
}

// The roads wlroots compositors offer to any client: the input-method and virtual-keyboard
// protocols reach native windows, data control sets the Wayland clipboard without a window. Each is
// taken only where the compositor offers it, as soon as it answers; until then, and what it does not
// offer, the X11 roads serve.
void chooseWlroots(DesktopBackends& backends) {
    std::shared_ptr<WlrSwayIpc> sway;
    if (backends.session.isSway()) {
        sway = std::make_shared<WlrSwayIpc>();
        if (sway->socketPath().empty()) sway.reset();
    }
    KeystrokeSink* xtest = backends.keystrokes.get();
    chooseWaylandRoads(
        backends,
        [sway, xtest](const WaylandRoads::Made& made) -> std::shared_ptr<KeystrokeSink> {
            if (!made.connection->virtualKeyboardManager()) return nullptr;
            VirtualKeyboardKeystrokeSink::FocusQuery focus;
            if (sway) {
                // The virtual keyboard sends the paste chord into any window; sway tells which one has
                // the focus.
                focus = [sway](VirtualKeyboardKeystrokeSink::OnFocus answered) {
                    sway->askFocusedWindow(std::move(answered));
                };
            }
            auto sink = std::make_shared<VirtualKeyboardKeystrokeSink>(made.connection, std::move(focus));
            if (!sink->isAvailable()) return nullptr;
            if (!made.clipboard) {
                // The text goes on the X clipboard only, which a native window does not read: the
                // chord goes only where the X server names an X11 client with the focus.
                sink->setClipboardReach([xtest] { return xtest->focusedClient().has_value(); });
            }
            return sink;
        },
        false);
    chooseSwayBindings(backends, sway);
}

void applyGnomeShortcuts(DesktopRoads& roads, bool installed) {
    // A shortcut on a key GNOME uses itself never fires: it does not serve.
    roads.hotkeyTakenBy.clear();
    std::erase(roads.advice, DesktopRoads::Advice::gnomeKeyTaken);
    if (installed) {
        if (auto binding = GnomeCustomShortcuts::installedToggleBinding())
            if (auto owner = GnomeCustomShortcuts::keyOwner(*binding)) {
                roads.hotkeyTakenBy = *owner;
                addAdvice(roads, DesktopRoads::Advice::gnomeKeyTaken);
                installed = false;
            }
    }
    applyDesktopBinding(roads, DesktopRoads::Hotkeys::gnomeShortcuts,
                        DesktopRoads::Advice::writeGnomeShortcuts, installed);
}

// GNOME runs the commands through its own custom shortcuts, which the settings write and remove;
// the roads follow them.
void chooseGnome(DesktopBackends& backends) {
    // GNOME's shell and settings daemon take their keys before any window or X11 grab sees them.
    backends.keyOwner = [](std::uint32_t keysym, std::uint32_t modifierKeys) -> std::optional<std::string> {
        const std::string accelerator = GnomeCustomShortcuts::accelerator(keysym, modifierKeys);
        if (accelerator.empty()) return std::nullopt;
        auto owner = GnomeCustomShortcuts::keyOwner(accelerator);
        if (!owner) return std::nullopt;
        return "in GNOME belegt (" + *owner + ")";
    };
    applyGnomeShortcuts(backends.roads, GnomeCustomShortcuts::isInstalled());
    if (!GnomeCustomShortcuts::isAvailable()) return;
    auto follow = follower(backends);
    std::weak_ptr<RoadsFollower> weak = follow;
    backends.keepAlive.push_back(GnomeCustomShortcuts::watch([weak] {
        auto follow = weak.lock();
        if (!follow) return;
        const bool installed = GnomeCustomShortcuts::isInstalled();
        follow->update([installed](DesktopRoads& roads) { applyGnomeShortcuts(roads, installed); });
    }));
    backends.roadsFollower = follow;
}

void applyRemoteDesktop(DesktopRoads& roads, const RemoteDesktopPortal& portal) {
    const bool active = portal.isActive();
    roads.pasteKeys = active ? InsertionRoad::remoteDesktopPortal : InsertionRoad::xtestPaste;
    roads.pasteOnlyInX11Windows = !active;
    if (portal.isOffered() && !active) {
        addAdvice(roads, DesktopRoads::Advice::allowRemoteDesktop);
    } else {
        removeAdvice(roads, DesktopRoads::Advice::allowRemoteDesktop);
    }
}

// On GNOME the desktop portal's remote-desktop session is the one road for keys into native
// windows. mutter's XWayland carries the X clipboard to them whatever has the focus, so the
// paste reads the text there. The session starts only with the user's grant; until then the keys
// reach X11 windows through XTest.
void chooseRemoteDesktop(DesktopBackends& backends) {
    auto portal = std::make_shared<RemoteDesktopPortal>();
    backends.remoteDesktop = portal;
    backends.keystrokes =
        std::make_unique<RemoteDesktopKeystrokeSink>(portal, std::move(backends.keystrokes));
    applyRemoteDesktop(backends.roads, *portal);
    auto follow = follower(backends);
    backends.roadsFollower = follow;
    std::weak_ptr<RoadsFollower> weak = follow;
    RemoteDesktopPortal* watched = portal.get();
    QObject::connect(watched, &RemoteDesktopPortal::changed, watched, [weak, watched] {
        if (auto follow = weak.lock())
            follow->update([watched](DesktopRoads& roads) { applyRemoteDesktop(roads, *watched); });
    });
}

} // namespace

DesktopBackends DesktopBackends::choose(const DesktopSession& session) {
    DesktopBackends backends;
    backends.session = session;
    chooseX11(backends);
    if (session.isWayland()) {
        switch (session.family) {
        case DesktopSession::Family::kde:
            applyKdeRoads(backends);
            break;
        case DesktopSession::Family::gnome:
            chooseGnome(backends);
            chooseRemoteDesktop(backends);
            break;
        case DesktopSession::Family::wlroots:
        case DesktopSession::Family::other:
            chooseWlroots(backends);
            break;
        }
    }
    // Where no desktop road serves the keys from every window, the shortcut portal may: it stands in
    // front of the road chosen so far and hands the keys back to it where it binds nothing.
    if (session.isWayland() && backends.roads.hotkeysOnlyInX11Windows &&
        PortalGlobalShortcutsHotkeySource::isOffered()) {
        auto portal = std::make_unique<PortalGlobalShortcutsHotkeySource>(std::move(backends.hotkeys));
        backends.roads.shortcutPortal = true;
        // A portal that binds nothing (a refusal, no answer) no longer stands in front of the road.
        auto follow = follower(backends);
        backends.roadsFollower = follow;
        std::weak_ptr<RoadsFollower> weak = follow;
        QObject::connect(portal.get(), &PortalGlobalShortcutsHotkeySource::stoppedServing, portal.get(), [weak] {
            if (auto follow = weak.lock())
                follow->update([](DesktopRoads& roads) { roads.shortcutPortal = false; });
        });
        backends.hotkeys = std::move(portal);
    }
    if (backends.roadsFollower) backends.roadsFollower->roads = backends.roadsFollower->chosen = backends.roads;
    return backends;
}

} // namespace Platform::Desktop
