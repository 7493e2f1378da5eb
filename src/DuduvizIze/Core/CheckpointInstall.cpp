#include "DuduvizIze/Core/CheckpointInstall.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "DuduvizIze/Core/Cancellation.h"
#include "DuduvizIze/Core/ModelLoading.h"
#include "DuduvizIze/Core/WhisperError.h"
#include "Hub/HubApi.h"
#include "Platform/ML/CheckpointConverter.h"
#include "Platform/ML/ModelError.h"
#include "Platform/ML/SafeTensors.h"
#include "ZuvudiDedi/Logging.h"

namespace dz {

namespace fs = std::filesystem;
using ZuvudiDedi::Logging;

std::string checkpointRepoForVariant(const std::string& variant) {
    const std::size_t owner = variant.find('_');
    if (owner == std::string::npos || owner == 0 || owner + 1 == variant.size()) return {};
    std::string name = variant.substr(owner + 1);
    std::replace(name.begin(), name.end(), '_', '-');
    return variant.substr(0, owner) + "/" + name;
}

fs::path convertedModelStore(const fs::path& downloadBase) {
    return downloadBase / "converted";
}

namespace {

std::string megabytes(std::uint64_t bytes) {
    return fmt::format("{} MB", (bytes + 999'999) / 1'000'000);
}

bool isDiskFull(const std::exception& error) {
    const auto* system = dynamic_cast<const std::system_error*>(&error);
    return system && (system->code() == std::errc::no_space_on_device ||
                      (system->code().category() == std::generic_category() && system->code().value() == EDQUOT));
}

// The host (and port) of the hub's address, as a person would recognise it.
std::string endpointHost(const std::string& endpoint) {
    std::string_view rest(endpoint);
    if (const auto scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const auto user = rest.rfind('@'); user != std::string_view::npos) rest.remove_prefix(user + 1);
    return std::string(rest.empty() ? std::string_view(endpoint) : rest);
}

[[noreturn]] void failInstall(InstallFailureKind failure, InstallFailureDetails details, std::string message) {
    throw CheckpointInstallError(failure, std::move(details), std::move(message));
}

// The same from within a handler, keeping the failure being handled as the nested exception (a
// refused checkpoint's ModelError, for isRefusedCheckpoint).
[[noreturn]] void failInstallNested(InstallFailureKind failure, InstallFailureDetails details,
                                    std::string message) {
    std::throw_with_nested(CheckpointInstallError(failure, std::move(details), std::move(message)));
}

// What kind of failure a hub client's error is. `listing` is true while the repository's file list
// is asked for, where "not found" means the repository itself. Names the file where the error does.
InstallFailureKind hubFailureKind(const std::exception& error, bool listing, InstallFailureDetails& details) {
    const auto underlying = [&](const std::exception_ptr& cause, InstallFailureKind otherwise) {
        if (!cause) return otherwise;
        try {
            std::rethrow_exception(cause);
        } catch (const std::exception& inner) {
            return hubFailureKind(inner, listing, details);
        } catch (...) {
        }
        return otherwise;
    };
    if (const auto* network = dynamic_cast<const Hub::NetworkError*>(&error)) {
        using Code = Hub::NetworkErrorCode;
        switch (network->code()) {
        case Code::notConnectedToInternet:
        case Code::cannotFindHost:
            return InstallFailureKind::noNetwork;
        case Code::networkConnectionLost:
            return InstallFailureKind::connectionLost;
        case Code::badURL:
        case Code::tooManyRedirects:
        case Code::badServerResponse:
            return InstallFailureKind::hubFailed;
        default:
            return InstallFailureKind::hubUnreachable;
        }
    }
    if (const auto* hub = dynamic_cast<const Hub::HubClientError*>(&error)) {
        using Kind = Hub::HubClientErrorKind;
        const auto missing = [&] {
            if (listing) return InstallFailureKind::repositoryMissing;
            details.file = hub->text();
            return InstallFailureKind::fileMissing;
        };
        switch (hub->kind()) {
        case Kind::networkError:
            return underlying(hub->underlyingError(), InstallFailureKind::hubUnreachable);
        case Kind::downloadError:
            return underlying(hub->underlyingError(), InstallFailureKind::hubFailed);
        case Kind::fileSystemError:
            return underlying(hub->underlyingError(), InstallFailureKind::notStored);
        case Kind::resourceNotFound:
        case Kind::fileNotFound:
            return missing();
        case Kind::authorizationRequired:
            return InstallFailureKind::accessRefused;
        case Kind::httpStatusCode:
            if (hub->statusCode() == 404) return missing();
            if (hub->statusCode() == 401 || hub->statusCode() == 403) return InstallFailureKind::accessRefused;
            return InstallFailureKind::hubFailed;
        default:
            return InstallFailureKind::hubFailed;
        }
    }
    if (isDiskFull(error)) return InstallFailureKind::diskFull;
    if (dynamic_cast<const std::system_error*>(&error)) return InstallFailureKind::notStored;
    if (const auto* download = dynamic_cast<const Hub::DownloadError*>(&error))
        return download->kind() == Hub::DownloadErrorKind::invalidDownloadLocation ? InstallFailureKind::notStored
                                                                                  : InstallFailureKind::hubFailed;
    return InstallFailureKind::hubFailed;
}

// A hub failure as a sentence a user can act on, with the client's own text after it.
[[noreturn]] void throwHubFailure(const std::exception& error, const std::string& repo,
                                  const std::string& endpoint, const fs::path& downloadBase, bool listing,
                                  const std::stop_token& stop) {
    if (stop.stop_requested() || dynamic_cast<const CancellationError*>(&error)) throw CancellationError();
    if (const auto* network = dynamic_cast<const Hub::NetworkError*>(&error))
        if (network->code() == Hub::NetworkErrorCode::cancelled) throw CancellationError();
    if (dynamic_cast<const WhisperError*>(&error)) throw;
    InstallFailureDetails details{repo, endpointHost(endpoint), {}, downloadBase, 0, 0};
    const InstallFailureKind failure = hubFailureKind(error, listing, details);
    std::string sentence;
    switch (failure) {
    case InstallFailureKind::noNetwork:
        sentence = "There is no network connection, or the model hub at " + endpoint + " cannot be found";
        break;
    case InstallFailureKind::hubUnreachable:
        sentence = "The model hub at " + endpoint + " cannot be reached";
        break;
    case InstallFailureKind::connectionLost:
        sentence = "The network connection was lost";
        break;
    case InstallFailureKind::accessRefused:
        sentence = "The model hub does not give out " + repo;
        break;
    case InstallFailureKind::repositoryMissing:
        sentence = "The model hub has no " + repo;
        break;
    case InstallFailureKind::fileMissing:
        sentence = "The model hub has no file " + details.file + " in " + repo;
        break;
    case InstallFailureKind::diskFull:
        sentence = "The disk is full";
        break;
    case InstallFailureKind::notStored:
        sentence = "The download of " + repo + " cannot be stored";
        break;
    default:
        sentence = "The model hub at " + endpoint + " answered with an error";
        break;
    }
    failInstall(failure, std::move(details), sentence + ": " + error.what());
}

// The free bytes of the file system that holds `path` (or would, once created), and its device.
std::pair<std::uint64_t, dev_t> freeSpace(fs::path path) {
    std::error_code error;
    while (!path.empty() && !fs::exists(path, error) && path != path.parent_path()) path = path.parent_path();
    struct stat info {};
    const fs::space_info space = fs::space(path, error);
    if (error || ::stat(path.c_str(), &info) != 0) return {UINT64_MAX, 0};
    return {space.available, info.st_dev};
}

// What the conversion needs of a checkpoint's files, from the repository's listing.
struct CheckpointFiles {
    std::vector<std::string> weights; // model.safetensors, or the index and its shards
    std::vector<std::string> others;  // configuration and tokenizer files
    std::vector<std::string> all() const {
        std::vector<std::string> files = others;
        files.insert(files.end(), weights.begin(), weights.end());
        return files;
    }
};

CheckpointFiles checkpointFiles(const Hub::HubApi& hub, const Hub::Repo& repo, std::stop_token stop) {
    const std::vector<std::string> names = hub.getFilenames(repo, "main", {}, stop);
    const std::set<std::string> listed(names.begin(), names.end());
    CheckpointFiles files;
    if (listed.count("model.safetensors")) {
        files.weights.push_back("model.safetensors");
    } else if (listed.count("model.safetensors.index.json")) {
        files.weights.push_back("model.safetensors.index.json");
        for (const auto& name : Hub::matching(names, "model-*.safetensors"))
            if (name.find('/') == std::string::npos) files.weights.push_back(name);
    }
    // The tokenizer reads tokenizer.json; its vocabulary and merges need not come twice.
    for (const char* name : ML::checkpointConfigFiles)
        if (listed.count(name) && std::string_view(name) != "vocab.json" &&
            std::string_view(name) != "merges.txt")
            files.others.emplace_back(name);

    std::vector<std::string> missing;
    if (files.weights.empty()) missing.emplace_back("model.safetensors");
    for (const char* required : {"config.json", "tokenizer.json"})
        if (!listed.count(required)) missing.emplace_back(required);
    if (!missing.empty()) {
        std::string list;
        for (const auto& name : missing) list += (list.empty() ? "" : ", ") + name;
        failInstall(InstallFailureKind::fileMissing, {repo.id, {}, list, {}, 0, 0},
             "The model " + repo.id + " on the model hub is not a checkpoint that can be converted: " + list +
                 " missing" +
                 (listed.count("pytorch_model.bin") ? " (it holds only pytorch_model.bin weights)" : "") + ".");
    }
    return files;
}

// The checkpoint's JSON files are small; one the listing makes large is refused before it is fetched.
void refuseOversizeJson(const Hub::HubApi& hub, const Hub::Repo& repo, const CheckpointFiles& files,
                        std::stop_token stop) {
    for (const auto& name : files.all()) {
        const std::uint64_t limit = ML::checkpointJsonLimit(name);
        if (limit == 0) continue;
        for (const auto& metadata : hub.getFileMetadata(repo, "main", Hub::Globs(name), stop))
            if (metadata.size && std::uint64_t(std::max<std::int64_t>(0, *metadata.size)) > limit) {
                try {
                    throw ML::checkpointError(fmt::format("{}: {} bytes is more than the {} bytes such a file may have",
                                                          name, *metadata.size, limit));
                } catch (const std::exception& refused) {
                    failInstallNested(InstallFailureKind::notConvertible, {repo.id, {}, name, {}, 0, 0},
                                      "The model " + repo.id + " cannot be converted: " + refused.what());
                }
            }
    }
}

std::uint64_t listedBytes(const Hub::HubApi& hub, const Hub::Repo& repo,
                          const std::vector<std::string>& files, std::stop_token stop) {
    std::uint64_t bytes = 0;
    for (const auto& metadata : hub.getFileMetadata(repo, "main", Hub::Globs(files), stop))
        bytes += std::uint64_t(std::max<std::int64_t>(0, metadata.size.value_or(0)));
    return bytes;
}

std::uint64_t fileSize(const fs::path& file) {
    std::error_code error;
    const auto size = fs::file_size(file, error);
    return error ? 0 : size;
}

// The converted folder's files and the folders that name them reach the disk before the folder is
// moved into place, so a power cut cannot leave a renamed folder of empty files.
void syncTree(const fs::path& folder) {
    const auto syncOne = [](const fs::path& path, bool directory) {
        const int fd = ::open(path.c_str(), (directory ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC);
        if (fd < 0) return;
        const int result = ::fsync(fd);
        const int error = errno;
        ::close(fd);
        if (result != 0)
            throw std::system_error(error, std::generic_category(),
                                    "cannot write " + path.string() + " to the disk");
    };
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        syncOne(it->path(), it->is_directory(error));
    syncOne(folder, true);
}

// The converted folder must hold the models, each weights file whole, and the tokenizer.
void verifyConverted(const fs::path& folder) {
    if (!holdsRequiredModels(folder))
        failInstall(InstallFailureKind::notConvertible, {{}, {}, {}, folder, 0, 0},
             "The converted model in " + folder.string() + " is incomplete.");
    for (const char* model : {melModelName, encoderModelName, decoderModelName})
        ML::SafeTensors::open(detectModelURL(folder, model) / "weights.safetensors");
    if (!fs::is_regular_file(folder / "tokenizer.json"))
        failInstall(InstallFailureKind::notConvertible, {{}, {}, "tokenizer.json", folder, 0, 0},
             "The converted model in " + folder.string() + " has no tokenizer.json.");
}

} // namespace

CheckpointSize checkpointSize(const std::string& variant, const std::optional<fs::path>& downloadBase,
                              const std::optional<std::string>& token, const std::string& endpoint,
                              std::stop_token stop) {
    const std::string repoId = checkpointRepoForVariant(variant);
    if (repoId.empty())
        failInstall(InstallFailureKind::unknownVariant, {}, "No public checkpoint is known for " + variant + ".");
    const Hub::HubApi hub(downloadBase, token, endpoint, false, std::nullopt);
    const Hub::Repo repo(repoId, Hub::RepoType::models);
    CheckpointSize size;
    bool listing = true;
    try {
        const CheckpointFiles files = checkpointFiles(hub, repo, stop);
        listing = false;
        size.downloadBytes = listedBytes(hub, repo, files.all(), stop);
        const fs::path snapshot =
            hub.snapshot(repo, "main", Hub::Globs("config.json"), Hub::HubApi::ProgressHandler{}, stop);
        try {
            size.convertedBytes = ML::convertedSize(snapshot);
        } catch (const std::exception& error) {
            Logging::debug(std::string("No converted size for ") + variant + ": " + error.what());
        }
    } catch (const std::exception& error) {
        throwHubFailure(error, repoId, endpoint, hub.downloadBase(), listing, stop);
    }
    return size;
}

fs::path installFromCheckpoint(const std::string& variant, const fs::path& store,
                               const std::optional<fs::path>& downloadBase,
                               const std::optional<std::string>& token, const std::string& endpoint,
                               const InstallProgressCallback& progress, std::stop_token stop) {
    const std::string repoId = checkpointRepoForVariant(variant);
    if (repoId.empty() || variant.front() == '.' || variant.find('/') != std::string::npos)
        failInstall(InstallFailureKind::unknownVariant, {}, "No public checkpoint is known for " + variant + ".");
    const Hub::HubApi hub(downloadBase, token, endpoint, false, std::nullopt);
    const Hub::Repo repo(repoId, Hub::RepoType::models);
    const fs::path cache = hub.localRepoLocation(repo);
    const fs::path working = store / (".converting-" + variant);
    const auto tell = [&](InstallPhase phase, double fraction) {
        if (progress) progress(phase, std::clamp(fraction, 0.0, 1.0));
    };

    Logging::info("Installing " + variant + " from the checkpoint " + repoId);
    CheckpointFiles files;
    fs::path snapshot;
    bool listing = true;
    try {
        tell(InstallPhase::downloading, 0.0);
        files = checkpointFiles(hub, repo, stop);
        listing = false;

        refuseOversizeJson(hub, repo, files, stop);
        // The configuration first: it tells the size of the converted model before the weights come.
        snapshot = hub.snapshot(repo, "main", Hub::Globs(files.others), Hub::HubApi::ProgressHandler{}, stop);
        std::uint64_t converted = 0;
        try {
            converted = ML::convertedSize(snapshot);
        } catch (const std::exception& error) {
            failInstallNested(InstallFailureKind::notConvertible, {repoId, {}, {}, snapshot, 0, 0},
                              "The model " + repoId + " cannot be converted: " + error.what());
        }
        std::uint64_t download = 0;
        for (const auto& metadata : hub.getFileMetadata(repo, "main", Hub::Globs(files.weights), stop))
            download += std::uint64_t(std::max<std::int64_t>(0, metadata.size.value_or(0)));
        std::uint64_t present = 0;
        for (const auto& name : files.weights) present += fileSize(cache / name);
        download -= std::min(download, present);
        // Room for the tokenizer files and the models' descriptions besides the weights.
        converted += 8'000'000;

        const auto [cacheFree, cacheDevice] = freeSpace(cache);
        const auto [storeFree, storeDevice] = freeSpace(store);
        const auto refuse = [&](std::uint64_t needed, std::uint64_t available, const fs::path& where) {
            failInstall(InstallFailureKind::diskShort, {repoId, {}, {}, where, needed, available},
                 fmt::format("Not enough free disk space to install {}: it needs {} in {}, and only {} are free.",
                             variant, megabytes(needed), where.string(), megabytes(available)));
        };
        if (cacheDevice == storeDevice && cacheDevice != 0) {
            if (download + converted > cacheFree) refuse(download + converted, cacheFree, hub.downloadBase());
        } else {
            if (download > cacheFree) refuse(download, cacheFree, cache);
            if (converted > storeFree) refuse(converted, storeFree, store);
        }

        snapshot = hub.snapshot(
            repo, "main", Hub::Globs(files.weights),
            [&](const Platform::Progress& report) {
                tell(InstallPhase::downloading, report.fractionCompleted());
            },
            stop);
    } catch (const std::exception& error) {
        throwHubFailure(error, repoId, endpoint, hub.downloadBase(), listing, stop);
    }
    tell(InstallPhase::downloading, 1.0);

    std::error_code error;
    // A conversion cut short before (a quit, a crash) left its folder; it never counted.
    fs::remove_all(working, error);
    try {
        fs::create_directories(store);
        ML::ConversionOptions options;
        options.progress = [&](double fraction) { tell(InstallPhase::converting, fraction); };
        options.stop = stop;
        tell(InstallPhase::converting, 0.0);
        ML::convertCheckpoint(snapshot, working, options);
        verifyConverted(working);
        syncTree(working);
    } catch (const ML::ConversionCancelled&) {
        fs::remove_all(working, error);
        throw CancellationError();
    } catch (const std::exception& failure) {
        fs::remove_all(working, error);
        if (stop.stop_requested()) throw CancellationError();
        if (dynamic_cast<const WhisperError*>(&failure)) throw;
        if (isDiskFull(failure))
            failInstall(InstallFailureKind::diskFull, {repoId, {}, {}, store, 0, 0},
                 "The disk is full; the model " + repoId + " could not be converted: " + failure.what());
        if (dynamic_cast<const std::system_error*>(&failure))
            failInstall(InstallFailureKind::notStored, {repoId, {}, {}, store, 0, 0},
                 "The model " + repoId + " could not be written: " + failure.what());
        failInstallNested(InstallFailureKind::notConvertible, {repoId, {}, {}, snapshot, 0, 0},
                          "The model " + repoId + " cannot be converted: " + failure.what());
    }
    if (stop.stop_requested()) {
        fs::remove_all(working, error);
        throw CancellationError();
    }

    // Into place: the older copy steps aside first, so at every moment the store holds either the
    // old complete folder or the new one under the variant's name.
    const fs::path target = store / variant;
    const fs::path replaced = store / (".replaced-" + variant);
    try {
        fs::remove_all(replaced);
        forgetCompleteDownload(target);
        if (fs::exists(target)) fs::rename(target, replaced);
        fs::rename(working, target);
        // Records of an earlier download from a repository of ready folders do not describe this one.
        fs::remove_all(store / ".cache" / "modelhub" / "download" / variant);
        recordCompleteDownload(target);
        syncTree(store / ".cache");
        const int fd = ::open(store.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            ::fsync(fd);
            ::close(fd);
        }
    } catch (const std::exception& failure) {
        fs::remove_all(working, error);
        failInstall(InstallFailureKind::notPlaced, {repoId, {}, {}, store, 0, 0},
             "The converted model could not be put in place in " + store.string() + ": " + failure.what());
    }
    fs::remove_all(replaced, error);

    // The converted folder holds everything the model needs; the weights leave the hub cache. The
    // small configuration and tokenizer files stay, as the local copy of the tokenizer repository.
    const fs::path records = cache / ".cache" / "modelhub" / "download";
    for (const auto& name : files.weights) {
        fs::remove(cache / name, error);
        fs::remove(Hub::HubApi::recordPath(records, name), error);
    }
    tell(InstallPhase::converting, 1.0);
    Logging::info("Installed " + variant + " in " + target.string());
    return target;
}

bool isRefusedCheckpoint(const std::exception& error) {
    const auto isRefusal = [](const std::exception& e) {
        const auto* model = dynamic_cast<const ML::ModelError*>(&e);
        return model && model->kind() == ML::ModelErrorKind::invalidCheckpoint;
    };
    if (isRefusal(error)) return true;
    const auto* nested = dynamic_cast<const std::nested_exception*>(&error);
    if (!nested || !nested->nested_ptr()) return false;
    try {
        std::rethrow_exception(nested->nested_ptr());
    } catch (const std::exception& cause) {
        return isRefusal(cause);
    } catch (...) {
        return false;
    }
}

} // namespace dz
