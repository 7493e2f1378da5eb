#pragma once

// The text decoder: one model prediction per token over the encoder output of a window, with a
// key/value cache carried from step to step, the forced prompt, the optional prompt-cache prefill,
// the decoding loop and language detection.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "DuduvizIze/Core/DecodingInputs.h"
#include "DuduvizIze/Core/DecodingOptions.h"
#include "DuduvizIze/Core/DecodingResult.h"
#include "DuduvizIze/Core/Text/LogitsFilter.h"
#include "DuduvizIze/Core/Text/TokenSampler.h"
#include "DuduvizIze/Core/Text/WhisperTokenizer.h"
#include "DuduvizIze/Core/TranscriptionResult.h"
#include "Platform/Foundation/Float16.h"
#include "Platform/ML/Model.h"
#include "ZuvudiDedi/EarlyStopActor.h"
#include "ZuvudiDedi/ModelState.h"

namespace dz {

// The encoder output of one window, as the encoder returns it.
using AudioEncoderOutputType = ML::MultiArray;

// The seven decoder model inputs of one step.
struct TextDecoderMLMultiArrayInputType {
    ML::MultiArray inputIds;              // "input_ids"
    ML::MultiArray cacheLength;           // "cache_length"
    ML::MultiArray keyCache;              // "key_cache"
    ML::MultiArray valueCache;            // "value_cache"
    ML::MultiArray kvCacheUpdateMask;     // "kv_cache_update_mask"
    ML::MultiArray encoderOutputEmbeds;   // "encoder_output_embeds"
    ML::MultiArray decoderKeyPaddingMask; // "decoder_key_padding_mask"
};

// What one step returns: the logits and this step's cache columns (and alignment weights when the
// model has them). Both are absent when no model is loaded.
struct TextDecoderMLMultiArrayOutputType {
    std::optional<ML::MultiArray> logits;
    std::optional<DecodingCache> cache;
};

// Receives the progress of every step; false asks the window to stop, nothing or true goes on.
using DecodingCallback = std::function<std::optional<bool>(const TranscriptionProgress&)>;

// The optional model that gives the cache contents of the forced prompt for (task, language).
class TextDecoderContextPrefill {
public:
    std::shared_ptr<ML::Model> model;
    // Threads the next load's model runs on; 0: one per available processor.
    int threadCount = 0;

    // Loads the model folder; in prewarm mode the model is loaded and dropped at once.
    void loadModel(const std::filesystem::path& modelPath, ML::ComputeUnits computeUnits,
                   bool prewarmMode = false);
    void unloadModel() { model.reset(); }
    ZuvudiDedi::ModelState modelState() const {
        return model ? ZuvudiDedi::ModelState::loaded : ZuvudiDedi::ModelState::unloaded;
    }
};

// The text decoder's interface. Blocking calls; a decoder may serve several transcriptions at
// once, each with its own decoder inputs.
class TextDecoding {
public:
    virtual ~TextDecoding() = default;

    std::shared_ptr<const WhisperTokenizer> tokenizer;
    std::shared_ptr<TextDecoderContextPrefill> prefillData;
    bool isModelMultilingual = false;
    // Run before the decoder's own filters at every step.
    std::vector<std::shared_ptr<LogitsFiltering>> logitsFilters;

    // Dimensions of the loaded model; absent without one.
    virtual bool supportsWordTimestamps() const = 0;
    virtual std::optional<std::int64_t> logitsSize() const = 0;
    virtual std::optional<std::int64_t> kvCacheEmbedDim() const = 0;
    virtual std::optional<std::int64_t> kvCacheMaxSequenceLength() const = 0;
    virtual std::optional<std::int64_t> windowSize() const = 0;
    virtual std::optional<std::int64_t> embedSize() const = 0;

    // One model step. Errors of the prediction pass through.
    virtual TextDecoderMLMultiArrayOutputType
    predictLogits(const TextDecoderMLMultiArrayInputType& input) = 0;

    // Fresh decoder inputs sized by the model, with `prompt` as the initial prompt. Throws
    // WhisperError(prepareDecoderInputsFailed) naming the first dimension that cannot be read.
    virtual std::shared_ptr<DecodingInputs> prepareDecoderInputs(const std::vector<std::int64_t>& prompt);

    // Stores the forced prompt of every window in `decoderInputs` and, when the options ask for it
    // and a prefill model is there, fills the cache for the prompt. Returns `decoderInputs`.
    // A requested `stop` ends it with CancellationError before the prefill prediction.
    virtual DecodingInputsType& prefillDecoderInputs(DecodingInputsType& decoderInputs,
                                                     const std::optional<DecodingOptions>& options,
                                                     std::stop_token stop = {});

    // The prefill model's cache columns for the task (0 transcribe, 1 translate) and language
    // token; nothing without a loaded prefill model.
    virtual std::optional<DecodingCache>
    prefillKVCache(const ML::MultiArray& task, const ML::MultiArray& language, std::stop_token stop = {});

    // Decodes one window from the prefilled position. A requested `stop` ends it with
    // CancellationError before the next model step.
    virtual DecodingResult decodeText(const AudioEncoderOutputType& encoderOutput,
                                      DecodingInputsType& decoderInputs, TokenSampling& sampler,
                                      const DecodingOptions& options, const DecodingCallback& callback = {},
                                      std::stop_token stop = {}) = 0;

    // One step from the start of transcript with only language tokens allowed; a requested `stop`
    // ends it with CancellationError before the step.
    virtual DecodingResult detectLanguage(const AudioEncoderOutputType& encoderOutput,
                                          DecodingInputsType& decoderInputs, TokenSampling& sampler,
                                          const DecodingOptions& options, Platform::Float16 temperature,
                                          std::stop_token stop = {}) = 0;

