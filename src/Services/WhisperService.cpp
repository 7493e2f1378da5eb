/*
 * Builds a speech pipeline through the provider, holds it, and runs recordings through it with one
 * fixed set of decoding options. The pipeline, its model name and a load counter share one mutex,
 * which is released while a pipeline is built or transcribes. A load takes the counter's next
 * value as its ticket and may change the held pipeline only while the two still match.
 */
#include "Services/WhisperService.h"

#include <QString>

namespace Parlandio {

WhisperService::WhisperService(std::shared_ptr<SpeechPipelineProvider> provider)
    : provider_(std::move(provider)) {}

PipelineConfig WhisperService::pipelineConfig(const std::string& modelName) {
    PipelineConfig config;
    config.model = modelName;
    config.verbose = false;
    config.logLevel = "error";
    config.download = true;
    config.useBackgroundDownloadSession = false;
    return config;
}

TranscribeOptions WhisperService::decodingOptions(SupportedLanguage language) {
    TranscribeOptions options;
    options.verbose = false;
    options.task = "transcribe";
    options.language = std::string(rawValue(language));
    options.temperature = 0.0f;
    options.temperatureIncrementOnFallback = 0.2f;
    options.temperatureFallbackCount = 5;
    options.sampleLength = 224;
    options.topK = 5;
    options.usePrefillPrompt = true;
    options.usePrefillCache = false;
    options.detectLanguage = std::nullopt;
    options.skipSpecialTokens = true;
    options.withoutTimestamps = true;
    options.wordTimestamps = false;
    options.maxInitialTimestamp = std::nullopt;
    options.maxWindowSeek = std::nullopt;
    options.clipTimestamps = {};
    options.windowClipTime = 1.0f;
    options.promptTokens = std::nullopt;
    options.prefixTokens = std::nullopt;
    options.suppressBlank = false;
    options.supressTokens = std::nullopt;
    options.compressionRatioThreshold = 2.4f;
    options.logProbThreshold = -1.0f;
    options.firstTokenLogProbThreshold = -1.5f;
    options.noSpeechThreshold = 0.6f;
    options.concurrentWorkerCount = std::nullopt;
    options.chunkingStrategy = std::nullopt;
    return options;
}

std::string WhisperService::joinTexts(const std::vector<std::string>& texts) {
    // Trimming each part (not only the joined ends) keeps exactly one blank between neighbours.
    QString joined;
    for (const auto& text : texts) {
        QString part = QString::fromStdString(text).trimmed();
        if (part.isEmpty()) continue;
        // The blank depends on text already joined, so skipped parts leave no stray one: {" Hello
        // ", "  ", "world"} gives "Hello world".
        if (!joined.isEmpty()) joined += QLatin1Char(' ');
        joined += part;
    }
    return joined.toStdString();
}

bool WhisperService::loadModel(const std::string& modelName, std::function<void(double)>) {
    return loadModel(modelName, reserveLoad());
}

WhisperService::LoadTicket WhisperService::reserveLoad() {
    std::lock_guard lock(mutex_);
    return ++loadGeneration_;
}

bool WhisperService::loadModel(const std::string& modelName, LoadTicket ticket) {
    {
        std::lock_guard lock(mutex_);
        // A stale ticket must leave before the resets, or it would drop the pipeline of a newer
        // load.
        if (ticket != loadGeneration_) return false;
        duduvizIze_.reset();
        currentModelName_.reset();
    }
    // Built without the lock, so other calls need not wait. If this throws, the service stays
    // without a model, since the old one is already gone.
    std::shared_ptr<SpeechPipeline> pipeline = provider_->makePipeline(pipelineConfig(modelName));
    std::lock_guard lock(mutex_);
    // The counter may have moved during the build: with ticket 1 and a counter now at 2, this
    // pipeline is dropped.
    if (ticket != loadGeneration_) return false;
    duduvizIze_ = std::move(pipeline);
    // Tests the member, as the local pointer was just moved from; a null pipeline leaves no name
    // behind.
    currentModelName_ = duduvizIze_ ? std::optional<std::string>(modelName) : std::nullopt;
    return true;
}

void WhisperService::invalidatePendingLoads() {
    std::lock_guard lock(mutex_);
    ++loadGeneration_;
}

std::string WhisperService::transcribe(const std::vector<float>& samples, SupportedLanguage language) {
    std::shared_ptr<SpeechPipeline> pipeline;
    {
        std::lock_guard lock(mutex_);
        // The copy shares ownership, so a load or unload that resets the member cannot destroy the
        // pipeline in use.
        pipeline = duduvizIze_;
    }
    if (!pipeline) throw WhisperServiceError::modelNotLoaded();
    return joinTexts(pipeline->transcribe(samples, decodingOptions(language)));
}

bool WhisperService::isModelLoaded() const {
    std::lock_guard lock(mutex_);
    return duduvizIze_ != nullptr;
}

std::optional<std::string> WhisperService::currentModelName() const {
    std::lock_guard lock(mutex_);
    return currentModelName_;
}

void WhisperService::unloadModel() {
    std::lock_guard lock(mutex_);
    // Without this step, a load still building would install its pipeline after the unload.
    ++loadGeneration_;
    duduvizIze_.reset();
    currentModelName_.reset();
}

} // namespace Parlandio
