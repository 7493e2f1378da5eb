#include "Platform/Desktop/Wayland/RemoteDesktopKeystrokeSink.h"

#include "Platform/Desktop/Wayland/RemoteDesktopPortal.h"

#include <linux/input-event-codes.h>

#include <algorithm>

namespace Platform::Desktop {

RemoteDesktopKeystrokeSink::RemoteDesktopKeystrokeSink(std::shared_ptr<RemoteDesktopPortal> portal,
                                                       std::unique_ptr<KeystrokeSink> other)
    : portal_(std::move(portal)), other_(std::move(other)), road_(other_->road()) {}

RemoteDesktopKeystrokeSink::~RemoteDesktopKeystrokeSink() = default;

bool RemoteDesktopKeystrokeSink::chord(const std::vector<std::uint32_t>& keys, std::int64_t repeatLast) {
    if (keys.empty()) return false;
    for (std::size_t i = 0; i + 1 < keys.size(); ++i)
        if (!portal_->key(keys[i], true)) return false;
    for (std::int64_t i = 0; i < repeatLast; ++i) {
        portal_->key(keys.back(), true);
        portal_->key(keys.back(), false);
    }
    for (std::size_t i = keys.size() - 1; i-- > 0;) portal_->key(keys[i], false);
    return true;
}

bool RemoteDesktopKeystrokeSink::paste(PasteKeys keys) {
    if (!portal_->isActive()) {
        road_ = other_->road();
        return other_->paste(keys);
    }
    road_ = InsertionRoad::remoteDesktopPortal;
    return chord(pasteKeyCodes(keys));
}

bool RemoteDesktopKeystrokeSink::selectLeft(std::int64_t count) {
    if (count <= 0) return true;
    if (!portal_->isActive()) return other_->selectLeft(count);
    return chord({KEY_LEFTSHIFT, KEY_LEFT}, std::min(count, kMostSelectedKeys));
}

} // namespace Platform::Desktop
