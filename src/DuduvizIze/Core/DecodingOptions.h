#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Foundation/Json.h"

namespace dz {

// Transcribe in the spoken language, or translate into English.
enum class DecodingTask { transcribe, translate };

inline constexpr std::array<DecodingTask, 2> allDecodingTasks = {DecodingTask::transcribe,
                                                                 DecodingTask::translate};

// "transcribe" or "translate".
std::string_view description(DecodingTask task);

// Whether long audio is cut at silences before transcription.
enum class ChunkingStrategy { none, vad };

inline constexpr std::array<ChunkingStrategy, 2> allChunkingStrategies = {ChunkingStrategy::none,
                                                                          ChunkingStrategy::vad};

// "none" or "vad".
std::string_view rawValue(ChunkingStrategy strategy);
// Exactly "none" or "vad" (case-sensitive); anything else gives nothing.
std::optional<ChunkingStrategy> chunkingStrategyFromRawValue(std::string_view raw);

// One sample range of the audio to transcribe, in samples at 16 kHz.
struct SeekClip {
    std::int64_t start = 0;
    std::int64_t end = 0;
    friend bool operator==(const SeekClip&, const SeekClip&) = default;
};

// The options of one transcription call. A plain value: every component works on its own copy.
struct DecodingOptions {
    // The initializer's parameters: designated initializers name the ones that differ from the
    // defaults, e.g. `DecodingOptions({.language = "de", .withoutTimestamps = true})`. Three are
    // wider than their field: an absent `detectLanguage` becomes `!usePrefillPrompt`, an absent
    // `supressTokens` the empty list and an absent `concurrentWorkerCount` 16. A threshold set to
    // std::nullopt switches its test off.
    struct Parameters {
        bool verbose = false;
        DecodingTask task = DecodingTask::transcribe;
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
        std::optional<ChunkingStrategy> chunkingStrategy;
    };

    DecodingOptions() = default;
    explicit DecodingOptions(Parameters parameters);

    bool verbose = false;
    DecodingTask task = DecodingTask::transcribe;
    std::optional<std::string> language;
    float temperature = 0.0f;
    float temperatureIncrementOnFallback = 0.2f;
    std::int64_t temperatureFallbackCount = 5;
    std::int64_t sampleLength = 224;
    std::int64_t topK = 5;
    bool usePrefillPrompt = true;
    bool usePrefillCache = true;
    bool detectLanguage = false;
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
    std::vector<std::int64_t> supressTokens;
    std::optional<float> compressionRatioThreshold = 2.4f;
    std::optional<float> logProbThreshold = -1.0f;
    std::optional<float> firstTokenLogProbThreshold = -1.5f;
    std::optional<float> noSpeechThreshold = 0.6f;
    std::int64_t concurrentWorkerCount = 16;
    std::optional<ChunkingStrategy> chunkingStrategy;

    friend bool operator==(const DecodingOptions&, const DecodingOptions&) = default;

    // The clip timestamps as sample ranges over `contentFrames` samples: each time t becomes
    // round(t * 16000) (halves away from zero), an odd count is closed by `contentFrames`, and the
    // points are paired in order; no clip timestamps give the single clip (0, contentFrames).
    // Ranges are neither sorted nor clamped. Throws WhisperError(transcriptionFailed) for a
    // timestamp that is not finite or whose sample index does not fit a signed 64-bit integer.
    std::vector<SeekClip> prepareSeekClips(std::int64_t contentFrames) const;

    // JSON form: the 18 non-optional keys always, an optional key only when it has a value.
    std::string toJson(bool pretty = false) const;
    // Every non-optional key is required; a missing or null optional key gives an absent field
    // (no defaults are filled in). Throws DecodingError naming the key at fault.
    static DecodingOptions fromJson(std::string_view json);
    static DecodingOptions fromJson(const Json::Value& value, const std::string& codingPath = "");
};

// The object form {"transcribe": {}}: exactly one member named after a case (other keys ignored),
// holding an object. Throws DecodingError.
std::string toJson(DecodingTask task);
DecodingTask decodingTaskFromJson(const Json::Value& value, const std::string& codingPath = "");

} // namespace dz
