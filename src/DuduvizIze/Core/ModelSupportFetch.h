#pragma once

// The model-support configuration and recommendations from the model repository. None of these
// throws: every failure of the hub, the file or its JSON falls back to the built-in table.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "DuduvizIze/Core/ModelSupportConfig.h"

namespace Hub {
class HubApi;
}

namespace dz {

// The running device's identifier (its hardware model, e.g. "Mac14,2").
std::string deviceIdentifier();

// Lists the repository's files matching `remoteConfigName` (revision "main"), downloads the first
// match and decodes it (merged with the built-in table for the repository family); the built-in
// configuration when nothing matches or anything fails, with a log line saying why.
ModelSupportConfig fetchModelSupportConfig(const std::string& repo,
                                           const std::optional<std::filesystem::path>& downloadBase,
                                           const std::optional<std::string>& token,
                                           const std::string& remoteConfigName, const std::string& endpoint);
// The same through a given hub client.
ModelSupportConfig fetchModelSupportConfig(const Hub::HubApi& hub, const std::string& repo,
                                           const std::string& remoteConfigName);

// Reads and decodes a downloaded model-support file; throws the read or decoding error.
ModelSupportConfig readModelSupportConfig(const std::filesystem::path& file);

// The supported models of the running device that match any of the glob patterns, as ordered model
// folder names (formatModelFiles); no patterns give no names.
std::vector<std::string> fetchAvailableModels(const std::string& repo,
                                              const std::vector<std::string>& patterns,
                                              const std::optional<std::filesystem::path>& downloadBase,
                                              const std::optional<std::string>& token,
                                              const std::string& remoteConfigName,
                                              const std::string& endpoint);

// The running device's models from the built-in table.
ModelSupport recommendedModels();

// The running device's models from the repository's configuration.
ModelSupport recommendedRemoteModels(const std::string& repo,
                                     const std::optional<std::filesystem::path>& downloadBase,
                                     const std::optional<std::string>& token,
                                     const std::string& remoteConfigName, const std::string& endpoint);

} // namespace dz
