#include "Platform/Desktop/Wayland/KwinFakeInputKeystrokeSink.h"

#include "Platform/Desktop/Wayland/KwinActiveWindow.h"

#include "fake-input-client-protocol.h"

#include <linux/input-event-codes.h>
#include <wayland-client.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace Platform::Desktop {

namespace {
constexpr std::uint32_t kKeysVersion = 4; // keyboard_key came with version 4
} // namespace

void KwinFakeInputKeystrokeSink::onGlobal(void* data, wl_registry* registry, std::uint32_t name,
                                          const char* interface, std::uint32_t version) {
    auto* self = static_cast<KwinFakeInputKeystrokeSink*>(data);
    if (std::strcmp(interface, org_kde_kwin_fake_input_interface.name) != 0 || self->fakeInput_) return;
    if (version < kKeysVersion) return;
    self->fakeInput_ = static_cast<org_kde_kwin_fake_input*>(
        wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, kKeysVersion));
}

void KwinFakeInputKeystrokeSink::onGlobalRemove(void*, wl_registry*, std::uint32_t) {}

KwinFakeInputKeystrokeSink::KwinFakeInputKeystrokeSink(const std::string& display) {
    display_ = wl_display_connect(display.empty() ? nullptr : display.c_str());
    if (!display_) return;
    static const wl_registry_listener listener{&onGlobal, &onGlobalRemove};
    registry_ = wl_display_get_registry(display_);
    wl_registry_add_listener(registry_, &listener, this);
    wl_display_roundtrip(display_);
    if (!fakeInput_) return;
    org_kde_kwin_fake_input_authenticate(fakeInput_, "Parlandio", "Diktierten Text einfügen");
    if (wl_display_roundtrip(display_) < 0) {
        org_kde_kwin_fake_input_destroy(fakeInput_);
        fakeInput_ = nullptr;
    }
}

KwinFakeInputKeystrokeSink::~KwinFakeInputKeystrokeSink() {
    if (fakeInput_) org_kde_kwin_fake_input_destroy(fakeInput_);
    if (registry_) wl_registry_destroy(registry_);
    if (display_) wl_display_disconnect(display_);
}

bool KwinFakeInputKeystrokeSink::key(std::uint32_t code, bool pressed) {
    if (!fakeInput_) return false;
    org_kde_kwin_fake_input_keyboard_key(fakeInput_, code, pressed ? 1 : 0);
    return true;
}

bool KwinFakeInputKeystrokeSink::flush() {
    // The round trip makes sure the compositor has handled every key before the caller goes on
    // (the paste's fetch is awaited right after).
    return display_ && wl_display_roundtrip(display_) >= 0;
}

bool KwinFakeInputKeystrokeSink::sendChord(const std::vector<std::uint32_t>& keys) {
    if (!fakeInput_) return false;
    for (auto code : keys) key(code, true);
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) key(*it, false);
    return flush();
}

std::optional<std::uint64_t> KwinFakeInputKeystrokeSink::focusedWindow() {
    if (!activeWindow_) return std::nullopt;
    auto window = activeWindow_->activeWindow();
    if (!window) return std::nullopt;
    return window->id;
}

std::optional<std::vector<std::string>> KwinFakeInputKeystrokeSink::focusedApplication() {
    if (activeWindow_)
        if (auto window = activeWindow_->activeWindow(); window && !window->names.empty())
            return window->names;
    return x11Focus_ ? x11Focus_() : std::nullopt;
}

KeystrokeSink::PasteKeys KwinFakeInputKeystrokeSink::pasteKeysForFocus(bool selectionSettable) {
    const PasteKeys keys = KeystrokeSink::pasteKeysForFocus(selectionSettable);
    std::string names;
    if (const auto application = focusedApplication())
        for (const std::string& name : *application) names += (names.empty() ? "" : ", ") + name;
    std::printf("[Parlandio] Paste keys for the active window (%s): %s\n",
                names.empty() ? "not named" : names.c_str(), std::string(toString(keys)).c_str());
    return keys;
}

bool KwinFakeInputKeystrokeSink::paste(PasteKeys keys) {
    const auto codes = pasteKeyCodes(keys);
    return !codes.empty() && sendChord(codes);
}

bool KwinFakeInputKeystrokeSink::selectLeft(std::int64_t count) {
    if (count <= 0) return true;
    if (!fakeInput_) return false;
    count = std::min(count, kMostSelectedKeys);
    key(KEY_LEFTSHIFT, true);
    for (std::int64_t i = 0; i < count; ++i) {
        key(KEY_LEFT, true);
        key(KEY_LEFT, false);
    }
    key(KEY_LEFTSHIFT, false);
    return flush();
}

} // namespace Platform::Desktop
