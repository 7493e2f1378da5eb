#pragma once

#include "Platform/Desktop/KeystrokeSink.h"
#include "Platform/Desktop/Wayland/WlrSwayIpc.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace Platform::Desktop {

class WlrConnection;

// Key presses through the compositor's virtual-keyboard protocol (wlroots compositors), which reach
// native Wayland windows and X11 windows alike. The keyboard carries the session's own full keymap
// (the seat keyboard's, else the one the XKB defaults describe): toolkits match their shortcuts
// against the keymap, and a keymap with only a few keys makes them ignore Ctrl+V.
class VirtualKeyboardKeystrokeSink : public KeystrokeSink {
public:
    // What the focused window is, when the compositor tells (sway does, over its IPC socket).
    using FocusedWindow = WlrSwayIpc::Window;
    // Asks for the focused window and tells `answered` from the event loop, bounded (nothing where
    // the compositor did not tell).
    using OnFocus = std::function<void(std::optional<FocusedWindow>)>;
    using FocusQuery = std::function<void(OnFocus answered)>;

    VirtualKeyboardKeystrokeSink(std::shared_ptr<WlrConnection> connection, FocusQuery focus = {});
    ~VirtualKeyboardKeystrokeSink() override;

    // The compositor gave a virtual keyboard with a usable keymap.
    bool isAvailable() const;

    void learnFocus(std::function<void(bool known)> told) override;
    std::optional<std::uint64_t> focusedWindow() override;
    std::optional<std::vector<std::string>> focusedApplication() override;
    InsertionRoad road() const override { return InsertionRoad::virtualKeyboard; }
    // The keys go out at once; `sent` hears of them once the compositor has handled them, from the
    // event loop, or false when it did not within chordBound.
    void sendPaste(PasteKeys keys, std::function<void(bool sent)> sent) override;
    // Long enough for a compositor stalled for seconds (a busy login).
    static constexpr std::chrono::milliseconds chordBound{10000};
    // Presses the keys (keysyms, modifiers first) in order and releases them in reverse, as a
    // keyboard would; `handled` hears from the event loop whether the compositor handled them
    // within chordBound (false at once where a key is not in the keymap).
    void sendChord(const std::vector<std::uint32_t>& keysyms, std::function<void(bool handled)> handled);
    void whenDesktopAnswers(std::function<void()> answered) override;

    // The keymap the keyboard was given (XKB text).
    std::string keymap() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

} // namespace Platform::Desktop
