/*
 * Registers two custom shortcuts in GNOME through GSettings, removes them, watches them and looks
 * up who already uses a key. A shortcut consists of an entry with name, command and binding at its
 * own path, plus that path in a shared list that also holds the user's shortcuts. Installing
 * therefore fills the entries before listing them, and removing takes out just the two paths
 * defined here. Accelerators are built from keysyms for writing, while lookups compare them in a
 * normalised form, since GNOME accepts several spellings of the same key. GSettings aborts on a
 * missing schema, so schemas are looked up before settings objects are created.
 */
#include "Platform/Desktop/Wayland/GnomeCustomShortcuts.h"

#include "Platform/Desktop/KeyMapping.h"

#include <gio/gio.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace Platform::Desktop {

namespace {

constexpr const char* kListSchema = "org.gnome.settings-daemon.plugins.media-keys";
// A relocatable schema: it has no path of its own, so its settings objects are created with an
// entry's path.
constexpr const char* kEntrySchema = "org.gnome.settings-daemon.plugins.media-keys.custom-keybinding";
constexpr const char* kListKey = "custom-keybindings";
constexpr const char* kBase = "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/";
// GSettings requires such a path to begin and end with a slash. Both paths also serve as identity:
// isOurs recognises our entries by them alone.
const std::string kTogglePath = std::string(kBase) + "parlandio-toggle/";
const std::string kCorrectionPath = std::string(kBase) + "parlandio-correct/";

struct SettingsDeleter {
    void operator()(GSettings* settings) const { g_object_unref(settings); }
};
using Settings = std::unique_ptr<GSettings, SettingsDeleter>;

// Guards g_settings_new and g_settings_new_with_path, which abort the process when the schema is
// not installed. The default source itself is null when no schemas are found, and TRUE extends the
// lookup to its parent sources.
bool schemaInstalled(const char* id) {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (!source) return false;
    GSettingsSchema* schema = g_settings_schema_source_lookup(source, id, TRUE);
    if (!schema) return false;
    g_settings_schema_unref(schema);
    return true;
}

// Copies the strings, so the array GLib allocated can be freed here.
std::vector<std::string> listed(GSettings* list) {
    std::vector<std::string> paths;
    gchar** values = g_settings_get_strv(list, kListKey);
    for (gchar** value = values; value && *value; ++value) paths.emplace_back(*value);
    g_strfreev(values);
    return paths;
}

// Replaces the whole list, so callers pass the paths to keep as well. The pointers borrow from
// `paths` for the duration of the call, and the array must end in null. False means the key is not
// writable.
bool setListed(GSettings* list, const std::vector<std::string>& paths) {
    std::vector<const gchar*> values;
    for (const auto& path : paths) values.push_back(path.c_str());
    values.push_back(nullptr);
    return g_settings_set_strv(list, kListKey, values.data());
}

bool isOurs(const std::string& path) {
    return path == kTogglePath || path == kCorrectionPath;
}

// Keys of the hot-key table by their keysym names, which GNOME's notation uses.
std::string keysymName(std::uint32_t keysym) {
    // Keysyms of lower-case letters and digits equal their ASCII codes, so the value is the name.
    // Upper-case letters are not covered and end in the empty result.
    if ((keysym >= 'a' && keysym <= 'z') || (keysym >= '0' && keysym <= '9'))
        return std::string(1, char(keysym));
    // Function keys are consecutive: 0xffbe gives F1, and 0xffc9 is 11 further on and gives F12.
    if (keysym >= 0xffbe && keysym <= 0xffc9) return "F" + std::to_string(keysym - 0xffbe + 1);
    switch (keysym) {
    case ' ':
        return "space";
    case '-':
        return "minus";
    case '=':
        return "equal";
    case '[':
        return "bracketleft";
    case ']':
        return "bracketright";
    case '\'':
        return "apostrophe";
    case ';':
        return "semicolon";
    case '\\':
        return "backslash";
    case ',':
        return "comma";
    case '/':
        return "slash";
    case '.':
        return "period";
    case '`':
        return "grave";
    case 0xff0d:
        return "Return";
    case 0xff09:
        return "Tab";
    case 0xff08:
        return "BackSpace";
    case 0xff1b:
        return "Escape";
    case 0xff51:
        return "Left";
    case 0xff52:
        return "Up";
    case 0xff53:
        return "Right";
    case 0xff54:
        return "Down";
    default:
        // An empty name marks a key that cannot be expressed; accelerator passes it on as an empty
        // binding, which install refuses.
        return {};
    }
}

// The program's path quoted for the command line GNOME splits like a shell.
std::string quoted(const std::string& program) {
    // A path without characters special to a shell stays as it is.
    if (program.find_first_of(" '\"\\$`") == std::string::npos) return program;
    std::string out = "'";
    // Nothing can be escaped inside single quotes, so a quote in the path closes the string, adds
    // an escaped quote and opens it again: /opt/it's/app becomes '/opt/it'\''s/app'.
    for (char c : program) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

} // namespace

GnomeCustomShortcuts::GnomeCustomShortcuts(std::string program, std::uint32_t toggleKeysym,
                                           std::uint32_t toggleModifiers, std::uint32_t correctionKeysym,
                                           std::uint32_t correctionModifiers) {
    // Quoted before the option is appended, so that the option remains a separate argument.
    const std::string command = quoted(program);
    entries_.push_back({kTogglePath, "Parlandio: Diktat starten/beenden", command + " --toggle",
                        accelerator(toggleKeysym, toggleModifiers)});
    entries_.push_back({kCorrectionPath, "Parlandio: Letztes Diktat korrigieren", command + " --correct",
                        accelerator(correctionKeysym, correctionModifiers)});
}

// Writes the modifiers in a fixed order before the key name: a space with Control and Alt gives
// "<Control><Alt>space". Modifier bits other than the four tested are dropped, and an unknown key
// gives an empty string rather than bare modifiers.
std::string GnomeCustomShortcuts::accelerator(std::uint32_t keysym, std::uint32_t modifierKeys) {
    std::string name = keysymName(keysym);
    if (name.empty()) return {};
    std::string text;
    if (modifierKeys & modifierControl) text += "<Control>";
    if (modifierKeys & modifierAlt) text += "<Alt>";
    if (modifierKeys & modifierShift) text += "<Shift>";
    if (modifierKeys & modifierSuper) text += "<Super>";
    return text + name;
}

bool GnomeCustomShortcuts::isAvailable() {
    return schemaInstalled(kListSchema) && schemaInstalled(kEntrySchema);
}

// Builds the text from the same entries install writes, without reading or changing any setting.
std::string GnomeCustomShortcuts::preview() const {
    std::string text;
    for (const auto& entry : entries_)
        text += entry.path + ": name='" + entry.name + "' command='" + entry.command + "' binding='" +
                entry.binding + "'\n";
    text += std::string(kListSchema) + " " + kListKey + ": + " + kTogglePath + ", " + kCorrectionPath + "\n";
    return text;
}

bool GnomeCustomShortcuts::install() const {
    if (!isAvailable()) return false;
    // Checked for both entries before the first write, so a key that cannot be expressed leaves
    // the settings untouched.
    for (const auto& entry : entries_)
        if (entry.binding.empty()) return false;
    // Entries are written before the list names them, so whoever reacts to the list finds them
    // filled in. If a write fails, the list has not been changed yet.
    for (const auto& entry : entries_) {
        Settings settings(g_settings_new_with_path(kEntrySchema, entry.path.c_str()));
        if (!g_settings_set_string(settings.get(), "name", entry.name.c_str()) ||
            !g_settings_set_string(settings.get(), "command", entry.command.c_str()) ||
            !g_settings_set_string(settings.get(), "binding", entry.binding.c_str()))
            return false;
    }
    Settings list(g_settings_new(kListSchema));
    auto paths = listed(list.get());
    // Appends only missing paths: installing again adds no duplicate, and the user's own shortcuts
    // keep their places.
    for (const auto& entry : entries_)
        if (std::find(paths.begin(), paths.end(), entry.path) == paths.end()) paths.push_back(entry.path);
    const bool written = setListed(list.get(), paths);
    // GSettings writes asynchronously; this waits until the pending writes are done, which matters
    // when the process exits soon afterwards.
    g_settings_sync();
    return written;
}

bool GnomeCustomShortcuts::remove() {
    if (!isAvailable()) return false;
    Settings list(g_settings_new(kListSchema));
    auto paths = listed(list.get());
    // Taken off the list first, so that the entries are no longer listed when their keys are
    // reset. Other paths keep their order.
    paths.erase(std::remove_if(paths.begin(), paths.end(), isOurs), paths.end());
    bool done = setListed(list.get(), paths);
    for (const auto& path : {kTogglePath, kCorrectionPath}) {
        Settings settings(g_settings_new_with_path(kEntrySchema, path.c_str()));
        // Resetting drops the stored values, so the keys fall back to the schema's defaults. The
        // return value reports the list write alone.
        for (const char* key : {"name", "command", "binding"}) g_settings_reset(settings.get(), key);
    }
    g_settings_sync();
    return done;
}

// One of the two paths in the list is enough to count as installed.
bool GnomeCustomShortcuts::isInstalled() {
    if (!isAvailable()) return false;
    Settings list(g_settings_new(kListSchema));
    auto paths = listed(list.get());
    return std::any_of(paths.begin(), paths.end(), isOurs);
}

namespace {
// The list of custom shortcuts and Parlandio's toggle entry: writing the shortcuts again on another
// key changes only the entry's binding, removing them only the list.
struct ListWatch {
    Settings list;
    Settings toggle;
    std::function<void()> changed;
    gulong listHandler = 0;
    gulong toggleHandler = 0;
    // The handlers carry a raw pointer to this object. The destructor body runs before the members
    // are released, so both are disconnected while the settings objects still exist; an id of 0
    // means never connected.
    ~ListWatch() {
        if (listHandler) g_signal_handler_disconnect(list.get(), listHandler);
        if (toggleHandler) g_signal_handler_disconnect(toggle.get(), toggleHandler);
    }
};
} // namespace

// The returned handle owns the watch: releasing its last copy runs ~ListWatch, since a
// shared_ptr<void> made from a typed one keeps the original deleter. Null means the schemas are
// not installed. Notifications need a running GLib main context, the one that was the thread's
// default when the settings objects were created.
std::shared_ptr<void> GnomeCustomShortcuts::watch(std::function<void()> changed) {
    if (!isAvailable()) return nullptr;
    auto watch = std::make_shared<ListWatch>();
    watch->list.reset(g_settings_new(kListSchema));
    watch->toggle.reset(g_settings_new_with_path(kEntrySchema, kTogglePath.c_str()));
    watch->changed = std::move(changed);
    // GSettings tells of a change only for a key that was read since.
    g_strfreev(g_settings_get_strv(watch->list.get(), kListKey));
    g_free(g_settings_get_string(watch->toggle.get(), "binding"));
    // The signal detail limits the handler to this one key.
    watch->listHandler = g_signal_connect(watch->list.get(), "changed::custom-keybindings",
                                          G_CALLBACK(+[](GSettings* list, gchar*, gpointer data) {
                                              // The value is discarded; reading it again keeps the
                                              // next change being reported.
                                              g_strfreev(g_settings_get_strv(list, kListKey));
                                              auto* self = static_cast<ListWatch*>(data);
                                              if (self->changed) self->changed();
                                          }),
                                          watch.get());
    // The list stays the same when just the key changes, so the binding needs its own handler.
    watch->toggleHandler = g_signal_connect(watch->toggle.get(), "changed::binding",
                                            G_CALLBACK(+[](GSettings* toggle, gchar*, gpointer data) {
                                                g_free(g_settings_get_string(toggle, "binding"));
                                                auto* self = static_cast<ListWatch*>(data);
                                                if (self->changed) self->changed();
                                            }),
                                            watch.get());
    return watch;
}

namespace {

// The keybinding lists GNOME's shell, window manager and settings daemon grab from.
constexpr const char* kKeybindingSchemas[] = {
    "org.gnome.desktop.wm.keybindings",
    "org.gnome.shell.keybindings",
    "org.gnome.mutter.keybindings",
    "org.gnome.mutter.wayland.keybindings",
    "org.gnome.settings-daemon.plugins.media-keys",
};

// An accelerator in one form for comparing: the modifier names GNOME accepts folded to one each,
// sorted, and the key in lower case ("<Primary><Alt>Space" and "<Alt><Control>space" are equal).
std::string canonical(const std::string& accelerator) {
    // Turns "<Mod4><Ctrl>F9" into "<control><super>f9": names are lowered and folded, then sorted.
    // An empty result means there is nothing to compare.
    std::vector<std::string> modifiers;
    std::size_t at = 0;
    while (at < accelerator.size() && accelerator[at] == '<') {
        const std::size_t end = accelerator.find('>', at);
        // A modifier without its closing bracket makes the whole accelerator unusable.
        if (end == std::string::npos) return {};
        std::string name;
        for (char c : accelerator.substr(at + 1, end - at - 1))
            name += char(std::tolower(static_cast<unsigned char>(c)));
        if (name == "ctrl" || name == "primary") name = "control";
        if (name == "mod4") name = "super";
        if (name == "mod1") name = "alt";
        modifiers.push_back(name);
        at = end + 1;
    }
    std::string key;
    for (char c : accelerator.substr(at)) key += char(std::tolower(static_cast<unsigned char>(c)));
    // Covers an empty binding, the usual way to disable a shortcut, as well as modifiers without a
    // key.
    if (key.empty()) return {};
    std::sort(modifiers.begin(), modifiers.end());
    // unique removes neighbours only, so it relies on the sort; "<Ctrl><Primary>a" ends as
    // "<control>a".
    modifiers.erase(std::unique(modifiers.begin(), modifiers.end()), modifiers.end());
    std::string text;
    for (const auto& modifier : modifiers) text += "<" + modifier + ">";
    return text + key;
}

// Accepts a single string or a string array, as keybinding schemas use both. Values of other
// types, such as numbers or booleans, give an empty list, which lets keyOwner walk all keys of a
// schema.
std::vector<std::string> bindingsOf(GSettings* settings, const char* key) {
    std::vector<std::string> bindings;
    GVariant* value = g_settings_get_value(settings, key);
    if (!value) return bindings;
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
        bindings.emplace_back(g_variant_get_string(value, nullptr));
    } else if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING_ARRAY)) {
        const gchar** strings = g_variant_get_strv(value, nullptr);
        for (const gchar** s = strings; s && *s; ++s) bindings.emplace_back(*s);
        // Frees just the array: the strings belong to the variant and must be copied before it is
        // released.
        g_free(strings);
    }
    g_variant_unref(value);
    return bindings;
}

} // namespace

