#pragma once

// Turns one step's filtered scores into the next token, and closes a window's token sequence.

#include <cstdint>
#include <functional>
#include <vector>

#include "DuduvizIze/Core/DecodingOptions.h"
#include "Platform/Foundation/Float16.h"
#include "Platform/ML/MultiArray.h"

namespace dz {

struct SamplingResult {
    std::vector<std::int64_t> tokens; // the whole sequence, the new token included
    std::vector<float> logProbs;      // the log-probabilities passed in, then the new one
    bool completed = false;
    friend bool operator==(const SamplingResult&, const SamplingResult&) = default;
};

class TokenSampling {
public:
    virtual ~TokenSampling() = default;
    // `logits` is the step's Float16 [1, 1, V] array. The inputs are not modified.
    virtual SamplingResult update(const std::vector<std::int64_t>& tokens, const ML::MultiArray& logits,
                                  const std::vector<float>& logProbs) = 0;
    // The sequence closed with the end token (added with log-probability 0 when missing).
    virtual SamplingResult finalize(const std::vector<std::int64_t>& tokens,
                                    const std::vector<float>& logProbs) = 0;
};

// Argmax at temperature 0; otherwise a draw among the topK most probable tokens of the softmax
// at that temperature. The log-probability is that of the full softmax at the temperature.
class GreedyTokenSampler : public TokenSampling {
public:
    // A uniformly distributed float in [0, 1).
    using RandomSource = std::function<float()>;

    // The system source: 24 random bits scaled by 2^-24, from a per-thread generator.
    static float systemRandom();

    GreedyTokenSampler(Platform::Float16 temperature, std::int64_t eotToken, DecodingOptions decodingOptions,
                       RandomSource randomSource = systemRandom);

    SamplingResult update(const std::vector<std::int64_t>& tokens, const ML::MultiArray& logits,
                          const std::vector<float>& logProbs) override;
    SamplingResult finalize(const std::vector<std::int64_t>& tokens,
                            const std::vector<float>& logProbs) override;

    struct Sample {
        std::int64_t token = 0;
        float logprob = 0;
    };
    // One token from the scores. Ties of the argmax go to the lowest id, and so do ties of equal
    // probability among the top-k candidates. A topK below 1 counts as 1, one above V as V.
    // Throws WhisperError(decodingLogitsFailed) for an empty or misshapen logits array.
    Sample sample(const ML::MultiArray& logits) const;

    Platform::Float16 temperature;
    std::int64_t eotToken;
    DecodingOptions decodingOptions;

private:
    RandomSource randomSource_;
};

// Declared for completeness of the sampler family; it samples nothing.
class BeamSearchTokenSampler : public TokenSampling {
public:
    // Throws std::invalid_argument "Invalid beam size <b> or patience <p>" when
    // beamSize * patience (in single precision, truncated) is not above 0.
    BeamSearchTokenSampler(std::int64_t beamSize, std::int64_t eotToken, float patience = 1);
    void reset() { finishedSequences.clear(); }
    // Both throw std::logic_error "Not implemented: ...".
    SamplingResult update(const std::vector<std::int64_t>& tokens, const ML::MultiArray& logits,
                          const std::vector<float>& logProbs) override;
    SamplingResult finalize(const std::vector<std::int64_t>& tokens,
                            const std::vector<float>& logProbs) override;

    std::int64_t beamSize;
    std::int64_t eotToken;
    float patience;
    std::int64_t maxCandidates;
    std::vector<float> finishedSequences;
};

} // namespace dz
