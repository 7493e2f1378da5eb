/*
 * Gives free functions that pass their arguments on to a hub client, filling in the revision and,
 * for a plain id, the repository kind. Nothing is kept here between calls, and failures of the
 * client reach the caller unchanged.
 */
#include "Hub/HubStatic.h"

namespace fs = std::filesystem;

namespace Hub {

std::vector<std::string> getFilenames(const Repo& repo, const Globs& globs) {
    return HubApi::shared().getFilenames(repo, "main", globs);
}

std::vector<std::string> getFilenames(const std::string& repoId, const Globs& globs) {
    return HubApi::shared().getFilenames(Repo(repoId, RepoType::models), "main", globs);
}

// A call that names no progress handler lands on this overload, because the header gives a default
// only to this handler type. A default stop token never asks for a stop.
fs::path snapshot(const Repo& repo, const Globs& globs, const HubApi::ProgressHandler& progressHandler,
                  std::stop_token stop) {
    return HubApi::shared().snapshot(repo, "main", globs, progressHandler, stop);
}

fs::path snapshot(const Repo& repo, const Globs& globs, const HubApi::ProgressSpeedHandler& progressHandler,
                  std::stop_token stop) {
    return HubApi::shared().snapshot(repo, "main", globs, progressHandler, stop);
}

fs::path snapshot(const std::string& repoId, const Globs& globs,
                  const HubApi::ProgressHandler& progressHandler, std::stop_token stop) {
    // Wrapping the id in a Repo selects the overload above with the same handler type.
    return snapshot(Repo(repoId, RepoType::models), globs, progressHandler, stop);
}

fs::path snapshot(const std::string& repoId, const Globs& globs,
                  const HubApi::ProgressSpeedHandler& progressHandler, std::stop_token stop) {
    return snapshot(Repo(repoId, RepoType::models), globs, progressHandler, stop);
}

Config whoami(const std::string& token) {
    // The token goes to a temporary client that ends with this call, not to the shared one.
    return HubApi(std::nullopt, token).whoami();
}

HubApi::FileMetadata getFileMetadata(const std::string& fileURL) {
    return HubApi::shared().getFileMetadata(fileURL);
}

std::vector<HubApi::FileMetadata> getFileMetadata(const Repo& repo, const Globs& globs) {
    return HubApi::shared().getFileMetadata(repo, "main", globs);
}

std::vector<HubApi::FileMetadata> getFileMetadata(const std::string& repoId, const Globs& globs) {
    return HubApi::shared().getFileMetadata(Repo(repoId, RepoType::models), "main", globs);
}

} // namespace Hub
