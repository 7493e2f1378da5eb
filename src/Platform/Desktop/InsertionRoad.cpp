#include "Platform/Desktop/InsertionRoad.h"

#include <linux/input-event-codes.h>

#include <cctype>

namespace Platform::Desktop {

namespace {

struct Terminal {
    const char* name;           // X11 instance or class, or Wayland app id, in lower case
    bool pastesOnControlShiftV; // the clipboard; Shift+Insert pastes the primary selection
};

// Terminal emulators by the names their windows carry; any other name with "terminal" in it counts
// as one that pastes on Ctrl+Shift+V (the VTE-based ones: lxterminal, xfce4-terminal, ...).
constexpr Terminal kTerminals[] = {
    {"xterm", false},
    {"uxterm", false},
    {"urxvt", false},
    {"rxvt", false},
    {"eterm", false},
    {"aterm", false},
    {"konsole", true},
    {"org.kde.konsole", true},
    {"gnome-terminal-server", true},
    {"org.gnome.console", true},
    {"kgx", true},
    {"kitty", true},
    {"alacritty", true},
    {"org.wezfurlong.wezterm", true},
    {"wezterm", true},
    {"foot", true},
    {"footclient", true},
    {"terminator", true},
    {"tilix", true},
    {"com.gexperts.tilix", true},
    {"sakura", true},
    {"terminology", true},
    {"guake", true},
    {"tilda", true},
    {"st", true},
    {"st-256color", true},
    {"ptyxis", true},
    {"org.gnome.ptyxis", true},
    {"mlterm", true},
    {"cool-retro-term", true},
    {"blackbox", true},
    {"com.raggesilver.blackbox", true},
};

std::string lowerCase(const std::string& text) {
    std::string lower;
    for (char c : text) lower += char(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

const Terminal* findTerminal(const std::string& name) {
    static constexpr Terminal kAnyTerminal{"terminal", true};
    const std::string lower = lowerCase(name);
    if (lower.empty()) return nullptr;
    for (const Terminal& terminal : kTerminals)
        if (lower == terminal.name) return &terminal;
    if (lower.find("terminal") != std::string::npos) return &kAnyTerminal;
    return nullptr;
}

} // namespace

std::string_view toString(InsertionRoad road) {
    switch (road) {
    case InsertionRoad::accessibility:
        return "accessibility";
    case InsertionRoad::inputMethod:
        return "input method";
    case InsertionRoad::virtualKeyboard:
        return "virtual keyboard";
    case InsertionRoad::fakeInput:
        return "fake input";
    case InsertionRoad::remoteDesktopPortal:
        return "RemoteDesktop portal";
    case InsertionRoad::xtestPaste:
        return "XTest paste";
    case InsertionRoad::clipboardOnly:
        return "clipboard only";
    }
    return "clipboard only";
}

std::string_view toString(PasteKeys keys) {
    switch (keys) {
    case PasteKeys::controlV:
        return "Ctrl+V";
    case PasteKeys::shiftInsert:
        return "Shift+Insert";
    case PasteKeys::controlShiftV:
        return "Ctrl+Shift+V";
    case PasteKeys::none:
        return "none";
    }
    return "none";
}

std::vector<std::uint32_t> pasteKeyCodes(PasteKeys keys) {
    switch (keys) {
    case PasteKeys::shiftInsert:
        return {KEY_LEFTSHIFT, KEY_INSERT};
    case PasteKeys::controlShiftV:
        return {KEY_LEFTCTRL, KEY_LEFTSHIFT, KEY_V};
    case PasteKeys::controlV:
        return {KEY_LEFTCTRL, KEY_V};
    case PasteKeys::none:
        return {};
    }
    return {};
}

bool isTerminalApplication(const std::string& name) {
    return findTerminal(name) != nullptr;
}

PasteKeys pasteKeysFor(const std::optional<std::vector<std::string>>& application, bool selectionSettable) {
    if (selectionSettable) return PasteKeys::shiftInsert;
    // A window nobody can name may be a terminal, where Ctrl+V types a control character and
    // Shift+Insert pastes an old selection: no chord is safe there, the text stays on the clipboard.
    if (!application) return PasteKeys::none;
    for (const std::string& name : *application)
        if (const Terminal* terminal = findTerminal(name))
            return terminal->pastesOnControlShiftV ? PasteKeys::controlShiftV : PasteKeys::none;
    return PasteKeys::controlV;
}

} // namespace Platform::Desktop
