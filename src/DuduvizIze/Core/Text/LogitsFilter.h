#pragma once

// Filters that forbid tokens before each sampling step by writing negative infinity into their
// scores. The logits are a Float16 array of shape [1, 1, V], changed in place.

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "DuduvizIze/Core/Text/WhisperTokenizer.h"
#include "Platform/ML/MultiArray.h"

namespace dz {

class LogitsFiltering {
public:
    virtual ~LogitsFiltering() = default;
    // `tokens` is the window's sequence so far, prompt included. Returns `logits` itself.
    virtual ML::MultiArray filterLogits(const ML::MultiArray& logits,
                                        const std::vector<std::int64_t>& tokens) = 0;
};

// Forbids a fixed list of ids at every step. Ids outside the vocabulary are ignored.
class SuppressTokensFilter : public LogitsFiltering {
public:
    explicit SuppressTokensFilter(std::vector<std::int64_t> suppressTokens);
    ML::MultiArray filterLogits(const ML::MultiArray& logits,
                                const std::vector<std::int64_t>& tokens) override;
    const std::vector<std::int64_t>& suppressTokens() const noexcept { return suppressTokens_; }

private:
    std::vector<std::int64_t> suppressTokens_;
};

// Forbids the lone blank and the end token at the first sampled position: when the sequence
// holds exactly `sampleBegin` tokens.
class SuppressBlankFilter : public LogitsFiltering {
public:
    SuppressBlankFilter(SpecialTokens specialTokens, std::int64_t sampleBegin);
    ML::MultiArray filterLogits(const ML::MultiArray& logits,
                                const std::vector<std::int64_t>& tokens) override;
    std::int64_t sampleBegin() const noexcept { return sampleBegin_; }

private:
    SpecialTokens specialTokens_;
    std::int64_t sampleBegin_;
};

// The timestamp grammar: no "no timestamps" token once decoding runs, timestamps in pairs and never
// decreasing, the first timestamp not beyond maxInitialTimestampIndex steps, and only timestamps
// when their total probability beats every single text token.
class TimestampRulesFilter : public LogitsFiltering {
public:
    TimestampRulesFilter(SpecialTokens specialTokens, std::int64_t sampleBegin,
                         std::optional<std::int64_t> maxInitialTimestampIndex, bool isModelMultilingual);
    ML::MultiArray filterLogits(const ML::MultiArray& logits,
                                const std::vector<std::int64_t>& tokens) override;

    // Whether the log-sum-exp of the timestamp log-probabilities (ids from timeTokenBegin) is
    // above the largest text-token log-probability, both rounded to half precision. False for
    // NaN or when either part is empty.
    static bool sumOfProbabilityOverTimestampsIsAboveAnyOtherToken(const ML::MultiArray& logits,
                                                                   std::int64_t timeTokenBegin);

private:
    // The sequence length at which sampling starts; none while no task token is in sight (a
    // multilingual prompt that is still incomplete).
    std::optional<std::int64_t> sampleBegin(const std::vector<std::int64_t>& tokens) const;

    SpecialTokens specialTokens_;
    std::int64_t sampleBegin_;
    std::optional<std::int64_t> maxInitialTimestampIndex_;
    bool isModelMultilingual_;
};

// Leaves only language tokens, once the sequence holds `sampleBegin` tokens.
class LanguageLogitsFilter : public LogitsFiltering {
public:
    // Throws std::invalid_argument for a negative logitsDim.
    LanguageLogitsFilter(std::set<std::int64_t> allLanguageTokens, std::int64_t logitsDim,
                         std::int64_t sampleBegin);
    ML::MultiArray filterLogits(const ML::MultiArray& logits,
                                const std::vector<std::int64_t>& tokens) override;

    // Every id in 0 ..< logitsDim that is not a language token, in increasing order.
    static std::vector<std::int64_t>
    getNonLanguageTokenIndexes(std::int64_t logitsDim, const std::set<std::int64_t>& allLanguageTokens);
    std::int64_t logitsDim() const noexcept { return logitsDim_; }

private:
    std::set<std::int64_t> allLanguageTokens_;
    std::int64_t logitsDim_;
    std::int64_t sampleBegin_;
    std::vector<std::int64_t> nonLanguageTokenIndexes_;
};

} // namespace dz
