/*
 * Checks DesktopSession::detect against a table of made-up environments. Each row's variables
 * reach detect through a lookup function over a map, so the answers do not depend on the session
 * the tests run in. The kind, family, names and description that come back are then compared with
 * the row.
 */
#include "Platform/Desktop/DesktopSession.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

using Platform::Desktop::DesktopSession;

namespace {

DesktopSession detect(const std::map<std::string, std::string>& environment) {
    // The lookup keeps unset apart from set but empty: a missing name gives nullopt, while
    // {"WAYLAND_DISPLAY", ""} gives an empty string. The row on blank values needs that
    // difference.
    return DesktopSession::detect([&](const char* name) -> std::optional<std::string> {
        auto it = environment.find(name);
        if (it == environment.end()) return std::nullopt;
        return it->second;
    });
}

// One environment and the whole session expected from it. An empty `waylandDisplay` is an
// expectation too: the X11 rows demand that no socket name is reported.
struct SessionCase {
    const char* what;
    std::map<std::string, std::string> environment;
    DesktopSession::Kind kind;
    DesktopSession::Family family;
    const char* desktopName;
    const char* waylandDisplay;
    const char* description;
};

} // namespace

TEST(DesktopSession, KindAndFamilyFromTheEnvironment) {
    using K = DesktopSession::Kind;
    using F = DesktopSession::Family;
    // Several rows differ in who has the last word. Type "x11" beats a socket, so "wayland-9" is
    // dropped and the display stays empty; type "tty" does not, so "wayland-2" makes the session
    // Wayland. With type "wayland" and no socket name, "wayland-0" is expected.
    const SessionCase cases[] = {
        {"nothing set", {}, K::x11, F::other, "", "", "X11"},
        {"plain X11 with a desktop", {{"XDG_SESSION_TYPE", "x11"}, {"XDG_CURRENT_DESKTOP", "XFCE"}}, K::x11,
         F::other, "XFCE", "", "X11 (XFCE)"},
        {"sway", {{"XDG_SESSION_TYPE", "wayland"}, {"WAYLAND_DISPLAY", "wayland-1"}, {"XDG_CURRENT_DESKTOP", "sway"}},
         K::wayland, F::wlroots, "sway", "wayland-1", "Wayland (sway)"},
        {"a Wayland session without a socket name uses the default one",
         {{"XDG_SESSION_TYPE", "Wayland"}, {"XDG_CURRENT_DESKTOP", "KDE"}}, K::wayland, F::kde, "KDE", "wayland-0",
         "Wayland (KDE)"},
        {"a list of desktop names: the known family wins",
         {{"XDG_SESSION_TYPE", "wayland"}, {"WAYLAND_DISPLAY", "w"}, {"XDG_CURRENT_DESKTOP", "ubuntu:GNOME"}},
         K::wayland, F::gnome, "GNOME", "w", "Wayland (GNOME)"},
        {"no type but a compositor socket is Wayland", {{"WAYLAND_DISPLAY", "/run/x/wl"}}, K::wayland, F::other, "",
         "/run/x/wl", "Wayland"},
        {"a tty login inside a compositor is Wayland",
         {{"XDG_SESSION_TYPE", "tty"}, {"WAYLAND_DISPLAY", "wayland-2"}, {"SWAYSOCK", "/run/sway.sock"}}, K::wayland,
         F::wlroots, "sway", "wayland-2", "Wayland (sway)"},
        {"an X11 session that also shows a nested compositor's socket stays X11",
         {{"XDG_SESSION_TYPE", "x11"}, {"WAYLAND_DISPLAY", "wayland-9"}, {"XDG_CURRENT_DESKTOP", "KDE"}}, K::x11,
         F::kde, "KDE", "", "X11 (KDE)"},
        {"Hyprland found by its instance when the name is missing",
         {{"XDG_SESSION_TYPE", "wayland"}, {"HYPRLAND_INSTANCE_SIGNATURE", "abc"}}, K::wayland, F::wlroots,
         "Hyprland", "wayland-0", "Wayland (Hyprland)"},
        {"the session desktop stands in for a missing current desktop",
         {{"XDG_SESSION_TYPE", "wayland"}, {"WAYLAND_DISPLAY", "w"}, {"XDG_SESSION_DESKTOP", "river"}}, K::wayland,
         F::wlroots, "river", "w", "Wayland (river)"},
        {"blank values count as unset", {{"XDG_SESSION_TYPE", " "}, {"WAYLAND_DISPLAY", ""}, {"XDG_CURRENT_DESKTOP", "::"}},
         K::x11, F::other, "", "", "X11"},
    };
    for (const auto& c : cases) {
        // Names the row in a failure message, as all rows share the same checks below.
        SCOPED_TRACE(c.what);
        const auto session = detect(c.environment);
        EXPECT_EQ(session.kind, c.kind);
        EXPECT_EQ(session.family, c.family);
        EXPECT_EQ(session.desktopName, c.desktopName);
        EXPECT_EQ(session.waylandDisplay, c.waylandDisplay);
        EXPECT_EQ(session.description(), c.description);
    }
}
