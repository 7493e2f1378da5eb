#pragma once

// Shortcuts for callers without a client value: each forwards to HubApi::shared() at revision
// "main", except whoami, which builds a client with the given token. A repository given as an id
// string is a model repository.

#include <filesystem>
#include <stop_token>
#include <string>
#include <vector>

#include "Hub/Config.h"
#include "Hub/HubApi.h"
#include "Hub/HubRepo.h"

namespace Hub {

std::vector<std::string> getFilenames(const Repo& repo, const Globs& globs);
std::vector<std::string> getFilenames(const std::string& repoId, const Globs& globs);

std::filesystem::path snapshot(const Repo& repo, const Globs& globs,
                               const HubApi::ProgressHandler& progressHandler = {},
                               std::stop_token stop = {});
std::filesystem::path snapshot(const Repo& repo, const Globs& globs,
                               const HubApi::ProgressSpeedHandler& progressHandler,
                               std::stop_token stop = {});
std::filesystem::path snapshot(const std::string& repoId, const Globs& globs,
                               const HubApi::ProgressHandler& progressHandler = {},
                               std::stop_token stop = {});
std::filesystem::path snapshot(const std::string& repoId, const Globs& globs,
                               const HubApi::ProgressSpeedHandler& progressHandler,
                               std::stop_token stop = {});

Config whoami(const std::string& token);

HubApi::FileMetadata getFileMetadata(const std::string& fileURL);
std::vector<HubApi::FileMetadata> getFileMetadata(const Repo& repo, const Globs& globs);
std::vector<HubApi::FileMetadata> getFileMetadata(const std::string& repoId, const Globs& globs);

} // namespace Hub
