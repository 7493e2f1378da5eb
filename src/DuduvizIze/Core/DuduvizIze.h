#pragma once

// The speech pipeline: one object per set of speech models. It finds or downloads the model
// folder, loads, prewarms and unloads the models, loads the tokenizer, and transcribes audio
// arrays and files window by window.
//
// Every operation blocks its calling thread; run them on a worker, never on a UI thread. A
// transcription can be stopped through its std::stop_token (CancellationError) or, window by
// window, by answering false from the progress callback.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "DuduvizIze/Core/Audio/AudioEncoder.h"
#include "DuduvizIze/Core/Audio/AudioInputConfig.h"
#include "DuduvizIze/Core/Audio/AudioProcessor.h"
#include "DuduvizIze/Core/Audio/FeatureExtractor.h"
#include "DuduvizIze/Core/Audio/VoiceActivityDetector.h"
#include "DuduvizIze/Core/DecodingOptions.h"
#include "DuduvizIze/Core/DuduvizIzeConfig.h"
#include "DuduvizIze/Core/ModelVariant.h"
#include "DuduvizIze/Core/Text/SegmentSeeker.h"
#include "DuduvizIze/Core/Text/TextDecoder.h"
#include "DuduvizIze/Core/Text/WhisperTokenizer.h"
#include "DuduvizIze/Core/TranscribeTask.h"
#include "DuduvizIze/Core/TranscriptionResult.h"
#include "DuduvizIze/Core/TranscriptionTimings.h"
#include "DuduvizIze/Utilities/Extensions.h"
#include "Platform/Foundation/Progress.h"
#include "ZuvudiDedi/ModelState.h"

namespace dz {

// The spoken language of a window and the log-probability of every language the decoder scored.
struct LanguageDetection {
    std::string language;
    std::map<std::string, float> langProbs;
};

class DuduvizIze : public std::enable_shared_from_this<DuduvizIze> {
public:
    static constexpr std::int64_t sampleRate = 16000;
    static constexpr std::int64_t hopLength = 160;
    static constexpr float secondsPerTimeToken = 0.02f;

    using ModelStateCallback =
        std::function<void(std::optional<ZuvudiDedi::ModelState> oldState, ZuvudiDedi::ModelState newState)>;
    using TranscriptionStateCallback = std::function<void(TranscriptionState)>;
    using DownloadProgressCallback = std::function<void(const Platform::Progress&)>;

    // Builds a pipeline: default compute units and components for what the configuration leaves
    // out, the shared log level (the configuration's when verbose, else none), the model folder
    // (the configured one, a complete local copy of the variant, or a download), then prewarming
    // and loading as the configuration asks (load absent: only when a model folder is configured).
    // Throws what the set-up, prewarming or loading throws.
    static std::shared_ptr<DuduvizIze> make(const DuduvizIzeConfig& config = {});

    virtual ~DuduvizIze();
    DuduvizIze(const DuduvizIze&) = delete;
    DuduvizIze& operator=(const DuduvizIze&) = delete;

    // --- State ---

    ModelVariant modelVariant() const;
    ZuvudiDedi::ModelState modelState() const;

    // The tokenizer; assigning it also gives it to the text decoder.
    std::shared_ptr<const WhisperTokenizer> tokenizer() const;
    void setTokenizer(std::shared_ptr<const WhisperTokenizer> tokenizer);

    TranscriptionTimings currentTimings() const;
    // The progress of the running transcriptions: one child per transcribed array. Replaced by a
    // fresh object after a transcription that finished it and after a cancelled one, so read it
    // anew for each transcription.
    std::shared_ptr<Platform::Progress> progress() const;
    bool useBackgroundDownloadSession() const { return useBackgroundDownloadSession_; }

    ModelComputeOptions modelCompute;
    AudioInputConfig audioInputConfig;
    std::shared_ptr<AudioProcessing> audioProcessor;
    std::shared_ptr<FeatureExtracting> featureExtractor;
    std::shared_ptr<AudioEncoding> audioEncoder;
    std::shared_ptr<TextDecoding> textDecoder;
    std::shared_ptr<SegmentSeeking> segmentSeeker;
    std::shared_ptr<VoiceActivityDetector> voiceActivityDetector;
    std::optional<std::filesystem::path> modelFolder;
    std::optional<std::filesystem::path> tokenizerFolder;

    // Set these before starting work; they are called on the thread doing the work.
    SegmentDiscoveryCallback segmentDiscoveryCallback;
    ModelStateCallback modelStateCallback;                 // every state assignment, as (previous, new)
    TranscriptionStateCallback transcriptionStateCallback; // file forms only

