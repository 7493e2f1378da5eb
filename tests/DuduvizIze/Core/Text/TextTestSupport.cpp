#include "DuduvizIze/Core/Text/TextTestSupport.h"

#include <fmt/format.h>

#include "DuduvizIze/Core/Text/TextConstants.h"
#include "Platform/Foundation/Float16.h"

namespace dz::testing {

namespace {

ML::FeatureDescription feature(const std::string& name, std::vector<int> shape, ML::MultiArrayDataType type) {
    return ML::FeatureDescription{name, ML::FeatureType::multiArray, false,
                                  ML::MultiArrayConstraint{shape, type}};
}

// Replaces every incomplete or malformed UTF-8 sequence by U+FFFD.
std::string sanitized(const std::string& bytes) {
    std::string out;
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        // The lead byte's high bits give the sequence length; 0 marks a byte that cannot start
        // one, such as a stray continuation byte.
        std::size_t length = lead < 0x80         ? 1
                             : (lead >> 5) == 6  ? 2
                             : (lead >> 4) == 14 ? 3
                             : (lead >> 3) == 30 ? 4
                                                 : 0;
        std::size_t valid = 1;
        // Counts the continuation bytes actually present, stopping at the end of the input or at
        // the first byte that does not fit. For E2 82 41, length is 3 but valid stops at 2.
        while (length > 1 && valid < length && i + valid < bytes.size() &&
               (static_cast<unsigned char>(bytes[i + valid]) & 0xC0) == 0x80) {
            ++valid;
        }
        if (length != 0 && valid == length) {
            out.append(bytes, i, length);
            i += length;
        } else {
            out += "\xEF\xBF\xBD";
            // Skips just the bytes that belonged to the broken sequence, so E2 82 41 yields one
            // U+FFFD and the 41 is still read as "A".
            i += std::max<std::size_t>(valid, 1);
        }
    }
    return out;
}

} // namespace

FakeTokenizer::FakeTokenizer(std::set<std::string> omitted) {
    // An omitted text goes into neither map, so looking it up fails just as it would with a
    // vocabulary that lacks the token.
    const auto add = [&](int id, const std::string& text) {
        if (omitted.count(text)) return;
        vocabulary_[id] = text;
        ids_[text] = id;
    };
    add(220, " ");
    add(static_cast<int>(ids::end), "<|endoftext|>");
    add(static_cast<int>(ids::sot), "<|startoftranscript|>");
    const auto& rows = Constants::languageRows();
    // Language tokens take consecutive ids from ids::en in the order of languageRows, which must
    // hold at least 99 rows.
    for (int i = 0; i < 99; ++i) add(static_cast<int>(ids::en) + i, "<|" + rows[i].second + "|>");
    add(static_cast<int>(ids::translate), "<|translate|>");
    add(static_cast<int>(ids::transcribe), "<|transcribe|>");
    add(50360, "<|startoflm|>");
    add(static_cast<int>(ids::startOfPrevious), "<|startofprev|>");
    add(static_cast<int>(ids::noSpeech), "<|nospeech|>");
    add(static_cast<int>(ids::noTimestamps), "<|notimestamps|>");
    // Timestamps advance by 0.02 per id, with both ends included: k = 0 gives "<|0.00|>", k = 75
    // gives "<|1.50|>" and k = 1500 gives "<|30.00|>".
    for (int k = 0; k <= 1500; ++k) add(static_cast<int>(ids::T) + k, fmt::format("<|{:.2f}|>", k * 0.02));
}

// Writes both maps so that decoding the id and encoding the text agree. The text may be a fragment
// of a UTF-8 character, because decode repairs bytes only after joining the tokens.
void FakeTokenizer::setText(int id, std::string text) {
    vocabulary_[id] = text;
    ids_[text] = id;
}

