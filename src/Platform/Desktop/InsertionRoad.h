#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Platform::Desktop {

// The road a dictation took to the text cursor.
enum class InsertionRoad {
    accessibility,       // written into the focused control through AT-SPI
    inputMethod,         // committed through the compositor's input-method protocol
    virtualKeyboard,     // clipboard, pasted with the compositor's virtual keyboard
    fakeInput,           // clipboard, pasted with KWin's fake input
    remoteDesktopPortal, // clipboard, pasted with keys of the desktop portal's remote-desktop session
    xtestPaste,          // clipboard, pasted with XTest keys (X11 windows)
    clipboardOnly,       // left on the clipboard, no paste reached the window
};

// The road's name in the log: "accessibility", "input method", "virtual keyboard", "fake input",
// "RemoteDesktop portal", "XTest paste", "clipboard only".
std::string_view toString(InsertionRoad road);

// How an application takes a paste. Terminal emulators ignore Ctrl+V (it is a control character for
// the program inside); they paste the primary selection on Shift+Insert and the clipboard on
// Ctrl+Shift+V (most of them). Text fields of every toolkit we know paste the clipboard on
// Shift+Insert. `none`: no chord reaches the text to this window; the text stays where it was put.
enum class PasteKeys { controlV, shiftInsert, controlShiftV, none };

std::string_view toString(PasteKeys keys);

// A key that the desktop kept down past its time, released by ending what held it (a
// remote-desktop session): whether a new one took its place at once, or the road is gone until the
// user allows it again.
enum class HeldKeyClosure { none, renewed, ended };

// The chord as Linux input key codes, modifiers first (key positions of a standard keyboard, the
// same on every common layout); empty for `none`.
std::vector<std::uint32_t> pasteKeyCodes(PasteKeys keys);

// Whether one of the names the desktop gives a window (X11 instance or class, Wayland app id) is a
// terminal emulator's.
bool isTerminalApplication(const std::string& name);

// The paste chord for the window with the focus. `application`: the names the desktop gives it, absent
// where it cannot be told. `selectionSettable`: the primary selection can be set together with the
// clipboard. With both set, Shift+Insert pastes in terminals and text fields alike, so it serves
// every window whose kind is not known; without the selection a terminal needs Ctrl+Shift+V, one
// that has no such chord cannot be reached, and neither can a window whose kind is not known.
PasteKeys pasteKeysFor(const std::optional<std::vector<std::string>>& application, bool selectionSettable);

} // namespace Platform::Desktop