    // The running machine's hardware model identifier.
    static std::string deviceName();
    // Stops live capture and resets the timings to their initial values.
    void clearState();
    // Installs the process-wide logging callback (empty removes it).
    void loggingCallback(std::function<void(const std::string&)> callback);

    // --- Model set-up and download ---

    // Sets `modelFolder`: the given folder as it is; else, with `download`, the variant's folder
    // (the device's default variant when `model` is absent) from the local cache when a complete
    // copy is there, without any request, otherwise downloaded. With `modelRepo`, the variant's
    // ready-made folder comes from that repository, and download failures become
    // WhisperError(modelsUnavailable, "Model not found. ..."). Without it, the variant's public
    // checkpoint is converted into convertedModelStore(downloadBase) (installFromCheckpoint), whose
    // failures pass through as they are.
    void setupModels(const std::optional<std::string>& model,
                     const std::optional<std::filesystem::path>& downloadBase,
                     const std::optional<std::string>& modelRepo,
                     const std::optional<std::string>& modelToken,
                     const std::optional<std::string>& modelFolder, bool download,
                     const std::string& remoteConfigName, const std::string& endpoint);

    // Finds the variant's one folder in the repository (by "*<variant>/*", else
    // "*openai*<variant>/*"), brings it into the hub cache together with the tokenizer files the
    // repository holds at its root, and answers the local folder. When the folder brings no
    // tokenizer, the tokenizer of its model size is fetched into the cache as well (a failure of
    // that is logged, not thrown). Hub errors pass through; WhisperError(modelsUnavailable) when no
    // single folder matches.
    static std::filesystem::path
    download(const std::string& variant, const std::optional<std::filesystem::path>& downloadBase,
             bool useBackgroundSession, const std::string& from, const std::optional<std::string>& token,
             const std::string& endpoint, const DownloadProgressCallback& progressCallback = {},
             std::stop_token stop = {});

    // --- Loading ---

    // Loads the mel, optional prefill, decoder and encoder models of `modelFolder`, then the
    // tokenizer; state loading -> loaded (prewarming -> prewarmed in prewarm mode, which loads
    // every model once and keeps none, and loads no tokenizer). A failed load releases what it
    // loaded, returns to unloaded and throws.
    virtual void loadModels(bool prewarmMode = false);
    virtual void prewarmModels() { loadModels(true); }
    // Releases the mel, encoder and decoder models; state unloading -> unloaded.
    virtual void unloadModels();
    // Detects the variant from the loaded models and loads its tokenizer, unless one is set.
    virtual void loadTokenizerIfNeeded();
    // Reads every file of `modelFolder` that loadModels reads, with the code that reads it there,
    // short of the weights' data: each model's description and weights header, then the tokenizer
    // (kept for the load), so a damaged model is found before it is used. Throws what loadModels
    // would throw for these files.
    void checkModels();

    // --- Language detection ---

    // The language of the first 30 s of the file (channels summed).
    virtual LanguageDetection detectLanguage(const std::string& audioPath);
    // The language of the first window of the array (padded when shorter). Loads the models when
    // needed. Throws WhisperError: decodingFailed "Language detection not supported for this
    // model" for an English-only model, tokenizerUnavailable, transcriptionFailed for missing
    // window, features or encoder output, decodingFailed "Language detection failed" for any
    // error of the detection step.
    virtual LanguageDetection detectLangauge(std::span<const float> audioArray);

    // --- Transcription ---

    // The main entry: one result for the whole array, or, with chunking strategy vad and more
    // than one window of audio, one result per transcribed chunk (failed chunks are skipped).
    // The segment callback (else `segmentDiscoveryCallback`) receives each window's segments.
    virtual TranscriptionResults
    transcribe(std::span<const float> audioArray,
               const std::optional<DecodingOptions>& decodeOptions = std::nullopt,
               const DecodingCallback& callback = {}, const SegmentDiscoveryCallback& segmentCallback = {},
               std::stop_token stop = {});
    // The first result of the main entry (without segment callback), or null.
    virtual std::shared_ptr<TranscriptionResult>
    transcribeSingle(std::span<const float> audioArray,
                     const std::optional<DecodingOptions>& decodeOptions = std::nullopt,
                     const DecodingCallback& callback = {}, std::stop_token stop = {});

    // One file: states convertingAudio, transcribing, finished.
    virtual TranscriptionResults
    transcribe(const std::string& audioPath,
               const std::optional<DecodingOptions>& decodeOptions = std::nullopt,
               const DecodingCallback& callback = {}, std::stop_token stop = {});
    virtual std::shared_ptr<TranscriptionResult>
    transcribeSingle(const std::string& audioPath,
                     const std::optional<DecodingOptions>& decodeOptions = std::nullopt,
                     const DecodingCallback& callback = {}, std::stop_token stop = {});