std::string FakeTokenizer::text(int id) const {
    const auto found = vocabulary_.find(id);
    if (found != vocabulary_.end()) return found->second;
    // Ordinary ids without an entry get a made-up word, so id 5 reads "w5 ". Ids from ids::end
    // upwards fall through to an empty string.
    if (id >= 0 && id < static_cast<int>(ids::end)) return fmt::format("w{} ", id);
    return {};
}

std::vector<std::string> FakeTokenizer::tokenize(const std::string& text) const {
    return {text};
}

// Matches the whole text against one entry and never splits it. Unknown text, including made-up
// words such as "w5 ", gives an empty list.
std::vector<int> FakeTokenizer::encode(const std::string& text, bool) const {
    const auto found = ids_.find(text);
    if (found == ids_.end()) return {};
    return {found->second};
}

std::string FakeTokenizer::decode(const std::vector<int>& tokens, bool skipSpecialTokens) const {
    std::string bytes;
    for (int id : tokens) {
        if (skipSpecialTokens && id >= static_cast<int>(ids::end)) continue;
        bytes += text(id);
    }
    // Repair comes after joining because one character can span several tokens: E2 82 followed by
    // AC decodes to a single character, while either piece alone becomes U+FFFD.
    return sanitized(bytes);
}

std::optional<int> FakeTokenizer::convertTokenToId(const std::string& token) const {
    const auto found = ids_.find(token);
    if (found == ids_.end()) return std::nullopt;
    return found->second;
}

// Consults the map only, so an id that text() would render as a made-up word gives nullopt here.
std::optional<std::string> FakeTokenizer::convertIdToToken(int id) const {
    const auto found = vocabulary_.find(id);
    if (found == vocabulary_.end()) return std::nullopt;
    return found->second;
}

bool FakeTokenizer::isAddedToken(const std::string& text) const {
    const auto found = ids_.find(text);
    return found != ids_.end() && found->second >= static_cast<int>(ids::end);
}

std::shared_ptr<WhisperTokenizerWrapper> makeWhisperTokenizer(std::set<std::string> omitted) {
    return std::make_shared<WhisperTokenizerWrapper>(std::make_shared<FakeTokenizer>(std::move(omitted)));
}

// Each id in scores must lie in the range 0 to vocabulary - 1, since it indexes the raw buffer
// directly. The scores are written after the fill so that they override rest.
ML::MultiArray makeLogits(std::int64_t vocabulary, const std::map<std::int64_t, float>& scores, float rest) {
    ML::MultiArray logits({1, 1, static_cast<int>(vocabulary)}, ML::MultiArrayDataType::Float16);
    auto* data = logits.data<Platform::Float16>();
    for (std::int64_t i = 0; i < vocabulary; ++i) data[i] = Platform::Float16(rest);
    for (const auto& [id, score] : scores) data[id] = Platform::Float16(score);
    return logits;
}

// Raises one logit to 30 and leaves the others as they were; predict passes in zeros, so that
// token has the highest score. With {{0, 5}} and otherwise 7, position 0 picks token 5 and
// position 3 picks 7. The chosen token must be below the vocabulary size.
DecoderScript tokensAt(std::map<std::int64_t, std::int64_t> tokenAtPosition, std::int64_t otherwise) {
    return [tokenAtPosition = std::move(tokenAtPosition), otherwise](std::int64_t position, std::int64_t,
                                                                     std::span<float> logits) {
        const auto found = tokenAtPosition.find(position);
        logits[found == tokenAtPosition.end() ? otherwise : found->second] = 30.0f;
    };
}

