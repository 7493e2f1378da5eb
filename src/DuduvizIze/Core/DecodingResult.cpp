/*
 * Judges one decoded window by testing its figures against the thresholds in a fixed order and
 * returning at the first match.
 */
#include "DuduvizIze/Core/DecodingResult.h"

namespace dz {

std::optional<DecodingFallback> DecodingFallback::make(const DecodingOptions& options,
                                                       bool isFirstTokenLogProbTooLow, float noSpeechProb,
                                                       float compressionRatio, float avgLogProb) {
    // Comparisons with NaN are false, so a NaN figure or threshold never matches.
    if (isFirstTokenLogProbTooLow) return DecodingFallback{true, "firstTokenLogProbThreshold"};
    // Tested before the two quality rules so that silence stops a retry they would ask for:
    // noSpeechProb 0.7 against 0.6 gives "silence" even when compressionRatio is 3.0.
    if (options.noSpeechThreshold && noSpeechProb > *options.noSpeechThreshold) {
        return DecodingFallback{false, "silence"};
    }
    if (options.compressionRatioThreshold && compressionRatio > *options.compressionRatioThreshold) {
        return DecodingFallback{true, "compressionRatioThreshold"};
    }
    if (options.logProbThreshold && avgLogProb < *options.logProbThreshold) {
        return DecodingFallback{true, "logProbThreshold"};
    }
    return std::nullopt;
}

} // namespace dz
