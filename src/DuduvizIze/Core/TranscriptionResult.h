#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "DuduvizIze/Core/TranscriptionTimings.h"
#include "Platform/Foundation/Json.h"
#include "ZuvudiDedi/UnfairLock.h"

namespace dz {

// One word inside a segment; times in seconds.
struct WordTiming {
    std::string word;
    std::vector<std::int64_t> tokens;
    float start = 0;
    float end = 0;
    float probability = 0;

    float duration() const { return end - start; }
    // Floats compare numerically: a NaN field never compares equal.
    friend bool operator==(const WordTiming&, const WordTiming&) = default;

    std::string toJson(bool pretty = false) const;
    static WordTiming fromJson(std::string_view json);
    static WordTiming fromJson(const Json::Value& value, const std::string& codingPath = "");
};

// One stretch of speech decoded between two timestamp tokens.
struct TranscriptionSegment {
    std::int64_t id = 0;   // running number over the whole transcription
    std::int64_t seek = 0; // sample position of the window that produced it
    float start = 0;       // seconds
    float end = 0;         // seconds
    std::string text;
    std::vector<std::int64_t> tokens;
    std::vector<std::map<std::int64_t, float>> tokenLogProbs; // one map per token
    float temperature = 0;
    float avgLogprob = 0;
    float compressionRatio = 0;
    float noSpeechProb = 0;
    std::optional<std::vector<WordTiming>> words; // absent unless word timings were computed

    // end - start; not clamped, so it can be negative.
    float duration() const { return end - start; }
    friend bool operator==(const TranscriptionSegment&, const TranscriptionSegment&) = default;

    // "words" is written only when present; every other key is required when decoding.
    std::string toJson(bool pretty = false) const;
    static TranscriptionSegment fromJson(std::string_view json);
    static TranscriptionSegment fromJson(const Json::Value& value, const std::string& codingPath = "");
};

// The pipeline's progress through a file transcription.
enum class TranscriptionState { convertingAudio, transcribing, finished };
// "Converting Audio", "Transcribing", "Finished".
std::string_view description(TranscriptionState state);

// Handed to the progress callback for every decoded token.
struct TranscriptionProgress {
    TranscriptionTimings timings;
    std::string text;                 // decoded so far in the window
    std::vector<std::int64_t> tokens; // so far in the window
    std::optional<float> temperature;
    std::optional<float> avgLogprob;
    std::optional<float> compressionRatio;
    std::int64_t windowId = 0;

    friend bool operator==(const TranscriptionProgress&, const TranscriptionProgress&) = default;
};

// The plain value form of a transcription result. Its JSON leaves "seekTime" out when absent.
struct TranscriptionResultStruct {
    std::string text;
    std::vector<TranscriptionSegment> segments;
    std::string language;
    TranscriptionTimings timings;
    std::optional<float> seekTime;

    friend bool operator==(const TranscriptionResultStruct&, const TranscriptionResultStruct&) = default;

    std::string toJson(bool pretty = false) const;
    static TranscriptionResultStruct fromJson(std::string_view json);
    static TranscriptionResultStruct fromJson(const Json::Value& value, const std::string& codingPath = "");
};

// What the pipeline heard in one audio array. Shared by reference between tasks; every field sits
// behind its own lock, so each single read or write of a field is atomic (`result->text.get()`,
// `result->segments = ...`, `result->segments.modify([](auto& s) { ... })`). No lock spans two
// fields.
class TranscriptionResult {
public:
    TranscriptionResult(std::string text, std::vector<TranscriptionSegment> segments, std::string language,
                        TranscriptionTimings timings, std::optional<float> seekTime = std::nullopt);

    static std::shared_ptr<TranscriptionResult> make(std::string text,
                                                     std::vector<TranscriptionSegment> segments,
                                                     std::string language, TranscriptionTimings timings,
                                                     std::optional<float> seekTime = std::nullopt);

    ZuvudiDedi::PropertyLock<std::string> text;
    ZuvudiDedi::PropertyLock<std::vector<TranscriptionSegment>> segments;
    ZuvudiDedi::PropertyLock<std::string> language; // "en" when none was given or detected
    ZuvudiDedi::PropertyLock<TranscriptionTimings> timings;
    ZuvudiDedi::PropertyLock<std::optional<float>> seekTime; // chunk start in seconds, for chunked audio

    // The words of every segment that has them, in segment order.
    std::vector<WordTiming> allWords() const;

    // The number of tokens kept in the segments.
    std::int64_t totalTokenCount() const;

    // One debug line per segment: "[Segment <position>] [<start> --> <end>] <text>" (times "%.2f").
    void logSegments() const;
    // The timings report as one info message.
    void logTimings() const;

    // The five keys; an absent seekTime is written as null. Each field is encoded under its own lock.
    std::string toJson(bool pretty = false) const;
    // "seekTime" must be present but may be null. Throws DecodingError.
    static std::shared_ptr<TranscriptionResult> fromJson(std::string_view json);
    static std::shared_ptr<TranscriptionResult> fromJson(const Json::Value& value,
                                                         const std::string& codingPath = "");
};

// The segment log line of one segment at `position`.
std::string segmentLogLine(std::size_t position, const TranscriptionSegment& segment);

} // namespace dz

template <> struct std::hash<dz::WordTiming> {
    std::size_t operator()(const dz::WordTiming& word) const noexcept;
};
template <> struct std::hash<dz::TranscriptionSegment> {
    std::size_t operator()(const dz::TranscriptionSegment& segment) const noexcept;
};