// The description is built in a lambda from the shape parameter, because the base class is
// initialised before shape_ exists.
ScriptedDecoderModel::ScriptedDecoderModel(Shape shape, DecoderScript script)
    : ML::Model(
          [&] {
              using Type = ML::MultiArrayDataType;
              ML::ModelDescription description;
              const int E = shape.embedDim;
              const int S = shape.cacheLength;
              for (auto f :
                   {feature("input_ids", {1}, Type::Int32), feature("cache_length", {1}, Type::Int32),
                    feature("key_cache", {1, E, 1, S}, Type::Float16),
                    feature("value_cache", {1, E, 1, S}, Type::Float16),
                    feature("kv_cache_update_mask", {1, S}, Type::Int32),
                    feature("encoder_output_embeds", {1, shape.encoderWidth, 1, shape.windowSize},
                            Type::Float16),
                    feature("decoder_key_padding_mask", {1, S}, Type::Float16)}) {
                  description.inputDescriptionsByName[f.name] = f;
              }
              // Both cache updates are declared even when cacheUpdates is false; predict then
              // leaves them out of its output.
              for (auto f : {feature("logits", {1, 1, shape.vocabulary}, Type::Float16),
                             feature("key_cache_updates", {1, E, 1, 1}, Type::Float16),
                             feature("value_cache_updates", {1, E, 1, 1}, Type::Float16)}) {
                  description.outputDescriptionsByName[f.name] = f;
              }
              if (shape.alignment) {
                  auto f = feature("alignment_heads_weights", {1, shape.windowSize}, Type::Float16);
                  description.outputDescriptionsByName[f.name] = f;
              }
              return description;
          }(),
          ML::ModelConfiguration{}),
      shape_(shape), script_(std::move(script)) {}

std::shared_ptr<ScriptedDecoderModel> ScriptedDecoderModel::make(DecoderScript script, Shape shape) {
    return std::make_shared<ScriptedDecoderModel>(shape, std::move(script));
}

std::vector<DecoderCall> ScriptedDecoderModel::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

// Records the inputs, lets the script fill the scores and returns them with optional cache and
// alignment outputs. If the script throws, the call is not recorded.
ML::DictionaryFeatureProvider ScriptedDecoderModel::predict(const Inputs& inputs) const {
    // Runs before the mutex is taken, so the callback may itself use calls() without deadlocking.
    if (onPredict) onPredict();
    DecoderCall call;
    call.position = static_cast<std::int64_t>(inputs.at("cache_length").value(0));
    call.inputToken = static_cast<std::int64_t>(inputs.at("input_ids").value(0));
    call.paddingMask = values(inputs.at("decoder_key_padding_mask"));
    for (float v : values(inputs.at("kv_cache_update_mask")))
        call.updateMask.push_back(static_cast<std::int32_t>(v));
    // One embedding row is enough to trace the cache, because every row of an update holds the
    // same number. If a caller starts from zeros and stores each update at its position, the row
    // reads 1, 2, 0, 0 on entering position 2 with four slots.
    const ML::MultiArray& keyCache = inputs.at("key_cache");
    for (int s = 0; s < shape_.cacheLength; ++s)
        call.keyCacheColumn0.push_back(static_cast<float>(keyCache.value({0, 0, 0, s})));

    std::vector<float> scores(static_cast<std::size_t>(shape_.vocabulary), 0.0f);
    script_(call.position, call.inputToken, scores);
    ML::MultiArray logits({1, 1, shape_.vocabulary}, ML::MultiArrayDataType::Float16);
    auto* data = logits.data<Platform::Float16>();
    for (std::size_t i = 0; i < scores.size(); ++i) data[i] = Platform::Float16(scores[i]);

    ML::DictionaryFeatureProvider output;
    output.set("logits", logits);
    if (shape_.cacheUpdates) {
        ML::MultiArray key({1, shape_.embedDim, 1, 1}, ML::MultiArrayDataType::Float16);
        ML::MultiArray value({1, shape_.embedDim, 1, 1}, ML::MultiArrayDataType::Float16);
        // The position is shifted by one so that a slot written at position 0 differs from an
        // empty, zeroed one. Values are negated so that a mix-up between keys and values shows.
        key.fill(static_cast<double>(call.position + 1));
        value.fill(-static_cast<double>(call.position + 1));
        output.set("key_cache_updates", key);
        output.set("value_cache_updates", value);
    }
    if (shape_.alignment) {
        ML::MultiArray alignment({1, shape_.windowSize}, ML::MultiArrayDataType::Float16);
        alignment.fill(static_cast<double>(call.position + 1));
        output.set("alignment_heads_weights", alignment);
    }
    // The lock covers only the append, so the script runs outside it and concurrent calls are
    // listed in the order they reach this point.
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    return output;
}

