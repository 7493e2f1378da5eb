#include "DuduvizIze/Core/CheckpointInstall.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "DuduvizIze/Core/Cancellation.h"
#include "DuduvizIze/Core/DuduvizIze.h"
#include "DuduvizIze/Core/ModelLoading.h"
#include "DuduvizIze/Core/WhisperError.h"
#include "Hub/HubApi.h"
#include "Hub/YYJSONParser.h"
#include "Platform/ML/CheckpointConverter.h"
#include "Platform/ML/ModelError.h"
#include "Platform/ML/SafeTensors.h"
#include "ZuvudiDedi/Logging.h"

namespace dz {

namespace fs = std::filesystem;
using ZuvudiDedi::Logging;

// A tokenizer file the installation accepts is one the runtime reads.
static_assert(ML::configurationFileLimit == Hub::maxConfigurationFileSize);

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
std::string megabytes(const std::optional<std::uint64_t>& bytes) {
    return bytes ? megabytes(*bytes) : "size unreadable";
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

// The model refused for one of its files, from within the handler of the converter's refusal
// (its ModelError), which the installation's failure carries.
[[noreturn]] void refuseCheckpoint(const std::string& repoId, const std::string& file,
                                   const std::exception& refused, const char* refusedUse = "converted") {
    failInstallNested(InstallFailureKind::notConvertible, {repoId, {}, file, {}, 0, 0},
                      "The model " + repoId + " cannot be " + refusedUse + ": " + refused.what());
}

// The checkpoint's file a refusal of the converter names, for the user's sentence; empty otherwise.
std::string refusedFile(const std::exception& error) {
    const auto* model = dynamic_cast<const ML::ModelError*>(&error);
    return model && model->kind() == ML::ModelErrorKind::invalidCheckpoint ? model->file().generic_string()
                                                                            : std::string();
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

    // The index and its shards: too many are refused from the listing, before any is asked about.
    if (files.weights.size() > ML::maximumShardCount + 1) {
        try {
            ML::refuseShardCount(repo.id, files.weights.size() - 1);
        } catch (const std::exception& refused) {
            refuseCheckpoint(repo.id, "model.safetensors.index.json", refused);
        }
    }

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

// The hub's size of each named file.
std::map<std::string, std::uint64_t> listedSizes(const Hub::HubApi& hub, const Hub::Repo& repo,
                                                 const std::vector<std::string>& files,
                                                 std::stop_token stop) {
    std::map<std::string, std::uint64_t> sizes;
    for (const auto& name : files) {
        const auto metadata =
            hub.getFileMetadata(Hub::HubApi::resolveURL(hub.endpoint(), repo, "main", name), stop);
        sizes[name] = std::uint64_t(std::max<std::int64_t>(0, metadata.size.value_or(0)));
    }
    return sizes;
}

// The listed size of every file, each besides the weights within what the conversion or the runtime
// reads of it (a tokenizer file the runtime would refuse at every start is refused here, before
// anything is fetched). The fetches are then held to these sizes. A refusal says the model cannot be
// `refusedUse` ("converted", or "installed" for ready-made folders).
std::map<std::string, std::uint64_t> checkedSizes(const Hub::HubApi& hub, const Hub::Repo& repo,
                                                  const std::vector<std::string>& files, std::stop_token stop,
                                                  const char* refusedUse = "converted") {
    auto sizes = listedSizes(hub, repo, files, stop);
    for (const auto& [name, bytes] : sizes) {
        const std::string base = fs::path(name).filename().string();
        const std::uint64_t limit = ML::checkpointFileLimit(base);
        if (limit == 0 || bytes <= limit) continue;
        try {
            ML::refuseOversizeFile(name, base, bytes, limit);
        } catch (const std::exception& refused) {
            refuseCheckpoint(repo.id, base, refused, refusedUse);
        }
    }
    return sizes;
}

std::uint64_t fileSize(const fs::path& file) {
    std::error_code error;
    const auto size = fs::file_size(file, error);
    return error ? 0 : size;
}

// What the conversion writes besides the weights' bytes and the files it copies: the models'
// descriptions and the weights files' headers (8 KB for one layer each side, 150 KB for 32).
constexpr std::uint64_t descriptionBytes = 256'000;

// A margin for what the file system spends besides the bytes.
constexpr std::uint64_t diskMargin = 8'000'000;

// What is still to come of each file into `cache` (a file cut short or fetched earlier lies there).
std::uint64_t bytesToFetch(const std::map<std::string, std::uint64_t>& sizes, const fs::path& cache,
                           const std::vector<std::string>& names) {
    std::uint64_t bytes = 0;
    for (const auto& name : names) bytes += sizes.at(name) - std::min(sizes.at(name), fileSize(cache / name));
    return bytes;
}

// Room for `download` bytes into the hub cache and `stored` into the store. The files lie in the
// cache beside the converted model until the weights go, so on one disk both count.
void requireSpace(const std::string& variant, const std::string& repoId, const fs::path& downloadBase,
                  const fs::path& cache, const fs::path& store, std::uint64_t download,
                  std::uint64_t stored) {
    const auto refuse = [&](std::uint64_t needed, std::uint64_t available, const fs::path& where) {
        failInstall(
            InstallFailureKind::diskShort, {repoId, {}, {}, where, needed, available},
            fmt::format("Not enough free disk space to install {}: it needs {} in {}, and only {} are free.",
                        variant, megabytes(needed), where.string(), megabytes(available)));
    };
    const auto [cacheFree, cacheDevice] = freeSpace(cache);
    const auto [storeFree, storeDevice] = freeSpace(store);
    if (cacheDevice == storeDevice && cacheDevice != 0) {
        if (download + stored > cacheFree) refuse(download + stored, cacheFree, downloadBase);
    } else {
        if (download > cacheFree) refuse(download, cacheFree, cache);
        if (stored > storeFree) refuse(stored, storeFree, store);
    }
}

// Every byte of the converted folder, from the checkpoint's configuration read into memory (each file
// held to its checked size, nothing of it stored), so the disk space is checked before anything is
// fetched into the cache: the weights, the configuration and tokenizer files the conversion copies
// (the listed ones, and what the cache holds of the others) and the descriptions. Throws the hub
// client's errors as they are; a configuration the converter refuses is refused here.
std::uint64_t convertedFolderBytes(const Hub::HubApi& hub, const Hub::Repo& repo,
                                   const std::map<std::string, std::uint64_t>& sizes, const fs::path& cache,
                                   std::stop_token stop) {
    const auto fetch = [&](const std::string& name) -> std::optional<std::string> {
        const auto listed = sizes.find(name);
        if (listed == sizes.end()) return std::nullopt;
        return hub.httpGet(Hub::HubApi::resolveURL(hub.endpoint(), repo, "main", name), stop, listed->second)
            .first;
    };
    const std::optional<std::string> config = fetch("config.json");
    const std::optional<std::string> generation = fetch("generation_config.json");
    std::uint64_t bytes = descriptionBytes;
    try {
        bytes += ML::convertedSize(repo.id, config.value_or(std::string()), generation);
    } catch (const std::exception& refused) {
        refuseCheckpoint(repo.id, refusedFile(refused), refused);
    }
    for (const char* name : ML::checkpointConfigFiles) {
        const auto listed = sizes.find(name);
        bytes += listed != sizes.end() ? listed->second : fileSize(cache / name);
    }
    return bytes;
}

void syncFolder(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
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

// The converted folder must hold the models, each weights file whole, and (for an installation,
// which promises a model that loads without network) pass a start's check, its own tokenizer with it.
void verifyConverted(const fs::path& folder, bool withTokenizer) {
    if (!holdsRequiredModels(folder))
        failInstall(InstallFailureKind::notConvertible, {{}, {}, {}, folder, 0, 0},
             "The converted model in " + folder.string() + " is incomplete.");
    if (withTokenizer) {
        try {
            checkModelFolder(folder);
        } catch (const ModelFileError& error) {
            failInstall(InstallFailureKind::notConvertible,
                        {{}, {}, error.file().generic_string(), folder, 0, 0},
                        "The converted model in " + folder.string() + " could not start: " + error.what());
        }
        return;
    }
    for (const char* model : {melModelName, encoderModelName, decoderModelName})
        ML::SafeTensors::open(detectModelURL(folder, model) / "weights.safetensors");
}

// --- One installation per variant, and what killed ones left ---

// Names in the store: the folder a conversion writes, and where the older copy waits while the
// new one moves in on a file system that cannot swap two folders.
std::string workingName(const std::string& variant) {
    return ".converting-" + variant;
}
std::string asideName(const std::string& variant) {
    return ".replaced-" + variant;
}

struct FolderIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FolderIdentity&) const = default;
};
std::optional<FolderIdentity> identityOf(const fs::path& folder) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) return std::nullopt;
    return FolderIdentity{info.st_dev, info.st_ino};
}

