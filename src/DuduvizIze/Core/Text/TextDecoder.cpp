/*
 * Turns one window of encoder output into tokens, with one model prediction per step. The inputs
 * are sized from the model's shapes, then prefillDecoderInputs sets the prompt, the masks and,
 * where possible, a ready cache; it must run before decodeText, which reads its start position and
 * prompt from them. Each step feeds a token, filters and samples the logits, and writes the new
 * keys and values back into the same input arrays for the next step. Progress goes to a worker
 * thread, which can end the loop through a stop flag held under the window's key. Language
 * detection is a single such step with masks of its own.
 */
#include "DuduvizIze/Core/Text/TextDecoder.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <limits>
#include <numeric>
#include <thread>

#include <fmt/format.h>

#include "DuduvizIze/Core/Cancellation.h"
#include "DuduvizIze/Core/FeatureProviders.h"
#include "DuduvizIze/Core/Text/TextConstants.h"
#include "DuduvizIze/Core/Text/TextUtilities.h"
#include "DuduvizIze/Core/WhisperError.h"
#include "Platform/Foundation/Date.h"
#include "Platform/Foundation/UUID.h"
#include "ZuvudiDedi/FoundationUtilities.h"
#include "ZuvudiDedi/Logging.h"
#include "ZuvudiDedi/ModelPrediction.h"
#include "ZuvudiDedi/ModelUtilities.h"
#include "ZuvudiDedi/MultiArrayUtilities.h"

namespace dz {

using ZuvudiDedi::Logging;

namespace {

// Tokens a window may hold; one less than the decoder's token context.
constexpr std::int64_t maxWindowTokens = Constants::maxTokenContext - 1;
// Both limits count from the end of the caller's list. With its marker token in front, previous
// text takes at most 112 prompt positions.
constexpr std::size_t previousTextTokenLimit = 111;
constexpr std::size_t prefixTokenLimit = 112;

// Used for differences alone, which become the durations in the timings.
double now() {
    return Platform::monotonicSeconds();
}

// The limit is applied before control tokens are dropped, so fewer than `limit` may remain: of 120
// tokens with a limit of 111 the last 111 are looked at, and if 5 of those are control tokens, 106
// are kept. Order is preserved.
std::vector<std::int64_t> lastTextTokens(const std::vector<std::int64_t>& tokens, std::size_t limit,
                                         std::int64_t specialTokenBegin) {
    const std::size_t from = tokens.size() > limit ? tokens.size() - limit : 0;
    std::vector<std::int64_t> kept;
    for (std::size_t i = from; i < tokens.size(); ++i) {
        if (tokens[i] < specialTokenBegin) kept.push_back(tokens[i]);
    }
    return kept;
}

// The update below reads through raw Float16 pointers and uses strides 1 and 3, so type and rank
// have to be settled before it touches memory.
void checkCacheArray(const ML::MultiArray& array, const char* name) {
    if (array.dataType() != ML::MultiArrayDataType::Float16 || array.shape().size() != 4) {
        throw WhisperError::decodingFailed(
            fmt::format("{} must be a Float16 array of four dimensions", name));
    }
}

// Delivers the progress of a window to the caller's callback on a detached worker of its own, in
// step order, and turns a false answer into the window's stop flag. Neither a step nor the end of
// the window waits for a callback: one that blocks holds up only the deliveries after it. Progress
// still queued when the window ends is delivered afterwards, while the decoder lives, but its
// answers no longer stop anything.
class ProgressReporter {
public:
    ProgressReporter(DecodingCallback callback, const std::shared_ptr<ZuvudiDedi::EarlyStopActor>& actor,
                     Platform::UUID key)
        : state_(std::make_shared<State>(std::move(callback), actor, key)) {
        // The thread holds its own pointer to the state. Nothing joins it, so the state has to
        // outlive the reporter for as long as the worker still has progress to deliver.
        std::thread([state = state_] { run(*state); }).detach();
    }

    // Without the close, the worker would wait on an empty queue for good.
    ~ProgressReporter() { finish(); }
    ProgressReporter(const ProgressReporter&) = delete;
    ProgressReporter& operator=(const ProgressReporter&) = delete;

    // `feedingPrompt`: the step only fed a prompt token, so a stop answer is not taken.
    void post(TranscriptionProgress progress, bool feedingPrompt) {
        {
            std::lock_guard lock(state_->mutex);
            state_->queue.push_back({std::move(progress), feedingPrompt});
        }
        // Notified after the lock is released, so the woken worker does not at once block on the
        // mutex.
        state_->wake.notify_one();
    }

    // Ends the window's hold on the stop flag; the worker ends once the queue is delivered. Never
    // waits for a callback.
    void finish() {
        {
            std::lock_guard lock(state_->mutex);
            // A second call does nothing. This is the usual case: decodeText finishes the reporter
            // when it releases the stop flag, and the destructor does so again.
            if (state_->closed) return;
            state_->closed = true;
        }
        // The worker may be asleep on an empty queue and has to be woken to see `closed`.
        state_->wake.notify_one();
    }

private:
    struct Item {
        TranscriptionProgress progress;
        bool feedingPrompt;
    };

    // Shared by the reporter and its worker. `queue` and `closed` are touched under `mutex` alone;
    // `callback`, `actor` and `key` do not change after construction, so the worker can use the
    // callback without holding the lock.
    struct State {
        State(DecodingCallback callback, const std::shared_ptr<ZuvudiDedi::EarlyStopActor>& actor,
              Platform::UUID key)
            : callback(std::move(callback)), actor(actor), key(key) {}
        DecodingCallback callback;
        // The decoder's actor, held weakly: progress of a decoder that is gone is not delivered.
        std::weak_ptr<ZuvudiDedi::EarlyStopActor> actor;
        Platform::UUID key;
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<Item> queue;
        bool closed = false;
    };

