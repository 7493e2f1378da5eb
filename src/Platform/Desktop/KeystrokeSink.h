#pragma once

#include "Platform/Desktop/InsertionRoad.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace Platform::Desktop {

// X keysyms of the keys the sinks press (the Wayland virtual keyboard's keymap uses them too).
inline constexpr std::uint32_t kControlL = 0xffe3;
inline constexpr std::uint32_t kShiftL = 0xffe1;
inline constexpr std::uint32_t kV = 'v';
inline constexpr std::uint32_t kInsert = 0xff63;

// Synthesized key presses into whatever window has the keyboard focus. Before a chord is sent, any
// key the user still holds (the hot key and its modifiers, say Alt+Z) is waited for and, past a
// short deadline, released: the chord must neither combine with a held modifier nor go to the hot
// key's grab instead of the focused window. Every key pressed is released again.
class KeystrokeSink {
public:
    using PasteKeys = Platform::Desktop::PasteKeys;

    virtual ~KeystrokeSink() = default;

    // Whether the user still holds any key. Callers wait for this to clear without blocking their
    // event loop before they send a chord; the sink's own wait is then short or none.
    virtual bool keysHeld() { return false; }
    // The keys (keysyms) of the hot-key chords: the only held keys the sink may release for the user
    // once the wait is over. Until it is told, any held key may be released.
    virtual void setChordKeys(const std::vector<std::uint32_t>& keysyms) { (void)keysyms; }
    // Asks the desktop which window has the keyboard focus, where the sink learns it from an answer
    // that comes on the desktop's own time: focusedWindow and focusedApplication then tell what
    // the last answer said. `told` hears whether the focus is known: from the event loop once the
    // answer came or its bound passed; before returning where the sink asks as it is asked.
    virtual void learnFocus(std::function<void(bool known)> told) { told(true); }
    // The top-level window with the keyboard focus, to tell whether two insertions went to the
    // same window; absent when it cannot be told.
    virtual std::optional<std::uint64_t> focusedWindow() { return std::nullopt; }
    // The X client whose window has the keyboard focus (the client part of the window's id), the
    // reader a paste into it comes from; absent when it cannot be told or the window manager has it.
    virtual std::optional<std::uint64_t> focusedClient() { return std::nullopt; }
    // The names the desktop gives the window with the keyboard focus (X11 instance and class, or the
    // Wayland app id); absent when it cannot be told.
    virtual std::optional<std::vector<std::string>> focusedApplication() { return std::nullopt; }
    // The keys the window with the keyboard focus understands as paste, given whether the primary
    // selection can be set along with the clipboard (see pasteKeysFor).
    virtual PasteKeys pasteKeysForFocus(bool selectionSettable) {
        if (clipboardReach_ && !clipboardReach_()) return PasteKeys::none;
        return pasteKeysFor(focusedApplication(), selectionSettable);
    }
    // Whether the window with the focus reads the clipboard the text is put on; where it does not,
    // pasteKeysForFocus answers none and no chord is sent.
    void setClipboardReach(std::function<bool()> reaches) { clipboardReach_ = std::move(reaches); }
    // The road a paste through these keys takes, for the insertion's result and the log.
    virtual InsertionRoad road() const = 0;
    // Sends the paste chord and tells `sent` whether every key of it went down: the paste was typed,
    // the insertion's outcome follows the window's fetch (a release that went astray is the sink's
    // to send again). A sink whose keys are answered one after another tells it later, from the
    // event loop; the others tell it before returning.
    virtual void sendPaste(PasteKeys keys, std::function<void(bool sent)> sent) = 0;
    // Asks the desktop that carries the keys (the compositor; on X11 the X server) to answer once it
    // has handled everything sent before, without waiting: `answered` runs on the main thread once
    // it did, or once the road broke and no answer can come. A slow answer tells that the desktop
    // stood still meanwhile, and a window could not fetch a paste then. The default answers at once.
    virtual void whenDesktopAnswers(std::function<void()> answered) { answered(); }
    // Whether a key of the last paste chord (or of what it started) stayed down past its time and
    // what held it was ended; keys sent before that chord are not its. Forgets it.
    virtual HeldKeyClosure takeHeldKeyClosure() { return HeldKeyClosure::none; }
    // Whether the key held past its time (see takeHeldKeyClosure) was a press never answered: the
    // desktop may have taken it, so a chord told not sent may have been typed all the same. Forgets it.
    virtual bool takeUnansweredPress() { return false; }
    // Whether the keys' own road was ended and waits for the user to allow it again; meanwhile the
    // keys go another way, which may not reach the window.
    virtual bool roadToAllowAgain() const { return false; }

private:
    std::function<bool()> clipboardReach_;
};

} // namespace Platform::Desktop
