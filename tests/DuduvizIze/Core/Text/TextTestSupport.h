#pragma once

// Test doubles for the decoding tests: a tokenizer with the Whisper control tokens at their usual
// ids, and decoder and prefill models whose outputs the test scripts.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "DuduvizIze/Core/Text/TextDecoder.h"
#include "DuduvizIze/Core/Text/WhisperTokenizer.h"
#include "Platform/ML/Model.h"
#include "Tokenizers/Tokenizer.h"

namespace dz::testing {

namespace ids {
inline constexpr std::int64_t end = 50257;
inline constexpr std::int64_t sot = 50258;
inline constexpr std::int64_t en = 50259;
inline constexpr std::int64_t de = 50261;
inline constexpr std::int64_t translate = 50358;
inline constexpr std::int64_t transcribe = 50359;
inline constexpr std::int64_t startOfPrevious = 50361;
inline constexpr std::int64_t noSpeech = 50362;
inline constexpr std::int64_t noTimestamps = 50363;
inline constexpr std::int64_t T = 50364; // <|0.00|>
inline constexpr std::int64_t vocabulary = 51865;
} // namespace ids

// The first timestamp token, <|0.00|>: T + n stands for n times 0.02 s.
inline constexpr std::int64_t T = ids::T;

// Text ids decode as their registered text, else as "w<id> ". Bytes that form no complete UTF-8
// character decode as U+FFFD, as a byte-level tokenizer does.
class FakeTokenizer : public Tokenizers::Tokenizer {
public:
    // `omitted`: token texts the vocabulary lacks.
    explicit FakeTokenizer(std::set<std::string> omitted = {});

    void setText(int id, std::string text);

    std::vector<std::string> tokenize(const std::string& text) const override;
    std::vector<int> encode(const std::string& text, bool addSpecialTokens) const override;
    std::string decode(const std::vector<int>& tokens, bool skipSpecialTokens) const override;
    std::optional<int> convertTokenToId(const std::string& token) const override;
    std::optional<std::string> convertIdToToken(int id) const override;
    // The control, language and timestamp tokens, from <|endoftext|> on.
    bool isAddedToken(const std::string& text) const override;
    std::optional<std::string> bosToken() const override { return std::nullopt; }
    std::optional<int> bosTokenId() const override { return std::nullopt; }
    std::optional<std::string> eosToken() const override { return std::nullopt; }
    std::optional<int> eosTokenId() const override { return std::nullopt; }
    std::optional<std::string> unknownToken() const override { return std::nullopt; }
    std::optional<int> unknownTokenId() const override { return std::nullopt; }

private:
    std::string text(int id) const;
    std::map<int, std::string> vocabulary_;
    std::map<std::string, int> ids_;
};

std::shared_ptr<WhisperTokenizerWrapper> makeWhisperTokenizer(std::set<std::string> omitted = {});

// A Float16 [1, 1, V] array from scores (missing ids get `rest`).
ML::MultiArray makeLogits(std::int64_t vocabulary, const std::map<std::int64_t, float>& scores,
                          float rest = 0);

// The scores of one step: the model at `position` was fed `inputToken`; the test writes into
// `logits` (all 0 when called).
using DecoderScript =
    std::function<void(std::int64_t position, std::int64_t inputToken, std::span<float> logits)>;

// A step with the winning token far ahead of every other (log-probability about 0).
DecoderScript tokensAt(std::map<std::int64_t, std::int64_t> tokenAtPosition, std::int64_t otherwise);

struct DecoderCall {
    std::int64_t position = 0;
    std::int64_t inputToken = 0;
    std::vector<float> paddingMask;
    std::vector<std::int32_t> updateMask;
    std::vector<float> keyCacheColumn0; // channel 0 of the key cache, all positions
};

// A text decoder model of the runtime's interface whose logits come from a script. Its
// key/value columns carry position + 1 (key) and -(position + 1) (value) in every channel, its
// alignment row position + 1 in every column.
class ScriptedDecoderModel : public ML::Model {
public:
    struct Shape {
        int vocabulary = static_cast<int>(ids::vocabulary);
        int embedDim = 4;
        int cacheLength = 224;
        int windowSize = 8;
        int encoderWidth = 4;
        bool alignment = true;
        bool cacheUpdates = true; // false: no key/value updates in the output
    };

    ScriptedDecoderModel(Shape shape, DecoderScript script);
    static std::shared_ptr<ScriptedDecoderModel> make(DecoderScript script, Shape shape);
    static std::shared_ptr<ScriptedDecoderModel> make(DecoderScript script) {
        return make(std::move(script), Shape{});
    }

    std::vector<DecoderCall> calls() const;
    // Called in every prediction before it answers (for slowing the loop down).
    std::function<void()> onPredict;

protected:
    ML::DictionaryFeatureProvider predict(const Inputs& inputs) const override;

private:
    Shape shape_;
    DecoderScript script_;
    mutable std::mutex mutex_;
    mutable std::vector<DecoderCall> calls_;
};

// A prefill model returning `positions` columns: key 100 + p, value -(100 + p); without the value
// output when `withValues` is false.
class ScriptedPrefillModel : public ML::Model {
public:
    ScriptedPrefillModel(int embedDim, int positions, bool withValues = true);
    // (task, language) of every prediction.
    std::vector<std::pair<std::int32_t, std::int32_t>> requests() const;

protected:
    ML::DictionaryFeatureProvider predict(const Inputs& inputs) const override;

private:
    int embedDim_;
    int positions_;
    bool withValues_;
    mutable std::mutex mutex_;
    mutable std::vector<std::pair<std::int32_t, std::int32_t>> requests_;
};

// A multilingual decoder over the model, with the fake tokenizer.
std::shared_ptr<TextDecoder> makeDecoder(std::shared_ptr<ML::Model> model);

// The encoder output the scripted model expects.
ML::MultiArray makeEncoderOutput(const ScriptedDecoderModel::Shape& shape = {});

// Values of an array in its row-major order.
std::vector<float> values(const ML::MultiArray& array);

} // namespace dz::testing
