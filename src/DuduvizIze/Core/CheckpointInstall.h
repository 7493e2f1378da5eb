#pragma once

// Installing a variant from its public checkpoint: the checkpoint's files come from the model hub
// into the hub client's cache, the converter turns them into the runtime's model folder beside the
// store, and only a complete, verified folder is moved into place.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "DuduvizIze/Core/WhisperError.h"
#include "Hub/HubApi.h"
#include "Platform/ML/CheckpointConverter.h"

namespace dz {

// The hub repository of a variant's public checkpoint: the first "_" of the variant name separates
// the owner, any later "_" stands for "-" ("openai_whisper-tiny" is "openai/whisper-tiny",
// "openai_whisper-large-v3_turbo" is "openai/whisper-large-v3-turbo"). Empty for a name without "_".
std::string checkpointRepoForVariant(const std::string& variant);

// The store of converted variants below a hub download base: <base>/converted.
std::filesystem::path convertedModelStore(const std::filesystem::path& downloadBase);

// Why an installation failed, for a caller that tells a person in words of its own; the message
// stays the English account for the log.
enum class InstallFailureKind {
    unknownVariant,    // no public checkpoint is known for the name
    noNetwork,         // no connection, or the hub's host name does not resolve (host)
    hubUnreachable,    // the hub does not answer or times out (host)
    connectionLost,    // the connection broke off (host)
    accessRefused,     // the hub does not give the repository out (repository)
    repositoryMissing, // the hub has no such repository (repository)
    fileMissing,       // the repository lacks a file the conversion needs (repository, file)
    hubFailed,         // the hub answered with an error or with data that cannot be used (host)
    diskShort,         // too little free space before anything is fetched (folder, needed, available)
    diskFull,          // the disk filled up while writing (folder)
    notStored,         // a file could not be written for another reason (folder)
    notConvertible,    // the converter refused the checkpoint (file, when it names one)
    notPlaced,         // the converted folder could not be moved into place (folder)
    storeBlocked,      // a file stands where the store keeps a folder of its own (folder)
    storeNotWritable,  // a folder of the store's own cannot be written (folder)
    leftoverInTheWay,  // what an earlier installation left cannot be removed (folder, neededBytes: its
                       // size, none when it cannot all be read)
};

struct InstallFailureDetails {
    std::string repository; // "openai/whisper-tiny"
    std::string host;       // the hub's host (and port), from the endpoint
    std::string file;       // a file name of the checkpoint
    std::filesystem::path folder;
    std::optional<std::uint64_t> neededBytes;
    std::uint64_t availableBytes = 0;
};

// Every failure of an installation: a WhisperError of the case modelsUnavailable whose English
// message says what went wrong, with the failure's kind and its particulars beside it.
class CheckpointInstallError : public WhisperError {
public:
    CheckpointInstallError(InstallFailureKind failure, InstallFailureDetails details, std::string message)
        : WhisperError(WhisperErrorKind::modelsUnavailable, std::move(message)), failure_(failure),
          details_(std::move(details)) {}
    InstallFailureKind failure() const noexcept { return failure_; }
    const InstallFailureDetails& details() const noexcept { return details_; }

private:
    InstallFailureKind failure_;
    InstallFailureDetails details_;
};

enum class InstallPhase {
    waiting, // another installation of the variant runs (in this process or another); this one
             // waits for it, and goes on downloading, or ends with its model, once it is over
    downloading,
    converting,
};

// Told which phase runs and its fraction done (0 to 1; 0 while waiting), from the installing thread.
using InstallProgressCallback = std::function<void(InstallPhase, double)>;

struct CheckpointSize {
    std::uint64_t downloadBytes = 0; // the files fetched, as the hub lists them
    std::optional<std::uint64_t>
        convertedBytes; // every file of the installed folder, when config.json was read
};

// What installing the variant costs: the hub's sizes of the files the conversion needs and, from
// the checkpoint's config.json and generation_config.json (read into memory within their bounds,
// not stored) and the listed sizes of the files the conversion copies, the size of the converted
// folder.
// Throws as installFromCheckpoint does for hub failures.
CheckpointSize checkpointSize(const std::string& variant,
                              const std::optional<std::filesystem::path>& downloadBase,
                              const std::optional<std::string>& token, const std::string& endpoint,
                              std::stop_token stop = {});

// Before anything of `files` (paths in the hub repository) is fetched into the hub cache: each file's
// size as the hub gives it, the configuration and tokenizer files within what is read of them, and
// the free disk space for what is still to come of them all. A refusal is a CheckpointInstallError
// naming the file, or the space needed and free, for the model `variant`. Answers each file's
// checked size, to hold the fetches to (Hub::HubApi::snapshot with limits).
std::map<std::string, std::uint64_t> checkedDownload(const Hub::HubApi& hub, const Hub::Repo& repo,
                                                     const std::vector<std::string>& files,
                                                     const std::string& variant, std::stop_token stop = {});

// The variant's installed folder in `store`, as findLocalVariantFolder finds it, after putting back
// what a killed installation left aside: an older copy moved out of the way while the new one was
// not yet in place returns under the variant's name (only while no installation of the variant
// runs). Touches no network.
std::optional<std::filesystem::path> findInstalledVariant(const std::filesystem::path& store,
                                                          const std::string& variant);

// What installations left in `store` that could not be removed (another user's files, or ones
// without the right to remove them), each with its size in bytes, none when not all of it can be read
// (another user's unreadable folder): kept aside under one name per variant (.leftover-<variant>),
// and tried again at every installation.
struct StoreLeftover {
    std::filesystem::path folder;
    std::optional<std::uint64_t> bytes;
};
std::vector<StoreLeftover> storeLeftovers(const std::filesystem::path& store);

// Removes the variant's folder from `store`, with an older copy that a killed reinstall left aside
// (which would otherwise come back as installed). Failures are ignored.
void removeInstalledVariant(const std::filesystem::path& store, const std::string& variant);

// Brings the variant's checkpoint into the hub cache (only the weights, config and tokenizer files;
// resumable, each file checked against the hub's size and digest), converts it into a hidden folder
// inside `store`, verifies it and renames it to store/variant, replacing an older copy; answers that
// folder. The weights leave the hub cache once converted; the small config and tokenizer files stay
// there as the tokenizer repository's local copy. Disk space is checked before anything is fetched.
// Failures are CheckpointInstallError (a WhisperError modelsUnavailable) with a sentence saying what
// went wrong (no network, hub unreachable, repository or file missing, checkpoint refused naming file
// and field, disk full); a stop is CancellationError. Whatever the failure, nothing of it counts as
// installed, and a next call resumes the download.
//
// One installation per variant runs at a time, across processes: a lock file in store/.locks is
// held from the first request to the end. A second call waits for it (a stop ends the wait) and,
// when a holder put the variant in place during that wait (an installation, or the model tool) and
// that folder passes a start's check, answers it without fetching anything; a copy that was in
// place before the wait, or one that would not start, is installed anew. The store is resolved
// once, before the lock (a store reached through a symbolic link is the folder it points to then),
// and every step uses that folder; a variant's entry that is itself a link is refused. Tokenizer
// files that a start of the model would refuse (that do not load, or do not fit the decoder's size,
// config.json's vocab_size) are refused before the weights are fetched, naming the file at fault.
// The store's own folders (and the hub cache's records) are checked before anything is fetched: a
// file in the place of one is refused as storeBlocked, one that cannot be written (read-only, or
// another user's) as storeNotWritable, naming it. Once the model is in place, the installation
// answers it: what fails after that (its list of files, the sync) is logged.
// Each call first removes what killed installations of any variant left in the store, where no
// installation of that variant runs; what cannot be removed (another user's folder) is moved aside
// under the variant's leftover name, at most one copy per variant (storeLeftovers lists them); a
// second one that cannot be removed stays in the way and refuses the installation
// (leftoverInTheWay, naming it with its size).
std::filesystem::path installFromCheckpoint(const std::string& variant, const std::filesystem::path& store,
                                            const std::optional<std::filesystem::path>& downloadBase,
                                            const std::optional<std::string>& token,
                                            const std::string& endpoint,
                                            const InstallProgressCallback& progress = {},
                                            std::stop_token stop = {});

// Converts a checkpoint folder into store/variant the way an installation puts its model there:
// under the variant's lock (a running installation or conversion of the variant is waited for, and
// `waiting` is told once when that happens; a stop in the options ends the wait), into a working
// folder of the store, checked whole and synced, then swapped into place in one step, replacing an
// older copy. Answers that folder. A second installation waiting meanwhile takes this model. A
// checkpoint without tokenizer.json, whose model would not load without network, or whose tokenizer
// files a start would refuse (with the decoder's size from config.json), is refused
// (std::runtime_error naming the file) before the lock and before anything is written. The store is
// resolved once, as for an installation; a variant's entry that is a symbolic link is refused under
// the lock. Throws what the conversion throws (ML::ModelError for a refused checkpoint),
// std::system_error for the disk, CancellationError when stopped while waiting; nothing of a failure
// is left in place.
std::filesystem::path convertIntoStore(const std::filesystem::path& checkpoint,
                                       const std::filesystem::path& store, const std::string& variant,
                                       const ML::ConversionOptions& options = {},
                                       const std::function<void()>& waiting = {});

// The same for a folder outside a model store: the checkpoint is converted into a working folder
// beside `folder`, checked whole and synced, and then takes the folder's place in one step. An
// existing folder is replaced only when it is empty or holds a model; any other content refuses the
// conversion before anything is written. Takes no lock on the folder: of two conversions at once,
// the later one stands, whole. Each locks its working folder (.<name>.converting-*) while it runs,
// and first removes the ones beside the folder that nobody holds, which killed conversions left.
std::filesystem::path convertIntoFolder(const std::filesystem::path& checkpoint,
                                        const std::filesystem::path& folder,
                                        const ML::ConversionOptions& options = {});

// Whether an installation failed because the checkpoint itself was refused (a file that is not
// JSON or too large, a dimension the runtime cannot load, a broken or missing tensor), as opposed
// to the network, the hub or the disk. The WhisperError then carries the ML::ModelError
// (invalidCheckpoint) it came from as its nested exception.
bool isRefusedCheckpoint(const std::exception& error);

// For tests: the moments of the step that puts a converted folder in place, and a way to stop an
// installation there as a kill would.
enum class InstallStep {
    replacing,      // the new folder is complete and synced; nothing has moved yet
    betweenRenames, // the old copy has stepped aside, the new one is not yet in place
    replaced,       // the new folder is in place; the old copy is not yet removed
};
struct InstallFaults {
    // Take the road of a file system that cannot swap two folders in one step.
    bool withoutExchange = false;
    // Called at each moment; whatever it throws leaves the installation there, with no clean-up.
    std::function<void(InstallStep)> at;
};
void setInstallFaultsForTesting(InstallFaults faults);

} // namespace dz
