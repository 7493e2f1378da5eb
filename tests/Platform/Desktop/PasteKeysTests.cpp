// The paste chord chosen for the window with the focus, from the names the desktop gives it.
#include "Platform/Desktop/InsertionRoad.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using Platform::Desktop::isTerminalApplication;
using Platform::Desktop::PasteKeys;
using Platform::Desktop::pasteKeysFor;

namespace {

using Names = std::optional<std::vector<std::string>>;

TEST(PasteKeysTest, TerminalsAreKnownByTheirWindowClassOrAppId) {
    for (const char* terminal :
         {"XTerm", "xterm", "Lxterminal", "Gnome-terminal", "gnome-terminal-server", "org.gnome.Terminal",
          "org.gnome.Console", "kgx", "konsole", "org.kde.konsole", "URxvt", "kitty", "Alacritty",
          "org.wezfurlong.wezterm", "foot", "xfce4-terminal", "st-256color"})
        EXPECT_TRUE(isTerminalApplication(terminal)) << terminal;
    for (const char* other : {"", "Mousepad", "org.xfce.mousepad", "Zenity", "firefox", "Gedit",
                              "ParlandioTarget", "stash", "org.kde.kate"})
        EXPECT_FALSE(isTerminalApplication(other)) << other;
}

TEST(PasteKeysTest, TheChordPastesTheClipboardTheTextIsOn) {
    struct Case {
        Names names;
        bool selectionSettable;
        PasteKeys keys;
    };
    const std::vector<Case> cases{
        // With the primary selection set too, Shift+Insert pastes in terminals and text fields alike,
        // also in a window nobody can name or a terminal started under a name of its own.
        {std::nullopt, true, PasteKeys::shiftInsert},
        {Names{{"mousepad", "Mousepad"}}, true, PasteKeys::shiftInsert},
        {Names{{"my-notes"}}, true, PasteKeys::shiftInsert},
        {Names{{"org.kde.konsole"}}, true, PasteKeys::shiftInsert},
        // Without it (KWin's data control) a terminal would paste an old selection on Shift+Insert:
        // it gets its clipboard chord, and one without such a chord gets none at all.
        {Names{{"org.kde.konsole", "konsole", "org.kde.konsole"}}, false, PasteKeys::controlShiftV},
        {Names{{"org.gnome.Terminal"}}, false, PasteKeys::controlShiftV},
        {Names{{"org.gnome.Console"}}, false, PasteKeys::controlShiftV},
        {Names{{"kitty"}}, false, PasteKeys::controlShiftV},
        {Names{{"Alacritty"}}, false, PasteKeys::controlShiftV},
        {Names{{"org.wezfurlong.wezterm"}}, false, PasteKeys::controlShiftV},
        {Names{{"foot"}}, false, PasteKeys::controlShiftV},
        {Names{{"xterm", "XTerm"}}, false, PasteKeys::none},
        {Names{{"org.xfce.mousepad"}}, false, PasteKeys::controlV},
        // A window nobody can name (KWin's script not running) might be a terminal: Ctrl+V would
        // type ^V there, Shift+Insert paste an old selection. No chord; the text stays on the clipboard.
        {std::nullopt, false, PasteKeys::none},
    };
    for (const Case& c : cases) {
        const std::string name = c.names ? c.names->front() : "(unknown)";
        EXPECT_EQ(pasteKeysFor(c.names, c.selectionSettable), c.keys) << name << " " << c.selectionSettable;
    }
}

} // namespace