    // The batch forms: one window of encoder output, answered as a list of one result.
    std::vector<DecodingResult> decodeTextBatch(const ML::MultiArray& encoderOutput,
                                                DecodingInputs& decoderInputs, TokenSampling& sampler,
                                                const DecodingOptions& options,
                                                const DecodingCallback& callback = {});
    std::vector<DecodingResult> detectLanguageBatch(const ML::MultiArray& encoderOutput,
                                                    DecodingInputs& decoderInputs, TokenSampling& sampler,
                                                    const DecodingOptions& options,
                                                    Platform::Float16 temperature);

    // Copies the positions of the key and value slices (dimension 3) into the caches from
    // position insertAtIndex on, for every channel (dimension 1). Throws
    // WhisperError(decodingFailed) when the arrays are not Float16 [1, E, 1, S] arrays or the
    // slice does not fit; nothing is written then.
    static void updateKVCache(const ML::MultiArray& keyTensor, const ML::MultiArray& keySlice,
                              const ML::MultiArray& valueTensor, const ML::MultiArray& valueSlice,
                              std::int64_t insertAtIndex);
    // Copies one row of alignment-head weights into row insertAtIndex + 1 of the [S, W] buffer.
    // Throws WhisperError(decodingFailed) when that row or the slice's width does not fit.
    static void updateAlignmentWeights(const ML::MultiArray& alignmentTensor,
                                       const ML::MultiArray& alignmentSlice, std::int64_t insertAtIndex);
};

class TextDecoder : public TextDecoding {
public:
    TextDecoder();

    // The "TextDecoder" model.
    std::shared_ptr<ML::Model> model;
    // Threads the next load's model runs on; 0: one per available processor.
    int threadCount = 0;

    void loadModel(const std::filesystem::path& modelPath, ML::ComputeUnits computeUnits,
                   bool prewarmMode = false);
    // Drops the model, the prefill model and the language filter built by language detection.
    void unloadModel();
    ZuvudiDedi::ModelState modelState() const {
        return model ? ZuvudiDedi::ModelState::loaded : ZuvudiDedi::ModelState::unloaded;
    }

    bool supportsWordTimestamps() const override;
    std::optional<std::int64_t> logitsSize() const override;
    std::optional<std::int64_t> kvCacheEmbedDim() const override;
    std::optional<std::int64_t> kvCacheMaxSequenceLength() const override;
    std::optional<std::int64_t> windowSize() const override;
    std::optional<std::int64_t> embedSize() const override;

    TextDecoderMLMultiArrayOutputType predictLogits(const TextDecoderMLMultiArrayInputType& input) override;

    // The same step on the seven arrays one by one: the logits and this step's cache columns, or
    // nothing without a loaded model. Errors of the prediction pass through.
    std::optional<std::pair<std::optional<ML::MultiArray>, std::optional<DecodingCache>>>
    predictLogits(const ML::MultiArray& inputIds, const ML::MultiArray& cacheLength, const ML::MultiArray& keyCache,
                  const ML::MultiArray& valueCache, const ML::MultiArray& kvCacheUpdateMask,
                  const ML::MultiArray& encoderOutputEmbeds, const ML::MultiArray& decoderKeyPaddingMask);

    // Runs the window: feeds the forced prompt, then samples until the end token, the token
    // limit (223, and never beyond the cache), the step limit of options.sampleLength, a first
    // sampled token below options.firstTokenLogProbThreshold, or a stop asked by the callback.
    //
    // The callback runs on a detached worker thread of the window, in step order, and never holds
    // up decoding, not even at the window's end: this call may return while progress is still
    // being delivered, so the callback must not refer to anything that dies with the caller's
    // frame (TranscribeTask::run waits for its windows' callbacks before it returns). A false
    // answer takes effect at a later step and is ignored while the prompt is fed.
    //
    // The result's avgLogProb averages the sampled tokens (the end token included), not the
    // forced prompt.
    DecodingResult decodeText(const AudioEncoderOutputType& encoderOutput, DecodingInputsType& decoderInputs,
                              TokenSampling& sampler, const DecodingOptions& options,
                              const DecodingCallback& callback = {}, std::stop_token stop = {}) override;

    // Runs on masks of its own (only position 0 visible), so a prefilled cache does not sway it;
    // the decoder inputs' masks and caches are left as they are, inputIds[0] is the start of
    // transcript and cacheLength[0] is 0 afterwards.
    DecodingResult detectLanguage(const AudioEncoderOutputType& encoderOutput,
                                  DecodingInputsType& decoderInputs, TokenSampling& sampler,
                                  const DecodingOptions& options, Platform::Float16 temperature,
                                  std::stop_token stop = {}) override;

    // The filters of one window, in the order they run.
    std::vector<std::shared_ptr<LogitsFiltering>>
    createLogitsFilters(const DecodingOptions& options, std::int64_t prefilledIndex,
                        std::int64_t initialPromptIndex, const WhisperTokenizer& tokenizer) const;

    // Logs the cache and mask values of the first positions at debug level.
    void debugCaches(const DecodingInputs& decoderInputs, std::int64_t tokenIndex,
                     std::int64_t prefillSize) const;

private:
    std::shared_ptr<LanguageLogitsFilter> languageFilter(std::int64_t logitsDim);

    std::shared_ptr<ZuvudiDedi::EarlyStopActor> earlyStopActor_;
    std::mutex languageFilterMutex_;
    std::shared_ptr<LanguageLogitsFilter> languageLogitsFilter_;
};

} // namespace dz