    // The worker's loop: take one item under the lock, deliver it without the lock, then take the
    // lock again if the answer asks for a stop.
    static void run(State& state) {
        for (;;) {
            Item item;
            {
                std::unique_lock lock(state.mutex);
                state.wake.wait(lock, [&] { return state.closed || !state.queue.empty(); });
                // The wait ends with an empty queue only when the reporter is closed. Checking the
                // queue rather than `closed` lets a closed reporter still deliver what was queued.
                if (state.queue.empty()) return;
                item = std::move(state.queue.front());
                state.queue.pop_front();
            }
            // Holding the actor for the length of one delivery keeps it valid until the flag is
            // set. If the decoder is gone, the remaining items are taken off the queue and dropped
            // one by one.
            const std::shared_ptr<ZuvudiDedi::EarlyStopActor> actor = state.actor.lock();
            if (!actor) continue;
            std::optional<bool> answer;
            try {
                // Called without the mutex, so post() and finish() do not wait for a slow
                // callback.
                answer = state.callback(item.progress);
            } catch (...) {
                // The callback's failures are its own; its answer is all the loop reads.
            }
            // Three answers are possible. An empty one, which is also what an exception leaves
            // behind, and true both let the window go on; false stops it, unless the step was
            // still feeding the prompt.
            if (answer && !*answer && !item.feedingPrompt) {
                // Under the lock, so that a window that has ended (and dropped its flag) never gets
                // a stale flag back.
                std::lock_guard lock(state.mutex);
                if (!state.closed) {
                    Logging::debug("Early stopping");
                    actor->set(true, state.key);
                }
            }
        }
    }

