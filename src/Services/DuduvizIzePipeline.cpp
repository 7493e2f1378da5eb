/*
 * Connects the application's speech interface to the dz library by translating in both directions.
 * Configuration and decoding options are copied field by field, with names given as strings turned
 * into enum values and unknown names refused by an exception. The provider builds pipelines,
 * installs checkpoints and asks for their sizes; the pipeline object translates the options anew
 * for each transcription and reduces the results to their texts. A field added to the
 * application's structs has no effect until it is copied here.
 */
#include "Services/DuduvizIzePipeline.h"

#include "DuduvizIze/Core/CheckpointInstall.h"
#include "DuduvizIze/Core/Constants.h"
#include "DuduvizIze/Core/DuduvizIze.h"
#include "Platform/Foundation/Error.h"

namespace Parlandio {

namespace {

// The match is exact: "Debug" or an empty name throws. Since pipelineConfig calls this, a wrong
// level stops makePipeline before a pipeline is built.
ZuvudiDedi::Logging::LogLevel logLevel(const std::string& name) {
    using Level = ZuvudiDedi::Logging::LogLevel;
    if (name == "debug") return Level::debug;
    if (name == "info") return Level::info;
    if (name == "error") return Level::error;
    if (name == "none") return Level::none;
    throw Platform::Error("Unknown log level: " + name);
}

} // namespace

dz::DuduvizIzeConfig DuduvizIzePipelineProvider::pipelineConfig(const PipelineConfig& config) {
    dz::DuduvizIzeConfig result;
    result.model = config.model;
    // Set only when given, so that the library's own default stays in place otherwise. The same
    // holds for the tokenizer folder below.
    if (config.downloadBase) result.downloadBase = std::filesystem::path(*config.downloadBase);
    result.modelRepo = config.modelRepo;
    result.modelToken = config.modelToken;
    result.modelEndpoint = config.modelEndpoint;
    result.modelFolder = config.modelFolder;
    if (config.tokenizerFolder) result.tokenizerFolder = std::filesystem::path(*config.tokenizerFolder);
    result.verbose = config.verbose;
    result.logLevel = logLevel(config.logLevel);
    result.prewarm = config.prewarm;
    result.load = config.load;
    result.download = config.download;
    result.useBackgroundDownloadSession = config.useBackgroundDownloadSession;
    return result;
}

dz::DecodingOptions DuduvizIzePipelineProvider::decodingOptions(const TranscribeOptions& options) {
    // Parameters is filled first and moved into the options at the end, so a refused task or
    // chunking strategy leaves no half-filled options behind.
    dz::DecodingOptions::Parameters p;
    p.verbose = options.verbose;
    if (options.task == "transcribe")
        p.task = dz::DecodingTask::transcribe;
    else if (options.task == "translate")
        p.task = dz::DecodingTask::translate;
    else
        throw Platform::Error("Unknown decoding task: " + options.task);
    p.language = options.language;
    p.temperature = options.temperature;
    p.temperatureIncrementOnFallback = options.temperatureIncrementOnFallback;
    p.temperatureFallbackCount = options.temperatureFallbackCount;
    p.sampleLength = options.sampleLength;
    p.topK = options.topK;
    p.usePrefillPrompt = options.usePrefillPrompt;
    p.usePrefillCache = options.usePrefillCache;
    p.detectLanguage = options.detectLanguage;
    p.skipSpecialTokens = options.skipSpecialTokens;
    p.withoutTimestamps = options.withoutTimestamps;
    p.wordTimestamps = options.wordTimestamps;
    p.maxInitialTimestamp = options.maxInitialTimestamp;
    p.maxWindowSeek = options.maxWindowSeek;
    p.clipTimestamps = options.clipTimestamps;
    p.windowClipTime = options.windowClipTime;
    p.promptTokens = options.promptTokens;
    p.prefixTokens = options.prefixTokens;
    p.suppressBlank = options.suppressBlank;
    p.supressTokens = options.supressTokens;
    p.compressionRatioThreshold = options.compressionRatioThreshold;
    p.logProbThreshold = options.logProbThreshold;
    p.firstTokenLogProbThreshold = options.firstTokenLogProbThreshold;
    p.noSpeechThreshold = options.noSpeechThreshold;
    p.concurrentWorkerCount = options.concurrentWorkerCount;
    // No strategy given leaves the parameter at its default. A given name must parse: an empty
    // result means the library does not know it, and it is refused here instead of passing for no
    // strategy.
    if (options.chunkingStrategy) {
        p.chunkingStrategy = dz::chunkingStrategyFromRawValue(*options.chunkingStrategy);
        if (!p.chunkingStrategy)
            throw Platform::Error("Unknown chunking strategy: " + *options.chunkingStrategy);
    }
    return dz::DecodingOptions(std::move(p));
}

std::shared_ptr<SpeechPipeline> DuduvizIzePipelineProvider::makePipeline(const PipelineConfig& config) {
    auto pipeline = dz::DuduvizIze::make(pipelineConfig(config));
    // The models load with the first transcription; what they are read from is read now, so a
    // damaged model is refused before anyone speaks into it.
    if (pipeline->modelState() != ZuvudiDedi::ModelState::loaded) pipeline->checkModels();
    return std::make_shared<DuduvizIzePipeline>(std::move(pipeline));
}

std::filesystem::path
DuduvizIzePipelineProvider::install(const std::string& variant, const std::filesystem::path& store,
                                    std::function<void(ModelInstallPhase, double)> progress,
                                    std::stop_token stop) {
    // Stays empty when the caller wants no progress. Wrapping an empty function would give a
    // callback that looks set and throws on its first call.
    dz::InstallProgressCallback callback;
    if (progress) {
        callback = [progress = std::move(progress)](dz::InstallPhase phase, double fraction) {
            // Whatever is neither waiting nor downloading is shown as converting, so a phase added
            // to the library would appear under that name until it gets its own case. The fraction
            // is passed on as it comes.
            progress(phase == dz::InstallPhase::waiting       ? ModelInstallPhase::waiting
                     : phase == dz::InstallPhase::downloading ? ModelInstallPhase::downloading
                                                              : ModelInstallPhase::converting,
                     fraction);
        };
    }
    // The hub client's default download base, $HOME/Documents/modelhub, holds the checkpoint while
    // it is converted.
    return dz::installFromCheckpoint(variant, store, std::nullopt, std::nullopt,
                                     dz::Constants::defaultRemoteEndpoint(), callback, std::move(stop));
}

ModelSize DuduvizIzePipelineProvider::size(const std::string& variant) {
    // Asks with the same endpoint and the same unset options as install, so that the size shown
    // belongs to what an installation would fetch.
    const auto size =
        dz::checkpointSize(variant, std::nullopt, std::nullopt, dz::Constants::defaultRemoteEndpoint());
    return {size.downloadBytes, size.convertedBytes};
}

DuduvizIzePipeline::DuduvizIzePipeline(std::shared_ptr<dz::DuduvizIze> pipeline)
    : pipeline_(std::move(pipeline)) {}

std::vector<std::string> DuduvizIzePipeline::transcribe(const std::vector<float>& audioArray,
                                                        const TranscribeOptions& options) {
    // The options are translated before the call, so an unknown task or strategy throws before the
    // pipeline gets the audio.
    const auto results =
        pipeline_->transcribe(audioArray, DuduvizIzePipelineProvider::decodingOptions(options));
    std::vector<std::string> texts;
    texts.reserve(results.size());
    for (const auto& result : results) {
        // Empty results are skipped and the order is kept. Three results with an empty second one
        // give two texts, so a text's index need not be that of its result.
        if (result) texts.push_back(result->text.get());
    }
    return texts;
}

} // namespace Parlandio
