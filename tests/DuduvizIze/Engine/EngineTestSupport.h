#pragma once

// Shared pieces of the engine tests: the Whisper-shaped tokenizer, scripted stand-ins for the
// model-backed components, generated model folders and synthetic speech.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "DuduvizIze/Core/Audio/AudioEncoder.h"
#include "DuduvizIze/Core/Audio/FeatureExtractor.h"
#include "DuduvizIze/Core/DecodingResult.h"
#include "DuduvizIze/Core/Text/TextDecoder.h"
#include "DuduvizIze/Core/Text/WhisperTokenizer.h"

namespace EngineTest {

// A fresh folder under the temporary directory, removed with everything in it at the end.
struct Folder {
    std::filesystem::path path;
    Folder();
    ~Folder();
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
};

// The generated Whisper-shaped tokenizer, built once per process.
std::shared_ptr<const dz::WhisperTokenizer> whisperTokenizer();
// Its tokenizer.json and tokenizer_config.json written into `folder`.
void writeTokenizerFiles(const std::filesystem::path& folder);

// Passes the padded window through unchanged; reports the window length it was given.
class PassThroughFeatureExtractor : public dz::FeatureExtracting {
public:
    explicit PassThroughFeatureExtractor(std::int64_t window) : window_(window) {}
    std::optional<std::int64_t> melCount() const override { return 80; }
    std::optional<std::int64_t> windowSamples() const override { return window_; }
    std::optional<dz::FeatureExtractorOutputType> logMelSpectrogram(const dz::AudioProcessorOutputType& audio,
                                                                    std::stop_token stop = {}) override;

private:
    std::int64_t window_;
};

class PassThroughEncoder : public dz::AudioEncoding {
public:
    std::optional<std::int64_t> embedSize() const override { return 384; }
    std::optional<dz::AudioEncoderOutputType> encodeFeatures(const dz::FeatureExtractorOutputType& features,
                                                             std::stop_token stop = {}) override;
};

// What the scripted decoder saw at one decodeText call.
struct Attempt {
    std::int64_t window = 0; // which window (by the loudness code of its samples)
    float temperature = 0;
    std::int64_t cacheLengthAtEntry = 0;
};

// A text decoder driven by a script. The encoder output it receives is the padded window itself;
// `script` maps (window, the window's attempt number, the cache length at entry) to a result.
// Like a real decoder it advances the cache by the tokens it produced, so a window that starts
// without a reset sees a stale cache length.
class ScriptedDecoder : public dz::TextDecoding {
public:
    using Script = std::function<dz::DecodingResult(const dz::AudioEncoderOutputType& window, int attempt,
                                                    std::int64_t cacheLength)>;

    explicit ScriptedDecoder(Script script);

    bool supportsWordTimestamps() const override { return false; }
    std::optional<std::int64_t> logitsSize() const override { return 51865; }
    std::optional<std::int64_t> kvCacheEmbedDim() const override { return 4; }
    std::optional<std::int64_t> kvCacheMaxSequenceLength() const override { return 224; }
    std::optional<std::int64_t> windowSize() const override { return 2; }
    std::optional<std::int64_t> embedSize() const override { return 4; }
    dz::TextDecoderMLMultiArrayOutputType
    predictLogits(const dz::TextDecoderMLMultiArrayInputType&) override {
        return {};
    }
    // The forced prompt [start, language, task] occupies the first three cache positions.
    dz::DecodingInputsType& prefillDecoderInputs(dz::DecodingInputsType& inputs,
                                                 const std::optional<dz::DecodingOptions>& options,
                                                 std::stop_token stop = {}) override;
    dz::DecodingResult decodeText(const dz::AudioEncoderOutputType& encoderOutput,
                                  dz::DecodingInputsType& inputs, dz::TokenSampling& sampler,
                                  const dz::DecodingOptions& options,
                                  const dz::DecodingCallback& callback = {},
                                  std::stop_token stop = {}) override;
    dz::DecodingResult detectLanguage(const dz::AudioEncoderOutputType&, dz::DecodingInputsType&,
                                      dz::TokenSampling&, const dz::DecodingOptions&, Platform::Float16,
                                      std::stop_token = {}) override;

    std::vector<Attempt> attempts() const;
    int prefills() const;

private:
    Script script_;
    mutable std::mutex mutex_;
    std::vector<Attempt> attempts_;
    std::vector<int> attemptsPerWindow_;
    std::int64_t lastWindow_ = -1;
    int prefills_ = 0;
};

// The first sample of a window encodes which window it is (see `codedRecording`); 0 for any
// sample that is not a positive whole number.
std::int64_t windowCode(const dz::AudioEncoderOutputType& window);

// A recording of `windows` windows of `windowLength` samples whose windows are told apart by
// their first sample (window index + 1, or 0 for a silent window).
std::vector<float> codedRecording(std::int64_t windows, std::int64_t windowLength,
                                  const std::vector<bool>& silent);

// A decoding result of text tokens between timestamps <|0.00|> and the given end timestamp, which
// the segment seeker turns into one segment.
dz::DecodingResult segmentResult(const std::vector<std::int64_t>& textTokens, std::int64_t endTimestampIndex,
                                 float temperature,
                                 std::optional<dz::DecodingFallback> fallback = std::nullopt);
// A result the seeker judges silent (no segments).
dz::DecodingResult silentResult();

// A decoding result without timestamps (the options' withoutTimestamps form).
dz::DecodingResult plainResult(const std::vector<std::int64_t>& textTokens);

// Synthetic speech: espeak-ng's voice for the phrase at 16 kHz, or nothing when espeak-ng is not
// installed.
std::optional<std::vector<float>> speak(const std::string& phrase);

} // namespace EngineTest

namespace ModelTools {
struct TestModelOptions;
}

namespace EngineTest {

// Small model dimensions that still have the Whisper interface (80 mel bins, 30 s windows, the
// multilingual vocabulary).
ModelTools::TestModelOptions tinyModelOptions();

// A model repository as the hub serves it: "config.json" at its root, the generated variant in
// `variant`, and the tokenizer files at the root or inside the variant folder.
void writeModelRepository(const std::filesystem::path& repositoryFolder, const std::string& variant,
                          const ModelTools::TestModelOptions& options, bool tokenizerInVariantFolder = false);

// Decoding options that make a random-weight model deterministic: greedy, no fallback, no
// thresholds, no timestamps.
dz::DecodingOptions deterministicOptions();

} // namespace EngineTest

namespace EngineTest {

// A test-only decoder model kind, "test.energy-decoder", with the text decoder's full interface.
// Its words come from the encoder output: four tokens, one per quarter of the encoder frames,
// chosen by the mean magnitude of that quarter (`energyTokens`), then the end of text. It knows
// how far it got only from what the pipeline keeps in the cache and masks: every step writes a
// marker into the key cache, and the number of visible markers of text tokens says which word
// comes next. Registered with the model runtime on first use.
void registerEnergyDecoderKind();

// The four tokens the energy decoder speaks for an encoder output.
std::vector<std::int64_t> energyTokens(const ML::MultiArray& encoderOutput);

// Turns the TextDecoder of a generated variant folder into an energy decoder.
void useEnergyDecoder(const std::filesystem::path& variantFolder);

} // namespace EngineTest
