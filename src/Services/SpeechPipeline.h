#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

// The seam between the application and the speech pipeline. The application builds one pipeline per
// loaded model from a PipelineConfig and hands it each recording with one fixed set of options; an
// adapter over the real pipeline implements SpeechPipelineProvider (see makeSpeechPipelineProvider).

namespace Parlandio {

// The options a pipeline is built with; an absent value means the pipeline's own default.
struct PipelineConfig {
    std::string model; // the variant name, e.g. "openai_whisper-small"
    std::optional<std::string> downloadBase;
    std::optional<std::string> modelRepo;
    std::optional<std::string> modelToken;
    std::optional<std::string> modelEndpoint;
    std::optional<std::string> modelFolder;
    std::optional<std::string> tokenizerFolder;
    bool verbose = false;
    std::string logLevel = "error"; // "debug", "info", "error" or "none"
    std::optional<bool> prewarm;
    std::optional<bool> load;
    bool download = true;
    bool useBackgroundDownloadSession = false;

    bool operator==(const PipelineConfig&) const = default;
};

// The per-call decoding options, field for field as the pipeline's decoding options.
struct TranscribeOptions {
    bool verbose = false;
    std::string task = "transcribe"; // "transcribe" or "translate"
    std::optional<std::string> language;
    float temperature = 0.0f;
    float temperatureIncrementOnFallback = 0.2f;
    std::int64_t temperatureFallbackCount = 5;
    std::int64_t sampleLength = 224;
    std::int64_t topK = 5;
    bool usePrefillPrompt = true;
    bool usePrefillCache = true;
    std::optional<bool> detectLanguage;
    bool skipSpecialTokens = false;
    bool withoutTimestamps = false;
    bool wordTimestamps = false;
    std::optional<float> maxInitialTimestamp;
    std::optional<std::int64_t> maxWindowSeek;
    std::vector<float> clipTimestamps;
    float windowClipTime = 1.0f;
    std::optional<std::vector<std::int64_t>> promptTokens;
    std::optional<std::vector<std::int64_t>> prefixTokens;
    bool suppressBlank = false;
    std::optional<std::vector<std::int64_t>> supressTokens;
    std::optional<float> compressionRatioThreshold = 2.4f;
    std::optional<float> logProbThreshold = -1.0f;
    std::optional<float> firstTokenLogProbThreshold = -1.5f;
    std::optional<float> noSpeechThreshold = 0.6f;
    std::optional<std::int64_t> concurrentWorkerCount;
    std::optional<std::string> chunkingStrategy; // "none" or "vad"; absent: no chunking

    bool operator==(const TranscribeOptions&) const = default;
};

// One loaded pipeline. transcribe() may take long (the first call loads the compiled models) and
// runs on a worker thread; it answers the text of each result in order, or throws.
class SpeechPipeline {
public:
    virtual ~SpeechPipeline() = default;
    virtual std::vector<std::string> transcribe(const std::vector<float>& audioArray,
                                                const TranscribeOptions& options) = 0;
};

// `waiting`: another installation of the same model runs (another program's); this one waits for it.
enum class ModelInstallPhase { waiting, downloading, converting };

struct ModelSize {
    std::uint64_t downloadBytes = 0;
    std::optional<std::uint64_t> diskBytes;

    bool operator==(const ModelSize&) const = default;
};

class SpeechPipelineProvider {
public:
    virtual ~SpeechPipelineProvider() = default;

    // Builds a pipeline (finding or downloading the variant's folder) whose files have been read as
    // its load reads them, short of the weights' data, so a damaged model fails here rather than at
    // its first transcription. Blocking; throws on failure.
    virtual std::shared_ptr<SpeechPipeline> makePipeline(const PipelineConfig& config) = 0;

    // Installs a variant into the store folder `store` and answers its folder there: fetches the
    // variant's public checkpoint from the model hub of the environment, converts it on this machine
    // and moves the finished folder into place. progress gets the phase and its fraction done, from
    // any thread. A requested stop ends it with nothing installed. Blocking; throws on failure.
    virtual std::filesystem::path install(const std::string& variant, const std::filesystem::path& store,
                                          std::function<void(ModelInstallPhase, double)> progress,
                                          std::stop_token stop) = 0;

    // What installing a variant costs: the download as the hub lists it and, when the hub's
    // configuration of the checkpoint tells it, the size on disk once converted. Blocking; throws.
    virtual ModelSize size(const std::string& variant) = 0;
};

// The provider this build uses.
std::shared_ptr<SpeechPipelineProvider> makeSpeechPipelineProvider();

} // namespace Parlandio
