/*
 * Resolves a model or a set of repository patterns to a local path, looking on disk first and
 * using the network only when that fails and the caller allows it. Each hub access goes through a
 * HubApi built for that call from the stored config and the call's own overrides, so these methods
 * keep no state of their own between calls. The levels name, version and variant are joined alike
 * in the download pattern and in the lookup path, which is how a finished download is found again.
 * A model that cannot be found is a ModelDownloaderError; hub exceptions pass through, except in
 * verifiedCache, where they mean "no usable cache".
 */
#include "ZuvudiDedi/ModelDownloader.h"

#include "ZuvudiDedi/Logging.h"
#include "ZuvudiDedi/ModelPrediction.h"
#include "ZuvudiDedi/ModelUtilities.h"

namespace ZuvudiDedi {

namespace fs = std::filesystem;

namespace {

std::vector<std::string> pathPieces(const std::string& pattern) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start <= pattern.size()) {
        // Without a further '/' find returns npos, which min turns into the end of the pattern;
        // start then moves past the size and ends the loop.
        const std::size_t end = std::min(pattern.find('/', start), pattern.size());
        if (end > start) pieces.push_back(pattern.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

} // namespace

// --- ModelInfo ---

// The pattern follows the model's folder level by level, so what is downloaded is exactly what
// `modelURL` looks in (a missing version or variant is no wildcard level).
std::string ModelInfo::downloadPattern() const {
    return description() + "/*";
}

std::string ModelInfo::description() const {
    std::string out = name;
    if (version) out += "/" + *version;
    if (variant) out += "/" + *variant;
    return out;
}

std::string ModelInfo::debugDescription() const {
    // The free description function is qualified because the member of the same name hides it
    // here.
    return "ModelInfo(name: " + name + ", version: " + version.value_or("nil") +
           ", variant: " + variant.value_or("nil") +
           ", computeUnit: " + std::string(ZuvudiDedi::description(computeUnits)) + ")";
}

// The levels have to be relative paths: the / of std::filesystem::path drops its left side when
// the right side is absolute.
fs::path ModelInfo::modelURL(const fs::path& baseURL) const {
    fs::path url = baseURL / name;
    if (version) url /= *version;
    if (variant) url /= *variant;
    return url;
}

// The match nearest to the end of the path wins. With name "m", "/a/m/v1/f" is cut to "/a/m/v1"
// and "/a/m", whose last component matches, and "/a" is returned.
std::optional<fs::path> ModelInfo::findBaseFolder(const fs::path& url) const {
    fs::path current = url;
    // One component left means there is no parent to return. It also ends the walk at "/", which
    // is its own parent, so a relative "m/f" gives nothing for name "m".
    while (std::distance(current.begin(), current.end()) >= 2) {
        if (current.filename() == name) return current.parent_path();
        current = current.parent_path();
    }
    return std::nullopt;
}

// --- ModelDownloader ---

ModelDownloader::ModelDownloader(ModelDownloadConfig config) : config_(std::move(config)) {}

// The braces fill ModelDownloadConfig by position, so a change in the order of its fields must be
// repeated here. The download base and the model folder stay absent.
ModelDownloader::ModelDownloader(std::string endpoint, std::string repoName,
                                 std::optional<std::string> modelToken, std::string revision,
                                 bool useBackgroundSession)
    : ModelDownloader(ModelDownloadConfig{std::nullopt, std::move(repoName), std::move(modelToken),
                                          std::nullopt, useBackgroundSession, std::move(endpoint),
                                          std::move(revision)}) {}

// The call's own folder wins over the configured one. Applying this twice changes nothing, so
// resolveModel and resolveRepo can hand an already chosen base on to methods that apply it again.
std::optional<fs::path> ModelDownloader::effectiveDownloadBase(std::optional<fs::path> given) const {
    if (given) return given;
    if (config_.downloadBase) return fs::path(*config_.downloadBase);
    return std::nullopt;
}

Hub::HubApi ModelDownloader::hubApi(std::optional<fs::path> downloadBase,
                                    std::optional<bool> useOfflineMode) const {
    return Hub::HubApi(effectiveDownloadBase(std::move(downloadBase)), config_.modelToken, config_.endpoint,
                       config_.useBackgroundSession, useOfflineMode);
}

Hub::Repo ModelDownloader::repo() const {
    return Hub::Repo(config_.modelRepo, Hub::RepoType::models);
}

fs::path ModelDownloader::downloadModel(const ModelInfo& modelInfo, std::optional<fs::path> downloadBase,
                                        std::optional<bool> useOfflineMode) const {
    const std::string pattern = modelInfo.downloadPattern();
    const auto hub = hubApi(downloadBase, useOfflineMode);
    // An absent mode counts as false here, though the hub client still receives it as absent. Only
    // an explicit true lists the files first, so that a pattern without matches throws before any
    // snapshot is asked for.
    if (useOfflineMode.value_or(false)) {
        Logging::debug("[ModelDownloader] Searching for models matching \"" + pattern +
                       "\" in Repo(id: " + config_.modelRepo +
                       ", type: " + std::string(Hub::rawValue(Hub::RepoType::models)) + ")");
        if (hub.getFilenames(repo(), config_.revision, Hub::Globs(pattern)).empty()) {
            throw ModelDownloaderError::modelUnavailable("No models found matching \"" + pattern + "\" in " +
                                                         config_.modelRepo);
        }
    }
    Logging::debug("[ModelDownloader] Downloading model " + pattern +
                   " with offline mode: " + (useOfflineMode.value_or(false) ? "true" : "false"));
    return hub.snapshot(repo(), config_.revision, Hub::Globs(pattern), Hub::HubApi::ProgressHandler{});
}

fs::path ModelDownloader::localRepoLocation(std::optional<fs::path> downloadBase) const {
    return hubApi(std::move(downloadBase)).localRepoLocation(repo());
}

std::optional<fs::path> ModelDownloader::modelURLIfExists(const fs::path& folder,
                                                          const std::string& modelName) const {
    const fs::path url = ModelUtilities::detectModelURL(folder, modelName);
    // With an error code, a path that cannot be examined counts as not existing instead of
    // throwing.
    std::error_code error;
    if (fs::exists(url, error)) return url;
    return std::nullopt;
}

// Offline mode is forced and no pattern is passed, so the answer does not depend on the model
// being looked for. A std::exception from the hub client is the sign of an unusable cache: it is
// logged and turned into an absent result, which lets the callers go on to the download.
std::optional<fs::path> ModelDownloader::verifiedCache(std::optional<fs::path> downloadBase) const {
    try {
        return hubApi(std::move(downloadBase), true)
            .snapshot(repo(), config_.revision, Hub::Globs{}, Hub::HubApi::ProgressHandler{});
    } catch (const std::exception& error) {
        Logging::debug(std::string("[ModelDownloader] Local cache not usable: ") + error.what());
        return std::nullopt;
    }
}

fs::path ModelDownloader::resolveModel(const std::string& modelName, const ModelInfo& modelInfo,
                                       std::optional<fs::path> modelFolder,
                                       std::optional<fs::path> downloadBase, bool download,
                                       const ModelStateCallback& modelStateCallback) const {
    // A folder given with the call takes precedence over the configured one.
    if (!modelFolder && config_.modelFolder) modelFolder = fs::path(*config_.modelFolder);
    // Chosen once, so the cache check and a later download work on the same base folder.
    const auto base = effectiveDownloadBase(downloadBase);
    auto report = [&](ModelState state) {
        if (modelStateCallback) modelStateCallback(state);
    };

    // A hit in the model folder returns without any state report, unlike a hit in the cache. A
    // miss is no error: the search goes on with the cache.
    if (modelFolder) {
        if (auto url = modelURLIfExists(modelInfo.modelURL(*modelFolder), modelName)) {
            Logging::debug("[ModelDownloader] Found " + modelName + " in model folder");
            return *url;
        }
    }
    // The cache is checked on disk, without the network, so a cached model resolves offline.
    if (const auto cached = verifiedCache(base)) {
        if (auto url = modelURLIfExists(modelInfo.modelURL(*cached), modelName)) {
            Logging::debug("[ModelDownloader] Found existing " + modelName + " in cache");
            report(ModelState::downloaded);
            return *url;
        }
    }
    if (!download) {
        throw ModelDownloaderError::modelUnavailable("No model found for " + modelName +
                                                     " (download disabled)");
    }
    report(ModelState::downloading);
    // If this throws, or the model is not among the fetched files, the callback hears nothing
    // after downloading; the exception is the only sign of the failure.
    const fs::path folder = downloadModel(modelInfo, base, std::nullopt);
    // A finished download does not prove that the model is in it, so the result is looked up in
    // the same way as the cache.
    const auto url = modelURLIfExists(modelInfo.modelURL(folder), modelName);
    if (!url) throw ModelDownloaderError::modelUnavailable("No model found for " + modelName);
    Logging::debug("[ModelDownloader] Downloaded " + modelName);
    report(ModelState::downloaded);
    return *url;
}

std::string ModelDownloader::resolveModelPath(const std::string& modelName, const ModelInfo& modelInfo,
                                              std::optional<fs::path> modelFolder,
                                              std::optional<fs::path> downloadBase, bool download,
                                              const ModelStateCallback& modelStateCallback) const {
    return resolveModel(modelName, modelInfo, std::move(modelFolder), std::move(downloadBase), download,
                        modelStateCallback)
        .string();
}

// Two stages: a quick look for a non-empty folder per pattern, then the check of the cache as a
// whole. An empty pattern list is true at once, without touching the cache.
bool ModelDownloader::patternsExistLocally(const std::vector<std::string>& patterns, const fs::path& folder,
                                           std::optional<fs::path> downloadBase) const {
    for (const auto& pattern : patterns) {
        fs::path literal = folder;
        bool any = false;
        for (const auto& piece : pathPieces(pattern)) {
            if (piece.find('*') != std::string::npos) break;
            literal /= piece;
            any = true;
        }
        if (!any) return false;
        std::error_code error;
        fs::directory_iterator entries(literal, error);
        // A missing folder, an unreadable one and an empty one all count as not present. So does a
        // path that is a file, since it cannot be iterated.
        if (error || entries == fs::directory_iterator()) return false;
    }
    // A folder with files is not yet a complete download: every cached file must match its record.
    return patterns.empty() || verifiedCache(std::move(downloadBase)).has_value();
}

fs::path ModelDownloader::resolveRepo(const std::vector<std::string>& patterns,
                                      std::optional<fs::path> downloadBase, bool download,
                                      const ProgressCallback& progressCallback) const {
    const auto base = effectiveDownloadBase(downloadBase);
    const fs::path local = localRepoLocation(base);
    // The base is passed along with the folder derived from it, so both stages look at the same
    // cache.
    if (patternsExistLocally(patterns, local, base)) {
        Logging::debug("[ModelDownloader] All models found in local cache at " + local.string());
        return local;
    }
    if (!download) {
        throw ModelDownloaderError::modelUnavailable("No local models found for repo '" + config_.modelRepo +
                                                     "' and download is disabled.");
    }
    const auto hub = hubApi(base);
    Logging::info("[ModelDownloader] Downloading " + std::to_string(patterns.size()) + " model(s) from " +
                  config_.modelRepo + "...");
    const fs::path folder =
        hub.snapshot(repo(), config_.revision, Hub::Globs(patterns), [&](const Platform::Progress& progress) {
            // The caller's function may be empty, and calling an empty std::function throws.
            if (progressCallback) progressCallback(progress);
        });
    Logging::info("[ModelDownloader] Download complete: " + folder.string());
    return folder;
}

std::vector<std::string> ModelDownloader::fetchFilenames(const std::vector<std::string>& patterns,
                                                         std::optional<fs::path> downloadBase) const {
    // Lists names without fetching files; the offline mode is left absent, as no caller chooses it
    // here.
    return hubApi(std::move(downloadBase)).getFilenames(repo(), config_.revision, Hub::Globs(patterns));
}

} // namespace ZuvudiDedi
