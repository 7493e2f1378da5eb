/*
 * Runs speech recognition from model set-up to finished results. make() finds or fetches a model
 * folder and can prewarm or load it; transcription and language detection load what is still
 * missing through ensureModelsLoaded. Audio files become samples and join the sample-based calls,
 * which run a single task or cut long audio into chunks and send them through
 * transcribeWithOptions, whose batches call transcribe again. mutex_ guards the model state,
 * variant, tokenizer, timings and progress, while loadMutex_ keeps lazy loads and checkModels
 * apart. Callbacks can run on the batches' worker threads.
 */
#include "DuduvizIze/Core/DuduvizIze.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "DuduvizIze/Core/Audio/AudioChunker.h"
#include "DuduvizIze/Core/Cancellation.h"
#include "DuduvizIze/Core/CheckpointInstall.h"
#include "DuduvizIze/Core/Constants.h"
#include "DuduvizIze/Core/ModelLoading.h"
#include "DuduvizIze/Core/ModelSupportFetch.h"
#include "DuduvizIze/Core/WhisperError.h"
#include "Hub/HubApi.h"
#include "ZuvudiDedi/ConcurrencyUtilities.h"
#include "ZuvudiDedi/Logging.h"
#include "ZuvudiDedi/ProcessInfo.h"

namespace fs = std::filesystem;

