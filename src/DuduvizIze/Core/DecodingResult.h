#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "DuduvizIze/Core/DecodingInputs.h"
#include "DuduvizIze/Core/DecodingOptions.h"
#include "DuduvizIze/Core/TranscriptionTimings.h"

namespace dz {

// The verdict on one window decode: decode it again at the next temperature, and which rule said so.
struct DecodingFallback {
    bool needsFallback = false;
    // "firstTokenLogProbThreshold", "silence", "compressionRatioThreshold" or "logProbThreshold".
    std::string fallbackReason;

    friend bool operator==(const DecodingFallback&, const DecodingFallback&) = default;

    // The first rule that matches, in this order: the first-token flag (retry); noSpeechProb above
    // noSpeechThreshold ("silence", no retry); compressionRatio above compressionRatioThreshold
    // (retry); avgLogProb below logProbThreshold (retry). Comparisons are strict, an absent
    // threshold or a NaN never matches; no match gives no verdict.
    static std::optional<DecodingFallback> make(const DecodingOptions& options,
                                                bool isFirstTokenLogProbTooLow, float noSpeechProb,
                                                float compressionRatio, float avgLogProb);
};

// The outcome of decoding one window once, at one temperature.
struct DecodingResult {
    std::string language;
    std::map<std::string, float> languageProbs;
    std::vector<std::int64_t> tokens;
    std::vector<std::map<std::int64_t, float>> tokenLogProbs; // one map per token
    std::string text;
    float avgLogProb = 0;
    float noSpeechProb = 0;
    float temperature = 0;
    float compressionRatio = 0;
    std::optional<DecodingCache> cache;
    std::optional<TranscriptionTimings> timings;
    std::optional<DecodingFallback> fallback; // absent: no rule fired

    friend bool operator==(const DecodingResult&, const DecodingResult&) = default;

    // Empty texts and lists, zero figures, no cache, timings or verdict.
    static DecodingResult emptyResults() { return {}; }
};

} // namespace dz
