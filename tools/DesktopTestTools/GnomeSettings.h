#pragma once

#include <string>
#include <vector>

namespace ParlandioTest {

// GNOME's custom shortcuts in the desktop settings, as the desktop reads them back.

// Keeps the desktop settings in this process's memory, so the user's own are never touched. Call it
// before anything opens the settings; answers whether the choice was made.
bool useMemorySettings();

// A custom shortcut of the user's own, for a test to list before Parlandio writes its own.
inline constexpr const char* userShortcutPath =
    "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/custom0/";

// The paths of the custom shortcuts GNOME lists, in order.
std::vector<std::string> customShortcutPaths();
// Lists exactly these paths.
void setCustomShortcutPaths(const std::vector<std::string>& paths);
// One key ("name", "command" or "binding") of the custom shortcut at the path; empty when unset.
std::string customShortcutValue(const std::string& path, const char* key);

} // namespace ParlandioTest
