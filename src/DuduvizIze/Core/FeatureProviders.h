/*
 * Gives each speech model a class for what goes in and, through ModelOutput, one for what comes
 * out, so callers use members instead of feature strings. Inputs own their arrays as public fields
 * and look them up at the time of the call, so a field assigned between two predictions is what
 * the next lookup sees. Outputs keep no arrays of their own beside the wrapped dictionary: an
 * accessor searches it on each call, and its ShapedArray form then converts the result to Float16.
 */
#pragma once

// The typed inputs and outputs of the four speech models. An input provider holds its features
// under their exact names; an output provider wraps what a prediction returned and reads its
// features by name.

#include <optional>
#include <set>
#include <string>

#include "Platform/ML/FeatureProvider.h"
#include "Platform/ML/MultiArray.h"

namespace dz {

// Features of another element type as a row-major Float16 array, the form in which callers read
// model outputs as half-precision shaped arrays.
ML::MultiArray float16ShapedArray(const ML::MultiArray& array);

// The mel model's input, with the single feature "audio".
class MelSpectrogramInput : public ML::FeatureProvider {
public:
    explicit MelSpectrogramInput(ML::MultiArray audio) : audio(std::move(audio)) {}
    std::set<std::string> featureNames() const override;
    std::optional<ML::FeatureValue> featureValue(const std::string& name) const override;

    ML::MultiArray audio;
};

// Its one feature has the same name as the mel model's output feature, so the array from
// melspectrogramFeatures() can be passed to the constructor as it is.
class AudioEncoderInput : public ML::FeatureProvider {
public:
    explicit AudioEncoderInput(ML::MultiArray melspectrogram_features)
        : melspectrogram_features(std::move(melspectrogram_features)) {}
    std::set<std::string> featureNames() const override;
    std::optional<ML::FeatureValue> featureValue(const std::string& name) const override;

    ML::MultiArray melspectrogram_features;
};

class TextDecoderInput : public ML::FeatureProvider {
public:
    // All seven parameters have the same type, so the compiler cannot notice two swapped
    // arguments; keep to the order of the fields below.
    TextDecoderInput(ML::MultiArray input_ids, ML::MultiArray cache_length, ML::MultiArray key_cache,
                     ML::MultiArray value_cache, ML::MultiArray kv_cache_update_mask,
                     ML::MultiArray encoder_output_embeds, ML::MultiArray decoder_key_padding_mask);
    std::set<std::string> featureNames() const override;
    std::optional<ML::FeatureValue> featureValue(const std::string& name) const override;

    ML::MultiArray input_ids;
    ML::MultiArray cache_length;
    // The decoder returns its additions separately, as key_cache_updates and value_cache_updates.
    // Nothing in these classes merges them into the two cache fields.
    ML::MultiArray key_cache;
    ML::MultiArray value_cache;
    ML::MultiArray kv_cache_update_mask;
    // Carries the same feature name as the encoder's output, so
    // AudioEncoderOutput::encoder_output_embeds() supplies it without renaming.
    ML::MultiArray encoder_output_embeds;
    ML::MultiArray decoder_key_padding_mask;
};

// Input of the optional prefill model, whose results are read through
// TextDecoderCachePrefillOutput.
class TextDecoderCachePrefillInput : public ML::FeatureProvider {
public:
    TextDecoderCachePrefillInput(ML::MultiArray task, ML::MultiArray language)
        : task(std::move(task)), language(std::move(language)) {}
    std::set<std::string> featureNames() const override;
    std::optional<ML::FeatureValue> featureValue(const std::string& name) const override;

    ML::MultiArray task;
    ML::MultiArray language;
};

// The common part of the output providers: forwarding to the wrapped provider, and reading a
// feature that a prediction of that model always returns (ModelError when it does not).
class ModelOutput : public ML::FeatureProvider {
public:
    // The derived outputs inherit this constructor, so each can be wrapped directly around a
    // prediction's features. Nothing is checked here: a missing feature shows only when its
    // accessor is called.
    explicit ModelOutput(ML::DictionaryFeatureProvider features) : provider(std::move(features)) {}
    std::set<std::string> featureNames() const override { return provider.featureNames(); }
    // Answers empty for a name the dictionary lacks, whereas the typed accessors built on
    // required() throw.
    std::optional<ML::FeatureValue> featureValue(const std::string& name) const override {
        return provider.featureValue(name);
    }

