#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace Platform::Desktop {

// Reads a file for the scan; absent when it cannot be read.
using ConfigFileReader = std::function<std::optional<std::string>(const std::filesystem::path&)>;

// Whether sway's configuration binds a key to `parlandio --toggle` (wherever the program lies): a
// live `bindsym`/`bindcode` line or a line of such a block, never a comment, followed into the
// files it `include`s (paths relative to `folder`, the including file's folder; `~`, variables and
// wildcards expanded as sway does). Lines continued with a backslash count as one.
bool swayConfigBindsToggle(const std::string& config, const std::filesystem::path& folder,
                           const ConfigFileReader& read);
bool swayConfigBindsToggle(const std::string& config, const std::filesystem::path& folder);

// The configuration file the sway behind this IPC socket loaded: the one given on its command line
// (`-c`/`--config`), else the first of the places sway looks in. Empty when it cannot be told.
std::filesystem::path swayConfigFile(const std::string& ipcSocket);

} // namespace Platform::Desktop
