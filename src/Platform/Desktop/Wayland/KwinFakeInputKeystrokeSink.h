#pragma once

#include "Platform/Desktop/KeystrokeSink.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Platform::Desktop {

class KwinActiveWindow;
class WlrConnection;

// Synthesized keys through KWin's fake-input protocol, which reach native Wayland windows as well
// as X11 ones. KWin offers the protocol only to programs whose desktop entry lists it in
// X-KDE-Wayland-Interfaces (see desktopEntryLines()); to every other program it is not there, and
// the sink reports itself unusable. Keys are Linux input key codes, so the chords follow the key
// positions of a standard keyboard (Ctrl, V, Shift, Insert, Left sit in the same place on every
// common layout).
class KwinFakeInputKeystrokeSink : public KeystrokeSink {
public:
    // Keys through the fake input bound on the connection (see WlrConnection::fakeInput).
    explicit KwinFakeInputKeystrokeSink(std::shared_ptr<WlrConnection> connection);
    ~KwinFakeInputKeystrokeSink() override;
    KwinFakeInputKeystrokeSink(const KwinFakeInputKeystrokeSink&) = delete;
    KwinFakeInputKeystrokeSink& operator=(const KwinFakeInputKeystrokeSink&) = delete;

    // Whether the compositor granted the protocol (in a version that has keys).
    bool usable() const;

    // Where KWin tells which window is active, the paste chord follows that window.
    void setActiveWindow(std::shared_ptr<KwinActiveWindow> activeWindow) {
        activeWindow_ = std::move(activeWindow);
    }
    // Where the script tells nothing (not loaded, no report), the X server still names an X11
    // window with the focus; a native window is then not known.
    void setX11Focus(std::function<std::optional<std::vector<std::string>>()> focus) {
        x11Focus_ = std::move(focus);
    }
    std::optional<std::uint64_t> focusedWindow() override;
    std::optional<std::vector<std::string>> focusedApplication() override;
    // As every sink chooses them; the log names the window and the keys, which on KWin depend on
    // the active-window script.
    PasteKeys pasteKeysForFocus(bool selectionSettable) override;
    InsertionRoad road() const override { return InsertionRoad::fakeInput; }

    // The keys go out at once; `sent` hears of them once KWin has handled them, from the event
    // loop, or false when it did not within chordBound.
    void sendPaste(PasteKeys keys, std::function<void(bool sent)> sent) override {
        sendChord(pasteKeyCodes(keys), std::move(sent));
    }
    // Long enough for a KWin stalled for seconds (a busy login): the keys are out, and the paste's
    // fetch follows them.
    static constexpr std::chrono::milliseconds chordBound{10000};
    // Presses the keys (Linux input codes) in order and releases them in reverse; `handled` hears
    // from the event loop whether KWin handled them within `bound`.
    void sendChord(const std::vector<std::uint32_t>& keys, std::function<void(bool handled)> handled,
                   std::chrono::milliseconds bound = chordBound);
    void whenDesktopAnswers(std::function<void()> answered) override;

    // The line a desktop entry needs for KWin to grant the protocol.
    static constexpr const char* desktopEntryLine = "X-KDE-Wayland-Interfaces=org_kde_kwin_fake_input";

private:
    std::shared_ptr<WlrConnection> connection_;
    std::shared_ptr<KwinActiveWindow> activeWindow_;
    std::function<std::optional<std::vector<std::string>>()> x11Focus_;
};

} // namespace Platform::Desktop
