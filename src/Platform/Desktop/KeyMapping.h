#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace Platform::Desktop {

// Modifier keys as the desktop layer knows them. The X11 code maps Alt and Super to whichever
// modifier bit holds Alt_L and Super_L on the running server.
enum ModifierKey : std::uint32_t {
    modifierShift = 1u << 0,
    modifierControl = 1u << 1,
    modifierAlt = 1u << 2,
    modifierSuper = 1u << 3,
};

// The stored key codes are the virtual key codes of the Apple keyboard layout; this is the one
// table that turns them into X keysyms. Codes without an entry have no key on this desktop.
std::optional<std::uint32_t> keysymForMacKeyCode(std::uint32_t macKeyCode);
// The other way round; none for a keysym without a place in the table.
std::optional<std::uint32_t> macKeyCodeForKeysym(std::uint32_t keysym);

// Carbon hot-key modifiers (cmdKey 0x100, shiftKey 0x200, optionKey 0x800, controlKey 0x1000)
// to desktop modifier keys: Command is Super, Option is Alt.
std::uint32_t modifierKeysForCarbonModifiers(std::uint32_t carbonModifiers);

} // namespace Platform::Desktop
