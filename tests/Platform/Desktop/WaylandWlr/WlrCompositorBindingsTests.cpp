/*
 * Checks the lines a user would put into a compositor's configuration to bind the commands.
 * Sessions are built by hand and passed with the same two bindings, so that only the session
 * decides the syntax, or that there are no lines at all.
 */
#include "Platform/Desktop/KeyMapping.h"
#include "Platform/Desktop/Wayland/WlrCompositorBindings.h"

#include <gtest/gtest.h>

using namespace Platform::Desktop;

namespace {

// The socket name is just a filler; the tests vary the desktop's name and family.
DesktopSession wayland(const char* desktop, DesktopSession::Family family) {
    DesktopSession session;
    session.kind = DesktopSession::Kind::wayland;
    session.family = family;
    session.desktopName = desktop;
    session.waylandDisplay = "wayland-1";
    return session;
}

// Keysyms with modifier bits: 0x20 is expected back as "space", and the super modifier as "Mod4"
// for sway but "SUPER" for Hyprland.
const std::vector<CompositorBinding> defaults{
    {0x20, modifierControl | modifierAlt, "parlandio --toggle"},
    {'z', modifierAlt | modifierShift | modifierSuper, "parlandio --correct"},
};

} // namespace

TEST(CompositorBindings, LinesInTheCompositorsOwnSyntax) {
    EXPECT_EQ(compositorBindingLines(wayland("sway", DesktopSession::Family::wlroots), defaults),
              (std::vector<std::string>{"bindsym Ctrl+Alt+space exec parlandio --toggle",
                                        "bindsym Alt+Shift+Mod4+z exec parlandio --correct"}));
    EXPECT_EQ(compositorBindingLines(wayland("Hyprland", DesktopSession::Family::wlroots), defaults),
              (std::vector<std::string>{"bind = CTRL ALT, space, exec, parlandio --toggle",
                                        "bind = ALT SHIFT SUPER, z, exec, parlandio --correct"}));
    // An unknown compositor gets the sway form, the one most of them start from.
    EXPECT_EQ(compositorBindingLines(wayland("", DesktopSession::Family::other), defaults).size(), 2u);
}

TEST(CompositorBindings, NoneWhereTheDesktopBindsKeysAnotherWay) {
    EXPECT_TRUE(compositorBindingLines(wayland("GNOME", DesktopSession::Family::gnome), defaults).empty());
    EXPECT_TRUE(compositorBindingLines(wayland("KDE", DesktopSession::Family::kde), defaults).empty());
    // Name and family are those of the sway session that does get lines, so the kind, left at its
    // default, must be what rules them out.
    DesktopSession x11;
    x11.desktopName = "sway";
    x11.family = DesktopSession::Family::wlroots;
    EXPECT_TRUE(compositorBindingLines(x11, defaults).empty());
    // A keysym without a name gives no line rather than a broken one.
    EXPECT_TRUE(compositorBindingLines(wayland("sway", DesktopSession::Family::wlroots), {{0x7fffffff, 0, "x"}}).empty());
}
