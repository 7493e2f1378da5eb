#pragma once

#include "Models/Types.h"
#include "Platform/Foundation/Error.h"
#include "Services/SpeechPipeline.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Parlandio {

enum class WhisperServiceErrorKind { transcriptionFailed, modelNotLoaded };

class WhisperServiceError : public Platform::CaseError<WhisperServiceErrorKind> {
public:
    static WhisperServiceError transcriptionFailed(const std::string& message) {
        return WhisperServiceError(Kind::transcriptionFailed, "Transcription failed: " + message);
    }
    static WhisperServiceError modelNotLoaded() {
        return WhisperServiceError(Kind::modelNotLoaded, "No whisper model loaded.");
    }

private:
    using CaseError::CaseError;
};

// The application's door to the speech pipeline: holds at most one pipeline and turns a recording
// into one trimmed text. Thread-safe: loads and transcriptions run on worker threads.
class WhisperService {
public:
    explicit WhisperService(std::shared_ptr<SpeechPipelineProvider> provider);

    // Drops the held pipeline, then builds one for the variant (blocking). Loads may overlap: the
    // service ends with the pipeline of the load that started last, whatever the order they finish
    // in. Answers false when a newer load (or invalidatePendingLoads) superseded this one; its
    // pipeline is then discarded. Errors of the pipeline pass through unchanged.
    bool loadModel(const std::string& modelName, std::function<void(double)> progressHandler = nullptr);
    // The same in two steps, for a load that runs on a worker: the ticket is taken on the caller's
    // thread, so a load that starts late still counts as started before a later invalidation.
    using LoadTicket = std::uint64_t;
    LoadTicket reserveLoad();
    bool loadModel(const std::string& modelName, LoadTicket ticket);

    // Makes every load still running count as superseded; the held pipeline stays.
    void invalidatePendingLoads();

    // Blocking. Throws WhisperServiceError::modelNotLoaded without a pipeline; a load that starts
    // meanwhile does not disturb a running transcription.
    std::string transcribe(const std::vector<float>& samples, SupportedLanguage language);

    bool isModelLoaded() const;
    std::optional<std::string> currentModelName() const;
    void unloadModel();

    static PipelineConfig pipelineConfig(const std::string& modelName);
    static TranscribeOptions decodingOptions(SupportedLanguage language);
    // Trims each text, drops the empty ones and joins the rest with one blank.
    static std::string joinTexts(const std::vector<std::string>& texts);

private:
    std::shared_ptr<SpeechPipelineProvider> provider_;
    mutable std::mutex mutex_;
    std::shared_ptr<SpeechPipeline> duduvizIze_;
    std::optional<std::string> currentModelName_;
    std::uint64_t loadGeneration_ = 0;
};

} // namespace Parlandio