    // Several files or arrays: one outcome per input, in input order; never throws.
    virtual std::vector<Outcome<TranscriptionResults>>
    transcribeWithResults(const std::vector<std::string>& audioPaths,
                          const std::optional<DecodingOptions>& decodeOptions = std::nullopt,
                          const DecodingCallback& callback = {}, std::stop_token stop = {});
    virtual std::vector<std::optional<TranscriptionResults>>
    transcribe(const std::vector<std::string>& audioPaths,
               const std::optional<DecodingOptions>& decodeOptions = std::nullopt,
               const DecodingCallback& callback = {}, std::stop_token stop = {});
    virtual std::vector<Outcome<TranscriptionResults>>
    transcribeWithResults(const std::vector<std::vector<float>>& audioArrays,
                          const std::optional<DecodingOptions>& decodeOptions = std::nullopt,
                          const DecodingCallback& callback = {}, std::stop_token stop = {});
    virtual std::vector<std::optional<TranscriptionResults>>
    transcribe(const std::vector<std::vector<float>>& audioArrays,
               const std::optional<DecodingOptions>& decodeOptions = std::nullopt,
               const DecodingCallback& callback = {}, std::stop_token stop = {});

    // Options (and optionally a seek offset) per array. The arrays run in consecutive batches of W
    // concurrent transcriptions, W being the largest worker count of the options (the processor
    // count when that is below 1). Progress reports carry the array's index as windowId; with
    // seek offsets, segments go to `segmentDiscoveryCallback` shifted by the array's offset. Lists
    // of different lengths give one failure per array (transcriptionFailed).
    virtual std::vector<Outcome<TranscriptionResults>>
    transcribeWithOptions(const std::vector<std::vector<float>>& audioArrays,
                          const std::vector<std::optional<DecodingOptions>>& decodeOptionsArray,
                          const std::optional<std::vector<std::int64_t>>& seekOffsets = std::nullopt,
                          const DecodingCallback& callback = {}, std::stop_token stop = {});

    // Builds the task of one array from the given parts.
    virtual std::shared_ptr<TranscribeTask> setupTranscribeTask(
        const TranscriptionTimings& currentTimings, std::shared_ptr<Platform::Progress> progress,
        std::shared_ptr<AudioProcessing> audioProcessor, std::shared_ptr<AudioEncoding> audioEncoder,
        std::shared_ptr<FeatureExtracting> featureExtractor, std::shared_ptr<SegmentSeeking> segmentSeeker,
        std::shared_ptr<TextDecoding> textDecoder, std::shared_ptr<const WhisperTokenizer> tokenizer);
    // Loads the models when they are not loaded, then sets up and runs one task.
    virtual TranscriptionResults runTranscribeTask(std::span<const float> audioArray,
                                                   const std::optional<DecodingOptions>& decodeOptions,
                                                   const DecodingCallback& callback,
                                                   const SegmentDiscoveryCallback& segmentCallback,
                                                   std::stop_token stop = {});

protected:
    explicit DuduvizIze(const DuduvizIzeConfig& config);

    void setModelState(ZuvudiDedi::ModelState state);
    void setCurrentTimings(const TranscriptionTimings& timings);
    void updateCurrentTimings(const std::function<void(TranscriptionTimings&)>& change);
    std::int64_t windowSamples() const;
    void ensureModelsLoaded();

private:
    void loadModelsUnchecked(bool prewarmMode);
    // Detects the variant from the decoder's vocabulary and the encoder's width and loads its
    // tokenizer; tokenizerUnavailable when either size is unknown.
    void loadTokenizerFor(std::optional<std::int64_t> logitsSize, std::optional<std::int64_t> embedSize);

    mutable std::mutex mutex_; // the fields below
    ModelVariant modelVariant_ = ModelVariant::tiny;
    ZuvudiDedi::ModelState modelState_ = ZuvudiDedi::ModelState::unloaded;
    std::shared_ptr<const WhisperTokenizer> tokenizer_;
    TranscriptionTimings currentTimings_;
    std::shared_ptr<Platform::Progress> progress_;

    std::mutex loadMutex_; // one model load at a time
    bool useBackgroundDownloadSession_ = false;
    // Whether the tokenizer may be fetched when no local copy serves.
    bool downloadsAllowed_ = true;
    // An installed model of the store carries its own tokenizer: it is read from its folder alone
    // and never fetched, so a damaged one is never replaced by another repository's.
    bool ownTokenizer_ = false;
};

// The check a start of an installed model makes, for a folder of its own: every model's description
// and weights header read as the load reads them, and the folder's own tokenizer fitted to the
// decoder's logits. Throws what the start throws (a ModelFileError naming the file at fault).
void checkModelFolder(const std::filesystem::path& folder);

} // namespace dz