namespace dz {

using ZuvudiDedi::Logging;
using ZuvudiDedi::ModelState;

namespace {

using Clock = std::chrono::steady_clock;

// The load and unload operations of a component, when it wraps a model.
struct ModelHandle {
    // The arguments are the model's path, the compute units to run it on and the prewarm flag,
    // handed on unchanged to the component's own loadModel.
    std::function<void(const fs::path&, ML::ComputeUnits, bool)> load;
    std::function<void()> unload;
};

// Finds out at run time whether a component has a model to load, as the pipeline holds its parts
// by interface. A null component or one of another type gives nothing, and callers then skip it.
// The closures capture a raw pointer, so a handle must not outlive the component it was made from.
// Callers that only unload or only test for a model leave threads at 0.
template <class Component>
std::optional<ModelHandle> modelHandle(const std::shared_ptr<Component>& component, int threads = 0) {
    if (auto* wrapper = dynamic_cast<WhisperMLModel*>(component.get())) {
        return ModelHandle{[wrapper, threads](const fs::path& path, ML::ComputeUnits units, bool prewarm) {
                               wrapper->threadCount = threads;
                               wrapper->loadModel(path, units, prewarm);
                           },
                           [wrapper] { wrapper->unloadModel(); }};
    }
    if (auto* decoder = dynamic_cast<TextDecoder*>(component.get())) {
        return ModelHandle{[decoder, threads](const fs::path& path, ML::ComputeUnits units, bool prewarm) {
                               decoder->threadCount = threads;
                               decoder->loadModel(path, units, prewarm);
                           },
                           [decoder] { decoder->unloadModel(); }};
    }
    return std::nullopt;
}

// An integer dimension of an output that a compiled model's description declares.
std::optional<std::int64_t> outputDimension(const ML::ModelFolder& model, const std::string& feature,
                                            std::size_t position) {
    // Both the output and its shape may be undeclared, and the position may lie past the last
    // dimension; each of these gives nothing instead of an error. For a "logits" output of shape
    // {1, 1, 51865}, position 2 gives 51865.
    const auto* description = model.manifest.description().output(feature);
    if (!description || !description->multiArrayConstraint) return std::nullopt;
    const auto& shape = description->multiArrayConstraint->shape;
    if (position >= shape.size()) return std::nullopt;
    return shape[position];
}

// The same read from a model folder without loading its weights; nothing when it does not read.
std::optional<std::int64_t> manifestDimension(const fs::path& modelFolder, const std::string& feature,
                                              std::size_t position) {
    // An unreadable folder counts the same as an undeclared size here. This suits download(),
    // where the sizes merely decide whether a tokenizer can be fetched early; checks that must
    // report damage call readFolder without this catch.
    try {
        return outputDimension(ML::Model::readFolder(modelFolder), feature, position);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace

// MARK: - Construction

DuduvizIze::DuduvizIze(const DuduvizIzeConfig& config)
    : modelCompute(config.computeOptions.value_or(ModelComputeOptions())),
      audioInputConfig(config.audioInputConfig.value_or(AudioInputConfig())),
      audioProcessor(config.audioProcessor ? config.audioProcessor : std::make_shared<AudioProcessor>()),
      featureExtractor(config.featureExtractor ? config.featureExtractor
                                               : std::make_shared<FeatureExtractor>()),
      audioEncoder(config.audioEncoder ? config.audioEncoder : std::make_shared<AudioEncoder>()),
      textDecoder(config.textDecoder ? config.textDecoder : std::make_shared<TextDecoder>()),
      segmentSeeker(config.segmentSeeker ? config.segmentSeeker : std::make_shared<SegmentSeeker>()),
      voiceActivityDetector(config.voiceActivityDetector),
      tokenizerFolder(config.tokenizerFolder ? config.tokenizerFolder : config.downloadBase),
      progress_(Platform::Progress::make()),
      useBackgroundDownloadSession_(config.useBackgroundDownloadSession), downloadsAllowed_(config.download) {
    // Filters from the configuration replace the decoder's list as a whole. This applies to a
    // decoder passed in by the caller as well, since the pipeline shares that object rather than
    // copying it.
    if (config.logitsFilters) textDecoder->logitsFilters = *config.logitsFilters;
    // The logger is shared by the process, so building another pipeline changes the log level for
    // existing ones too. Without verbose the configured level is ignored and logging is off.
    Logging::shared().setLogLevel(config.verbose ? config.logLevel : Logging::LogLevel::none);
}

// The order matters: set-up decides modelFolder, which prewarming and loading both read. An
// exception from a step leaves through here, and the half-built pipeline is destroyed with its
// last pointer.
std::shared_ptr<DuduvizIze> DuduvizIze::make(const DuduvizIzeConfig& config) {
    std::shared_ptr<DuduvizIze> pipeline(new DuduvizIze(config));
    pipeline->setupModels(config.model, config.downloadBase, config.modelRepo, config.modelToken,
                          config.modelFolder, config.download,
                          std::string(Constants::defaultRemoteConfigName),
                          config.modelEndpoint.value_or(Constants::defaultRemoteEndpoint()));
    if (config.prewarm.value_or(false)) {
        Logging::info("Prewarming models...");
        pipeline->prewarmModels();
    }
    // Without an explicit choice, models load at once when the caller named a folder. After a
    // download they stay unloaded until the first transcription or language detection calls
    // ensureModelsLoaded.
    if (config.load.value_or(config.modelFolder.has_value())) {
        Logging::info("Loading models...");
        pipeline->loadModels(false);
    }
    return pipeline;
}

DuduvizIze::~DuduvizIze() {
    if (audioProcessor) audioProcessor->stopRecording();
}

// MARK: - State

ModelVariant DuduvizIze::modelVariant() const {
    std::lock_guard lock(mutex_);
    return modelVariant_;
}

ModelState DuduvizIze::modelState() const {
    std::lock_guard lock(mutex_);
    return modelState_;
}

// The old state is read and the new one stored under one lock, so no other change slips between
// them. The callback runs after the lock is released, which lets it call modelState() or other
// methods that take mutex_ without deadlocking.
void DuduvizIze::setModelState(ModelState state) {
    ModelState previous;
    {
        std::lock_guard lock(mutex_);
        previous = modelState_;
        modelState_ = state;
    }
    if (modelStateCallback) modelStateCallback(previous, state);
}

std::shared_ptr<const WhisperTokenizer> DuduvizIze::tokenizer() const {
    std::lock_guard lock(mutex_);
    return tokenizer_;
}

// The pipeline and its decoder each hold a pointer to the same tokenizer, so a change has to go
// through here to keep them equal. The parameter is copied into the first and then moved into the
// second; the reverse order would store a null pointer in the pipeline.
void DuduvizIze::setTokenizer(std::shared_ptr<const WhisperTokenizer> tokenizer) {
    {
        std::lock_guard lock(mutex_);
        tokenizer_ = tokenizer;
    }
    if (textDecoder) textDecoder->tokenizer = std::move(tokenizer);
}

TranscriptionTimings DuduvizIze::currentTimings() const {
    std::lock_guard lock(mutex_);
    return currentTimings_;
}

void DuduvizIze::setCurrentTimings(const TranscriptionTimings& timings) {
    std::lock_guard lock(mutex_);
    currentTimings_ = timings;
}

// The change runs while mutex_ is held, which makes reading and writing the timings one step. It
// must stay short and must not call methods that take mutex_ themselves, such as currentTimings()
// or modelState().
void DuduvizIze::updateCurrentTimings(const std::function<void(TranscriptionTimings&)>& change) {
    std::lock_guard lock(mutex_);
    change(currentTimings_);
}

// The object behind this pointer is replaced once its work is finished or cancelled. A caller that
// keeps the pointer goes on seeing the old run and has to ask again for the next one.
std::shared_ptr<Platform::Progress> DuduvizIze::progress() const {
    std::lock_guard lock(mutex_);
    return progress_;
}

std::string DuduvizIze::deviceName() {
    return ZuvudiDedi::ProcessInfo::hwModel();
}

void DuduvizIze::clearState() {
    if (audioProcessor) audioProcessor->stopRecording();
    setCurrentTimings(TranscriptionTimings());
}

void DuduvizIze::loggingCallback(std::function<void(const std::string&)> callback) {
    Logging::shared().setLoggingCallback(std::move(callback));
}

// The fallback of 480000 samples is 30 seconds at 16 kHz. It is used when there is no extractor or
// when the extractor reports no size of its own.
std::int64_t DuduvizIze::windowSamples() const {
    const auto samples = featureExtractor ? featureExtractor->windowSamples() : std::nullopt;
    return samples.value_or(480000);
}

// MARK: - Model set-up and download

void DuduvizIze::setupModels(const std::optional<std::string>& model,
                             const std::optional<fs::path>& downloadBase,
                             const std::optional<std::string>& modelRepo,
                             const std::optional<std::string>& modelToken,
                             const std::optional<std::string>& folder, bool download,
                             const std::string& remoteConfigName, const std::string& endpoint) {
    // A named folder wins over both model and modelRepo and is taken without looking inside; a
    // wrong path shows up later, when modelLocations checks it for a load or a check.
    if (folder) {
        modelFolder = fs::path(*folder);
        return;
    }
    // modelFolder stays as it is here. If it was unset, a later load fails with "Model folder is
    // not set." unless the folder is assigned in between.
    if (!download) return;

    try {
        if (!modelRepo) {
            // No repository named: the variant's public checkpoint, converted on this machine.
            const std::string variant =
                model ? *model
                      : Constants::fallbackModelSupportConfig().modelSupport(deviceName()).defaultModel;
            const fs::path store =
                convertedModelStore(downloadBase.value_or(Hub::HubApi::defaultDownloadBase()));
            // Set before the lookup so that it holds for an already installed variant as well as
            // for a new one. loadTokenizerFor then reads the tokenizer from the model folder alone
            // and builds no search paths.
            ownTokenizer_ = true;
            if (auto local = findInstalledVariant(store, variant)) {
                Logging::debug("Using local model folder " + local->string());
                modelFolder = *local;
                return;
            }
            modelFolder = installFromCheckpoint(variant, store, downloadBase, modelToken, endpoint);
            return;
        }
        const std::string& repo = *modelRepo;
        std::string variant;
        if (model) {
            variant = *model;
        } else {
            // With no model named, the repository's support configuration decides which variant is
            // the default for this device. The checkpoint branch above takes the same decision
            // from the built-in fallback configuration instead.
            const auto support =
                fetchModelSupportConfig(repo, downloadBase, modelToken, remoteConfigName, endpoint);
            variant = support.modelSupport(deviceName()).defaultModel;
        }

        // An installed model is used as it is: no listing, no request.
        const fs::path repositoryFolder = downloadBase.value_or(Hub::HubApi::defaultDownloadBase()) /
                                          Hub::rawValue(Hub::RepoType::models) / repo;
        // The repository folder is put together as base, repository type and repository name, and
        // the variant is looked up inside it before the hub is asked to list or send model files.
        if (auto local = findLocalVariantFolder(repositoryFolder, variant)) {
            Logging::debug("Using local model folder " + local->string());
            modelFolder = *local;
            return;
        }

        modelFolder = DuduvizIze::download(variant, downloadBase, useBackgroundDownloadSession_, repo,
                                           modelToken, endpoint);
    } catch (const std::exception& error) {
        // The checkpoint road's failures already say in words a user can act on what went wrong.
        if (!modelRepo &&
            (dynamic_cast<const WhisperError*>(&error) || dynamic_cast<const CancellationError*>(&error)))
            throw;
        // Only a name the hub does not know is "not found"; a server error, a cut link or a full
        // disk is reported as the failed download it is.
        const auto* whisper = dynamic_cast<const WhisperError*>(&error);
        const auto* hub = dynamic_cast<const Hub::HubClientError*>(&error);
        // A refusal before the download (a file too large, too little disk space) names what is wrong.
        const bool refused = dynamic_cast<const CheckpointInstallError*>(&error) != nullptr;
        // download() reports zero or several matching folders as modelsUnavailable, which counts
        // as not found. A refused install is excluded although it can carry the same kind, because
        // its cause is a limit and not the name. Of the hub errors, just the two not-found kinds
        // count; others get the "Model download failed." text.
        const bool notFound =
            (whisper && whisper->kind() == WhisperErrorKind::modelsUnavailable && !refused) ||
            (hub && (hub->kind() == Hub::HubClientErrorKind::fileNotFound ||
                     hub->kind() == Hub::HubClientErrorKind::resourceNotFound));
        // The caught error is turned into a new one, so its type ends here and its message
        // survives after "Error: ".
        throw WhisperError::modelsUnavailable(
            std::string(notFound ? "Model not found. Please check the model or repo name and try again."
                                 : "Model download failed.") +
            "\nError: " + error.what());
    }
}

fs::path DuduvizIze::download(const std::string& variant, const std::optional<fs::path>& downloadBase,
                              bool useBackgroundSession, const std::string& from,
                              const std::optional<std::string>& token, const std::string& endpoint,
                              const DownloadProgressCallback& progressCallback, std::stop_token stop) {
    // The hub object, built from the base folder, token and endpoint, serves the listings, the
    // size check and the transfer, so they all address the same local store.
    const Hub::HubApi hub(downloadBase, token, endpoint, useBackgroundSession, std::nullopt);
    const Hub::Repo repo(from, Hub::RepoType::models);
    const std::string repoText =
        "Repo(id: \"" + repo.id + "\", type: " + std::string(Hub::rawValue(repo.type)) + ")";
    try {
        // Reduces the matching file paths to their distinct top folders: "tiny/a.json" and
        // "tiny/b.bin" both give "tiny". A name without a slash is kept whole, since find then
        // returns npos and substr takes the full text.
        const auto folderNames = [&](const std::string& pattern) {
            std::set<std::string> folders;
            for (const auto& name : hub.getFilenames(repo, "main", Hub::Globs(pattern))) {
                folders.insert(name.substr(0, name.find('/')));
            }
            return folders;
        };
        // The star in front lets a variant match with a prefix, so "tiny" finds a folder such as
        // "openai_whisper-tiny". As nothing may follow the variant before the slash, "tiny" does
        // not match "openai_whisper-tiny.en".
        std::string pattern = "*" + variant + "/*";
        Logging::debug("Searching for models matching \"" + pattern + "\" in " + repoText);
        auto folders = folderNames(pattern);
        // Zero matches and several matches both lead to a second search. Its pattern also demands
        // "openai" in front of the variant, so it can narrow several matches down to one, and no
        // match the first time leads on to the exception.
        if (folders.size() != 1) {
            Logging::debug("Multiple models found matching \"" + pattern + "\"");
            pattern = "*openai*" + variant + "/*";
            Logging::debug("Searching for models matching \"" + pattern + "\" in " + repoText);
            folders = folderNames(pattern);
            if (folders.size() != 1) {
                throw WhisperError::modelsUnavailable(std::string(folders.empty() ? "No" : "Multiple") +
                                                      " models found matching \"" + pattern + "\" in " +
                                                      repoText);
            }
        }
        // The set holds exactly one name here, because both searches accept nothing but a size of
        // 1. The pattern variable still holds the search that succeeded, and the same pattern
        // selects the files to fetch below.
        const std::string folderName = *folders.begin();
        Logging::debug("Downloading model " + folderName + "...");

        // The tokenizer files at the repository's root travel with the model, so an installed
        // model needs no network when it is loaded.
        const Hub::Globs globs(std::vector<std::string>{pattern, "tokenizer.json", "tokenizer_config.json"});
        // Every file's size, each within its bound, and the free disk space for all of them before
        // anything is fetched; no transfer then runs past its checked size.
        const auto limits =
            checkedDownload(hub, repo, hub.getFilenames(repo, "main", globs, stop), variant, stop);
        // The folder's completeness record is removed before the first transfer and written again
        // after the snapshot has returned. A failed or cancelled transfer in between therefore
        // leaves no record that would pass a partial folder off as complete.
        forgetCompleteDownload(hub.localRepoLocation(repo) / folderName);
        const fs::path snapshot = hub.snapshot(
            repo, "main", globs, limits,
            [&](const Platform::Progress& progress) {
                // Checked before formatting, so frequent progress reports cost no text building
                // while debug logging is off.
                if (Logging::isEnabled(Logging::LogLevel::debug)) {
                    Logging::debug(fmt::format("Download progress: {:.3f}", progress.fractionCompleted()));
                }
                if (progressCallback) progressCallback(progress);
            },
            stop);
        const fs::path variantFolder = snapshot / folderName;
        // Must stay after the snapshot call, which leaves by exception on failure; reaching this
        // line means the transfer came to its end.
        recordCompleteDownload(variantFolder);

        // Without tokenizer files of its own, the model's tokenizer is fetched now as well; the
        // variant follows from the model descriptions, so nothing needs to be loaded for it.
        std::error_code error;
        // The error_code overload of exists does not throw; a path that cannot be examined counts
        // as absent, and the tokenizer fetch is then attempted. A tokenizer either in the
        // variant's folder or at the snapshot's root is enough to skip it.
        if (!fs::exists(variantFolder / "tokenizer.json", error) &&
            !fs::exists(snapshot / "tokenizer.json", error)) {
            // The third logits dimension gives the vocabulary size and the second encoder output
            // dimension the embedding width. detectVariant needs both, so if one is undeclared or
            // unreadable the early fetch is skipped.
            const auto logits =
                manifestDimension(detectModelURL(variantFolder, decoderModelName), "logits", 2);
            const auto width = manifestDimension(detectModelURL(variantFolder, encoderModelName),
                                                 "encoder_output_embeds", 1);
            if (logits && width) {
                // A failure here is logged and dropped because the model itself is already in
                // place; loadTokenizerFor looks for a tokenizer again when the models are loaded.
                try {
                    ModelUtilities::loadTokenizer(ModelUtilities::detectVariant(*logits, *width),
                                                  downloadBase, {}, useBackgroundSession);
                } catch (const std::exception& failure) {
                    Logging::debug(std::string("Tokenizer not fetched with the model: ") + failure.what());
                }
            }
        }
        return variantFolder;
    } catch (const std::exception& error) {
        Logging::debug(error.what());
        // Rethrown with its type unchanged, as setupModels tells a wrong name from a failed
        // transfer by that type.
        throw;
    }
}

// MARK: - Loading

void DuduvizIze::loadModels(bool prewarmMode) {
    // The busy state is announced before any work starts. On success loadModelsUnchecked sets the
    // final state itself, prewarmed or loaded; this function sets one only on failure. It does not
    // take loadMutex_, which ensureModelsLoaded holds while calling it.
    setModelState(prewarmMode ? ModelState::prewarming : ModelState::loading);
    try {
        loadModelsUnchecked(prewarmMode);
    } catch (...) {
        // A failed load keeps nothing half loaded and leaves no busy state behind.
        for (const auto& handle :
             {modelHandle(featureExtractor), modelHandle(audioEncoder), modelHandle(textDecoder)}) {
            // Runs for the three components whichever of them failed, so unload is also called on
            // models that had not been loaded yet and has to cope with that.
            if (handle) handle->unload();
        }
        // The state becomes unloaded after the models are released, and the original exception
        // then goes on to the caller.
        setModelState(ModelState::unloaded);
        throw;
    }
}

namespace {

// Where the models of a model folder lie; the three required ones must be there.
struct ModelLocations {
    // The first three paths have been checked for existence when modelLocations returns. The
    // prefill path has not, and whoever uses it must test it first.
    fs::path mel, encoder, decoder, prefill;
};

// Turns the model folder into the paths of its models, and fails before any loading starts if the
// folder is unset, a required model is absent or a listed file is missing. Errors carry the file's
// path relative to the folder, so a caller can tell which file to restore.
ModelLocations modelLocations(const std::optional<fs::path>& modelFolder) {
    if (!modelFolder) throw WhisperError::modelsUnavailable("Model folder is not set.");
    const fs::path& folder = *modelFolder;
    ModelLocations locations{detectModelURL(folder, melModelName), detectModelURL(folder, encoderModelName),
                             detectModelURL(folder, decoderModelName),
                             detectModelURL(folder, prefillModelName)};
    for (const auto& url : {locations.mel, locations.encoder, locations.decoder}) {
        std::error_code error;
        // A model that is not there is told by the file that tells what it is.
        if (!fs::exists(url, error))
            throw ModelFileError(WhisperErrorKind::modelsUnavailable, folder,
                                 url.lexically_relative(folder) / "model.json",
                                 "Model file not found at " + url.string());
    }
    // An installed model whose file went missing since is damaged, whether or not the load would
    // read that file.
    if (const auto missing = missingListedFile(folder)) {
        // The file name decides the kind of error: "tokenizer.json" or "tokenizer_config.json"
        // reports an unavailable tokenizer, other names report unavailable models.
        const bool tokenizer = missing->filename().string().starts_with("tokenizer");
        throw ModelFileError(tokenizer ? WhisperErrorKind::tokenizerUnavailable
                                       : WhisperErrorKind::modelsUnavailable,
                             folder, *missing, "Model file not found at " + (folder / *missing).string());
    }
    return locations;
}

// Reads a model of the folder: a failure names the file at fault.
template <class Read> auto readingModels(const fs::path& folder, Read&& read) {
    return namingModelFile(folder, WhisperErrorKind::modelsUnavailable, std::forward<Read>(read));
}

} // namespace

namespace {

// A member stays empty when that model was not asked for, so it has to be tested before use unless
// the request flag was true.
struct ReadModels {
    std::optional<ML::ModelFolder> decoder, encoder;
};

// What a load reads of the folder's models short of the weights' data, in the load's order: the
// optional prefill model, and those of the mel, decoder and encoder that are asked for.
ReadModels readModels(const fs::path& folder, const ModelLocations& urls, bool mel, bool decoder,
                      bool encoder) {
    const auto read = [&](const fs::path& url) {
        return readingModels(folder, [&] { return ML::Model::readFolder(url); });
    };
    // The results for the mel and prefill models are dropped; they are read so that a damaged file
    // throws here. The decoder and encoder are kept because their descriptions hold the sizes from
    // which the variant and tokenizer are chosen.
    if (mel) read(urls.mel);
    std::error_code error;
    if (fs::exists(urls.prefill, error)) read(urls.prefill);
    ReadModels models;
    if (decoder) models.decoder = read(urls.decoder);
    if (encoder) models.encoder = read(urls.encoder);
    return models;
}

} // namespace

// Checks a folder without a pipeline object: it requires the models, reads their descriptions and
// then loads the folder's own tokenizer against the decoder's vocabulary size. Returning normally
// means those steps passed. The three flags are true, so the decoder used next is present.
void checkModelFolder(const fs::path& folder) {
    const ReadModels models = readModels(folder, modelLocations(folder), true, true, true);
    const auto logits = outputDimension(*models.decoder, "logits", 2);
    if (!logits)
        throw ModelFileError(WhisperErrorKind::modelsUnavailable, folder,
                             fs::path(decoderModelName + std::string(".mlmodelc")) / "model.json",
                             "The decoder in " + folder.string() + " declares no logits");
    ModelUtilities::loadOwnTokenizer(folder, *logits);
}

void DuduvizIze::checkModels() {
    // Shares the lock with ensureModelsLoaded, so a check and a lazy load do not run at the same
    // time. The check is not free of effects: without a tokenizer it goes through
    // loadTokenizerFor, which also stores the variant and the tokenizer.
    std::lock_guard lock(loadMutex_);
    const ModelLocations urls = modelLocations(modelFolder);
    // Only what the load reads: a component without a model reads nothing.
    const ReadModels models = readModels(*modelFolder, urls, bool(modelHandle(featureExtractor)),
                                         bool(modelHandle(textDecoder)), bool(modelHandle(audioEncoder)));
    // With a tokenizer already set, the check ends after the model files. Otherwise the sizes come
    // from the folder's descriptions, or from the component itself when it wraps no model of its
    // own.
    if (tokenizer()) return;
    // The sizes the loaded models would report, from the same descriptions.
    loadTokenizerFor(models.decoder ? outputDimension(*models.decoder, "logits", 2)
                                    : textDecoder->logitsSize(),
                     models.encoder ? outputDimension(*models.encoder, "encoder_output_embeds", 1)
                                    : audioEncoder->embedSize());
}

// Loads one model after another: feature extractor, prefill data, text decoder, audio encoder and,
// outside prewarm mode, the tokenizer. Errors leave straight from the failing step, and loadModels
// does the cleaning up, which is why callers go through that function.
void DuduvizIze::loadModelsUnchecked(bool prewarmMode) {
    const auto start = Clock::now();
    if (!modelFolder) throw WhisperError::modelsUnavailable("Model folder is not set.");
    Logging::debug("Loading models from " + modelFolder->string() +
                   " with prewarmMode: " + (prewarmMode ? "true" : "false"));
    const ModelLocations urls = modelLocations(modelFolder);
    const fs::path& melURL = urls.mel;
    const fs::path& encoderURL = urls.encoder;
    const fs::path& decoderURL = urls.decoder;
    const fs::path& prefillURL = urls.prefill;

    const fs::path& folder = *modelFolder;
    // A custom extractor that wraps no model gives no handle and is skipped, although
    // modelLocations has still required the mel model to be in the folder.
    if (auto handle = modelHandle(featureExtractor, modelCompute.threadCount)) {
        Logging::debug("Loading feature extractor");
        readingModels(folder, [&] { handle->load(melURL, modelCompute.melCompute, prewarmMode); });
        Logging::debug("Loaded feature extractor");
    }

    std::error_code error;
    if (fs::exists(prefillURL, error)) {
        Logging::debug("Loading text decoder prefill data");
        // A fresh prefill object is installed on the decoder for each load, replacing one from an
        // earlier prewarm or load. When the folder has no prefill model, the decoder's current
        // value is left alone.
        textDecoder->prefillData = std::make_shared<TextDecoderContextPrefill>();
        if (auto prefill = textDecoder->prefillData) {
            prefill->threadCount = modelCompute.threadCount;
            readingModels(folder,
                          [&] { prefill->loadModel(prefillURL, modelCompute.prefillCompute, prewarmMode); });
        }
        Logging::debug("Loaded text decoder prefill data");
    }

    if (auto handle = modelHandle(textDecoder, modelCompute.threadCount)) {
        Logging::debug("Loading text decoder");
        const auto decoderStart = Clock::now();
        readingModels(folder,
                      [&] { handle->load(decoderURL, modelCompute.textDecoderCompute, prewarmMode); });
        const double duration = secondsSince(decoderStart);
        // The same measurement goes to a different field by mode, so a prewarm followed by a real
        // load keeps both durations. The encoder below does likewise.
        updateCurrentTimings([&](TranscriptionTimings& t) {
            (prewarmMode ? t.decoderSpecializationTime : t.decoderLoadTime) = duration;
        });
        Logging::debug(fmt::format("Loaded text decoder in {:.2f}s", duration));
    }

    if (auto handle = modelHandle(audioEncoder, modelCompute.threadCount)) {
        Logging::debug("Loading audio encoder");
        const auto encoderStart = Clock::now();
        readingModels(folder,
                      [&] { handle->load(encoderURL, modelCompute.audioEncoderCompute, prewarmMode); });
        const double duration = secondsSince(encoderStart);
        updateCurrentTimings([&](TranscriptionTimings& t) {
            (prewarmMode ? t.encoderSpecializationTime : t.encoderLoadTime) = duration;
        });
        Logging::debug(fmt::format("Loaded audio encoder in {:.2f}s", duration));
    }

    // A prewarm ends without a tokenizer and in the state prewarmed. As that is not loaded, the
    // next ensureModelsLoaded still performs a full load.
    if (prewarmMode) {
        setModelState(ModelState::prewarmed);
        const double duration = secondsSince(start);
        updateCurrentTimings([&](TranscriptionTimings& t) { t.prewarmLoadTime = duration; });
        return;
    }

    // Has to follow the models, since the loaded decoder and encoder report the sizes from which
    // the variant and its tokenizer are found. The state becomes loaded after this, so a missing
    // tokenizer counts as a failed load.
    loadTokenizerIfNeeded();
    setModelState(ModelState::loaded);
    double modelLoading = 0;
    updateCurrentTimings([&](TranscriptionTimings& t) {
        // The total includes an earlier prewarm: 2.0 s of prewarming and 0.5 s of loading give 2.5
        // s. Without a prewarm the added term keeps its initial value.
        t.modelLoading = secondsSince(start) + t.prewarmLoadTime;
        modelLoading = t.modelLoading;
    });
    if (Logging::isEnabled(Logging::LogLevel::info)) {
        Logging::info(fmt::format("Loaded models for whisper size: {} in {:.2f}s",
                                  description(modelVariant()), modelLoading));
    }
}

void DuduvizIze::unloadModels() {
    setModelState(ModelState::unloading);
    // Only the three main models go; the decoder's own unload would drop its prefill model too.
    const auto prefill = textDecoder ? textDecoder->prefillData : nullptr;
    // The prefill pointer was copied just before this loop, and the copy keeps the object alive
    // while the decoder drops its own. It is put back afterwards, before the state is reported as
    // unloaded.
    for (const auto& handle :
         {modelHandle(featureExtractor), modelHandle(audioEncoder), modelHandle(textDecoder)}) {
        if (handle) handle->unload();
    }
    if (textDecoder) textDecoder->prefillData = prefill;
    setModelState(ModelState::unloaded);
    // The tokenizer is not cleared by unloading, so a later load finds it through
    // loadTokenizerIfNeeded and skips reading it again.
    Logging::info("Unloaded all models");
}

// The test for an existing tokenizer also skips loadTokenizerFor's other work. With a tokenizer
// already set, the stored variant and the decoder's multilingual flag keep their current values.
void DuduvizIze::loadTokenizerIfNeeded() {
    if (tokenizer()) {
        Logging::debug("Tokenizer already exists on DuduvizIze, skipping load");
        return;
    }
    loadTokenizerFor(textDecoder->logitsSize(), audioEncoder->embedSize());
}

void DuduvizIze::loadTokenizerFor(std::optional<std::int64_t> logitsSize,
                                  std::optional<std::int64_t> embedSize) {
    // Both sizes are needed to name the variant, so a component that cannot report its size ends
    // the load here, before anything is changed.
    if (!logitsSize) throw WhisperError::tokenizerUnavailable("Tokenizer is unavailable");
    if (!embedSize) throw WhisperError::tokenizerUnavailable("Tokenizer is unavailable");

    // A vocabulary of 51864 marks an English-only Whisper model; other sizes, such as 51865, count
    // as multilingual. detectLangauge relies on this flag to refuse models that cannot tell
    // languages apart.
    textDecoder->isModelMultilingual = *logitsSize != 51864;
    const ModelVariant variant = ModelUtilities::detectVariant(*logitsSize, *embedSize);
    {
        std::lock_guard lock(mutex_);
        modelVariant_ = variant;
    }
    Logging::debug("Loading tokenizer for " + std::string(description(variant)));
    const auto start = Clock::now();

    std::shared_ptr<const WhisperTokenizer> loaded;
    // With ownTokenizer_ set the model folder is the sole source, so a tokenizer missing there is
    // an error instead of a reason to search elsewhere.
    if (ownTokenizer_ && modelFolder) {
        loaded = ModelUtilities::loadOwnTokenizer(*modelFolder, *logitsSize);
    } else {
        std::vector<fs::path> searchPaths;
        // The variant's own tokenizer first, then the tokenizer repository of its size, and only
        // then the model repository's root, whose tokenizer may belong to another size.
        const Hub::Repo sizeRepo(ModelUtilities::tokenizerNameForVariant(variant), Hub::RepoType::models);
        // Without a model folder the list stays empty, and loadTokenizer is left with the variant
        // and tokenizerFolder to go by.
        if (modelFolder) {
            searchPaths.push_back(*modelFolder);
            searchPaths.push_back(Hub::HubApi(*modelFolder, std::nullopt, std::nullopt, false, std::nullopt)
                                      .localRepoLocation(sizeRepo));
            searchPaths.push_back(
                Hub::HubApi(tokenizerFolder, std::nullopt, std::nullopt, false, std::nullopt)
                    .localRepoLocation(sizeRepo));
            // The parent is the repository's root for a model fetched by download(), because the
            // variant folder lies directly inside the snapshot.
            if (modelFolder->has_parent_path()) searchPaths.push_back(modelFolder->parent_path());
        }
        // downloadsAllowed_ comes from the configuration's download flag, so a pipeline set up
        // without downloads passes that restriction on to the tokenizer too. The vocabulary size
        // goes along so the tokenizer can be matched to the model.
        loaded = ModelUtilities::loadTokenizer(variant, tokenizerFolder, searchPaths,
                                               useBackgroundDownloadSession_, downloadsAllowed_, *logitsSize);
    }
    const double duration = secondsSince(start);
    updateCurrentTimings([&](TranscriptionTimings& t) { t.tokenizerLoadTime = duration; });
    // Set once loading has succeeded. If loading throws, the old tokenizer value stays and a later
    // attempt tries again.
    setTokenizer(std::move(loaded));
    Logging::debug(fmt::format("Loaded tokenizer in {:.2f}s", duration));
}

void DuduvizIze::ensureModelsLoaded() {
    // The state is tested while the lock is held. Of two threads arriving together, one loads
    // while the other waits, then finds the state loaded and returns at once. Testing before
    // locking could load the models twice.
    std::lock_guard lock(loadMutex_);
    if (modelState() != ModelState::loaded) loadModels(false);
}

// MARK: - Language detection

LanguageDetection DuduvizIze::detectLanguage(const std::string& audioPath) {
    std::error_code error;
    if (!fs::exists(audioPath, error))
        throw WhisperError::loadAudioFailed("Resource path does not exist " + audioPath);
    // Reads at most the first 30 seconds, as detection looks at a single window; speech later in
    // the file has no influence on the result.
    auto buffer = AudioProcessor::loadAudio(audioPath, ChannelMode::sumChannels(), 0.0, 30.0);
    const auto samples = AudioProcessor::convertBufferToArray(buffer, 1024);
    return detectLangauge(samples);
}

LanguageDetection DuduvizIze::detectLangauge(std::span<const float> audioArray) {
    // Must come first: the multilingual flag tested next and the tokenizer used below are both set
    // while the models load.
    ensureModelsLoaded();
    if (!textDecoder->isModelMultilingual) {
        throw WhisperError::decodingFailed("Language detection not supported for this model");
    }
    const auto currentTokenizer = tokenizer();
    if (!currentTokenizer) throw WhisperError::tokenizerUnavailable("Tokenizer is unavailable");

    DecodingOptions options;
    options.verbose = Logging::shared().logLevel() != Logging::LogLevel::none;
    const auto& special = currentTokenizer->specialTokens();
    // The prompt is just the start-of-transcript token. In Whisper's token order the language
    // follows it, so the decoder's next prediction is the detected language.
    auto decoderInputs = textDecoder->prepareDecoderInputs({special.startOfTranscriptToken});
    // Brings the audio to exactly one window, the length the feature extractor works on: shorter
    // input is padded and the rest of longer input is ignored. A null window, spectrogram or
    // encoder output stops the run with its own message.
    auto window = audioProcessor->padOrTrim(audioArray, 0, windowSamples());
    if (!window) throw WhisperError::transcriptionFailed("Audio samples are nil");
    auto features = featureExtractor->logMelSpectrogram(*window);
    if (!features) throw WhisperError::transcriptionFailed("Mel output is nil");
    auto encoded = audioEncoder->encodeFeatures(*features);
    if (!encoded) throw WhisperError::transcriptionFailed("Encoder output is nil");
    // Temperature 0 makes the sampler pick the most likely token, so the same audio gives the same
    // language.
    GreedyTokenSampler sampler(Platform::Float16(0.0f), special.endToken, options);
    DecodingResult result;
    // An exception from the decoder is replaced by one general message, and its original text is
    // not passed on.
    try {
        result =
            textDecoder->detectLanguage(*encoded, *decoderInputs, sampler, options, Platform::Float16(0.0f));
    } catch (...) {
        throw WhisperError::decodingFailed("Language detection failed");
    }
    return {result.language, result.languageProbs};
}

// MARK: - Transcription

TranscriptionResults DuduvizIze::transcribe(std::span<const float> audioArray,
                                            const std::optional<DecodingOptions>& decodeOptions,
                                            const DecodingCallback& callback,
                                            const SegmentDiscoveryCallback& segmentCallback,
                                            std::stop_token stop) {
    const std::int64_t window = windowSamples();
    // Chunking needs the vad strategy and more audio than one window holds: with a window of
    // 480000 samples, 480000 stay in one task and 480001 are chunked. Without options there is no
    // chunking.
    const bool chunked = decodeOptions && decodeOptions->chunkingStrategy == ChunkingStrategy::vad &&
                         static_cast<std::int64_t>(audioArray.size()) > window;
    TranscriptionResults results;
    if (!chunked) {
        // A callback given for this call takes precedence over the pipeline's own.
        // transcribeWithOptions uses this to pass in its shifting wrapper.
        const SegmentDiscoveryCallback segments =
            segmentCallback ? segmentCallback : segmentDiscoveryCallback;
        results = runTranscribeTask(audioArray, decodeOptions, callback, segments, stop);
    } else {
        VADAudioChunker chunker(16000, voiceActivityDetector);
        const auto chunks = chunker.chunkAll(audioArray, window, decodeOptions);
        Logging::debug(fmt::format("Found {} VAD chunks", chunks.size()));
        {
            std::lock_guard lock(mutex_);
            // Taking the larger value keeps a total set by other running work from shrinking. The
            // lock is needed because progress_ can be replaced by a run that finishes on another
            // thread.
            progress_->setTotalUnitCount(std::max<std::int64_t>(progress_->totalUnitCount(),
                                                                static_cast<std::int64_t>(chunks.size())));
        }
        DecodingOptions chunkOptions = *decodeOptions;
        // chunkAll has already received the original options with their clip times. Those times
        // count from the start of the whole audio and would select wrong ranges inside a chunk,
        // which starts again at zero.
        chunkOptions.clipTimestamps.clear();
        // A chunk is never chunked again.
        chunkOptions.chunkingStrategy = ChunkingStrategy::none;
        // The two lists are filled in step with chunks, so index i means the same chunk in the
        // arrays, the offsets, the outcomes and the final merge.
        std::vector<std::vector<float>> arrays;
        std::vector<std::int64_t> offsets;
        for (const auto& chunk : chunks) {
            arrays.push_back(chunk.audioSamples);
            offsets.push_back(chunk.seekOffsetIndex);
        }
        const std::vector<std::optional<DecodingOptions>> optionsList(chunks.size(), chunkOptions);
        const auto outcomes = transcribeWithOptions(arrays, optionsList, offsets, callback, stop);
        // The outcomes are still relative to their chunks. This step uses the chunks' offsets to
        // bring them back to positions in the whole audio.
        results = chunker.updateSeekOffsetsForResults(outcomes, chunks);
    }
    if (decodeOptions && decodeOptions->verbose) {
        Logging::info(fmt::format("Total Transcription Results: {}", results.size()));
        for (std::size_t i = 0; i < results.size(); ++i) {
            Logging::debug(fmt::format("[Result {}]", i));
            results[i]->logSegments();
        }
    }
    return results;
}

std::shared_ptr<TranscriptionResult>
DuduvizIze::transcribeSingle(std::span<const float> audioArray,
                             const std::optional<DecodingOptions>& decodeOptions,
                             const DecodingCallback& callback, std::stop_token stop) {
    // Returns the first result only; a call that produced none gives a null pointer, which the
    // caller has to test for.
    auto results = transcribe(audioArray, decodeOptions, callback, {}, stop);
    return results.empty() ? nullptr : results.front();
}

std::shared_ptr<TranscribeTask> DuduvizIze::setupTranscribeTask(
    const TranscriptionTimings& timings, std::shared_ptr<Platform::Progress> progress,
    std::shared_ptr<AudioProcessing> processor, std::shared_ptr<AudioEncoding> encoder,
    std::shared_ptr<FeatureExtracting> extractor, std::shared_ptr<SegmentSeeking> seeker,
    std::shared_ptr<TextDecoding> decoder, std::shared_ptr<const WhisperTokenizer> tok) {
    return std::make_shared<TranscribeTask>(timings, std::move(progress), std::move(processor),
                                            std::move(encoder), std::move(extractor), std::move(seeker),
                                            std::move(decoder), std::move(tok));
}

TranscriptionResults DuduvizIze::runTranscribeTask(std::span<const float> audioArray,
                                                   const std::optional<DecodingOptions>& decodeOptions,
                                                   const DecodingCallback& callback,
                                                   const SegmentDiscoveryCallback& segmentCallback,
                                                   std::stop_token stop) {
    // Loading comes before the tokenizer is read, since a load can create it. The local pointer
    // then keeps that tokenizer alive for the whole run, even if another thread sets a new one.
    ensureModelsLoaded();
    const auto currentTokenizer = tokenizer();
    if (!currentTokenizer) throw WhisperError::tokenizerUnavailable("Tokenizer is unavailable");
    try {
        throwIfCancelled(stop);
        auto child = Platform::Progress::make();
        {
            // This run takes one unit of the shared progress. For audio cut into 4 chunks the
            // total is at least 4, so each finished chunk moves the whole by at most a quarter; a
            // lone run has a total of at least 1.
            std::lock_guard lock(mutex_);
            progress_->setTotalUnitCount(std::max<std::int64_t>(progress_->totalUnitCount(), 1));
            progress_->addChild(child, 1);
        }
        auto task = setupTranscribeTask(currentTimings(), child, audioProcessor, audioEncoder,
                                        featureExtractor, segmentSeeker, textDecoder, currentTokenizer);
        task->segmentDiscoveryCallback = segmentCallback;
        auto result = task->run(audioArray, decodeOptions, callback, stop);
        if (decodeOptions && decodeOptions->verbose) result->logTimings();
        {
            // A finished progress is swapped for a new one so that the next run starts from zero.
            // While sibling chunks are still running the fraction is below 1 and the shared object
            // stays.
            std::lock_guard lock(mutex_);
            // A parent counts as finished once its children have completed all of its units.
            if (progress_->isFinished() || progress_->fractionCompleted() >= 1.0)
                progress_ = Platform::Progress::make();
        }
        return {result};
    } catch (const CancellationError&) {
        // A cancelled run would leave its share of the progress unfinished for good, so the whole
        // object is replaced before the exception goes on.
        std::lock_guard lock(mutex_);
        progress_ = Platform::Progress::make();
        throw;
    }
}

std::vector<Outcome<TranscriptionResults>>
DuduvizIze::transcribeWithOptions(const std::vector<std::vector<float>>& audioArrays,
                                  const std::vector<std::optional<DecodingOptions>>& decodeOptionsArray,
                                  const std::optional<std::vector<std::int64_t>>& seekOffsets,
                                  const DecodingCallback& callback, std::stop_token stop) {
    // Unbalanced lists fail every array, so a caller indexing the outcomes by array finds each.
    const auto failAll = [&](const std::string& message) {
        // At least one error is returned even when there are no audio arrays, so the mismatch is
        // visible to a caller that merely looks through the outcomes.
        const auto error = std::make_exception_ptr(WhisperError::transcriptionFailed(message));
        return std::vector<Outcome<TranscriptionResults>>(std::max<std::size_t>(audioArrays.size(), 1),
                                                          error);
    };
    if (decodeOptionsArray.size() != audioArrays.size()) {
        return failAll("The number of audio arrays and decoding options must be balanced.");
    }
    if (seekOffsets && seekOffsets->size() != audioArrays.size()) {
        return failAll("The number of audio arrays and seek offset indexes must be balanced.");
    }

    // The largest count in the list sets the batch size, and absent options contribute 0. Counts
    // of 4 and 16 give 16; a list of absent options gives 0 and falls through to the processor
    // count.
    std::int64_t workers = 0;
    for (const auto& options : decodeOptionsArray) {
        workers = std::max<std::int64_t>(workers, options ? options->concurrentWorkerCount : 0);
    }
    // No usable worker count still bounds the parallel work, by the machine's processors.
    if (workers < 1) workers = std::max(1, ZuvudiDedi::ConcurrencyUtilities::activeProcessorCount());

    // A batch started from inside a batch (a chunked array of a batch) runs its arrays one after
    // another on the worker that asked, so the outer batch's worker count bounds the total.
    thread_local int batchDepth = 0;
    // Read on the calling thread before any work starts. The counter is raised inside the work
    // itself, so it is above zero just for calls made from within a running array.
    const bool nested = batchDepth > 0;
    if (nested) workers = 1;
    // Tying the counter to an object's lifetime lowers it on every way out of the work, including
    // an exception. A counter left raised would make later batches on that thread run one by one.
    struct Depth {
        Depth() { ++batchDepth; }
        ~Depth() { --batchDepth; }
    };

    // Sized in advance and not resized later, so the threads can write their own elements without
    // a lock and results stay in input order whichever thread ends first.
    std::vector<Outcome<TranscriptionResults>> outcomes(audioArrays.size());
    const auto count = static_cast<std::int64_t>(audioArrays.size());
    // With 10 arrays and 4 workers the batches are 0 to 3, 4 to 7, and 8 and 9. The next batch
    // starts when the slowest array of the current one is done.
    for (std::int64_t batchStart = 0; batchStart < count; batchStart += workers) {
        const std::int64_t batchEnd = std::min(count, batchStart + workers);
        // Declared inside the loop because a jthread joins in its destructor: leaving the loop
        // body waits for the batch. That wait also keeps the locals captured by reference alive
        // for as long as the threads use them.
        std::vector<std::jthread> children;
        children.reserve(static_cast<std::size_t>(batchEnd - batchStart));
        for (std::int64_t k = batchStart; k < batchEnd; ++k) {
            // k is captured by value as the loop goes on changing it while the threads run; the
            // rest is captured by reference.
            auto work = [&, k] {
                const auto index = static_cast<std::size_t>(k);
                // Stamps the progress with the array's index so the caller can tell parallel
                // arrays apart. For a chunked array inside a batch the outer wrapper runs last, so
                // its array index replaces the chunk index. The caller's callback can be entered
                // from several threads at once.
                DecodingCallback progressWrapper = [&callback, k](const TranscriptionProgress& progress) {
                    if (!callback) return std::optional<bool>();
                    TranscriptionProgress copy = progress;
                    copy.windowId = k;
                    return callback(copy);
                };
                SegmentDiscoveryCallback segmentWrapper;
                if (seekOffsets) {
                    // The offset is where the chunk starts in the whole audio, in samples: a
                    // segment with seek 16000 in a chunk starting at 320000 is reported with seek
                    // 336000. The shift is made on a copy, leaving the task's own segments as they
                    // were.
                    const std::int64_t offset = (*seekOffsets)[index];
                    segmentWrapper = [this, offset](const std::vector<TranscriptionSegment>& segments) {
                        const auto discovery = segmentDiscoveryCallback;
                        if (!discovery) return;
                        auto shifted = segments;
                        for (auto& segment : shifted) segment.seek += offset;
                        discovery(shifted);
                    };
                } else {
                    segmentWrapper = segmentDiscoveryCallback;
                }
                const Depth depth;
                // An exception leaving a thread's function would end the process, so it is stored
                // as this array's outcome. A failure or cancellation of one array thus leaves the
                // others' results intact.
                try {
                    outcomes[index] = transcribe(audioArrays[index], decodeOptionsArray[index],
                                                 progressWrapper, segmentWrapper, stop);
                } catch (...) {
                    outcomes[index] = std::current_exception();
                }
            };
            // Nested work runs on the current thread, which already counts as one of the outer
            // batch's workers, so no further thread is started.
            if (nested) {
                work();
            } else {
                children.emplace_back(std::move(work));
            }
        }
    }
    return outcomes;
}

std::vector<Outcome<TranscriptionResults>>
DuduvizIze::transcribeWithResults(const std::vector<std::vector<float>>& audioArrays,
                                  const std::optional<DecodingOptions>& decodeOptions,
                                  const DecodingCallback& callback, std::stop_token stop) {
    // The same options are repeated for each array so that the balance check in
    // transcribeWithOptions holds. No offsets are passed, as the arrays are separate recordings
    // and their positions need no shifting.
    const std::vector<std::optional<DecodingOptions>> optionsList(audioArrays.size(), decodeOptions);
    return transcribeWithOptions(audioArrays, optionsList, std::nullopt, callback, stop);
}

std::vector<std::optional<TranscriptionResults>>
DuduvizIze::transcribe(const std::vector<std::vector<float>>& audioArrays,
                       const std::optional<DecodingOptions>& decodeOptions, const DecodingCallback& callback,
                       std::stop_token stop) {
    return toOptionalArrays(transcribeWithResults(audioArrays, decodeOptions, callback, stop));
}

TranscriptionResults DuduvizIze::transcribe(const std::string& audioPath,
                                            const std::optional<DecodingOptions>& decodeOptions,
                                            const DecodingCallback& callback, std::stop_token stop) {
    if (transcriptionStateCallback) transcriptionStateCallback(TranscriptionState::convertingAudio);
    const auto start = Clock::now();
    std::vector<float> samples;
    // The error is held back so that the loading time is recorded and logged for failed loads as
    // well, and it is rethrown right after that.
    std::exception_ptr loadError;
    try {
        samples =
            AudioProcessor::loadAudioAsFloatArray(audioPath, audioInputConfig.channelMode, 0.0, std::nullopt);
    } catch (...) {
        loadError = std::current_exception();
    }
    const double loading = secondsSince(start);
    updateCurrentTimings([&](TranscriptionTimings& t) { t.audioLoading = loading; });
    Logging::debug(fmt::format("Audio loading and convert time: {}", loading));
    Logging::logCurrentMemoryUsage("Audio Loading and Convert");
    if (loadError) std::rethrow_exception(loadError);

    if (transcriptionStateCallback) transcriptionStateCallback(TranscriptionState::transcribing);
    try {
        // The explicit span selects the overload for samples. The vector stays alive throughout,
        // because the call returns after its work is done.
        auto results = transcribe(std::span<const float>(samples), decodeOptions, callback, {}, stop);
        if (transcriptionStateCallback) transcriptionStateCallback(TranscriptionState::finished);
        return results;
    } catch (...) {
        // Reports the end of the transcription on failure too, so an observer is not left in the
        // transcribing state.
        if (transcriptionStateCallback) transcriptionStateCallback(TranscriptionState::finished);
        throw;
    }
}

std::shared_ptr<TranscriptionResult>
DuduvizIze::transcribeSingle(const std::string& audioPath,
                             const std::optional<DecodingOptions>& decodeOptions,
                             const DecodingCallback& callback, std::stop_token stop) {
    auto results = transcribe(audioPath, decodeOptions, callback, stop);
    return results.empty() ? nullptr : results.front();
}

std::vector<Outcome<TranscriptionResults>>
DuduvizIze::transcribeWithResults(const std::vector<std::string>& audioPaths,
                                  const std::optional<DecodingOptions>& decodeOptions,
                                  const DecodingCallback& callback, std::stop_token stop) {
    if (transcriptionStateCallback) transcriptionStateCallback(TranscriptionState::convertingAudio);
    const auto start = Clock::now();
    const auto loads = AudioProcessor::loadAudio(audioPaths, audioInputConfig.channelMode);
    std::vector<std::vector<float>> loaded;
    // Only files that loaded are passed on, which makes this list shorter than the input when a
    // file failed; the loop at the end restores the original positions.
    for (const auto& load : loads) {
        if (const auto* samples = std::get_if<std::vector<float>>(&load)) loaded.push_back(*samples);
    }
    const double loading = secondsSince(start);
    updateCurrentTimings([&](TranscriptionTimings& t) { t.audioLoading = loading; });
    Logging::debug(fmt::format("Total Audio Loading and Converting Time: {}", loading));

    if (transcriptionStateCallback) transcriptionStateCallback(TranscriptionState::transcribing);
    const auto transcribed = transcribeWithResults(loaded, decodeOptions, callback, stop);
    std::vector<Outcome<TranscriptionResults>> merged;
    // Counts the transcribed entries separately from the files. If files A and C load and B fails,
    // transcribed holds A and C, and merged becomes A's outcome, B's load error, C's outcome. If
    // no file loads, transcribed is empty and is not indexed.
    std::size_t next = 0;
    for (const auto& load : loads) {
        if (const auto* error = std::get_if<std::exception_ptr>(&load)) {
            merged.emplace_back(*error);
        } else {
            merged.push_back(transcribed[next++]);
        }
    }
    if (transcriptionStateCallback) transcriptionStateCallback(TranscriptionState::finished);
    return merged;
}

std::vector<std::optional<TranscriptionResults>>
DuduvizIze::transcribe(const std::vector<std::string>& audioPaths,
                       const std::optional<DecodingOptions>& decodeOptions, const DecodingCallback& callback,
                       std::stop_token stop) {
    return toOptionalArrays(transcribeWithResults(audioPaths, decodeOptions, callback, stop));
}

} // namespace dz