// An exclusive lock on a file or folder, across processes and within one (every holder opens it
// anew); a killed holder's lock goes with its descriptors.
class ExclusiveLock {
public:
    enum class Outcome { taken, held, unsupported };

    ExclusiveLock(const fs::path& path, int flags) : path_(path) {
        fd_ = ::open(path_.c_str(), flags | O_CLOEXEC, 0644);
        if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path_.string());
    }
    ~ExclusiveLock() { ::close(fd_); }
    ExclusiveLock(const ExclusiveLock&) = delete;
    ExclusiveLock& operator=(const ExclusiveLock&) = delete;

    Outcome tryTake() {
        for (;;) {
            if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return Outcome::taken;
            if (errno == EINTR) continue;
            if (errno == EWOULDBLOCK) return Outcome::held;
            Logging::info("Cannot lock " + path_.string() + " (" + std::strerror(errno) + ")");
            return Outcome::unsupported;
        }
    }
    // Whether the path still names what this lock holds (not a folder removed meanwhile).
    bool stillNamed() const {
        struct stat held {};
        return ::fstat(fd_, &held) == 0 && identityOf(path_) == FolderIdentity{held.st_dev, held.st_ino};
    }

protected:
    fs::path path_;
    int fd_ = -1;
};

// What the variant's lock file tells of the folder its holders last put in place: the folder, and
// whether its holder was still at work when the record was read. The record outlives its holder, so
// that folder may be one put in place long ago.
struct PlacedRecord {
    FolderIdentity folder;
    bool placing = false; // written by a holder that had not ended (or was killed before it ended)
};

// The variant's lock file in the store. The file itself stays: removing it could let two holders
// lock two different files. It also records which folder its last holder put in place, so that an
// installation that waited knows whether the model in place now was put there during its wait.
class VariantLock : public ExclusiveLock {
public:
    VariantLock(const fs::path& store, const std::string& variant)
        : ExclusiveLock(lockFile(store, variant), O_RDWR | O_CREAT) {}
    // The record stays, marked as ended, for whoever holds the lock next.
    ~VariantLock() {
        if (placing_) write(*placing_, false);
    }
    VariantLock(const VariantLock&) = delete;
    VariantLock& operator=(const VariantLock&) = delete;

