#pragma once

#include <cstdint>

namespace Platform::Desktop {

// Synthesized key presses into whatever window has the keyboard focus. Before a chord is sent, any
// key the user still holds (the hot key and its modifiers, say Alt+Z) is waited for and, past a
// short deadline, released: the chord must neither combine with a held modifier nor go to the hot
// key's grab instead of the focused window. Every key pressed is released again.
class KeystrokeSink {
public:
    virtual ~KeystrokeSink() = default;

    // The platform's paste chord (Ctrl+V). Answers whether the keys were sent.
    virtual bool paste() = 0;
    // Shift+Left, `count` times; 0 or a negative count sends nothing.
    virtual bool selectLeft(std::int64_t count) = 0;
};

} // namespace Platform::Desktop