// Value output stays in the description even when withValues is false, although predict then omits
// it.
ScriptedPrefillModel::ScriptedPrefillModel(int embedDim, int positions, bool withValues)
    : ML::Model(
          [&] {
              using Type = ML::MultiArrayDataType;
              ML::ModelDescription description;
              for (auto f : {feature("task", {1}, Type::Int32), feature("language", {1}, Type::Int32)}) {
                  description.inputDescriptionsByName[f.name] = f;
              }
              for (auto f : {feature("key_cache_prefill", {1, embedDim, 1, positions}, Type::Float16),
                             feature("value_cache_prefill", {1, embedDim, 1, positions}, Type::Float16)}) {
                  description.outputDescriptionsByName[f.name] = f;
              }
              return description;
          }(),
          ML::ModelConfiguration{}),
      embedDim_(embedDim), positions_(positions), withValues_(withValues) {}

std::vector<std::pair<std::int32_t, std::int32_t>> ScriptedPrefillModel::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

ML::DictionaryFeatureProvider ScriptedPrefillModel::predict(const Inputs& inputs) const {
    {
        // The inner scope releases the lock before the arrays are built.
        std::lock_guard lock(mutex_);
        requests_.emplace_back(static_cast<std::int32_t>(inputs.at("task").value(0)),
                               static_cast<std::int32_t>(inputs.at("language").value(0)));
    }
    ML::MultiArray key({1, embedDim_, 1, positions_}, ML::MultiArrayDataType::Float16);
    ML::MultiArray value({1, embedDim_, 1, positions_}, ML::MultiArrayDataType::Float16);
    for (int e = 0; e < embedDim_; ++e) {
        for (int p = 0; p < positions_; ++p) {
            // Slot p holds 100 + p in the keys and the negative of that in the values, so three
            // positions give 100, 101, 102. At low positions this also separates prefilled slots
            // from decoder updates, which hold the position plus one.
            key.setValue({0, e, 0, p}, 100 + p);
            value.setValue({0, e, 0, p}, -(100 + p));
        }
    }
    ML::DictionaryFeatureProvider output;
    output.set("key_cache_prefill", key);
    if (withValues_) output.set("value_cache_prefill", value);
    return output;
}

// The decoder gets a tokenizer with nothing omitted and is marked multilingual whatever model is
// passed in.
std::shared_ptr<TextDecoder> makeDecoder(std::shared_ptr<ML::Model> model) {
    auto decoder = std::make_shared<TextDecoder>();
    decoder->model = std::move(model);
    decoder->tokenizer = makeWhisperTokenizer();
    decoder->isModelMultilingual = true;
    return decoder;
}

// Only the dimensions matter here: they match the encoder_output_embeds input, whose contents
// ScriptedDecoderModel never reads.
ML::MultiArray makeEncoderOutput(const ScriptedDecoderModel::Shape& shape) {
    return ML::MultiArray({1, shape.encoderWidth, 1, shape.windowSize}, ML::MultiArrayDataType::Float16);
}

// Flattens an array of any shape to floats in flat index order, which lets predict use it for both
// the Int32 and the Float16 mask. The result shares no storage with the input, so a recorded mask
// keeps its values when the caller reuses its buffer.
std::vector<float> values(const ML::MultiArray& array) {
    const ML::MultiArray contiguous = array.copy();
    std::vector<float> out;
    out.reserve(contiguous.count());
    for (std::size_t i = 0; i < contiguous.count(); ++i)
        out.push_back(static_cast<float>(contiguous.value(i)));
    return out;
}

} // namespace dz::testing
