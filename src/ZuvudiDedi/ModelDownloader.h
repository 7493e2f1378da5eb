#pragma once

// Finds and fetches compiled models of one model repository through the hub client: in a folder
// the caller names, in the local cache, or by download.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Hub/HubApi.h"
#include "Platform/Foundation/Error.h"
#include "Platform/ML/ModelConfiguration.h"
#include "ZuvudiDedi/ModelState.h"

namespace ZuvudiDedi {

struct ModelDownloadConfig {
    std::optional<std::string> downloadBase; // the hub client's cache folder; absent: its default
    std::string modelRepo;
    std::optional<std::string> modelToken;  // absent: the hub client finds its own
    std::optional<std::string> modelFolder; // searched before the cache
    bool useBackgroundSession = false;
    std::string endpoint;
    std::string revision;
};

// One model of a repository: {name}/{version}/{variant}, a missing level left out.
struct ModelInfo {
    std::optional<std::string> version;
    std::optional<std::string> variant;
    std::string name;
    ML::ComputeUnits computeUnits = ML::ComputeUnits::all;

    // The files of the model's folder: its levels, then "*".
    std::string downloadPattern() const;
    std::string description() const;
    std::string debugDescription() const;
    std::filesystem::path modelURL(const std::filesystem::path& baseURL) const;
    // The folder that holds the `name` component of `url`, walking up; absent when none does.
    std::optional<std::filesystem::path> findBaseFolder(const std::filesystem::path& url) const;
};

enum class ModelDownloaderErrorKind { modelUnavailable };

class ModelDownloaderError : public Platform::CaseError<ModelDownloaderErrorKind> {
public:
    using Platform::CaseError<ModelDownloaderErrorKind>::CaseError;
    static ModelDownloaderError modelUnavailable(std::string message) {
        return ModelDownloaderError(Kind::modelUnavailable, std::move(message));
    }
};

class ModelDownloader {
public:
    using ProgressCallback = std::function<void(const Platform::Progress&)>;
    using ModelStateCallback = std::function<void(ModelState)>;

    explicit ModelDownloader(ModelDownloadConfig config);
    ModelDownloader(std::string endpoint, std::string repoName, std::optional<std::string> modelToken,
                    std::string revision, bool useBackgroundSession);
    virtual ~ModelDownloader() = default;

    const ModelDownloadConfig& config() const { return config_; }

    // Brings the model's files into the cache and returns the repository's local folder. With
    // offline mode the repository is listed first and a pattern without files is refused.
    virtual std::filesystem::path downloadModel(const ModelInfo& modelInfo,
                                                std::optional<std::filesystem::path> downloadBase = {},
                                                std::optional<bool> useOfflineMode = {}) const;
    virtual std::filesystem::path
    localRepoLocation(std::optional<std::filesystem::path> downloadBase = {}) const;
    // The compiled model named `modelName`: from the model folder, else from a complete cached
    // copy (checked without the network), else downloaded when `download` allows it.
    virtual std::filesystem::path resolveModel(const std::string& modelName, const ModelInfo& modelInfo,
                                               std::optional<std::filesystem::path> modelFolder = {},
                                               std::optional<std::filesystem::path> downloadBase = {},
                                               bool download = true,
                                               const ModelStateCallback& modelStateCallback = {}) const;
    virtual std::string resolveModelPath(const std::string& modelName, const ModelInfo& modelInfo,
                                         std::optional<std::filesystem::path> modelFolder = {},
                                         std::optional<std::filesystem::path> downloadBase = {},
                                         bool download = true,
                                         const ModelStateCallback& modelStateCallback = {}) const;
    // The repository's local folder once every pattern is present there, downloading the
    // patterns when one is missing (and `download` allows it).
    virtual std::filesystem::path resolveRepo(const std::vector<std::string>& patterns,
                                              std::optional<std::filesystem::path> downloadBase = {},
                                              bool download = true,
                                              const ProgressCallback& progressCallback = {}) const;
    virtual std::vector<std::string>
    fetchFilenames(const std::vector<std::string>& patterns,
                   std::optional<std::filesystem::path> downloadBase = {}) const;
    virtual std::optional<std::filesystem::path> modelURLIfExists(const std::filesystem::path& folder,
                                                                  const std::string& modelName) const;

private:
    Hub::HubApi hubApi(std::optional<std::filesystem::path> downloadBase,
                       std::optional<bool> useOfflineMode = {}) const;
    std::optional<std::filesystem::path>
    effectiveDownloadBase(std::optional<std::filesystem::path> given) const;
    Hub::Repo repo() const;
    // The cached repository folder when every cached file matches its download record; no network.
    std::optional<std::filesystem::path>
    verifiedCache(std::optional<std::filesystem::path> downloadBase) const;
    bool patternsExistLocally(const std::vector<std::string>& patterns, const std::filesystem::path& folder,
                              std::optional<std::filesystem::path> downloadBase) const;

    ModelDownloadConfig config_;
};

} // namespace ZuvudiDedi