    // Public, so features without a typed accessor can still be read by name.
    ML::DictionaryFeatureProvider provider;

protected:
    // Throws ModelError with kind predictionFailed when the dictionary has no array under the
    // name.
    ML::MultiArray required(const std::string& name) const;
};

class MelSpectrogramOutput : public ModelOutput {
public:
    using ModelOutput::ModelOutput;
    static MelSpectrogramOutput fromArrays(ML::MultiArray melspectrogram_features);
    ML::MultiArray melspectrogramFeatures() const { return required("melspectrogram_features"); }
    // Converts element by element into a new array on every call, so keep the result when reading
    // many values. Writing to it leaves the model's output unchanged.
    ML::MultiArray melspectrogram_featuresShapedArray() const {
        return float16ShapedArray(melspectrogramFeatures());
    }
};

class AudioEncoderOutput : public ModelOutput {
public:
    using ModelOutput::ModelOutput;
    static AudioEncoderOutput fromArrays(ML::MultiArray encoder_output_embeds);
    ML::MultiArray encoder_output_embeds() const { return required("encoder_output_embeds"); }
    ML::MultiArray encoder_output_embedsShapedArray() const {
        return float16ShapedArray(encoder_output_embeds());
    }
};

// Three features are required and one is optional; only the optional one can be asked for without
// risking a ModelError when it is absent.
class TextDecoderOutput : public ModelOutput {
public:
    using ModelOutput::ModelOutput;
    static TextDecoderOutput fromArrays(ML::MultiArray logits, ML::MultiArray key_cache_updates,
                                        ML::MultiArray value_cache_updates);
    ML::MultiArray logits() const { return required("logits"); }
    ML::MultiArray key_cache_updates() const { return required("key_cache_updates"); }
    ML::MultiArray value_cache_updates() const { return required("value_cache_updates"); }
    // Only decoders that support word timestamps return it.
    std::optional<ML::MultiArray> alignment_heads_weights() const {
        // Asks the dictionary directly instead of using required(), so callers must test the
        // result before using it.
        return provider.multiArray("alignment_heads_weights");
    }
    // Converts the whole logits array each time; fetch it once per prediction rather than once per
    // token looked up.
    ML::MultiArray logitsShapedArray() const { return float16ShapedArray(logits()); }
    ML::MultiArray key_cache_updatesShapedArray() const { return float16ShapedArray(key_cache_updates()); }
    ML::MultiArray value_cache_updatesShapedArray() const {
        return float16ShapedArray(value_cache_updates());
    }
    // Empty exactly when alignment_heads_weights() is empty.
    std::optional<ML::MultiArray> alignment_heads_weightsShapedArray() const;
};

// Its features end in _prefill where the decoder's end in _updates, so a dictionary from one model
// does not satisfy the accessors of the other.
class TextDecoderCachePrefillOutput : public ModelOutput {
public:
    using ModelOutput::ModelOutput;
    static TextDecoderCachePrefillOutput fromArrays(ML::MultiArray key_cache_prefill,
                                                    ML::MultiArray value_cache_prefill);
    ML::MultiArray key_cache_prefill() const { return required("key_cache_prefill"); }
    ML::MultiArray value_cache_prefill() const { return required("value_cache_prefill"); }
    // As with the other ShapedArray forms, a missing feature throws before any conversion starts.
    ML::MultiArray key_cache_prefillShapedArray() const { return float16ShapedArray(key_cache_prefill()); }
    ML::MultiArray value_cache_prefillShapedArray() const {
        return float16ShapedArray(value_cache_prefill());
    }
};

} // namespace dz
