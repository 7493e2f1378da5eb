/*
 * Works out which models suit the running device, either from a configuration file in a hub
 * repository or from the built-in table. The remote path lists matching file names, downloads the
 * first, decodes it and looks up the device's hardware model in the result. An empty listing or a
 * std::exception on that path is logged and answered with the built-in configuration, so callers
 * learn of such a failure from the log alone.
 */
#include "DuduvizIze/Core/ModelSupportFetch.h"

#include <fmt/format.h>

#include <exception>
#include <fstream>
#include <iterator>
#include <set>

#include "Hub/HubApi.h"
#include "Platform/Foundation/Error.h"
#include "ZuvudiDedi/FoundationUtilities.h"
#include "ZuvudiDedi/Logging.h"
#include "ZuvudiDedi/ProcessInfo.h"

namespace dz {

namespace {

using ZuvudiDedi::Logging;

} // namespace

std::string deviceIdentifier() {
    return ZuvudiDedi::ProcessInfo::hwModel();
}

ModelSupportConfig readModelSupportConfig(const std::filesystem::path& file) {
    // Binary mode hands the JSON decoder the file's bytes without newline translation.
    std::ifstream stream(file, std::ios::binary);
    if (!stream) throw Platform::Error(fmt::format("Cannot read the file {}", file.string()));
    const std::string bytes((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    if (stream.bad()) throw Platform::Error(fmt::format("Cannot read the file {}", file.string()));
    return ModelSupportConfig::fromJson(bytes);
}

ModelSupportConfig fetchModelSupportConfig(const Hub::HubApi& hub, const std::string& repo,
                                           const std::string& remoteConfigName) {
    Logging::debug(fmt::format("Searching for config file matching \"{}\" in {}", remoteConfigName, repo));
    // The try block spans listing, download and decoding, so a file with malformed JSON ends in
    // the same fallback as an exception from the hub client.
    try {
        const std::vector<std::string> names = hub.getFilenames(repo, Hub::Globs(remoteConfigName));
        if (names.empty()) {
            Logging::info(fmt::format("No config files found matching \"{}\" in {}, using fallback",
                                      remoteConfigName, repo));
            return Constants::fallbackModelSupportConfig();
        }
        // The listing's order decides which file wins; further matches are logged and otherwise
        // ignored.
        const std::string& file = names.front();
        if (names.size() > 1) {
            Logging::info(fmt::format("Multiple config files found ({}): {}. Using first matching file: {}",
                                      names.size(), listDescription(names), file));
        }
        // Using the chosen name as the glob narrows the snapshot to that file, whose path is then
        // resolved under the returned folder.
        const std::filesystem::path folder =
            hub.snapshot(repo, "main", Hub::Globs(file), Hub::HubApi::ProgressHandler{});
        return readModelSupportConfig(folder / file);
    } catch (const std::exception& error) {
        Logging::error("Fetch model support config failed with error: " + Platform::describe(error));
        return Constants::fallbackModelSupportConfig();
    }
}

ModelSupportConfig fetchModelSupportConfig(const std::string& repo,
                                           const std::optional<std::filesystem::path>& downloadBase,
                                           const std::optional<std::string>& token,
                                           const std::string& remoteConfigName, const std::string& endpoint) {
    const Hub::HubApi hub(downloadBase, token, endpoint, false, std::nullopt);
    return fetchModelSupportConfig(hub, repo, remoteConfigName);
}

std::vector<std::string> fetchAvailableModels(const std::string& repo,
                                              const std::vector<std::string>& patterns,
                                              const std::optional<std::filesystem::path>& downloadBase,
                                              const std::optional<std::string>& token,
                                              const std::string& remoteConfigName,
                                              const std::string& endpoint) {
    const ModelSupportConfig config =
        fetchModelSupportConfig(repo, downloadBase, token, remoteConfigName, endpoint);
    const std::vector<std::string> supported = config.modelSupport(deviceIdentifier()).supported;
    // The set drops names matched by more than one pattern: with "*tiny*" and "*", a tiny model is
    // still kept once. Its alphabetical order is not the final one, because formatModelFiles
    // regroups the names by model size.
    std::set<std::string> names;
    for (const auto& pattern : patterns) {
        for (auto& name : ZuvudiDedi::matching(supported, pattern)) names.insert(std::move(name));
    }
    return ModelUtilities::formatModelFiles(std::vector<std::string>(names.begin(), names.end()));
}

ModelSupport recommendedModels() {
    const std::string device = deviceIdentifier();
    Logging::debug("Running on " + device);
    // Reads the built-in table alone, so the answer does not depend on the hub or on a
    // repository's configuration.
    return Constants::fallbackModelSupportConfig().modelSupport(device);
}

ModelSupport recommendedRemoteModels(const std::string& repo,
                                     const std::optional<std::filesystem::path>& downloadBase,
                                     const std::optional<std::string>& token,
                                     const std::string& remoteConfigName, const std::string& endpoint) {
    // The configuration is a temporary; modelSupport returns by value, so the result outlives it.
    return fetchModelSupportConfig(repo, downloadBase, token, remoteConfigName, endpoint)
        .modelSupport(deviceIdentifier());
}

} // namespace dz
