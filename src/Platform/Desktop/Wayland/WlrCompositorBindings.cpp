/*
 * Turns key bindings into configuration lines that a user can put into the compositor's own
 * configuration. The session decides the syntax first, Hyprland's or sway's, and sessions that fit
 * neither get an empty list. Each binding's keysym then becomes a key name, and one of two
 * formatters joins modifiers, key and command. The functions keep no state, so the result depends
 * on the arguments alone.
 */
#include "Platform/Desktop/Wayland/WlrCompositorBindings.h"

#include "Platform/Desktop/KeyMapping.h"

#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cctype>

namespace Platform::Desktop {

namespace {

// The lambda takes an unsigned char because std::tolower is undefined for negative values, which a
// plain char can hold.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

// The keysym's XKB name; sway and Hyprland look names up without regard to case.
std::string keyName(std::uint32_t keysym) {
    char name[64];
    if (xkb_keysym_get_name(keysym, name, sizeof name) <= 0) return {};
    return name;
}

// Without modifiers the chord stays empty and the key follows `bindsym` directly; Control and
// Super with space give `Ctrl+Mod4+space`.
std::string swayLine(const CompositorBinding& binding, const std::string& key) {
    std::string chord;
    if (binding.modifierKeys & modifierControl) chord += "Ctrl+";
    if (binding.modifierKeys & modifierAlt) chord += "Alt+";
    if (binding.modifierKeys & modifierShift) chord += "Shift+";
    if (binding.modifierKeys & modifierSuper) chord += "Mod4+";
    return "bindsym " + chord + key + " exec " + binding.command;
}

// The comma after the modifiers is written even when there are none: `bind = , space, exec, ...`.
std::string hyprlandLine(const CompositorBinding& binding, const std::string& key) {
    std::string mods;
    auto add = [&](const char* name) { mods += mods.empty() ? name : std::string(" ") + name; };
    if (binding.modifierKeys & modifierControl) add("CTRL");
    if (binding.modifierKeys & modifierAlt) add("ALT");
    if (binding.modifierKeys & modifierShift) add("SHIFT");
    if (binding.modifierKeys & modifierSuper) add("SUPER");
    return "bind = " + mods + ", " + key + ", exec, " + binding.command;
}

} // namespace

std::vector<std::string> compositorBindingLines(const DesktopSession& session,
                                                const std::vector<CompositorBinding>& bindings) {
    std::vector<std::string> lines;
    if (!session.isWayland()) return lines;
    const std::string desktop = lower(session.desktopName);
    // Tested by name and before the family, so that Hyprland never falls into the sway form below.
    const bool hyprland = desktop == "hyprland";
    // sway's syntax is also i3's; other wlroots compositors are told in the sway form, the one their
    // documentation most often starts from.
    const bool swayLike = !hyprland && (session.family == DesktopSession::Family::wlroots ||
                                        session.family == DesktopSession::Family::other);
    if (!hyprland && !swayLike) return lines;
    for (const auto& binding : bindings) {
        const std::string key = keyName(binding.keysym);
        // A binding without a key name is skipped, so the result can be shorter than `bindings`
        // and the two must not be matched by index.
        if (key.empty()) continue;
        lines.push_back(hyprland ? hyprlandLine(binding, key) : swayLine(binding, key));
    }
    return lines;
}

} // namespace Platform::Desktop
