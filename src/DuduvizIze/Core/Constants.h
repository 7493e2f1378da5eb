#pragma once

#include <string>
#include <string_view>

namespace dz::Constants {

// The model-support file of a model repository.
inline constexpr std::string_view defaultRemoteConfigName = "config.json";

// The model hub's address when nothing overrides it.
inline constexpr std::string_view builtInRemoteEndpoint = "https://huggingface.co";

// The environment variable that points every download at another hub.
inline constexpr const char* remoteEndpointVariable = "HUB_ENDPOINT";

// The model hub's default endpoint: HUB_ENDPOINT when it is set and not empty, else the built-in
// address. Read at every call, so a test or a mirror can redirect the whole download road.
std::string defaultRemoteEndpoint();

// No repository of ready-made model folders is named by default: without one, a variant comes
// from its public checkpoint on the hub and is converted on this machine (CheckpointInstall.h).

} // namespace dz::Constants
