#include "Platform/Desktop/Wayland/RemoteDesktopKeystrokeSink.h"

#include "Platform/Desktop/Wayland/RemoteDesktopPortal.h"

#include <linux/input-event-codes.h>

#include <algorithm>
#include <memory>

namespace Platform::Desktop {

RemoteDesktopKeystrokeSink::RemoteDesktopKeystrokeSink(std::shared_ptr<RemoteDesktopPortal> portal,
                                                       std::unique_ptr<KeystrokeSink> other)
    : portal_(std::move(portal)), other_(std::move(other)), road_(other_->road()) {}

RemoteDesktopKeystrokeSink::~RemoteDesktopKeystrokeSink() = default;

bool RemoteDesktopKeystrokeSink::chord(const std::vector<std::uint32_t>& keys, std::int64_t repeatLast,
                                       std::function<void(bool)> done) {
    if (keys.empty()) return false;
    std::vector<RemoteDesktopPortal::KeyEvent> events;
    for (std::size_t i = 0; i + 1 < keys.size(); ++i) events.push_back({keys[i], true});
    for (std::int64_t i = 0; i < repeatLast; ++i) {
        events.push_back({keys.back(), true});
        events.push_back({keys.back(), false});
    }
    for (std::size_t i = keys.size() - 1; i-- > 0;) events.push_back({keys[i], false});
    return portal_->keys(std::move(events), std::move(done));
}

bool RemoteDesktopKeystrokeSink::paste(PasteKeys keys) {
    if (!portal_->isActive()) {
        road_ = other_->road();
        return other_->paste(keys);
    }
    road_ = InsertionRoad::remoteDesktopPortal;
    forgetEarlierClosure();
    return chord(pasteKeyCodes(keys));
}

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
    sendChord(pasteKeyCodes(keys), 1, std::move(sent));
}

bool RemoteDesktopKeystrokeSink::selectLeft(std::int64_t count) {
    if (count <= 0) return true;
    if (!portal_->isActive()) return other_->selectLeft(count);
    return chord({KEY_LEFTSHIFT, KEY_LEFT}, std::min(count, kMostSelectedKeys));
}

void RemoteDesktopKeystrokeSink::sendSelectLeft(std::int64_t count, std::function<void(bool selected)> done) {
    if (count <= 0) {
        done(true);
        return;
    }
    if (!portal_->isActive()) {
        other_->sendSelectLeft(count, std::move(done));
        return;
    }
    sendChord({KEY_LEFTSHIFT, KEY_LEFT}, std::min(count, kMostSelectedKeys), std::move(done));
}

void RemoteDesktopKeystrokeSink::sendChord(const std::vector<std::uint32_t>& keys, std::int64_t repeatLast,
                                           std::function<void(bool)> done) {
    // Told once: by the portal as its answers come, or here where it took nothing.
    auto shared = std::make_shared<std::function<void(bool)>>(std::move(done));
    if (!chord(keys, repeatLast, [shared](bool ok) { (*shared)(ok); })) (*shared)(false);
}

void RemoteDesktopKeystrokeSink::forgetEarlierClosure() {
    // A session closed before this chord (its opening Shift after a start, a selection) is not the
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
