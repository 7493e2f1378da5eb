#pragma once

#include "Platform/Desktop/HotkeySource.h"

#include <cstdint>
#include <string>

namespace ParlandioTest {

// Whether another client holds the key with the given modifier keys as a hot key on the display.
// The probe grabs and releases the key while it holds the whole server, so a client that asks for
// the same key meanwhile is only served afterwards and never sees the probe's grab.
Platform::Desktop::HotkeySource::GrabStatus probeHotkey(const std::string& display, std::uint32_t keysym,
                                                        std::uint32_t modifierKeys);

} // namespace ParlandioTest
