#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "DuduvizIze/Core/Constants.h"
#include "Platform/Foundation/Json.h"

namespace dz {

// A list as the model-support messages print it: ["a", "b"].
std::string listDescription(const std::vector<std::string>& items);

// The models of one device class.
struct ModelSupport {
    std::string defaultModel;           // the model used when none is named (JSON key "default")
    std::vector<std::string> supported; // in the file's order
    std::vector<std::string> disabled;  // known models the class lacks; derived, never coded

    friend bool operator==(const ModelSupport&, const ModelSupport&) = default;
};

// One device class, named by hardware model identifiers or their prefixes.
struct DeviceSupport {
    std::optional<std::string> chips; // informational, e.g. "M2, M3, M4"
    std::vector<std::string> identifiers;
    ModelSupport models;

    friend bool operator==(const DeviceSupport&, const DeviceSupport&) = default;
};

// Which models suit which devices.
struct ModelSupportConfig {
    std::string repoName;
    std::string repoVersion;
    std::vector<DeviceSupport> deviceSupports; // order decides ties when matching
    std::vector<std::string> knownModels;      // derived: every supported name once, first occurrence first
    DeviceSupport defaultSupport;              // derived: the class of devices that match none

    friend bool operator==(const ModelSupportConfig&, const ModelSupportConfig&) = default;

    // Merges the built-in table into the given classes when `includeFallback` is on and the
    // built-in name ("duduvizize-coreml-fallback") contains `repoName`; then derives knownModels,
    // each class's disabled list (in knownModels order) and defaultSupport.
    ModelSupportConfig(std::string repoName, std::string repoVersion,
                       std::vector<DeviceSupport> deviceSupports, bool includeFallback = true);

    // The models of the class whose identifier is the longest prefix of `deviceIdentifier` (the
    // first of equally long ones); defaultSupport's models when none matches. Logs one line.
    ModelSupport modelSupport(std::string_view deviceIdentifier) const;

    // The remote classes first (extended by the supported models of the first built-in class
    // sharing an identifier), then the built-in classes no remote class shares an identifier with.
    static std::vector<DeviceSupport> mergeDeviceSupport(const std::vector<DeviceSupport>& remote,
                                                         const std::vector<DeviceSupport>& fallback);

    // JSON form of the model-support file: "name", "version", "device_support" with "chips"
    // (optional), "identifiers" and "models" ("default", "supported"). Decoding runs the
    // initializer with the fallback merge. Throws DecodingError naming the key at fault.
    std::string toJson(bool pretty = false) const;
    static ModelSupportConfig fromJson(std::string_view json);
    static ModelSupportConfig fromJson(const Json::Value& value, const std::string& codingPath = "");
};

namespace Constants {
// The built-in configuration, built once on first use (thread-safe).
const ModelSupportConfig& fallbackModelSupportConfig();
// The built-in configuration's known models (22 names).
const std::vector<std::string>& knownModels();
} // namespace Constants

// (config, else the built-in one).modelSupport(deviceIdentifier).
ModelSupport modelSupport(std::string_view deviceIdentifier, const ModelSupportConfig* config = nullptr);
// The (default, disabled) pair of the same.
std::pair<std::string, std::vector<std::string>> modelSupportPair(std::string_view deviceIdentifier,
                                                                  const ModelSupportConfig* config = nullptr);

namespace ModelUtilities {

// (config, else the built-in one).modelSupport(deviceIdentifier).
ModelSupport modelSupport(std::string_view deviceIdentifier, const ModelSupportConfig* config = nullptr);

// The distinct model folder names among repository file paths, ordered by model size group (the
// first variant description each name contains) and by name inside a group. A folder counts when
// it contains a small variant's description followed by "/" or a large variant's description.
std::vector<std::string> formatModelFiles(const std::vector<std::string>& files);

} // namespace ModelUtilities

} // namespace dz