    // True once held; false while another holder has it. A file system that cannot lock at all is
    // taken as unlocked, as before locks existed, rather than refusing every installation.
    bool tryTake() {
        const Outcome outcome = ExclusiveLock::tryTake();
        if (outcome == Outcome::unsupported) Logging::info("Installing without a lock");
        if (outcome == Outcome::held) return false;
        // A record still marked as being written now belongs to a holder that was killed.
        if (const auto record = placed(); outcome == Outcome::taken && record && record->placing)
            write(record->folder, false);
        return true;
    }

    // With the lock held: the folder about to become the variant's (a rename keeps its identity), or
    // none once a holder sets out to replace the variant. A failure to write leaves no record: an
    // installation that waited then installs anew.
    void recordPlaced(const std::optional<FolderIdentity>& folder) {
        placing_ = folder;
        if (folder)
            write(*folder, true);
        else
            (void)!::ftruncate(fd_, 0);
    }
    std::optional<PlacedRecord> placed() const {
        char text[80] = {};
        const ssize_t length = ::pread(fd_, text, sizeof text - 1, 0);
        unsigned long long device = 0, inode = 0;
        char state[16] = {};
        const int fields = length > 0 ? std::sscanf(text, "%llu %llu %15s", &device, &inode, state) : 0;
        if (fields < 2) return std::nullopt;
        return PlacedRecord{{dev_t(device), ino_t(inode)}, fields == 3 && std::strcmp(state, "placing") == 0};
    }

private:
    void write(const FolderIdentity& folder, bool placing) {
        const std::string text = fmt::format("{} {}{}\n", std::uint64_t(folder.device),
                                             std::uint64_t(folder.inode), placing ? " placing" : "");
        if (::ftruncate(fd_, 0) == 0) (void)!::pwrite(fd_, text.data(), text.size(), 0);
    }
    static fs::path lockFile(const fs::path& store, const std::string& variant) {
        std::error_code error;
        fs::create_directories(store / ".locks", error);
        return store / ".locks" / (variant + ".lock");
    }

    std::optional<FolderIdentity> placing_;
};

// Where what cannot be removed waits, out of every installation's way: one name per variant in the
// store itself (a folder that is not one's own moves only within its parent folder).
constexpr std::string_view leftoverPrefix = ".leftover-";

// Removes a folder that an installation left in the store. One that cannot be removed (another
// user's, or unreadable) moves aside to the variant's leftover name, so that it stands in no
// installation's way; later installations try again to remove it, the model list names it. Where
// the variant's leftover name still holds an older copy that cannot be removed, the new one stays
// where it is (and the next installation asks for it to be removed): leftovers never grow by more
// than one copy per variant, however often a reinstall fails to remove its old copy.
void clearLeftover(const fs::path& store, const fs::path& leftover, const std::string& variant) {
    std::error_code error;
    fs::remove_all(leftover, error);
    if (!error) return;
    const std::string reason = error.message();
    const fs::path aside = store / (std::string(leftoverPrefix) + variant);
    fs::remove_all(aside, error);
    if (fs::exists(aside, error)) {
        Logging::error(leftover.string() + ", left by an installation, cannot be removed (" + reason +
                       "), and " + aside.string() + " still holds an older copy that cannot: remove both");
        return;
    }
    if (::rename(leftover.c_str(), aside.c_str()) == 0) {
        Logging::error(leftover.string() + ", left by an installation, cannot be removed (" + reason +
                       "); moved aside to " + aside.string() + ": remove it");
        return;
    }
    Logging::error(leftover.string() + ", left by an installation, can neither be removed (" + reason +
                   ") nor moved aside (" + std::strerror(errno) + ")");
}

// The bytes of the files below a folder; none when any part of it cannot be read (another user's
// folder that only they may open), whose size is then unknown rather than what could be seen.
std::optional<std::uint64_t> treeBytes(const fs::path& folder) {
    std::uint64_t bytes = 0;
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const auto status = it->symlink_status(error);
        if (error) return std::nullopt;
        if (!fs::is_regular_file(status)) continue;
        bytes += it->file_size(error);
        if (error) return std::nullopt;
    }
    if (error) return std::nullopt;
    return bytes;
}

// The refusal for a working folder that clearLeftover could not take out of the way.
[[noreturn]] void refuseUnremovableLeftover(const std::string& repoId, const fs::path& working) {
    const auto bytes = treeBytes(working);
    failInstall(InstallFailureKind::leftoverInTheWay, {repoId, {}, {}, working, bytes, 0},
                working.string() + " (" + megabytes(bytes) +
                    ") was left by an installation and can neither be removed nor moved aside; remove it "
                    "(it may belong to another user), then install again.");
}

// With the variant's lock held: an older copy that a killed installation moved aside while the new
// one was not yet in place goes back under the variant's name; a folder that was being converted,
// or an older copy no longer needed, goes.
void recoverVariant(const fs::path& store, const std::string& variant) {
    const fs::path target = store / variant;
    const fs::path aside = store / asideName(variant);
    std::error_code error;
    if (fs::exists(aside, error) && !fs::exists(target, error)) {
        fs::rename(aside, target, error);
        if (error) {
            Logging::info("Cannot put " + aside.string() + " back: " + error.message());
            return;
        }
        syncFolder(store);
        Logging::info("Put back " + target.string() + ", which an interrupted installation had moved aside");
    }
    if (fs::exists(store / workingName(variant), error))
        clearLeftover(store, store / workingName(variant), variant);
    if (fs::exists(target, error) && fs::exists(aside, error)) clearLeftover(store, aside, variant);
}

