#pragma once

#include "Platform/Desktop/HotkeySource.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ParlandioTest {

// Whether another client holds the key with the given modifier keys as a hot key on the display.
// The probe grabs and releases the key while it holds the whole server, so a client that asks for
// the same key meanwhile is only served afterwards and never sees the probe's grab.
Platform::Desktop::HotkeySource::GrabStatus probeHotkey(const std::string& display, std::uint32_t keysym,
                                                        std::uint32_t modifierKeys);

// Presses a chord of keys (keysyms, held in order, released in reverse) through XTest, over a
// connection opened when it is made: a press leaves at once, without a program to start.
class KeyPresser {
public:
    explicit KeyPresser(const std::string& display);
    ~KeyPresser();
    KeyPresser(const KeyPresser&) = delete;
    KeyPresser& operator=(const KeyPresser&) = delete;

    // The display answered and has every key of `chord`.
    bool ready(const std::vector<std::uint32_t>& chord) const;
    // Returns once the server has taken the presses and releases.
    bool press(const std::vector<std::uint32_t>& chord);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace ParlandioTest
