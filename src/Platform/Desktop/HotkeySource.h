#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace Platform::Desktop {

// A source of system-wide hot keys. Presses are reported on the thread that runs the Qt event
// loop, by id.
class HotkeySource {
public:
    enum class GrabStatus {
        ok,
        heldByAnotherProgram, // the server refused the grab (another client holds the combination)
        noSuchKey,            // the keysym has no key on this keyboard
        unavailable,          // no display connection
        pending,              // the desktop has not answered yet: told later through the outcome handler
    };

    // What a hot key does. Desktops whose shortcut service lists actions by name learn it before
    // the grab; the others ignore it.
    enum class Action { toggleDictation, correctDictation };

    virtual ~HotkeySource() = default;

    virtual void setAction(std::uint32_t id, Action action) {
        (void)id;
        (void)action;
    }

    // Grabs keysym with the given modifier keys (ModifierKey bits) under the id. Either every
    // variant of the grab is in place afterwards, or none is. A desktop service that answers over
    // the bus is never waited for: its grab is `pending`, reported as pressed once the service
    // answers, and its outcome comes through the outcome handler.
    virtual GrabStatus grab(std::uint32_t id, std::uint32_t keysym, std::uint32_t modifierKeys) = 0;
    virtual void ungrab(std::uint32_t id) = 0;
    virtual void setPressedHandler(std::function<void(std::uint32_t id)> handler) = 0;

    // A key as the desktop's own settings put it: keysym and modifier keys (ModifierKey bits).
    struct Chord {
        std::uint32_t keysym = 0;
        std::uint32_t modifierKeys = 0;
    };
    // Told, on the event loop, when the desktop's own settings give a grabbed hot key another key,
    // or take it away (absent: no key, or one without a keysym here). Desktops whose settings
    // cannot change the grabs never call it.
    virtual void setChangedHandler(std::function<void(std::uint32_t id, std::optional<Chord> key)> handler) {
        (void)handler;
    }

    // Told, on the event loop, how a `pending` grab ended: `ok`, or why it did not take, with who
    // holds the key where the desktop names it (in German for the user). Sources that answer at
    // once never call it.
    virtual void setOutcomeHandler(
        std::function<void(std::uint32_t id, GrabStatus status, std::optional<std::string> holder)> handler) {
        (void)handler;
    }
};

} // namespace Platform::Desktop
