/*
 * Picks the next token from one step's scores and appends it, with its log-probability, to copies
 * of the sequences passed in. At temperature 0 the highest score wins; otherwise the scores are
 * scaled by the temperature, turned into softmax probabilities, and one of the top candidates is
 * drawn with a random number. Drawing goes through a replaceable random source, so a caller can
 * make it repeatable. Closing a sequence adds the end token when it is not already last.
 */
#include "DuduvizIze/Core/Text/TokenSampler.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>

#include <fmt/format.h>

#include "DuduvizIze/Core/Text/Logits.h"
#include "DuduvizIze/Core/WhisperError.h"

namespace dz {

// A float holds 24 significant bits, so the 24-bit integer converts exactly and the largest
// result, (2^24 - 1) / 2^24, stays below 1. The thread-local generator needs no lock.
float GreedyTokenSampler::systemRandom() {
    thread_local std::mt19937 generator{std::random_device{}()};
    return static_cast<float>(generator() >> 8) * 0x1p-24f;
}

// An empty random source is replaced by the system one, so sample can call it without a check.
GreedyTokenSampler::GreedyTokenSampler(Platform::Float16 temperature, std::int64_t eotToken,
                                       DecodingOptions decodingOptions, RandomSource randomSource)
    : temperature(temperature), eotToken(eotToken), decodingOptions(std::move(decodingOptions)),
      randomSource_(randomSource ? std::move(randomSource) : RandomSource(systemRandom)) {}

GreedyTokenSampler::Sample GreedyTokenSampler::sample(const ML::MultiArray& logits) const {
    const logits::View scores = logits::view(logits);
    const std::int64_t count = scores.count;
    if (count < 1) throw WhisperError::decodingLogitsFailed("Logits are empty");
    constexpr float negativeInfinity = -std::numeric_limits<float>::infinity();

    const float scaleTemperature = logits::toFloat(temperature);
    if (scaleTemperature == 0.0f) {
        // Argmax of the raw scores, first index on ties; NaN never wins.
        const float maximum = logits::maximum(scores, 0, count);
        // Finds the first index equal to the maximum. The negated comparison also steps over NaN,
        // which equals nothing.
        std::int64_t best = 0;
        while (best < count && !(scores[best] == maximum)) ++best;
        // Without a matching score, or with an infinite maximum, there is no usable softmax: a
        // token is still returned, but its log-probability is NaN.
        if (best == count || !std::isfinite(maximum)) {
            return {best == count ? 0 : best, std::numeric_limits<float>::quiet_NaN()};
        }
        // The log-softmax of the top score reduces to minus the log of the sum of exp(score -
        // maximum). Two equal scores alone give -log(2), about -0.693.
        return {best, -std::log(logits::sumOfExponentials(scores, 0, count, maximum))};
    }

    std::vector<float> x(static_cast<std::size_t>(count));
    float maximum = negativeInfinity;
    for (std::int64_t id = 0; id < count; ++id) {
        x[id] = scores[id] / scaleTemperature;
        // A NaN fails this comparison and so cannot become the maximum.
        if (x[id] > maximum) maximum = x[id];
    }
    float sum = 0;
    if (std::isfinite(maximum)) {
        // Subtracting the maximum keeps every exponent at or below 0, so no term overflows; the
        // maximum is added back in logTotal.
        for (float v : x) sum += logits::expNonPositive(v - maximum);
    }
    const float logTotal =
        std::isfinite(maximum) ? maximum + std::log(sum) : std::numeric_limits<float>::quiet_NaN();

    // Top-k draw over the probabilities: the first candidate whose running total reaches
    // u times the candidates' total.
    const std::int64_t k = std::clamp<std::int64_t>(decodingOptions.topK, 1, count);
    std::vector<std::int64_t> ids(static_cast<std::size_t>(count));
    std::iota(ids.begin(), ids.end(), 0);
    // NaN ranks as negative infinity because a comparison with NaN would break the strict ordering
    // that partial_sort requires. Equal scores go by id, which keeps the order reproducible.
    const auto more = [&](std::int64_t a, std::int64_t b) {
        const float va = std::isnan(x[a]) ? negativeInfinity : x[a];
        const float vb = std::isnan(x[b]) ? negativeInfinity : x[b];
        return va != vb ? va > vb : a < b;
    };
    std::partial_sort(ids.begin(), ids.begin() + k, ids.end(), more);
    std::vector<float> values(static_cast<std::size_t>(k));
    for (std::int64_t i = 0; i < k; ++i) {
        // The probability comes from the full softmax, so the k values may add up to less than 1;
        // the threshold is scaled by their total to make up for it.
        values[i] = std::isfinite(logTotal) ? std::exp(x[ids[i]] - logTotal) : 0.0f;
    }
    const float total = std::accumulate(values.begin(), values.end(), 0.0f);
    // With values 0.5 and 0.3 and a random number of 0.75, the threshold is 0.6: the running total
    // 0.5 falls short, 0.8 reaches it, and the second candidate is taken.
    const float threshold = total * randomSource_();
    std::int64_t position = 0;
    float running = 0;
    for (std::int64_t i = 0; i < k; ++i) {
        running += values[i];
        // Negated so that a NaN total also stops here. When all values are 0, the first candidate
        // is taken at once.
        if (!(running < threshold)) {
            position = i;
            break;
        }
    }
    const std::int64_t token = ids[position];
    return {token, x[token] - logTotal};
}

SamplingResult GreedyTokenSampler::update(const std::vector<std::int64_t>& tokens,
                                          const ML::MultiArray& logits, const std::vector<float>& logProbs) {
    const Sample next = sample(logits);
    SamplingResult result{tokens, logProbs, next.token == eotToken};
    result.tokens.push_back(next.token);
    result.logProbs.push_back(next.logprob);
    return result;
}

// A sequence that already ends with the end token gets no second one, so finalizing twice changes
// nothing more.
SamplingResult GreedyTokenSampler::finalize(const std::vector<std::int64_t>& tokens,
                                            const std::vector<float>& logProbs) {
    SamplingResult result{tokens, logProbs, true};
    if (tokens.empty() || tokens.back() != eotToken) {
        result.tokens.push_back(eotToken);
        result.logProbs.push_back(0.0f);
    }
    return result;
}

// The product is truncated towards zero: a beam size of 5 with patience 1.5 gives 7 candidates.
BeamSearchTokenSampler::BeamSearchTokenSampler(std::int64_t beamSize, std::int64_t eotToken, float patience)
    : beamSize(beamSize), eotToken(eotToken), patience(patience),
      maxCandidates(static_cast<std::int64_t>(static_cast<float>(beamSize) * patience)) {
    if (maxCandidates <= 0) {
        throw std::invalid_argument(fmt::format("Invalid beam size {} or patience {}", beamSize, patience));
    }
}

SamplingResult BeamSearchTokenSampler::update(const std::vector<std::int64_t>&, const ML::MultiArray&,
                                              const std::vector<float>&) {
    throw std::logic_error("Not implemented: update(tokens:logits:logProbs:)");
}

SamplingResult BeamSearchTokenSampler::finalize(const std::vector<std::int64_t>&, const std::vector<float>&) {
    throw std::logic_error("Not implemented: finalize(tokens:logProbs:)");
}

} // namespace dz