// Searches GNOME's own bindings first, then the user's custom shortcuts. The answer is a schema id
// and key for the former, and a shortcut's name for the latter. No value means that no owner was
// found, which includes an accelerator that cannot be parsed.
std::optional<std::string> GnomeCustomShortcuts::keyOwner(const std::string& accelerator) {
    const std::string wanted = canonical(accelerator);
    if (wanted.empty()) return std::nullopt;
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (!source) return std::nullopt;
    for (const char* id : kKeybindingSchemas) {
        GSettingsSchema* schema = g_settings_schema_source_lookup(source, id, TRUE);
        // Which of these schemas exist depends on the installation, so a missing one is skipped
        // instead of ending the search.
        if (!schema) continue;
        Settings settings(g_settings_new(id));
        gchar** keys = g_settings_schema_list_keys(schema);
        std::optional<std::string> owner;
        for (gchar** key = keys; key && *key && !owner; ++key)
            for (const auto& binding : bindingsOf(settings.get(), *key))
                if (canonical(binding) == wanted) owner = std::string(id) + " " + *key;
        g_strfreev(keys);
        g_settings_schema_unref(schema);
        // Returned only after the key list and schema have been released.
        if (owner) return owner;
    }
    // The user's own custom shortcuts.
    if (!isAvailable()) return std::nullopt;
    Settings list(g_settings_new(kListSchema));
    for (const auto& path : listed(list.get())) {
        // Our own entries do not count as owners, so a key we already hold is still reported as
        // available to us.
        if (isOurs(path)) continue;
        Settings entry(g_settings_new_with_path(kEntrySchema, path.c_str()));
        gchar* binding = g_settings_get_string(entry.get(), "binding");
        const bool same = binding && canonical(binding) == wanted;
        g_free(binding);
        if (!same) continue;
        gchar* name = g_settings_get_string(entry.get(), "name");
        // A shortcut without a name is identified by its settings path.
        std::string owner = name && *name ? name : path;
        g_free(name);
        return owner;
    }
    return std::nullopt;
}

// No value means not installed, which differs from an installed entry whose binding is empty.
std::optional<std::string> GnomeCustomShortcuts::installedToggleBinding() {
    if (!isInstalled()) return std::nullopt;
    Settings entry(g_settings_new_with_path(kEntrySchema, kTogglePath.c_str()));
    gchar* binding = g_settings_get_string(entry.get(), "binding");
    std::optional<std::string> result;
    if (binding) result = binding;
    g_free(binding);
    return result;
}

std::optional<std::string> GnomeCustomShortcuts::freeToggleKey() {
    // Tried in order of preference: if <Control><Alt>space has an owner, <Control><Super>space is
    // next. No value is returned when all four are in use.
    for (const char* candidate :
         {"<Control><Alt>space", "<Control><Super>space", "<Control><Alt>d", "<Super>F9"})
        if (!keyOwner(candidate)) return std::string(candidate);
    return std::nullopt;
}

} // namespace Platform::Desktop
