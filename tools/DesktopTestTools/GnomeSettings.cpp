/*
 * Reads and writes GNOME's custom keyboard shortcuts through GSettings: one list of paths, and
 * under each path an entry with its own values.
 */
#include "DesktopTestTools/GnomeSettings.h"

#include <gio/gio.h>

#include <cstdlib>

namespace ParlandioTest {

namespace {

constexpr const char* listSchema = "org.gnome.settings-daemon.plugins.media-keys";
constexpr const char* entrySchema = "org.gnome.settings-daemon.plugins.media-keys.custom-keybinding";

} // namespace

// Must run before the first GSettings object is made, as GIO picks its default backend once; the
// values then live in this process only.
bool useMemorySettings() {
    return setenv("GSETTINGS_BACKEND", "memory", 1) == 0;
}

std::vector<std::string> customShortcutPaths() {
    GSettings* settings = g_settings_new(listSchema);
    gchar** values = g_settings_get_strv(settings, "custom-keybindings");
    std::vector<std::string> paths;
    for (gchar** value = values; *value; ++value) paths.emplace_back(*value);
    g_strfreev(values);
    g_object_unref(settings);
    return paths;
}

void setCustomShortcutPaths(const std::vector<std::string>& paths) {
    std::vector<const gchar*> values;
    for (const std::string& path : paths) values.push_back(path.c_str());
    // GLib finds the end of the list by this null pointer, so an empty list needs it too.
    values.push_back(nullptr);
    GSettings* settings = g_settings_new(listSchema);
    g_settings_set_strv(settings, "custom-keybindings", values.data());
    g_object_unref(settings);
}

std::string customShortcutValue(const std::string& path, const char* key) {
    // This schema has no fixed path, so the entry's own is given.
    GSettings* settings = g_settings_new_with_path(entrySchema, path.c_str());
    gchar* value = g_settings_get_string(settings, key);
    std::string text = value;
    g_free(value);
    g_object_unref(settings);
    return text;
}

} // namespace ParlandioTest
