/*
 * Binds the speech models' arrays to the names under which their features are looked up. An input
 * answers featureNames() and featureValue() from its own fields; the two lists are written
 * separately and have to stay in step, because a name left out of the second yields no value. The
 * fromArrays factories work in the other direction: they put plain arrays into a dictionary
 * provider under the names the output accessors ask for, so such an output is read in the same way
 * as a prediction's.
 */
#include "DuduvizIze/Core/FeatureProviders.h"

#include <vector>

#include "Platform/ML/ModelError.h"

namespace dz {

namespace {

using Names = std::set<std::string>;

// The value of the first entry whose name matches, in the order of the entries.
std::optional<ML::FeatureValue>
lookup(const std::string& name,
       std::initializer_list<std::pair<const char*, const ML::MultiArray*>> entries) {
    // Each entry points at a field of the provider being asked, so building the list copies no
    // array and only the match is wrapped. The comparison is by content, since name is a
    // std::string.
    for (const auto& [feature, array] : entries) {
        if (name == feature) return ML::FeatureValue(*array);
    }
    // An unknown name gives an empty answer, not an error.
    return std::nullopt;
}

ML::DictionaryFeatureProvider
dictionary(std::initializer_list<std::pair<const char*, ML::MultiArray>> entries) {
    ML::DictionaryFeatureProvider provider;
    // Elements of an initializer_list are const, so set() gets each array as a const reference and
    // cannot move from it; the std::move in the factories only spares a copy into the list.
    for (const auto& [name, array] : entries) provider.set(name, array);
    return provider;
}

} // namespace

ML::MultiArray float16ShapedArray(const ML::MultiArray& array) {
    // A new array is made even when the source is Float16 already.
    ML::MultiArray out(array.shape(), ML::MultiArrayDataType::Float16);
    // Walk the source's shape in row-major order, reading through its strides.
    std::vector<int> index(array.shape().size(), 0);
    // i is the flat position in the result and index the same position as coordinates: in shape
    // {2, 3}, i = 4 goes with {1, 1}.
    for (std::size_t i = 0; i < out.count(); ++i) {
        out.setValue(i, array.value(array.offset(std::span<const int>(index.data(), index.size()))));
        // Advances index like an odometer, last dimension fastest. In shape {2, 3}, {0, 2} first
        // becomes {0, 3}; the 3 wraps to 0 and the carry gives {1, 0}. The test compares d before
        // decrementing it, so the unsigned counter handles dimension 0 and then stops.
        for (std::size_t d = index.size(); d-- > 0;) {
            if (++index[d] < array.shape()[d]) break;
            index[d] = 0;
        }
    }
    return out;
}

Names MelSpectrogramInput::featureNames() const {
    return {"audio"};
}
std::optional<ML::FeatureValue> MelSpectrogramInput::featureValue(const std::string& name) const {
    return lookup(name, {{"audio", &audio}});
}

Names AudioEncoderInput::featureNames() const {
    return {"melspectrogram_features"};
}
std::optional<ML::FeatureValue> AudioEncoderInput::featureValue(const std::string& name) const {
    return lookup(name, {{"melspectrogram_features", &melspectrogram_features}});
}

// The parameters shadow the fields, so each std::move takes from the parameter, which is left
// moved-from.
TextDecoderInput::TextDecoderInput(ML::MultiArray input_ids, ML::MultiArray cache_length,
                                   ML::MultiArray key_cache, ML::MultiArray value_cache,
                                   ML::MultiArray kv_cache_update_mask, ML::MultiArray encoder_output_embeds,
                                   ML::MultiArray decoder_key_padding_mask)
    : input_ids(std::move(input_ids)), cache_length(std::move(cache_length)), key_cache(std::move(key_cache)),
      value_cache(std::move(value_cache)), kv_cache_update_mask(std::move(kv_cache_update_mask)),
      encoder_output_embeds(std::move(encoder_output_embeds)),
      decoder_key_padding_mask(std::move(decoder_key_padding_mask)) {}

Names TextDecoderInput::featureNames() const {
    return {"input_ids",
            "cache_length",
            "key_cache",
            "value_cache",
            "kv_cache_update_mask",
            "encoder_output_embeds",
            "decoder_key_padding_mask"};
}
std::optional<ML::FeatureValue> TextDecoderInput::featureValue(const std::string& name) const {
    // Each name must sit beside its own field: a mismatched pair would still compile and hand over
    // the wrong array.
    return lookup(name, {{"input_ids", &input_ids},
                         {"cache_length", &cache_length},
                         {"key_cache", &key_cache},
                         {"value_cache", &value_cache},
                         {"kv_cache_update_mask", &kv_cache_update_mask},
                         {"encoder_output_embeds", &encoder_output_embeds},
                         {"decoder_key_padding_mask", &decoder_key_padding_mask}});
}

Names TextDecoderCachePrefillInput::featureNames() const {
    return {"task", "language"};
}
std::optional<ML::FeatureValue> TextDecoderCachePrefillInput::featureValue(const std::string& name) const {
    return lookup(name, {{"task", &task}, {"language", &language}});
}

ML::MultiArray ModelOutput::required(const std::string& name) const {
    if (auto array = provider.multiArray(name)) return *array;
    // The message carries the feature's name, so a model whose outputs are named differently can
    // be told from the error.
    throw ML::ModelError(ML::ModelErrorKind::predictionFailed,
                         "The prediction returned no feature \"" + name + "\"");
}

MelSpectrogramOutput MelSpectrogramOutput::fromArrays(ML::MultiArray melspectrogram_features) {
    return MelSpectrogramOutput(
        dictionary({{"melspectrogram_features", std::move(melspectrogram_features)}}));
}

AudioEncoderOutput AudioEncoderOutput::fromArrays(ML::MultiArray encoder_output_embeds) {
    return AudioEncoderOutput(dictionary({{"encoder_output_embeds", std::move(encoder_output_embeds)}}));
}

// The alignment weights are not among the parameters, so an output built here reports them as
// absent.
TextDecoderOutput TextDecoderOutput::fromArrays(ML::MultiArray logits, ML::MultiArray key_cache_updates,
                                                ML::MultiArray value_cache_updates) {
    return TextDecoderOutput(dictionary({{"logits", std::move(logits)},
                                         {"key_cache_updates", std::move(key_cache_updates)},
                                         {"value_cache_updates", std::move(value_cache_updates)}}));
}

std::optional<ML::MultiArray> TextDecoderOutput::alignment_heads_weightsShapedArray() const {
    // Absence is passed on as an empty result; going through required() would throw instead.
    if (const auto weights = alignment_heads_weights()) return float16ShapedArray(*weights);
    return std::nullopt;
}

TextDecoderCachePrefillOutput TextDecoderCachePrefillOutput::fromArrays(ML::MultiArray key_cache_prefill,
                                                                        ML::MultiArray value_cache_prefill) {
    return TextDecoderCachePrefillOutput(
        dictionary({{"key_cache_prefill", std::move(key_cache_prefill)},
                    {"value_cache_prefill", std::move(value_cache_prefill)}}));
}

} // namespace dz
