#pragma once

#include "Platform/Desktop/DesktopSession.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Platform::Desktop {

// One action bound in the compositor's configuration.
struct CompositorBinding {
    std::uint32_t keysym = 0;
    std::uint32_t modifierKeys = 0; // ModifierKey bits
    std::string command;            // "parlandio --toggle"
};

// The lines that bind the actions in the compositor's own configuration, in its syntax: sway's
// `bindsym Ctrl+Alt+space exec parlandio --toggle`, Hyprland's `bind = CTRL ALT, space, exec, ...`.
// Empty for desktops that are not configured that way (GNOME, KDE, X11) or keys without a name.
std::vector<std::string> compositorBindingLines(const DesktopSession& session,
                                                const std::vector<CompositorBinding>& bindings);

} // namespace Platform::Desktop
