#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Platform::Desktop {

// GNOME's own custom shortcuts (the settings daemon's media-keys plugin), which run a command from
// any focus: Parlandio's two entries run `<program> --toggle` and `<program> --correct`. They are
// written only on the user's request and removed again on request; other custom shortcuts are
// left as they are.
class GnomeCustomShortcuts {
public:
    struct Entry {
        std::string path;    // the entry's settings path
        std::string name;    // shown in GNOME's keyboard settings
        std::string command; // run on the key
        std::string binding; // in GNOME's accelerator notation, "<Control><Alt>space"
    };

    // The shortcuts for the given keys (keysym and modifier keys as the hot-key sources take them)
    // and program.
    GnomeCustomShortcuts(std::string program, std::uint32_t toggleKeysym, std::uint32_t toggleModifiers,
                         std::uint32_t correctionKeysym, std::uint32_t correctionModifiers);

    // Whether the desktop's settings know custom shortcuts at all (the schema is installed).
    static bool isAvailable();
    // What install() writes, one entry per line, for the user to see before agreeing.
    std::string preview() const;
    const std::vector<Entry>& entries() const { return entries_; }
    // Writes both entries and lists them among the custom shortcuts. False when the settings
    // cannot be written or a key has no name there.
    bool install() const;
    // Takes both entries out again.
    static bool remove();
    // Whether Parlandio's entries are listed.
    static bool isInstalled();
    // Calls `changed` on the event loop whenever the list of custom shortcuts or the key of
    // Parlandio's toggle entry changes, for as long as the answer lives.
    static std::shared_ptr<void> watch(std::function<void()> changed);

    // Who in GNOME already binds this accelerator ("<Alt>space"): "<schema> <key>", such as
    // "org.gnome.desktop.wm.keybindings activate-window-menu", or a custom shortcut's name; absent
    // when the key is free. GNOME's settings daemon cannot grab a key that is taken, so a custom
    // shortcut on it never fires. Parlandio's own entries do not count.
    static std::optional<std::string> keyOwner(const std::string& accelerator);
    // The toggle entry as written, when Parlandio's entries are listed.
    static std::optional<std::string> installedToggleBinding();
    // The first of a few usual dictation keys that GNOME leaves free, in GNOME's notation.
    static std::optional<std::string> freeToggleKey();

    // "<Control><Alt>space"; empty for a keysym without a name there.
    static std::string accelerator(std::uint32_t keysym, std::uint32_t modifierKeys);

private:
    std::vector<Entry> entries_;
};

} // namespace Platform::Desktop
