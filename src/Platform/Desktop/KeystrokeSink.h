#pragma once

#include <cstdint>

namespace Platform::Desktop {

// Synthesized key presses into whatever window has the keyboard focus. Before a chord is sent, any
// modifier the user still holds (for example Alt from the hot key) is waited for and, past a short
// deadline, released, so the chord never combines with it. Every key pressed is released again.
class KeystrokeSink {
public:
    virtual ~KeystrokeSink() = default;

    // The platform's paste chord (Ctrl+V). Answers whether the keys were sent.
    virtual bool paste() = 0;
    // Shift+Left, `count` times; 0 or a negative count sends nothing.
    virtual bool selectLeft(std::int64_t count) = 0;
};

} // namespace Platform::Desktop
