/*
 * Narrows the scores of one sampling step to the tokens that fit the sequence so far. Each filter
 * looks at its settings and at the length or content of the sequence, then suppresses single ids
 * or ranges through a view of the logits. The writes land in the caller's array, so filters run
 * one after another add up, and a filter that does not apply returns the array unchanged. No
 * filter keeps state between steps: progress is read from the tokens argument.
 */
#include "DuduvizIze/Core/Text/LogitsFilter.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "DuduvizIze/Core/Text/Logits.h"

namespace dz {

SuppressTokensFilter::SuppressTokensFilter(std::vector<std::int64_t> suppressTokens)
    : suppressTokens_(std::move(suppressTokens)) {}

ML::MultiArray SuppressTokensFilter::filterLogits(const ML::MultiArray& logits,
                                                  const std::vector<std::int64_t>&) {
    const logits::View scores = logits::view(logits);
    for (std::int64_t id : suppressTokens_) {
        if (id >= 0 && id < scores.count) scores.suppress(id);
    }
    return logits;
}

SuppressBlankFilter::SuppressBlankFilter(SpecialTokens specialTokens, std::int64_t sampleBegin)
    : specialTokens_(specialTokens), sampleBegin_(sampleBegin) {}

ML::MultiArray SuppressBlankFilter::filterLogits(const ML::MultiArray& logits,
                                                 const std::vector<std::int64_t>& tokens) {
    // The test is for equality, so the filter acts at one length only: with sampleBegin_ 3 it acts
    // on 3 tokens and leaves the scores alone at 4.
    if (static_cast<std::int64_t>(tokens.size()) != sampleBegin_) return logits;
    const logits::View scores = logits::view(logits);
    for (std::int64_t id : {specialTokens_.whitespaceToken, specialTokens_.endToken}) {
        if (id >= 0 && id < scores.count) scores.suppress(id);
    }
    return logits;
}

TimestampRulesFilter::TimestampRulesFilter(SpecialTokens specialTokens, std::int64_t sampleBegin,
                                           std::optional<std::int64_t> maxInitialTimestampIndex,
                                           bool isModelMultilingual)
    : specialTokens_(specialTokens), sampleBegin_(sampleBegin),
      maxInitialTimestampIndex_(maxInitialTimestampIndex), isModelMultilingual_(isModelMultilingual) {}

// For a multilingual model the result is the index after the task token, but never less than
// sampleBegin_. With the start of transcript at index 2 and the task token at index 4 it is at
// least 5.
std::optional<std::int64_t> TimestampRulesFilter::sampleBegin(const std::vector<std::int64_t>& tokens) const {
    if (!isModelMultilingual_) return sampleBegin_;
    // The task token follows the start of transcript within two places. A prompt of previous
    // text stands before the start of transcript, so the search begins there.
    const auto start = std::find(tokens.begin(), tokens.end(), specialTokens_.startOfTranscriptToken);
    const std::size_t first = start == tokens.end() ? 0 : static_cast<std::size_t>(start - tokens.begin());
    for (std::size_t p = first; p < tokens.size() && p < first + 3; ++p) {
        if (tokens[p] == specialTokens_.transcribeToken || tokens[p] == specialTokens_.translateToken) {
            return std::max(static_cast<std::int64_t>(p) + 1, sampleBegin_);
        }
    }
    return std::nullopt;
}

ML::MultiArray TimestampRulesFilter::filterLogits(const ML::MultiArray& logits,
                                                  const std::vector<std::int64_t>& tokens) {
    const auto begin = sampleBegin(tokens);
    const auto n = static_cast<std::int64_t>(tokens.size());
    if (!begin || n < *begin) return logits;
    const logits::View scores = logits::view(logits);
    const std::int64_t T = specialTokens_.timeTokenBegin;
    const std::int64_t E = specialTokens_.endToken;

    if (specialTokens_.noTimestampsToken >= 0 && specialTokens_.noTimestampsToken < scores.count) {
        scores.suppress(specialTokens_.noTimestampsToken);
    }

    if (n > *begin) {
        const bool lastWasTimestamp = tokens[n - 1] >= T;
        // A lone timestamp at the start of sampling counts as a closed pair, so no second
        // timestamp may follow it.
        const bool penultimateWasTimestamp = n - *begin < 2 || tokens[n - 2] >= T;
        if (lastWasTimestamp) {
            if (penultimateWasTimestamp) {
                scores.suppress(T, scores.count);
            } else {
                // Text and then one timestamp leave the pair open: ids below the end token are
                // forbidden, so the next token can be the closing timestamp or the end.
                scores.suppress(0, E);
            }
        }
        std::optional<std::int64_t> lastTimestamp;
        // The search stops at the first sampled token, so timestamps in the prompt set no lower
        // bound.
        for (std::int64_t i = n - 1; i >= *begin; --i) {
            if (tokens[i] >= T) {
                lastTimestamp = tokens[i];
                break;
            }
        }
        if (lastTimestamp) {
            // With T 100 and a last timestamp of 110, an open pair suppresses 100 to 109 and may
            // repeat 110; otherwise 110 goes too, and the next timestamp has to be later.
            const std::int64_t limit =
                lastWasTimestamp && !penultimateWasTimestamp ? *lastTimestamp : *lastTimestamp + 1;
            scores.suppress(T, limit);
        }
    } else if (maxInitialTimestampIndex_) {
        // The first sampled timestamp may not lie beyond the caller's limit.
        scores.suppress(T + *maxInitialTimestampIndex_ + 1, scores.count);
    }

    // This comes last because it reads the scores just written: tokens forbidden above count as
    // negative infinity and add nothing to either side.
    if (sumOfProbabilityOverTimestampsIsAboveAnyOtherToken(logits, T)) scores.suppress(0, T);
    return logits;
}

bool TimestampRulesFilter::sumOfProbabilityOverTimestampsIsAboveAnyOtherToken(const ML::MultiArray& logits,
                                                                              std::int64_t timeTokenBegin) {
    const logits::View scores = logits::view(logits);
    if (timeTokenBegin <= 0 || timeTokenBegin >= scores.count) return false;
    constexpr float negativeInfinity = -std::numeric_limits<float>::infinity();
    float maxText = negativeInfinity;
    float maxTimestamp = negativeInfinity;
    // std::max keeps its first argument when the second is NaN, so a NaN would pass unseen without
    // this flag.
    bool sawNaN = false;
    for (std::int64_t id = 0; id < timeTokenBegin; ++id) {
        const float v = scores[id];
        sawNaN |= std::isnan(v);
        maxText = std::max(maxText, v);
    }
    for (std::int64_t id = timeTokenBegin; id < scores.count; ++id) {
        const float v = scores[id];
        sawNaN |= std::isnan(v);
        maxTimestamp = std::max(maxTimestamp, v);
    }
    const float maximum = std::max(maxText, maxTimestamp);
    if (sawNaN || !std::isfinite(maximum)) return false;
    // Taking the maximum out first keeps the exponentials from overflowing. With one text score of
    // 1.0 and two timestamps at 0.5 the sums are 1 and about 1.21, so the timestamps win together
    // though each one is below the text.
    const float sumText = logits::sumOfExponentials(scores, 0, timeTokenBegin, maximum);
    const float sumTimestamps = logits::sumOfExponentials(scores, timeTokenBegin, scores.count, maximum);
    const float logTotal = maximum + std::log(sumText + sumTimestamps);
    const float timestampLogProb = maximum + std::log(sumTimestamps) - logTotal;
    const float maxTextTokenLogProb = maxText - logTotal;
    // Compared in half precision, as the scores are.
    return logits::toFloat(Platform::Float16(timestampLogProb)) >
           logits::toFloat(Platform::Float16(maxTextTokenLogProb));
}

// The index list is built from the member, as the parameter has been moved from by then. This
// relies on nonLanguageTokenIndexes_ being declared after allLanguageTokens_.
LanguageLogitsFilter::LanguageLogitsFilter(std::set<std::int64_t> allLanguageTokens, std::int64_t logitsDim,
                                           std::int64_t sampleBegin)
    : allLanguageTokens_(std::move(allLanguageTokens)), logitsDim_(logitsDim), sampleBegin_(sampleBegin),
      nonLanguageTokenIndexes_(getNonLanguageTokenIndexes(logitsDim, allLanguageTokens_)) {}

std::vector<std::int64_t>
LanguageLogitsFilter::getNonLanguageTokenIndexes(std::int64_t logitsDim,
                                                 const std::set<std::int64_t>& allLanguageTokens) {
    if (logitsDim < 0) throw std::invalid_argument("logitsDim must not be negative");
    std::vector<std::int64_t> indexes;
    indexes.reserve(static_cast<std::size_t>(logitsDim));
    for (std::int64_t id = 0; id < logitsDim; ++id) {
        // With a logitsDim of 5 and language tokens 1 and 3 the list is 0, 2, 4.
        if (!allLanguageTokens.count(id)) indexes.push_back(id);
    }
    return indexes;
}

ML::MultiArray LanguageLogitsFilter::filterLogits(const ML::MultiArray& logits,
                                                  const std::vector<std::int64_t>& tokens) {
    if (static_cast<std::int64_t>(tokens.size()) < sampleBegin_) return logits;
    const logits::View scores = logits::view(logits);
    for (std::int64_t id : nonLanguageTokenIndexes_) {
        if (id < scores.count) scores.suppress(id);
    }
    return logits;
}

} // namespace dz
