/*
 * Presses and releases key chords through the fake input held by a shared WlrConnection, and works
 * out which window and application have the focus. sendChord() turns a request down at once when
 * it has no keys or no live connection, else it leaves the writing and the report of the result to
 * the connection. For the focus, the active-window object is asked first and the X11 lookup fills
 * in for application names. Both sources are optional and set after construction, so each use
 * checks for them.
 */
#include "Platform/Desktop/Wayland/KwinFakeInputKeystrokeSink.h"

#include "Platform/Desktop/Wayland/KwinActiveWindow.h"
#include "Platform/Desktop/Wayland/WlrConnection.h"

#include "fake-input-client-protocol.h"

#include <wayland-client.h>

#include <cstdio>

namespace Platform::Desktop {

KwinFakeInputKeystrokeSink::KwinFakeInputKeystrokeSink(std::shared_ptr<WlrConnection> connection)
    : connection_(std::move(connection)) {}

KwinFakeInputKeystrokeSink::~KwinFakeInputKeystrokeSink() = default;

bool KwinFakeInputKeystrokeSink::usable() const {
    // The lock covers both checks but ends with this call, so the answer may be out of date when
    // the caller acts on it; sendChord() therefore looks at the fake input again while sending.
    auto guard = connection_->lock();
    return connection_->fakeInput() && connection_->isAlive();
}

void KwinFakeInputKeystrokeSink::sendChord(const std::vector<std::uint32_t>& keys,
                                           std::function<void(bool handled)> handled,
                                           std::chrono::milliseconds bound) {
    // Here `handled` runs before sendChord() returns, so a caller must be ready for the answer
    // inside its own call.
    if (keys.empty() || !usable()) {
        handled(false);
        return;
    }
    // The chord may outlive the sink (its road gone meanwhile): it holds what it sends through.
    auto connection = connection_;
    connection_->sendInParts(
        1,
        [connection, keys](std::int64_t) {
            auto* input = connection->fakeInput();
            if (!input) return false;
            for (auto code : keys) org_kde_kwin_fake_input_keyboard_key(input, code, 1);
            // Reverse order keeps the modifier down around the key: for Ctrl, V the events are
            // Ctrl down, V down, V up, Ctrl up.
            for (auto it = keys.rbegin(); it != keys.rend(); ++it) org_kde_kwin_fake_input_keyboard_key(input, *it, 0);
            return true;
        },
        std::move(handled), bound);
}

void KwinFakeInputKeystrokeSink::whenDesktopAnswers(std::function<void()> answered) {
    // Both results of the sync lead to `answered`, so it tells that the wait is over, not that it
    // went well.
    connection_->sync([answered = std::move(answered)](bool) { answered(); }, std::chrono::milliseconds::max());
}

std::optional<std::uint64_t> KwinFakeInputKeystrokeSink::focusedWindow() {
    if (!activeWindow_) return std::nullopt;
    auto window = activeWindow_->activeWindow();
    if (!window) return std::nullopt;
    return window->id;
}

std::optional<std::vector<std::string>> KwinFakeInputKeystrokeSink::focusedApplication() {
    // A window without names counts as unknown, so the X11 lookup gets its turn.
    if (activeWindow_)
        if (auto window = activeWindow_->activeWindow(); window && !window->names.empty())
            return window->names;
    return x11Focus_ ? x11Focus_() : std::nullopt;
}

KeystrokeSink::PasteKeys KwinFakeInputKeystrokeSink::pasteKeysForFocus(bool selectionSettable) {
    const PasteKeys keys = KeystrokeSink::pasteKeysForFocus(selectionSettable);
    std::string names;
    // Read only for the log line, after the keys were chosen; two names are joined as "a, b".
    if (const auto application = focusedApplication())
        for (const std::string& name : *application) names += (names.empty() ? "" : ", ") + name;
    std::printf("[Parlandio] Paste keys for the active window (%s): %s\n",
                names.empty() ? "not named" : names.c_str(), std::string(toString(keys)).c_str());
    return keys;
}

} // namespace Platform::Desktop