    std::shared_ptr<State> state_;
};

std::string decodedText(const WhisperTokenizer& tokenizer, std::int64_t token) {
    return tokenizer.decode({token});
}

} // namespace

// MARK: - Prefill model

void TextDecoderContextPrefill::loadModel(const std::filesystem::path& modelPath,
                                          ML::ComputeUnits computeUnits, bool prewarmMode) {
    auto loaded = ML::Model::load(modelPath, ML::ModelConfiguration{computeUnits, threadCount});
    // In prewarm mode the load still runs, but its result is released on return and `model`
    // becomes null, so a model held before is let go as well.
    model = prewarmMode ? nullptr : std::move(loaded);
}

// MARK: - Interface defaults

std::shared_ptr<DecodingInputs> TextDecoding::prepareDecoderInputs(const std::vector<std::int64_t>& prompt) {
    // The array sizes come from the loaded model's declared shapes, not from constants, so a model
    // of another size needs no change here. Each size that cannot be read gets its own error.
    const auto embedDim = kvCacheEmbedDim();
    if (!embedDim) throw WhisperError::prepareDecoderInputsFailed("Unable to determine kvCacheEmbedDim");
    const auto sequenceLength = kvCacheMaxSequenceLength();
    if (!sequenceLength)
        throw WhisperError::prepareDecoderInputsFailed("Unable to determine kvCacheMaxSequenceLength");
    const auto encoderOutputDim = windowSize();
    if (!encoderOutputDim)
        throw WhisperError::prepareDecoderInputsFailed("Unable to determine encoderOutputDim");
    // prefillDecoderInputs writes position 0 of both masks, so there has to be at least one
    // position.
    if (*sequenceLength < 1) {
        throw WhisperError::prepareDecoderInputsFailed("kvCacheMaxSequenceLength must be at least 1");
    }
    return DecodingInputs::make(prompt, static_cast<int>(*embedDim), static_cast<int>(*sequenceLength),
                                static_cast<int>(*encoderOutputDim));
}

// Builds the forced prompt and prepares cache and masks for the first step. The order is
// previous-text marker and text, start token, language, task, timestamp mode, prefix. A
// multilingual model with language "de", transcription and timestamps, but no previous text or
// prefix, gets four tokens: start, "<|de|>", "<|transcribe|>", timeTokenBegin. Without options the
// prompt is the start token alone.
DecodingInputsType& TextDecoding::prefillDecoderInputs(DecodingInputsType& decoderInputs,
                                                       const std::optional<DecodingOptions>& options,
                                                       std::stop_token stop) {
    if (!tokenizer) throw WhisperError::tokenizerUnavailable("Tokenizer is unavailable");
    auto* inputs = dynamic_cast<DecodingInputs*>(&decoderInputs);
    if (!inputs)
        throw WhisperError::prepareDecoderInputsFailed("Unable to cast decoderInputs to DecodingInputs");
    const SpecialTokens& special = tokenizer->specialTokens();

    std::vector<std::int64_t> prompt = {special.startOfTranscriptToken};
    std::int64_t languageToken = special.englishToken;
    std::int64_t taskToken = special.transcribeToken;
    if (options) {
        // For a model that is not multilingual the prompt gets neither token; the defaults set
        // above still serve as inputs to the prefill model.
        if (isModelMultilingual) {
            const std::string code = options->language.value_or(std::string(Constants::defaultLanguageCode));
            // A code the tokenizer does not know falls back to the English token instead of
            // failing.
            languageToken = tokenizer->convertTokenToId("<|" + code + "|>").value_or(special.englishToken);
            const char* task = options->task == DecodingTask::translate ? "translate" : "transcribe";
            taskToken = tokenizer->convertTokenToId(std::string("<|") + task + "|>")
                            .value_or(special.transcribeToken);
            prompt.push_back(languageToken);
            prompt.push_back(taskToken);
        }
        // With timestamps on, the prompt ends in a timestamp token unless a prefix follows.
        // decodeText may replace that last token with a timestamp the model predicted itself.
        prompt.push_back(options->withoutTimestamps ? special.noTimestampsToken : special.timeTokenBegin);
        if (options->promptTokens) {
            // Previous text goes before the start token. decodeText cuts its result from the start
            // token on, so this text guides the model but does not reach the result.
            std::vector<std::int64_t> withPrevious = {special.startOfPreviousToken};
            const auto kept =
                lastTextTokens(*options->promptTokens, previousTextTokenLimit, special.specialTokenBegin);
            withPrevious.insert(withPrevious.end(), kept.begin(), kept.end());
            withPrevious.insert(withPrevious.end(), prompt.begin(), prompt.end());
            prompt = std::move(withPrevious);
        }
        // The prefix follows the start token, so unlike previous text it stays in the window's
        // result.
        if (options->prefixTokens) {
            const auto kept =
                lastTextTokens(*options->prefixTokens, prefixTokenLimit, special.specialTokenBegin);
            prompt.insert(prompt.end(), kept.begin(), kept.end());
        }
    }
    // Replaces whatever prompt the inputs were made with.
    inputs->initialPrompt = prompt;

    // Previous text rules the prefill out: the start token would no longer be at position 0, while
    // the cache length and masks set below count from 0.
    const bool prefill = options && options->usePrefillCache && prefillData && !options->promptTokens;
    if (!prefill) {
        // A start without a prefilled cache: position 0 becomes visible (0 in the padding mask)
        // and is marked as the one to write (1 in the update mask). The later positions are opened
        // step by step in decodeText.
        inputs->decoderKeyPaddingMask.setValue({0, 0}, 0);
        inputs->kvCacheUpdateMask.setValue({0, 0}, 1);
        return decoderInputs;
    }

    // The prefill model takes the task as 0 for transcription and 1 for translation, and the
    // language as its token id.
    const auto taskInput = ZuvudiDedi::multiArrayFrom(
        std::vector<std::int64_t>{taskToken == special.transcribeToken ? 0 : 1}, 1);
    const auto languageInput = ZuvudiDedi::multiArrayFrom(std::vector<std::int64_t>{languageToken}, 1);
    const auto cache = prefillKVCache(taskInput, languageInput, stop);
    if (!cache || !cache->keyCache || !cache->valueCache) {
        Logging::error("Unable to prefill cache");
        return decoderInputs;
    }
    const ML::MultiArray& key = *cache->keyCache;
    if (key.shape().size() != 4)
        throw WhisperError::prefillFailed("Prefill key cache must have four dimensions");
    const std::int64_t positions = key.shape()[3];
    const std::int64_t maskLength = inputs->maskLength();
    // Equality is refused too, because the position after the prefilled ones must be open for the
    // first step. A mask of 224 entries takes at most 223 prefilled positions.
    if (positions >= maskLength) {
        throw WhisperError::prefillFailed(
            fmt::format("Prefill of {} positions does not fit a cache of {}", positions, maskLength));
    }
    const auto start = std::find(prompt.begin(), prompt.end(), special.startOfTranscriptToken);
    // As previous text excludes the prefill, the start token comes first and this gives 0.
    const std::int64_t insertAt = start == prompt.end() ? 0 : start - prompt.begin();
    updateKVCache(inputs->keyCache, key, inputs->valueCache, *cache->valueCache, insertAt);
    inputs->prefillKeyCache = key;
    inputs->prefillValueCache = *cache->valueCache;

    // With 3 prefilled positions the cache length is 3, positions 0 to 3 are visible, and position
    // 3 alone is marked for writing. decodeText then starts at step 3, which for a prompt of four
    // tokens is the last one.
    inputs->cacheLength.setValue(0, static_cast<double>(positions));
    for (int position = 0; position <= positions; ++position) {
        inputs->kvCacheUpdateMask.setValue({0, position}, 0);
        inputs->decoderKeyPaddingMask.setValue({0, position}, 0);
    }
    // Has to follow the loop, which has just cleared this same position.
    inputs->kvCacheUpdateMask.setValue({0, static_cast<int>(positions)}, 1);
    return decoderInputs;
}

// A missing model gives nullopt, which the caller can treat as "no prefill", while a model that
// lacks one of the two outputs is an error and throws. Cancellation is checked once, just before
// the prediction. The result carries no alignment weights.
std::optional<DecodingCache> TextDecoding::prefillKVCache(const ML::MultiArray& task,
                                                          const ML::MultiArray& language,
                                                          std::stop_token stop) {
    if (!prefillData || !prefillData->model) return std::nullopt;
    throwIfCancelled(stop);
    const TextDecoderCachePrefillInput input(task, language);
    const auto output = ZuvudiDedi::asyncPrediction(*prefillData->model, input);
    const auto key = output.multiArray("key_cache_prefill");
    const auto value = output.multiArray("value_cache_prefill");
    if (!key || !value)
        throw WhisperError::prefillFailed("Prefill model gave no key_cache_prefill or value_cache_prefill");
    return DecodingCache{key, value, std::nullopt};
}

// The default for decoders without real batching: the whole input is decoded as one window and
// returned as a list of one.
std::vector<DecodingResult> TextDecoding::decodeTextBatch(const ML::MultiArray& encoderOutput,
                                                          DecodingInputs& decoderInputs,
                                                          TokenSampling& sampler,
                                                          const DecodingOptions& options,
                                                          const DecodingCallback& callback) {
    return {decodeText(encoderOutput, decoderInputs, sampler, options, callback)};
}

// As with decodeTextBatch, the default handles a single window and wraps its result.
std::vector<DecodingResult> TextDecoding::detectLanguageBatch(const ML::MultiArray& encoderOutput,
                                                              DecodingInputs& decoderInputs,
                                                              TokenSampling& sampler,
                                                              const DecodingOptions& options,
                                                              Platform::Float16 temperature) {
    return {detectLanguage(encoderOutput, decoderInputs, sampler, options, temperature)};
}

// Copies the slice's positions into the cache, starting at `insertAtIndex`. The arrays are const
// references, but the writes go through their data pointers, so the caller's cache changes in
// place. A prefill slice of 3 positions at 0 fills positions 0 to 2; a step's slice of one
// position at 5 fills position 5.
void TextDecoding::updateKVCache(const ML::MultiArray& keyTensor, const ML::MultiArray& keySlice,
                                 const ML::MultiArray& valueTensor, const ML::MultiArray& valueSlice,
                                 std::int64_t insertAtIndex) {
    checkCacheArray(keyTensor, "keyTensor");
    checkCacheArray(keySlice, "keySlice");
    checkCacheArray(valueTensor, "valueTensor");
    checkCacheArray(valueSlice, "valueSlice");
    const auto& tensorShape = keyTensor.shape();
    const auto& sliceShape = keySlice.shape();
    const std::int64_t channels = tensorShape[1];
    const std::int64_t positions = sliceShape[3];
    // Channel and position counts are read from the key arrays and used for the values as well, so
    // the shapes have to agree.
    if (valueTensor.shape() != tensorShape || valueSlice.shape() != sliceShape) {
        throw WhisperError::decodingFailed("Key and value arrays differ in shape");
    }
    // A slice with more channels than the cache is accepted and its surplus ignored; fewer
    // channels would make the loop read past the slice.
    if (sliceShape[1] < channels || insertAtIndex < 0 || insertAtIndex + positions > tensorShape[3]) {
        throw WhisperError::decodingFailed(fmt::format(
            "Cache update of {} positions at {} does not fit a cache of {} positions and {} channels",
            positions, insertAtIndex, tensorShape[3], channels));
    }
    auto* key = keyTensor.data<Platform::Float16>();
    auto* value = valueTensor.data<Platform::Float16>();
    const auto* keyIn = keySlice.data<Platform::Float16>();
    const auto* valueIn = valueSlice.data<Platform::Float16>();
    const auto& keyStrides = keyTensor.strides();
    const auto& valueStrides = valueTensor.strides();
    const auto& keySliceStrides = keySlice.strides();
    const auto& valueSliceStrides = valueSlice.strides();
    // Offsets are built from each array's own strides, since the four arrays may be laid out
    // differently in memory even where their shapes match. Dimensions 0 and 2 are taken at index
    // 0.
    for (std::int64_t j = 0; j < channels; ++j) {
        for (std::int64_t k = 0; k < positions; ++k) {
            key[j * keyStrides[1] + (insertAtIndex + k) * keyStrides[3]] =
                keyIn[j * keySliceStrides[1] + k * keySliceStrides[3]];
            value[j * valueStrides[1] + (insertAtIndex + k) * valueStrides[3]] =
                valueIn[j * valueSliceStrides[1] + k * valueSliceStrides[3]];
        }
    }
}

// Writes one step's weights into the row of the token which that step predicted. Step t feeds
// position t and yields token t + 1, hence the shift by one: step 3 fills row 4, and the decoding
// loop leaves row 0 alone.
void TextDecoding::updateAlignmentWeights(const ML::MultiArray& alignmentTensor,
                                          const ML::MultiArray& alignmentSlice, std::int64_t insertAtIndex) {
    if (alignmentTensor.dataType() != ML::MultiArrayDataType::Float16 ||
        alignmentSlice.dataType() != ML::MultiArrayDataType::Float16 || alignmentTensor.shape().size() != 2 ||
        alignmentSlice.shape().size() < 2) {
        throw WhisperError::decodingFailed("Alignment weights must be Float16 arrays of two dimensions");
    }
    const auto& tensorShape = alignmentTensor.shape();
    const std::int64_t row = insertAtIndex + 1;
    const std::int64_t columns = tensorShape[1];
    // The slice may be wider than a row, in which case the extra columns are left out. An index of
    // -1 is valid and means row 0.
    if (row < 0 || row >= tensorShape[0] || alignmentSlice.shape()[1] < columns) {
        throw WhisperError::decodingFailed(
            fmt::format("Alignment row {} of width {} does not fit weights of {} rows", row,
                        alignmentSlice.shape()[1], tensorShape[0]));
    }
    auto* tensor = alignmentTensor.data<Platform::Float16>();
    const auto* slice = alignmentSlice.data<Platform::Float16>();
    const auto& tensorStrides = alignmentTensor.strides();
    const auto& sliceStrides = alignmentSlice.strides();
    for (std::int64_t j = 0; j < columns; ++j) {
        tensor[row * tensorStrides[0] + j * tensorStrides[1]] = slice[j * sliceStrides[1]];
    }
}

// MARK: - TextDecoder

TextDecoder::TextDecoder() : earlyStopActor_(std::make_shared<ZuvudiDedi::EarlyStopActor>()) {}

// Prewarming behaves as for the prefill model: load, then let go, leaving `model` null.
void TextDecoder::loadModel(const std::filesystem::path& modelPath, ML::ComputeUnits computeUnits,
                            bool prewarmMode) {
    auto loaded = ML::Model::load(modelPath, ML::ModelConfiguration{computeUnits, threadCount});
    model = prewarmMode ? nullptr : std::move(loaded);
}

void TextDecoder::unloadModel() {
    // A prediction under way holds its own pointer to the model, so this does not pull the model
    // from under it.
    model.reset();
    prefillData.reset();
    std::lock_guard lock(languageFilterMutex_);
    // The filter was built for this model's logits size and for the tokenizer of that time; the
    // next detection builds a new one.
    languageLogitsFilter_.reset();
}

// Word timing depends on the alignment weights, so it is the model's having that output that
// decides. This and the size getters below ask the model on each call, so they follow a newly
// loaded model at once.
bool TextDecoder::supportsWordTimestamps() const {
    return ZuvudiDedi::ModelUtilities::getModelOutputDimension(model, "alignment_heads_weights", 0)
        .has_value();
}
std::optional<std::int64_t> TextDecoder::logitsSize() const {
    return ZuvudiDedi::ModelUtilities::getModelOutputDimension(model, "logits", 2);
}
// Dimension 1 of the key cache is its channels and dimension 3, read below, its positions: the
// same layout updateKVCache writes.
std::optional<std::int64_t> TextDecoder::kvCacheEmbedDim() const {
    return ZuvudiDedi::ModelUtilities::getModelInputDimension(model, "key_cache", 1);
}
std::optional<std::int64_t> TextDecoder::kvCacheMaxSequenceLength() const {
    return ZuvudiDedi::ModelUtilities::getModelInputDimension(model, "key_cache", 3);
}
std::optional<std::int64_t> TextDecoder::windowSize() const {
    return ZuvudiDedi::ModelUtilities::getModelInputDimension(model, "encoder_output_embeds", 3);
}
std::optional<std::int64_t> TextDecoder::embedSize() const {
    return ZuvudiDedi::ModelUtilities::getModelInputDimension(model, "encoder_output_embeds", 1);
}

namespace {

// Outputs the model does not give come back as empty optionals. `cache` itself is set in any case,
// which is why decodeText also tests the arrays inside it.
TextDecoderMLMultiArrayOutputType predictWith(ML::Model& loaded,
                                              const TextDecoderMLMultiArrayInputType& input) {
    const TextDecoderInput features(input.inputIds, input.cacheLength, input.keyCache, input.valueCache,
                                    input.kvCacheUpdateMask, input.encoderOutputEmbeds,
                                    input.decoderKeyPaddingMask);
    const auto output = ZuvudiDedi::asyncPrediction(loaded, features);
    TextDecoderMLMultiArrayOutputType result;
    result.logits = output.multiArray("logits");
    result.cache =
        DecodingCache{output.multiArray("key_cache_updates"), output.multiArray("value_cache_updates"),
                      output.multiArray("alignment_heads_weights")};
    return result;
}

} // namespace

TextDecoderMLMultiArrayOutputType TextDecoder::predictLogits(const TextDecoderMLMultiArrayInputType& input) {
    // The local copy keeps the model alive until the prediction returns, even if unloadModel runs
    // in the meantime. Without a model the logits stay empty, which decodeText and detectLanguage
    // report as decodingLogitsFailed.
    const std::shared_ptr<ML::Model> loaded = model;
    if (!loaded) return {};
    return predictWith(*loaded, input);
}

std::optional<std::pair<std::optional<ML::MultiArray>, std::optional<DecodingCache>>>
TextDecoder::predictLogits(const ML::MultiArray& inputIds, const ML::MultiArray& cacheLength,
                           const ML::MultiArray& keyCache, const ML::MultiArray& valueCache,
                           const ML::MultiArray& kvCacheUpdateMask, const ML::MultiArray& encoderOutputEmbeds,
                           const ML::MultiArray& decoderKeyPaddingMask) {
    const std::shared_ptr<ML::Model> loaded = model;
    // This overload tells a missing model apart: nullopt here, against a pair with an empty member
    // when an output is missing.
    if (!loaded) return std::nullopt;
    auto output = predictWith(*loaded, {inputIds, cacheLength, keyCache, valueCache, kvCacheUpdateMask,
                                        encoderOutputEmbeds, decoderKeyPaddingMask});
    return std::pair{std::move(output.logits), std::move(output.cache)};
}

// The order counts, since decodeText passes each filter's output to the next: the filters set on
// the decoder run first, then blank suppression, token suppression and last the timestamp rules,
// which therefore see the logits as already suppressed.
std::vector<std::shared_ptr<LogitsFiltering>>
TextDecoder::createLogitsFilters(const DecodingOptions& options, std::int64_t /*prefilledIndex*/,
                                 std::int64_t initialPromptIndex, const WhisperTokenizer& tokenizer) const {
    const SpecialTokens& special = tokenizer.specialTokens();
    std::vector<std::shared_ptr<LogitsFiltering>> filters = logitsFilters;
    if (options.suppressBlank) {
        // The sequence holds the whole prompt when the first token is sampled, whether or not the
        // cache was prefilled.
        filters.push_back(std::make_shared<SuppressBlankFilter>(special, initialPromptIndex));
    }
    if (!options.supressTokens.empty()) {
        std::vector<std::int64_t> ids;
        for (std::int64_t id : options.supressTokens) {
            // Ids from specialTokenBegin upwards are left out, so this option cannot block control
            // or timestamp tokens.
            if (id < special.specialTokenBegin) ids.push_back(id);
        }
        filters.push_back(std::make_shared<SuppressTokensFilter>(std::move(ids)));
    }
    if (!options.withoutTimestamps) {
        std::optional<std::int64_t> maxInitialTimestampIndex;
        if (options.maxInitialTimestamp && !std::isnan(*options.maxInitialTimestamp)) {
            // Seconds become steps of 0.02 s, so 1.0 s gives index 50. NaN is excluded above
            // because clamping would let it through; the clamp turns negative values into 0 and
            // infinity into 1.0e9, which keeps the conversion to an integer defined.
            const double steps = std::trunc(static_cast<double>(*options.maxInitialTimestamp) / 0.02);
            maxInitialTimestampIndex = static_cast<std::int64_t>(std::clamp(steps, 0.0, 1.0e9));
        }
        filters.push_back(std::make_shared<TimestampRulesFilter>(
            special, initialPromptIndex, maxInitialTimestampIndex, isModelMultilingual));
    }
    return filters;
}

void TextDecoder::debugCaches(const DecodingInputs& inputs, std::int64_t, std::int64_t prefillSize) const {
    if (!Logging::isEnabled(Logging::LogLevel::debug)) return;
    Logging::debug("--------------- DECODER INPUTS DEBUG ---------------");
    Logging::debug(fmt::format("Cache Length: {:2.0f} Input Token: {:4.0f}", inputs.cacheLength.value(0),
                               inputs.inputIds.value(0)));
    Logging::debug("Key Cache | Val Cache | Align Cache | Update Mask | Decoder Mask | Position");
    // Reads the raw storage by offset and gives 0 outside it, so arrays shorter than the printed
    // range do no harm.
    const auto element = [](const ML::MultiArray& array, std::int64_t offset) {
        return offset >= 0 && static_cast<std::size_t>(offset) < array.storageCount()
                   ? array.value(static_cast<std::size_t>(offset))
                   : 0.0;
    };
    // Covers the prefilled positions and the four steps for which decodeText calls this: after a
    // prefill of 3, rows 0 to 6.
    const std::int64_t rows = std::min<std::int64_t>(prefillSize + 4, Constants::maxTokenContext);
    const std::int64_t alignmentRow =
        inputs.alignmentWeights.strides().empty() ? 0 : inputs.alignmentWeights.strides()[0];
    for (std::int64_t i = 0; i < rows; ++i) {
        Logging::debug(
            fmt::format("{:9.6f} | {:9.6f} | {:9.6f} | {:11.0f} | {:12.0f} | {}", element(inputs.keyCache, i),
                        element(inputs.valueCache, i), element(inputs.alignmentWeights, i * alignmentRow),
                        element(inputs.kvCacheUpdateMask, i), element(inputs.decoderKeyPaddingMask, i), i));
    }
}

// Keeps one filter for repeated detections and rebuilds it when the logits size changes. The mutex
// covers both check and replacement; the caller's shared pointer stays valid if unloadModel drops
// the stored one.
std::shared_ptr<LanguageLogitsFilter> TextDecoder::languageFilter(std::int64_t logitsDim) {
    std::lock_guard lock(languageFilterMutex_);
    if (!languageLogitsFilter_ || languageLogitsFilter_->logitsDim() != logitsDim) {
        languageLogitsFilter_ =
            std::make_shared<LanguageLogitsFilter>(tokenizer->allLanguageTokens(), logitsDim, 0);
    }
    return languageLogitsFilter_;
}

// Decodes one window from the position the inputs stand at. Each step feeds the token at position
// t and samples token t + 1. While t is before the last prompt token, the samples are discarded
// and the prompt is fed instead. After the loop the sampler finalizes the sequence, which is cut
// from the start token to the first end token after it and then measured for the fallback
// decision.
DecodingResult TextDecoder::decodeText(const AudioEncoderOutputType& encoderOutput,
                                       DecodingInputsType& decoderInputs, TokenSampling& sampler,
                                       const DecodingOptions& options, const DecodingCallback& callback,
                                       std::stop_token stop) {
    // The local copy keeps the tokenizer alive for the whole window, even if the decoder is given
    // another one.
    const std::shared_ptr<const WhisperTokenizer> words = tokenizer;
    if (!words) throw WhisperError::tokenizerUnavailable("Tokenizer is unavailable");
    const SpecialTokens& special = words->specialTokens();
    auto* inputs = dynamic_cast<DecodingInputs*>(&decoderInputs);
    // Fails at the first step, not up front: if the limits leave no step to run, inputs of another
    // type get through and the result simply carries no cache.
    const auto requireInputs = [&]() -> DecodingInputs& {
        if (!inputs)
            throw WhisperError::prepareDecoderInputsFailed("DecodingInputsType must be DecodingInputs");
        return *inputs;
    };

    // The prefill leaves its position count here, so this is the first position still to be
    // computed; it is 0 without a prefill.
    const auto prefilledPosition = static_cast<std::int64_t>(decoderInputs.cacheLength.value(0));
    if (prefilledPosition < 0)
        throw WhisperError::prepareDecoderInputsFailed("Cache length must not be negative");
    const auto promptLength = static_cast<std::int64_t>(decoderInputs.initialPrompt.size());
    if (promptLength == 0) throw WhisperError::prepareDecoderInputsFailed("The initial prompt is empty");
    std::vector<std::int64_t> currentTokens = decoderInputs.initialPrompt;
    std::int64_t nextToken = currentTokens.back();
    // One entry per token, so that both lists stay index-aligned; forced prompt tokens count as 0.
    std::vector<float> logProbs(currentTokens.size(), 0.0f);
    // The step that samples the first token the window keeps.
    const std::int64_t firstSampledStep = std::max(prefilledPosition, promptLength - 1);

    TranscriptionTimings timings;
    const auto filters = createLogitsFilters(options, prefilledPosition, promptLength, *words);

    // Every step writes the next position of the masks, so the cache bounds the steps too.
    std::int64_t stepLimit = std::min(options.sampleLength, maxWindowTokens);
    // Step t opens mask position t + 1, so the last step has to stay one short: a mask of 224
    // entries allows steps up to 222, which opens 223.
    if (inputs) stepLimit = std::min(stepLimit, inputs->maskLength() - 1);
    Logging::debug("Running main loop for a maximum of " + std::to_string(stepLimit) +
                   " iterations, starting at index " + std::to_string(prefilledPosition));

    const Platform::UUID windowKey = Platform::UUID::random();
    // The flag has to exist before the reporter can set it and before the loop reads it. A random
    // key per window keeps windows that share this actor apart.
    earlyStopActor_->set(false, windowKey);
    std::optional<ProgressReporter> reporter;
    if (callback) reporter.emplace(callback, earlyStopActor_, windowKey);
    // Removes the window's stop flag on every way out, exceptions included. Being declared after
    // the reporter, it is destroyed first, so the reporter is still there to be finished.
    struct KeyRelease {
        ZuvudiDedi::EarlyStopActor& actor;
        const Platform::UUID& key;
        std::optional<ProgressReporter>& reporter;
        bool released = false;
        std::optional<bool> release() {
            released = true;
            // Closing comes before removal. The worker sets the flag only while the reporter is
            // open and under the same mutex, so no late answer can bring the key back.
            if (reporter) reporter->finish();
            return actor.remove(key);
        }
        ~KeyRelease() {
            if (!released) release();
        }
    } keyRelease{*earlyStopActor_, windowKey, reporter};

    bool isFirstTokenLogProbTooLow = false;
    bool alignmentSeen = false;

    for (std::int64_t t = prefilledPosition; t < stepLimit; ++t) {
        const double loopStart = now();
        if (t < promptLength) {
            // When the last prompt token is a timestamp and the step before also predicted one,
            // the model's timestamp wins over the forced one. If this is the first step, nextToken
            // is still that prompt token and the assignment changes nothing.
            if (t == promptLength - 1 && currentTokens[t] >= special.timeTokenBegin &&
                nextToken >= special.timeTokenBegin) {
                currentTokens[t] = nextToken;
                if (Logging::isEnabled(Logging::LogLevel::debug)) {
                    Logging::debug("Skipping prompt tokenIndex: " + std::to_string(t) + ", token: " +
                                   std::to_string(nextToken) + ", text: " + decodedText(*words, nextToken));
                }
            } else {
                // The prompt overrides whatever the step before sampled.
                nextToken = currentTokens[t];
                if (Logging::isEnabled(Logging::LogLevel::debug)) {
                    Logging::debug("Forcing prompt tokenIndex: " + std::to_string(t) + ", token: " +
                                   std::to_string(nextToken) + ", text: " + decodedText(*words, nextToken));
                }
            }
        }
        DecodingInputs& state = requireInputs();
        // Once the prompt is used up, nextToken is the token sampled in the step before.
        state.inputIds.setValue(0, static_cast<double>(nextToken));
        state.cacheLength.setValue(0, static_cast<double>(t));
        if (t <= prefilledPosition + 3) debugCaches(state, t, prefilledPosition);

        // Cancellation takes effect between predictions, at most one step late. The exception
        // leaves through keyRelease, which clears the stop flag.
        throwIfCancelled(stop);
        const double predictionStart = now();
        const TextDecoderMLMultiArrayOutputType output = predictLogits(TextDecoderMLMultiArrayInputType{
            state.inputIds, state.cacheLength, state.keyCache, state.valueCache, state.kvCacheUpdateMask,
            encoderOutput, state.decoderKeyPaddingMask});
        if (!output.logits) throw WhisperError::decodingLogitsFailed("Unable to decode logits");
        timings.decodingPredictions += now() - predictionStart;
        const double nonPredictionStart = now();

        const double filteringStart = now();
        ML::MultiArray logits = *output.logits;
        // currentTokens holds the complete prompt even while it is still being fed, so the filters
        // see the same prompt length at each of those steps.
        for (const auto& filter : filters) logits = filter->filterLogits(logits, currentTokens);
        timings.decodingFiltering += now() - filteringStart;

        const double samplingStart = now();
        const SamplingResult sampled = sampler.update(currentTokens, logits, logProbs);
        // The last entries are read next, so both lists must hold at least one.
        if (sampled.tokens.empty() || sampled.logProbs.empty()) {
            throw WhisperError::decodingFailed("The sampler returned no token");
        }
        nextToken = sampled.tokens.back();
        const float nextLogProb = sampled.logProbs.back();
        if (Logging::isEnabled(Logging::LogLevel::debug)) {
            Logging::debug("Predicted next tokenIndex: " + std::to_string(t + 1) + ", token: " +
                           std::to_string(nextToken) + ", text: " + decodedText(*words, nextToken));
        }
        timings.decodingSampling += now() - samplingStart;

        // While the prompt is fed, the sample is thrown away: an end token there ends nothing.
        const bool feedingPrompt = t < promptLength - 1;
        // The threshold applies to a single token, the first one kept. With a prompt of 4 that is
        // the sample of step 3, whether or not 3 positions were prefilled.
        const bool firstTokenTooLow = t == firstSampledStep && options.firstTokenLogProbThreshold &&
                                      nextLogProb < *options.firstTokenLogProbThreshold;
        // Three reasons end the window: a weak first token, an end reported by the sampler after
        // the prompt, or a sequence, prompt included, that has reached 223 tokens. The sampled
        // token is not appended in any of them, so the sampler's finalize has to supply the end
        // token required below.
        if (firstTokenTooLow || (sampled.completed && !feedingPrompt) ||
            static_cast<std::int64_t>(currentTokens.size()) >= maxWindowTokens) {
            isFirstTokenLogProbTooLow = firstTokenTooLow;
            // The break skips the bookkeeping at the end of the loop body, so the last step is
            // counted here.
            timings.decodingNonPrediction += now() - nonPredictionStart;
            timings.decodingLoop += now() - loopStart;
            timings.totalDecodingLoops += 1;
            break;
        }

        // A sample made during the prompt is not stored, yet nextToken keeps it for the timestamp
        // choice at the last prompt position.
        if (!feedingPrompt) {
            currentTokens.push_back(nextToken);
            logProbs.push_back(nextLogProb);
        }

        // Checked after the exits above, because the cache matters only if another step follows.
        if (!output.cache || !output.cache->keyCache || !output.cache->valueCache) {
            throw WhisperError::decodingFailed("Invalid model output");
        }
        const double kvStart = now();
        // Prepares the next step: position t receives its keys and values, t + 1 becomes visible,
        // and the write mark moves from t to t + 1. After step 3, positions up to 4 are visible
        // and 4 is the one to write.
        updateKVCache(state.keyCache, *output.cache->keyCache, state.valueCache, *output.cache->valueCache,
                      t);
        state.decoderKeyPaddingMask.setValue({0, static_cast<int>(t + 1)}, 0);
        state.kvCacheUpdateMask.setValue({0, static_cast<int>(t)}, 0);
        state.kvCacheUpdateMask.setValue({0, static_cast<int>(t + 1)}, 1);
        if (output.cache->alignmentWeights) {
            updateAlignmentWeights(state.alignmentWeights, *output.cache->alignmentWeights, t);
            // Remembers that at least one row was filled; otherwise the result's cache offers no
            // alignment weights.
            alignmentSeen = true;
        }
        timings.decodingKvCaching += now() - kvStart;
        timings.totalKVUpdateRuns += 1;

        if (reporter) {
            TranscriptionProgress progress;
            std::vector<std::int64_t> shown;
            // The option affects the shown text alone; `tokens` below carries the full sequence
            // with the prompt.
            for (std::int64_t token : currentTokens) {
                if (!options.skipSpecialTokens || token < special.specialTokenBegin) shown.push_back(token);
            }
            progress.text = words->decode(shown);
            // The average of the sampled tokens; the forced prompt's zeros say nothing of the audio.
            const auto sampledCount = static_cast<std::int64_t>(logProbs.size()) - promptLength;
            progress.avgLogprob =
                sampledCount > 0
                    ? std::accumulate(logProbs.begin() + promptLength, logProbs.end(), 0.0f) / sampledCount
                    : 0.0f;
            // Taken over all tokens so far, prompt included, whereas the final result's ratio
            // counts text tokens only.
            progress.compressionRatio = TextUtilities::compressionRatio(currentTokens);
            progress.tokens = currentTokens;
            progress.timings = timings;
            progress.windowId = 0;
            reporter->post(std::move(progress), feedingPrompt);
        }

        timings.decodingNonPrediction += now() - nonPredictionStart;
        timings.decodingLoop += now() - loopStart;
        timings.totalDecodingLoops += 1;
        if (t == firstSampledStep) {
            Logging::debug("Found first token at:", Platform::absoluteTimeNow());
            timings.firstTokenTime = Platform::absoluteTimeNow();
        }

        // Read after the new token was stored, so a stopped window keeps it. The answer comes from
        // the worker thread and may belong to an earlier step than this one.
        if (earlyStopActor_->get(windowKey)) break;
    }

    // Released before the results are built, so that answers arriving from here on have no effect.
    // An empty return means the key was already gone.
    if (!keyRelease.release()) {
        Logging::error("Early stop flag not found for window: " + windowKey.uuidString());
    }

    std::optional<DecodingCache> cache;
    if (inputs) {
        cache = DecodingCache{inputs->keyCache, inputs->valueCache,
                              alignmentSeen ? std::optional<ML::MultiArray>(inputs->alignmentWeights)
                                            : std::nullopt};
    }

    const SamplingResult finalized = sampler.finalize(currentTokens, logProbs);
    const auto& finalTokens = finalized.tokens;
    const auto startIt = std::find(finalTokens.begin(), finalTokens.end(), special.startOfTranscriptToken);
    // Drops the previous text in front of the start token. For marker, a, b, start, language,
    // task, timestamp, x, end, `start` is 3 and `end` is 8, which keeps six tokens. If there is no
    // start token, the sequence is kept from its beginning.
    const std::size_t start =
        startIt == finalTokens.end() ? 0 : static_cast<std::size_t>(startIt - finalTokens.begin());
    const auto endIt = std::find(finalTokens.begin() + start, finalTokens.end(), special.endToken);
    // The lengths must match because the same two indices cut the log-probabilities below.
    if (endIt == finalTokens.end() || finalized.logProbs.size() != finalTokens.size()) {
        throw WhisperError::decodingFailed("Decoded tokens hold no end token after the start of transcript");
    }
    const std::size_t end = static_cast<std::size_t>(endIt - finalTokens.begin());

    DecodingResult result;
    result.tokens.assign(finalTokens.begin() + start, finalTokens.begin() + end + 1);
    const std::vector<float> keptLogProbs(finalized.logProbs.begin() + start,
                                          finalized.logProbs.begin() + end + 1);
    for (std::size_t i = 0; i < result.tokens.size(); ++i)
        result.tokenLogProbs.push_back({{result.tokens[i], keptLogProbs[i]}});

    // Averaged over what the sampler chose (the end token included), not the forced prompt.
    const std::size_t sampledFrom = std::max(start, static_cast<std::size_t>(promptLength));
    // `promptLength` indexes the uncut sequence, as `end` does. With a prompt of 4 and the end
    // token at 9, the six values at 4 to 9 are averaged.
    if (sampledFrom <= end) {
        result.avgLogProb = std::accumulate(finalized.logProbs.begin() + sampledFrom,
                                            finalized.logProbs.begin() + end + 1, 0.0f) /
                            static_cast<float>(end + 1 - sampledFrom);
    } else {
        // Reached when the end token lies inside the prompt, so that nothing sampled is left. The
        // kept range has at least one entry, so the division is defined.
        result.avgLogProb = std::accumulate(keptLogProbs.begin(), keptLogProbs.end(), 0.0f) /
                            static_cast<float>(keptLogProbs.size());
    }

    // Control and timestamp tokens are left out, so the ratio measures repetition in the text
    // itself.
    std::vector<std::int64_t> textTokens;
    for (std::int64_t token : result.tokens) {
        if (token < special.specialTokenBegin) textTokens.push_back(token);
    }
    result.compressionRatio = TextUtilities::compressionRatio(textTokens);
    // A greedy sampler knows the temperature it really used; for other samplers the requested one
    // is reported.
    if (const auto* greedy = dynamic_cast<const GreedyTokenSampler*>(&sampler)) {
        result.temperature = ZuvudiDedi::rounded(static_cast<float>(greedy->temperature), 3);
    } else {
        result.temperature = options.temperature;
    }

    if (options.language) {
        result.language = *options.language;
        // A language given by the caller is taken as certain: these values are log-probabilities,
        // and 0 stands for a probability of 1.
        result.languageProbs = {{*options.language, 0.0f}};
    } else {
        // The default holds unless the kept tokens contain a language token; the first one found
        // replaces both the language and its value.
        result.language = std::string(Constants::defaultLanguageCode);
        result.languageProbs = {{result.language, 0.0f}};
        const auto& languageTokens = words->allLanguageTokens();
        for (std::size_t i = 0; i < result.tokens.size(); ++i) {
            if (!languageTokens.count(result.tokens[i])) continue;
            result.language = Constants::trimmingSpecialTokenCharacters(words->decode({result.tokens[i]}));
            result.languageProbs = {{result.language, keptLogProbs[i]}};
            break;
        }
    }

    result.text = words->decode(result.tokens);
    Logging::debug("Completed window: " + result.text);
    result.noSpeechProb = 0;
    result.cache = std::move(cache);
    result.timings = timings;
    // Comes last, as it weighs the compression ratio and average log-probability computed above
    // against the options.
    result.fallback = DecodingFallback::make(options, isFirstTokenLogProbTooLow, result.noSpeechProb,
                                             result.compressionRatio, result.avgLogProb);
    return result;
}

// Runs a single step with the start token at position 0 and reads the language from the sampled
// token. The caller's masks are left alone, but its inputIds and cacheLength are overwritten, so a
// decodeText on the same inputs would begin at position 0 unless they are prefilled again.
DecodingResult TextDecoder::detectLanguage(const AudioEncoderOutputType& encoderOutput,
                                           DecodingInputsType& decoderInputs, TokenSampling& sampler,
                                           const DecodingOptions&, Platform::Float16, std::stop_token stop) {
    const std::shared_ptr<const WhisperTokenizer> words = tokenizer;
    if (!words) throw WhisperError::tokenizerUnavailable("Tokenizer is unavailable");
    const auto vocabulary = logitsSize();
    if (!vocabulary) throw WhisperError::modelsUnavailable("Failed to read logits size from model");
    const SpecialTokens& special = words->specialTokens();

    const std::vector<std::int64_t> tokens = {special.startOfTranscriptToken};
    const std::vector<float> logProbs = {0.0f};
    const auto filter = languageFilter(*vocabulary);

    decoderInputs.inputIds.setValue(0, static_cast<double>(special.startOfTranscriptToken));
    decoderInputs.cacheLength.setValue(0, 0);
    const double start = now();
    Logging::debug("Detecting language...");
    auto* inputs = dynamic_cast<DecodingInputs*>(&decoderInputs);
    if (!inputs) throw WhisperError::prepareDecoderInputsFailed("DecodingInputsType must be DecodingInputs");

    // Masks of position 0 alone: whatever the cache holds from a prefill stays out of sight.
    ML::MultiArray paddingMask(inputs->decoderKeyPaddingMask.shape(), ML::MultiArrayDataType::Float16);
    // Hides all positions first; 0 then opens the first one. The value lies well inside the
    // Float16 range, which ends at 65504.
    paddingMask.fill(-10000);
    ML::MultiArray updateMask(inputs->kvCacheUpdateMask.shape(), ML::MultiArrayDataType::Int32);
    if (paddingMask.count() > 0) {
        paddingMask.setValue(0, 0);
        updateMask.setValue(0, 1);
    }

    throwIfCancelled(stop);
    const TextDecoderMLMultiArrayOutputType output = predictLogits(
        TextDecoderMLMultiArrayInputType{inputs->inputIds, inputs->cacheLength, inputs->keyCache,
                                         inputs->valueCache, updateMask, encoderOutput, paddingMask});
    if (!output.logits) {
        Logging::error("Unable to decode logits");
        throw WhisperError::decodingLogitsFailed("Unable to decode logits from the model output");
    }
    const double predictionTime = now() - start;

    // `tokens` holds just the start token, so the filter and the sampler both see a sequence of
    // length one.
    const ML::MultiArray logits = filter->filterLogits(*output.logits, tokens);
    const double samplingStart = now();
    const SamplingResult sampled = sampler.update(tokens, logits, logProbs);
    const double samplingTime = now() - samplingStart;
    if (sampled.tokens.empty()) throw WhisperError::decodingFailed("The sampler returned no token");

    DecodingResult result;
    const auto& languageTokens = words->allLanguageTokens();
    // Bounded by both lists, as they may differ in length. Tokens that are no language are
    // skipped, and keys are bare codes: "<|de|>" is stored under "de".
    for (std::size_t i = 0; i < sampled.tokens.size() && i < sampled.logProbs.size(); ++i) {
        if (!languageTokens.count(sampled.tokens[i])) continue;
        result.languageProbs[Constants::trimmingSpecialTokenCharacters(words->decode({sampled.tokens[i]}))] =
            sampled.logProbs[i];
    }
    std::string language = Constants::trimmingSpecialTokenCharacters(words->decode({sampled.tokens.back()}));
    // The sampled token decides even if it is no language token; a text outside the code table is
    // replaced by "en". languageProbs is not adjusted in that case, so it may have no entry for
    // the returned language.
    if (Constants::languageCodes().count(language)) {
        Logging::debug("Detected language: " + language);
    } else {
        Logging::error("Detected language " + language + " is not supported, defaulting to " +
                       std::string(Constants::defaultLanguageCode));
        language = std::string(Constants::defaultLanguageCode);
    }
    result.language = language;
    TranscriptionTimings timings;
    timings.decodingPredictions = predictionTime;
    timings.decodingSampling = samplingTime;
    result.timings = timings;
    return result;
}

} // namespace dz
