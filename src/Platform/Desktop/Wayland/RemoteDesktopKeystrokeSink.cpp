#include "Platform/Desktop/Wayland/RemoteDesktopKeystrokeSink.h"

#include "Platform/Desktop/Wayland/RemoteDesktopPortal.h"

#include <memory>

namespace Platform::Desktop {

RemoteDesktopKeystrokeSink::RemoteDesktopKeystrokeSink(std::shared_ptr<RemoteDesktopPortal> portal,
                                                       std::unique_ptr<KeystrokeSink> other)
    : portal_(std::move(portal)), other_(std::move(other)), road_(other_->road()) {}

RemoteDesktopKeystrokeSink::~RemoteDesktopKeystrokeSink() = default;

KeystrokeSink::PasteKeys RemoteDesktopKeystrokeSink::pasteKeysForFocus(bool selectionSettable) {
    if (!portal_->isActive() && !other_->focusedClient()) return PasteKeys::none;
    return KeystrokeSink::pasteKeysForFocus(selectionSettable);
}

void RemoteDesktopKeystrokeSink::sendPaste(PasteKeys keys, std::function<void(bool sent)> sent) {
    if (!portal_->isActive()) {
        road_ = other_->road();
        other_->sendPaste(keys, std::move(sent));
        return;
    }
    road_ = InsertionRoad::remoteDesktopPortal;
    forgetEarlierClosure();
    sendChord(pasteKeyCodes(keys), std::move(sent));
}

void RemoteDesktopKeystrokeSink::sendChord(const std::vector<std::uint32_t>& keys, std::function<void(bool)> done) {
    // Told once: by the portal as its answers come, or here where it took nothing.
    auto shared = std::make_shared<std::function<void(bool)>>(std::move(done));
    if (keys.empty()) {
        (*shared)(false);
        return;
    }
    std::vector<RemoteDesktopPortal::KeyEvent> events;
    for (auto key : keys) events.push_back({key, true});
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) events.push_back({*it, false});
    if (!portal_->keys(std::move(events), [shared](bool ok) { (*shared)(ok); })) (*shared)(false);
}

void RemoteDesktopKeystrokeSink::forgetEarlierClosure() {
    // A session closed before this chord (its opening Shift after a start) is not the
    // paste's: a new one runs, or the grant's state tells that the keyboard must be allowed again.
    portal_->takeHeldKeyClosure();
    portal_->takeUnansweredPress();
}

HeldKeyClosure RemoteDesktopKeystrokeSink::takeHeldKeyClosure() {
    return portal_->takeHeldKeyClosure();
}

bool RemoteDesktopKeystrokeSink::takeUnansweredPress() {
    return portal_->takeUnansweredPress();
}

bool RemoteDesktopKeystrokeSink::roadToAllowAgain() const {
    // Ended here to release a key, or by the desktop: only the user's grant brings it back.
    const auto state = portal_->grant().state;
    return state == RemoteDesktopGrant::State::keyHeld || state == RemoteDesktopGrant::State::ended;
}

} // namespace Platform::Desktop