// What killed installations of other variants left, where no installation of them runs now.
void removeLeftovers(const fs::path& store, const std::string& installing) {
    std::set<std::string> variants;
    std::error_code error;
    for (fs::directory_iterator it(store, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        for (const std::string& prefix : {workingName(""), asideName("")})
            if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0)
                variants.insert(name.substr(prefix.size()));
    }
    variants.erase(installing);
    // What could not be removed before, once it can be (".leftover…" names, also older ones).
    for (fs::directory_iterator it(store, error), end; !error && it != end; it.increment(error))
        if (it->path().filename().string().starts_with(".leftover")) {
            std::error_code removing;
            fs::remove_all(it->path(), removing);
        }
    for (const auto& variant : variants) {
        try {
            VariantLock lock(store, variant);
            if (lock.tryTake()) recoverVariant(store, variant);
        } catch (const std::exception& failure) {
            Logging::debug(std::string("Leftovers of ") + variant + " stay: " + failure.what());
        }
    }
}

std::mutex faultsMutex;
InstallFaults& installFaults() {
    static InstallFaults faults;
    return faults;
}
InstallFaults currentFaults() {
    std::lock_guard lock(faultsMutex);
    return installFaults();
}

[[noreturn]] void throwSystemError(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

// Puts the complete, synced folder `working` in place as `target`; answers where the older copy now
// lies (to be removed), or nothing when there was none. Where the file system can swap two folders
// in one step, the old and the new change places at once, so the variant's name never stands empty.
// Elsewhere the older copy steps aside first; a kill before the new one follows leaves it there,
// and the next start or installation puts it back (recoverVariant).
std::optional<fs::path> putInPlace(const fs::path& store, const std::string& variant, const fs::path& working,
                                   const InstallFaults& faults) {
    const fs::path target = store / variant;
    const auto step = [&](InstallStep at) {
        if (faults.at) faults.at(at);
    };
    step(InstallStep::replacing);
    std::error_code error;
    if (fs::exists(target, error)) {
        if (!faults.withoutExchange) {
            if (::renameat2(AT_FDCWD, working.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
                step(InstallStep::replaced);
                return working;
            }
            if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != ENOENT)
                throwSystemError(errno, "cannot move " + working.string() + " to " + target.string());
        }
        const fs::path aside = store / asideName(variant);
        if (fs::exists(target, error)) {
            fs::rename(target, aside);
            step(InstallStep::betweenRenames);
            fs::rename(working, target);
            step(InstallStep::replaced);
            return aside;
        }
    }
    fs::rename(working, target);
    step(InstallStep::replaced);
    return std::nullopt;
}

bool isVariantName(const std::string& variant) {
    return !variant.empty() && variant.front() != '.' && variant.find('/') == std::string::npos;
}

// What an installation saw of the variant before it waited for the lock.
struct SeenBeforeWaiting {
    std::optional<FolderIdentity> inPlace;
    std::optional<PlacedRecord> record;
};

// Takes the variant's lock. While another installation holds it, says so once (in the log and to
// `waiting`) and waits for it; a stop ends the wait. Answers, when it had to wait, what it saw
// before: the folder in place first, then the record, so that a holder putting a folder in place
// meanwhile shows in the record (written before the folder moves).
std::optional<SeenBeforeWaiting> takeVariantLock(VariantLock& lock, const fs::path& target,
                                                 const std::string& variant, const std::stop_token& stop,
                                                 const std::function<void()>& waiting) {
    SeenBeforeWaiting seen;
    seen.inPlace = identityOf(target);
    seen.record = lock.placed();
    if (lock.tryTake()) return std::nullopt;
    Logging::info("Another installation of " + variant + " is running; waiting for it to end");
    if (waiting) waiting();
    do {
        if (stop.stop_requested()) throw CancellationError();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (!lock.tryTake());
    return seen;
}

// After a wait for the lock: whether the variant's folder in place was put there during the wait,
// by a holder that recorded it (the one waited for, or one after it), rather than before the wait
// (a holder that only held the lock, such as another variant's installation clearing leftovers,
// leaves the record of an installation that ended long ago).
bool placedDuringWait(const VariantLock& lock, const fs::path& target, const SeenBeforeWaiting& seen) {
    const auto inPlace = identityOf(target);
    const auto record = lock.placed();
    if (!inPlace || !record || record->folder != *inPlace) return false;
    const bool beingPlaced = seen.record && seen.record->placing && seen.record->folder == *inPlace;
    return beingPlaced || seen.inPlace != inPlace;
}

// Whether a copy put in place during a wait is one a start takes: a holder killed after its swap
// leaves its record as it was while placing, and its copy may have been damaged since (which is
// why a reinstall was asked for).
bool startsWhole(const fs::path& folder) {
    try {
        checkModelFolder(folder);
        return true;
    } catch (const std::exception& failure) {
        Logging::info("The model in place at " + folder.string() +
                      " would not start, so it is installed anew: " + failure.what());
        return false;
    }
}

// The store as it is now, created when missing, with every symbolic link on its way resolved: each
// step of an installation uses this one path, so a link re-pointed meanwhile cannot send a step into
// another store than the one whose lock it holds.
fs::path resolveStore(const fs::path& store) {
    fs::create_directories(store);
    return fs::canonical(store);
}

// The folders the store and the hub cache keep for themselves (the locks, the download records, the
// lists of installed files, the leftovers): anything but a folder in the place of one, at any step of
// the way, or, where the installation writes, a folder it cannot write (the deepest one there is, in
// which it makes the rest), is refused before anything is fetched, naming it, rather than after the
// download.
void requireOwnFolders(const fs::path& store, const fs::path& downloadBase, const fs::path& cache,
                       const std::string& repoId) {
    const auto require = [&](const fs::path& base, const fs::path& below, bool written) {
        fs::path folder = base;
        fs::path deepest = base;
        std::error_code missing;
        while (!fs::exists(deepest, missing) && deepest.has_relative_path()) deepest = deepest.parent_path();
        for (const auto& step : below) {
            folder /= step;
            std::error_code error;
            if (!fs::exists(fs::symlink_status(folder, error))) break;
            if (!fs::is_directory(folder, error))
                failInstall(InstallFailureKind::storeBlocked, {repoId, {}, {}, folder, 0, 0},
                            folder.string() + " is a file, where the model store keeps a folder of its own; "
                                              "remove or rename it, then install again.");
            deepest = folder;
        }
        if (written && ::faccessat(AT_FDCWD, deepest.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
            failInstall(InstallFailureKind::storeNotWritable, {repoId, {}, {}, deepest, 0, 0},
                        deepest.string() + " cannot be written (" + std::strerror(errno) +
                            "), and the model store keeps files of its own there; make it writable for this "
                            "user (it may be read-only, or belong to another user), then install again.");
    };
    // The store's download records are only ever removed, where a download of a ready folder left them.
    require(store, ".cache/modelhub/download", false);
    for (const char* own : {".locks", ".cache/duduvizize"}) require(store, own, true);
    if (!cache.empty())
        require(downloadBase, cache.lexically_relative(downloadBase) / ".cache/modelhub/download", true);
}

// With the variant's lock held: the variant's entry in the store may not be a symbolic link, which
// would take the model out of the store and out of its lock. Empty when it is not one.
std::string linkedVariantRefusal(const fs::path& target) {
    std::error_code error;
    if (!fs::is_symlink(target, error)) return {};
    const fs::path to = fs::read_symlink(target, error);
    return target.string() + " is a symbolic link" + (error ? std::string() : " to " + to.string()) +
           ", not a model folder of the store; remove the link, or convert into the folder it points to.";
}

// Why a start of the model converted from `checkpoint` would refuse its tokenizer files: the start's
// own check, with the decoder's size the conversion takes from config.json. Nothing when they serve.
// A configuration the conversion refuses is left to it; the tokenizer must load all the same.
// Where tokenizer and config.json disagree on the decoder's size, the weights decide which is wrong;
// before they are here, a tokenizer that is whole on its own (it would serve a decoder of its own
// size) is not refused yet: `weightsDecide` says the check is to be made again once they are.
struct TokenizerRefusal {
    fs::path file; // within the checkpoint
    std::string sentence;
};
struct TokenizerVerdict {
    std::optional<TokenizerRefusal> refusal;
    bool weightsDecide = false;
};
TokenizerVerdict tokenizerVerdict(const fs::path& checkpoint) {
    std::optional<std::int64_t> logits;
    try {
        logits = ML::checkpointVocabulary(checkpoint);
    } catch (const std::exception& refused) {
        Logging::debug(std::string("The tokenizer is checked without the decoder's size: ") + refused.what());
    }
    const auto embedded = ML::checkpointEmbeddedTokens(checkpoint);
    if (logits && embedded && *embedded != *logits)
        return {TokenizerRefusal{"config.json", fmt::format("The configuration file {} does not fit the model's "
                                                            "weights: \"vocab_size\" is {}, but the weights hold "
                                                            "{} token embeddings.",
                                                            (checkpoint / "config.json").string(), *logits,
                                                            *embedded)}};
    try {
        ModelUtilities::loadOwnTokenizer(checkpoint, logits);
        return {};
    } catch (const ModelFileError& error) {
        if (logits && !embedded && error.file() == "tokenizer.json") {
            try {
                const auto tokenizer = ModelUtilities::loadOwnTokenizer(checkpoint, std::nullopt);
                const auto own = ModelUtilities::ownLogitsSize(*tokenizer);
                if (own && *own != *logits && !ModelUtilities::logitsFault(*tokenizer, *own)) {
                    Logging::info(fmt::format("{} serves {} logits, config.json says {}: the weights decide",
                                              (checkpoint / "tokenizer.json").string(), *own, *logits));
                    return {std::nullopt, true};
                }
            } catch (const std::exception&) {
            }
        }
        const std::string kind = error.file() == "generation_config.json" ? "generation file" : "tokenizer file";
        return {TokenizerRefusal{error.file(), "The " + kind + " " + (checkpoint / error.file()).string() +
                                                   " does not serve this model, so it could not start: " +
                                                   error.what()}};
    }
}

// Converts the checkpoint into the folder `working`, checks it and brings it to the disk; a failure
// takes the working folder with it.
void convertIntoWorking(const fs::path& checkpoint, const fs::path& working,
                        const ML::ConversionOptions& options, bool withTokenizer) {
    try {
        ML::convertCheckpoint(checkpoint, working, options);
        verifyConverted(working, withTokenizer);
        syncTree(working);
    } catch (const std::exception&) {
        std::error_code error;
        fs::remove_all(working, error);
        throw;
    }
}

// With the variant's lock held, the converted folder `working` becomes store/variant. At every
// moment the variant's folder counts as installed, old or new: records of an earlier download from
// a repository of ready folders go first (the old folder then counts by its list, or by its
// models), then the list (by its models), then the folders change places, and the new folder's
// list comes last. The older copy goes at the end.
void placeInStore(const fs::path& store, const std::string& variant, const fs::path& working,
                  VariantLock& lock) {
    const fs::path target = store / variant;
    std::optional<fs::path> previous;
    try {
        lock.recordPlaced(identityOf(working));
        fs::remove_all(store / ".cache" / "modelhub" / "download" / variant);
        forgetCompleteDownload(target);
        previous = putInPlace(store, variant, working, currentFaults());
    } catch (const std::exception&) {
        std::error_code error;
        fs::remove_all(working, error);
        throw;
    }
    // The model is in place and counts by its models where its list is missing: a failure from here
    // on is no failed installation.
    try {
        recordCompleteDownload(target);
        syncTree(store / ".cache");
        syncFolder(store);
    } catch (const std::exception& failure) {
        Logging::error("The model is in place in " + target.string() + ", but: " + failure.what());
    }
    if (previous) clearLeftover(store, *previous, variant);
}

} // namespace

std::map<std::string, std::uint64_t> checkedDownload(const Hub::HubApi& hub, const Hub::Repo& repo,
                                                     const std::vector<std::string>& files,
                                                     const std::string& variant, std::stop_token stop) {
    const auto sizes = checkedSizes(hub, repo, files, stop, "installed");
    const fs::path cache = hub.localRepoLocation(repo);
    requireSpace(variant, repo.id, hub.downloadBase(), cache, cache, bytesToFetch(sizes, cache, files),
                 diskMargin);
    return sizes;
}

void setInstallFaultsForTesting(InstallFaults faults) {
    std::lock_guard lock(faultsMutex);
    installFaults() = std::move(faults);
}

std::optional<fs::path> findInstalledVariant(const fs::path& store, const std::string& variant) {
    std::error_code error;
    if (isVariantName(variant) && !fs::exists(store / variant, error) &&
        fs::exists(store / asideName(variant), error)) {
        try {
            VariantLock lock(store, variant);
            if (lock.tryTake()) recoverVariant(store, variant);
        } catch (const std::exception& failure) {
            Logging::debug(std::string("Cannot recover ") + variant + ": " + failure.what());
        }
    }
    return findLocalVariantFolder(store, variant);
}

std::vector<StoreLeftover> storeLeftovers(const fs::path& store) {
    std::vector<StoreLeftover> found;
    std::error_code error;
    for (fs::directory_iterator it(store, error), end; !error && it != end; it.increment(error))
        if (it->path().filename().string().starts_with(".leftover"))
            found.push_back({it->path(), treeBytes(it->path())});
    std::sort(found.begin(), found.end(),
              [](const StoreLeftover& a, const StoreLeftover& b) { return a.folder < b.folder; });
    return found;
}

void removeInstalledVariant(const fs::path& store, const std::string& variant) {
    if (!isVariantName(variant)) return;
    std::error_code error;
    fs::remove_all(store / variant, error);
    fs::remove_all(store / asideName(variant), error);
    forgetCompleteDownload(store / variant);
}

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
        // Refused from the listing as the installation refuses it; the configuration is read as the
        // installation reads it, into memory within its bound.
        const auto sizes = checkedSizes(hub, repo, files.all(), stop);
        for (const auto& [name, bytes] : sizes) size.downloadBytes += bytes;
        try {
            size.convertedBytes = convertedFolderBytes(hub, repo, sizes, hub.localRepoLocation(repo), stop);
        } catch (const CheckpointInstallError& error) {
            Logging::debug(std::string("No converted size for ") + variant + ": " + error.what());
        }
    } catch (const std::exception& error) {
        throwHubFailure(error, repoId, endpoint, hub.downloadBase(), listing, stop);
    }
    return size;
}

fs::path installFromCheckpoint(const std::string& variant, const fs::path& storeNamed,
                               const std::optional<fs::path>& downloadBase,
                               const std::optional<std::string>& token, const std::string& endpoint,
                               const InstallProgressCallback& progress, std::stop_token stop) {
    const std::string repoId = checkpointRepoForVariant(variant);
    if (repoId.empty() || !isVariantName(variant))
        failInstall(InstallFailureKind::unknownVariant, {}, "No public checkpoint is known for " + variant + ".");
    const Hub::HubApi hub(downloadBase, token, endpoint, false, std::nullopt);
    const Hub::Repo repo(repoId, Hub::RepoType::models);
    const fs::path cache = hub.localRepoLocation(repo);
    const auto tell = [&](InstallPhase phase, double fraction) {
        if (progress) progress(phase, std::clamp(fraction, 0.0, 1.0));
    };

    tell(InstallPhase::downloading, 0.0);
    // One installation of the variant at a time: a second one waits here, and when the one it waited
    // for put the variant in place, that is the answer.
    fs::path store;
    std::optional<VariantLock> lock;
    try {
        store = resolveStore(storeNamed);
        requireOwnFolders(store, hub.downloadBase(), cache, repoId);
        lock.emplace(store, variant);
    } catch (const CheckpointInstallError&) {
        throw;
    } catch (const std::exception& failure) {
        failInstall(InstallFailureKind::notStored, {repoId, {}, {}, storeNamed, 0, 0},
                    "The model store " + storeNamed.string() + " cannot be written: " + failure.what());
    }
    const fs::path target = store / variant;
    const fs::path working = store / workingName(variant);
    const auto seen = takeVariantLock(*lock, target, variant, stop, [&] { tell(InstallPhase::waiting, 0.0); });
    if (const std::string linked = linkedVariantRefusal(target); !linked.empty())
        failInstall(InstallFailureKind::notPlaced, {repoId, {}, {}, target, 0, 0}, linked);
    if (seen) {
        recoverVariant(store, variant);
        const auto installed = findLocalVariantFolder(store, variant);
        if (installed && *installed == target && placedDuringWait(*lock, target, *seen) &&
            startsWhole(target)) {
            Logging::info("The other installation put " + variant + " in place at " + target.string());
            tell(InstallPhase::converting, 1.0);
            return target;
        }
        tell(InstallPhase::downloading, 0.0);
    }
    lock->recordPlaced(std::nullopt);
    recoverVariant(store, variant);
    removeLeftovers(store, variant);
    std::error_code error;
    if (fs::exists(working, error)) refuseUnremovableLeftover(repoId, working);

    Logging::info("Installing " + variant + " from the checkpoint " + repoId);
    CheckpointFiles files;
    fs::path snapshot;
    bool listing = true;
    try {
        files = checkpointFiles(hub, repo, stop);
        listing = false;

        // Every file's size from the listing, each within its bound, and the free disk space for all
        // of them and the converted model, before anything is fetched; every fetch is then held to
        // that size.
        const auto sizes = checkedSizes(hub, repo, files.all(), stop);
        const Hub::HubApi::FileSizeLimits limits(sizes.begin(), sizes.end());
        const auto checkSpace = [&](std::uint64_t converted) {
            requireSpace(variant, repoId, hub.downloadBase(), cache, store,
                         bytesToFetch(sizes, cache, files.all()), converted + diskMargin);
        };
        // What the listing tells, before any request for content: every file, and the copies.
        std::uint64_t copied = 0;
        for (const auto& name : files.others) copied += sizes.at(name);
        checkSpace(copied);
        // Then the converted model, from the configuration read into memory.
        checkSpace(convertedFolderBytes(hub, repo, sizes, cache, stop));

        snapshot = hub.snapshot(repo, "main", Hub::Globs(files.others), limits,
                                Hub::HubApi::ProgressHandler{}, stop);
        // A tokenizer that a start would refuse is refused before the weights come, and the model in
        // place stays.
        const auto refuseTokenizer = [&](const TokenizerVerdict& verdict) {
            if (const auto& refused = verdict.refusal)
                failInstall(InstallFailureKind::notConvertible,
                            {repoId, {}, refused->file.generic_string(), snapshot, 0, 0},
                            "The model " + repoId + " cannot be installed: " + refused->sentence);
        };
        const TokenizerVerdict early = tokenizerVerdict(snapshot);
        refuseTokenizer(early);
        std::uint64_t weightBytes = 0;
        for (const auto& name : files.weights) weightBytes += sizes.at(name);

        // File by file, so the bar follows the bytes: a shard index counts for its few bytes, not
        // as much as a shard.
        std::uint64_t done = 0;
        for (const auto& name : files.weights) {
            const std::uint64_t bytes = sizes.at(name);
            snapshot = hub.snapshot(
                repo, "main", Hub::Globs(name), limits,
                [&](const Platform::Progress& report) {
                    if (weightBytes > 0)
                        tell(InstallPhase::downloading,
                             (double(done) + report.fractionCompleted() * double(bytes)) /
                                 double(weightBytes));
                },
                stop);
            done += bytes;
        }
        if (early.weightsDecide) refuseTokenizer(tokenizerVerdict(snapshot));
    } catch (const std::exception& error) {
        throwHubFailure(error, repoId, endpoint, hub.downloadBase(), listing, stop);
    }
    tell(InstallPhase::downloading, 1.0);

    try {
        ML::ConversionOptions options;
        options.progress = [&](double fraction) { tell(InstallPhase::converting, fraction); };
        options.stop = stop;
        tell(InstallPhase::converting, 0.0);
        convertIntoWorking(snapshot, working, options, true);
    } catch (const ML::ConversionCancelled&) {
        throw CancellationError();
    } catch (const std::exception& failure) {
        if (stop.stop_requested()) throw CancellationError();
        if (dynamic_cast<const WhisperError*>(&failure)) throw;
        if (isDiskFull(failure))
            failInstall(InstallFailureKind::diskFull, {repoId, {}, {}, store, 0, 0},
                 "The disk is full; the model " + repoId + " could not be converted: " + failure.what());
        if (dynamic_cast<const std::system_error*>(&failure))
            failInstall(InstallFailureKind::notStored, {repoId, {}, {}, store, 0, 0},
                 "The model " + repoId + " could not be written: " + failure.what());
        failInstallNested(InstallFailureKind::notConvertible, {repoId, {}, refusedFile(failure), snapshot, 0, 0},
                          "The model " + repoId + " cannot be converted: " + failure.what());
    }
    if (stop.stop_requested()) {
        fs::remove_all(working, error);
        throw CancellationError();
    }

    try {
        placeInStore(store, variant, working, *lock);
    } catch (const std::exception& failure) {
        failInstall(InstallFailureKind::notPlaced, {repoId, {}, {}, store, 0, 0},
             "The converted model could not be put in place in " + store.string() + ": " + failure.what());
    }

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

fs::path convertIntoStore(const fs::path& checkpoint, const fs::path& storeNamed, const std::string& variant,
                          const ML::ConversionOptions& options, const std::function<void()>& waiting) {
    if (!isVariantName(variant))
        throw std::invalid_argument("\"" + variant + "\" cannot name a model in the store " +
                                    storeNamed.string());
    // A model in the store loads without network, its tokenizer from its own folder.
    std::error_code error;
    if (!fs::is_regular_file(checkpoint / "tokenizer.json", error))
        throw std::runtime_error(checkpoint.string() +
                                 " has no tokenizer.json, so its model could not load without network; add "
                                 "the tokenizer files of the checkpoint's repository (tokenizer.json, "
                                 "tokenizer_config.json), or convert into a folder outside the model store.");
    if (const auto refused = tokenizerVerdict(checkpoint).refusal) throw std::runtime_error(refused->sentence);
    const fs::path store = resolveStore(storeNamed);
    try {
        requireOwnFolders(store, {}, {}, {});
    } catch (const CheckpointInstallError& refused) {
        throw std::runtime_error(refused.what());
    }
    VariantLock lock(store, variant);
    takeVariantLock(lock, store / variant, variant, options.stop, waiting);
    if (const std::string linked = linkedVariantRefusal(store / variant); !linked.empty())
        throw std::runtime_error(linked);
    lock.recordPlaced(std::nullopt);
    recoverVariant(store, variant);
    if (fs::exists(store / workingName(variant), error)) {
        try {
            refuseUnremovableLeftover({}, store / workingName(variant));
        } catch (const CheckpointInstallError& refused) {
            throw std::runtime_error(refused.what());
        }
    }
    Logging::info("Converting " + checkpoint.string() + " into " + (store / variant).string());
    convertIntoWorking(checkpoint, store / workingName(variant), options, true);
    placeInStore(store, variant, store / workingName(variant), lock);
    Logging::info("Installed " + variant + " in " + (store / variant).string());
    return store / variant;
}

fs::path convertIntoFolder(const fs::path& checkpoint, const fs::path& folder,
                           const ML::ConversionOptions& options) {
    const fs::path target = fs::absolute(folder).lexically_normal();
    const fs::path parent = target.parent_path();
    const std::string name = target.filename().string();
    if (name.empty() || target == parent)
        throw std::invalid_argument(folder.string() + " cannot hold a model: name a folder for it");
    std::error_code error;
    // An older copy that a killed conversion left aside (on a file system that cannot swap two
    // folders) comes back first.
    const fs::path aside = parent / asideName(name);
    if (!fs::exists(target, error) && fs::is_directory(aside, error)) fs::rename(aside, target);
    if (fs::exists(target, error)) {
        if (!fs::is_directory(target, error))
            throw std::runtime_error(target.string() + " is a file, not a folder for a model.");
        // Only a model folder is replaced: whatever else a folder holds stays as it is.
        if (!fs::is_empty(target, error) && !holdsRequiredModels(target))
            throw std::runtime_error(target.string() +
                                     " is not empty and holds no model; convert into a new or empty folder, "
                                     "or into a model folder to replace its model.");
    }
    fs::create_directories(parent);
    // Each conversion locks its working folder while it runs; one nobody holds is what a killed
    // conversion left.
    const std::string prefix = "." + name + ".converting-";
    for (fs::directory_iterator it(parent, error), end; !error && it != end; it.increment(error)) {
        std::error_code entry;
        if (!it->path().filename().string().starts_with(prefix) || !it->is_directory(entry)) continue;
        try {
            ExclusiveLock left(it->path(), O_RDONLY | O_DIRECTORY);
            if (left.tryTake() == ExclusiveLock::Outcome::taken && left.stillNamed()) {
                Logging::info("Removing " + it->path().string() +
                              ", left by a conversion that was cut short");
                fs::remove_all(it->path());
            }
        } catch (const std::exception& failure) {
            Logging::info("Cannot remove " + it->path().string() + ": " + failure.what());
        }
    }
    // A clearing run elsewhere may take the new folder before it is locked here: then another one.
    fs::path working;
    std::optional<ExclusiveLock> held;
    for (int attempt = 0; !held; ++attempt) {
        std::string pattern = (parent / (prefix + "XXXXXX")).string();
        if (!::mkdtemp(pattern.data()))
            throwSystemError(errno, "cannot create a working folder beside " + target.string());
        working = pattern;
        try {
            held.emplace(working, O_RDONLY | O_DIRECTORY);
        } catch (const std::system_error&) {
            if (attempt == 3) throw;
            continue;
        }
        if (held->tryTake() == ExclusiveLock::Outcome::held || !held->stillNamed()) {
            held.reset();
            if (attempt == 3)
                throwSystemError(EBUSY, "cannot keep a working folder beside " + target.string());
        }
    }
    convertIntoWorking(checkpoint, working, options, false);
    std::optional<fs::path> previous;
    try {
        previous = putInPlace(parent, name, working, currentFaults());
        syncFolder(parent);
    } catch (const std::exception&) {
        fs::remove_all(working, error);
        throw;
    }
    if (previous) fs::remove_all(*previous, error);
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
