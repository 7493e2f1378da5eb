#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace Platform::Desktop {

// The kind of graphical session the application runs in, read once at start from the environment.
// It decides which roads serve the hot keys, the insertion and the clipboard; nothing above the
// desktop layer asks for it.
struct DesktopSession {
    enum class Kind { x11, wayland };
    // Desktops whose own services we talk to. `wlroots` covers the compositors built on wlroots
    // (sway, Hyprland, river, ...), which offer the input-method, virtual-keyboard and
    // data-control protocols.
    enum class Family { gnome, kde, wlroots, other };

    Kind kind = Kind::x11;
    Family family = Family::other;
    // The desktop's own name as the session gives it ("sway", "KDE", "GNOME"); empty when unknown.
    std::string desktopName;
    // The Wayland socket (name or path) for a Wayland session; empty on X11.
    std::string waylandDisplay;

    bool isWayland() const { return kind == Kind::wayland; }
    bool isSway() const;
    // For the log and the settings: "Wayland (sway)", "X11 (XFCE)", "X11".
    std::string description() const;

    // Reads XDG_SESSION_TYPE, WAYLAND_DISPLAY and XDG_CURRENT_DESKTOP (plus the sockets some
    // compositors announce when the desktop name is missing) through `getenv`.
    using Environment = std::function<std::optional<std::string>(const char* name)>;
    static DesktopSession detect(const Environment& getenv);
    static DesktopSession detect();

    bool operator==(const DesktopSession&) const = default;
};

std::string_view toString(DesktopSession::Family family);

} // namespace Platform::Desktop
