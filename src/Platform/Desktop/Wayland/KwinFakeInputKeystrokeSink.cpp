#include "Platform/Desktop/Wayland/KwinFakeInputKeystrokeSink.h"

#include "Platform/Desktop/ClipboardBackend.h"
#include "Platform/Desktop/Wayland/KwinActiveWindow.h"
#include "Platform/Desktop/Wayland/WlrConnection.h"

#include "fake-input-client-protocol.h"

#include <linux/input-event-codes.h>
#include <wayland-client.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace Platform::Desktop {

KwinFakeInputKeystrokeSink::KwinFakeInputKeystrokeSink(std::shared_ptr<WlrConnection> connection)
    : connection_(std::move(connection)) {}

KwinFakeInputKeystrokeSink::~KwinFakeInputKeystrokeSink() = default;

bool KwinFakeInputKeystrokeSink::usable() const {
    auto guard = connection_->lock();
    return connection_->fakeInput() && connection_->isAlive();
}

bool KwinFakeInputKeystrokeSink::key(std::uint32_t code, bool pressed) {
    auto guard = connection_->lock();
    if (!connection_->fakeInput()) return false;
    org_kde_kwin_fake_input_keyboard_key(connection_->fakeInput(), code, pressed ? 1 : 0);
    return true;
}

bool KwinFakeInputKeystrokeSink::flush(std::chrono::milliseconds bound) {
    // The round trip makes sure the compositor has handled every key before the caller goes on.
    // It blocks, bounded: the paste itself goes through sendPaste, which does not.
    auto guard = connection_->lock();
    return connection_->roundtrip(bound);
}

void KwinFakeInputKeystrokeSink::sendPaste(PasteKeys keys, std::function<void(bool sent)> sent) {
    const auto codes = pasteKeyCodes(keys);
    if (codes.empty() || !usable()) {
        sent(false);
        return;
    }
    connection_->sendInParts(
        1,
        [this, codes](std::int64_t) {
            for (auto code : codes) key(code, true);
            for (auto it = codes.rbegin(); it != codes.rend(); ++it) key(*it, false);
            return true;
        },
        std::move(sent), chordBound);
}

void KwinFakeInputKeystrokeSink::sendSelectLeft(std::int64_t count, std::function<void(bool selected)> done) {
    if (count <= 0) {
        done(true);
        return;
    }
    if (!usable()) {
        done(false);
        return;
    }
    count = std::min(count, kMostSelectedKeys);
    const std::int64_t parts = (count + kSelectionPart - 1) / kSelectionPart;
    // The series may outlive the sink (its road gone meanwhile): it holds what it sends through.
    auto connection = connection_;
    connection_->sendInParts(
        parts,
        [connection, count](std::int64_t part) {
            auto* input = connection->fakeInput();
            if (!input) return false;
            if (part == 0) org_kde_kwin_fake_input_keyboard_key(input, KEY_LEFTSHIFT, 1);
            const std::int64_t end = std::min(count, (part + 1) * kSelectionPart);
            for (std::int64_t i = part * kSelectionPart; i < end; ++i) {
                org_kde_kwin_fake_input_keyboard_key(input, KEY_LEFT, 1);
                org_kde_kwin_fake_input_keyboard_key(input, KEY_LEFT, 0);
            }
            if (end == count) org_kde_kwin_fake_input_keyboard_key(input, KEY_LEFTSHIFT, 0);
            return true;
        },
        [connection, done = std::move(done)](bool selected) {
            if (!selected) {
                // Whatever part KWin still handles later, Shift does not stay down.
                auto guard = connection->lock();
                if (auto* input = connection->fakeInput()) {
                    org_kde_kwin_fake_input_keyboard_key(input, KEY_LEFTSHIFT, 0);
                    connection->dispatchPending();
                }
            }
            done(selected);
        },
        selectionBound);
}

bool KwinFakeInputKeystrokeSink::sendChord(const std::vector<std::uint32_t>& keys,
                                           std::chrono::milliseconds bound) {
    if (!usable()) return false;
    for (auto code : keys) key(code, true);
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) key(*it, false);
    return flush(bound);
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
    std::optional<bool> told;
    sendSelectLeft(count, [&told](bool selected) { told = selected; });
    serveEventsWhile([&told] { return !told; });
    return *told;
}

} // namespace Platform::Desktop
