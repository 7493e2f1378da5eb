/*
 * Checks the typed wrappers around model inputs and outputs, and predictions that carry state
 * between calls. The wrappers expose arrays under fixed feature names, hand out the same storage
 * they were given, and throw when a required output is missing. For state, a small model adds each
 * input to a sum held in the caller's PredictionState, so the result shows which state a call
 * used. A variant without state support must refuse both making a state and predicting with one.
 */
#include <gtest/gtest.h>

#include "DuduvizIze/Core/FeatureProviders.h"
#include "Platform/ML/Model.h"
#include "ZuvudiDedi/ModelPrediction.h"

using dz::AudioEncoderOutput;
using dz::MelSpectrogramInput;
using dz::TextDecoderCachePrefillInput;
using dz::TextDecoderCachePrefillOutput;
using dz::TextDecoderInput;
using dz::TextDecoderOutput;
using ML::MultiArray;
using ML::MultiArrayDataType;

namespace {

// A one-element Int32 array, the shape and type that the summing model declares for both its input
// and its output.
MultiArray ints(int value) {
    MultiArray array({1}, MultiArrayDataType::Int32);
    array.setValue(0, value);
    return array;
}

// A stateful model: it adds its input to a running sum kept in the caller's state.
class SummingModel : public ML::Model {
public:
    // description() is static, so it can be called here before the base class has been
    // constructed.
    SummingModel() : ML::Model(description(), {}) {}
    // Each call creates a new zero buffer, so two states never share a sum.
    std::shared_ptr<ML::PredictionState> makeState() const override {
        auto state = std::make_shared<ML::PredictionState>();
        state->buffers.emplace("sum", ints(0));
        return state;
    }

protected:
    // Throws so that a call taking the form without state by mistake fails instead of returning a
    // plausible sum.
    ML::DictionaryFeatureProvider predict(const Inputs&) const override {
        throw ML::ModelError(ML::ModelErrorKind::predictionFailed, "stateful only");
    }
    ML::DictionaryFeatureProvider predict(const Inputs& inputs, ML::PredictionState& state) const override {
        // Has to refer to the buffer inside the state, since the updated sum is what the next call
        // reads. With input 5 the buffer goes from 0 to 5 and then to 10.
        MultiArray& sum = state.buffers.at("sum");
        sum.setValue(0, sum.value(0) + inputs.at("x").value(0));
        ML::DictionaryFeatureProvider out;
        // The output gets its own copy; sharing the buffer would let a later prediction change a
        // result already returned.
        out.set("sum", sum.copy());
        return out;
    }

private:
    static ML::ModelDescription description() {
        ML::ModelDescription d;
        d.inputDescriptionsByName["x"] = {"x", ML::FeatureType::multiArray, false,
                                          ML::MultiArrayConstraint{{1}, MultiArrayDataType::Int32}};
        d.outputDescriptionsByName["sum"] = {"sum", ML::FeatureType::multiArray, false,
                                             ML::MultiArrayConstraint{{1}, MultiArrayDataType::Int32}};
        return d;
    }
};

// Goes back to the base class behaviour for both makeState and the stateful predict, past the
// overrides in SummingModel, and so acts as a model that declares the same features but supports
// no state.
class StatelessModel : public SummingModel {
public:
    std::shared_ptr<ML::PredictionState> makeState() const override { return ML::Model::makeState(); }

protected:
    ML::DictionaryFeatureProvider predict(const Inputs& inputs, ML::PredictionState& state) const override {
        return ML::Model::predict(inputs, state);
    }
};

} // namespace

TEST(FeatureProviders, InputsAnswerTheirOwnFeaturesOnly) {
    const MultiArray ids = ints(50258);
    const TextDecoderInput input(ids, ints(0), MultiArray({1, 4, 1, 8}, MultiArrayDataType::Float16),
                                 MultiArray({1, 4, 1, 8}, MultiArrayDataType::Float16),
                                 MultiArray({1, 8}, MultiArrayDataType::Int32),
                                 MultiArray({1, 4, 1, 3}, MultiArrayDataType::Float16),
                                 MultiArray({1, 8}, MultiArrayDataType::Float16));
    EXPECT_EQ(input.featureNames().size(), 7u);
    ASSERT_TRUE(input.featureValue("input_ids"));
    // The wrapper must pass on the caller's array without copying it, so later writes to ids are
    // seen through the input.
    EXPECT_TRUE(input.featureValue("input_ids")->multiArrayValue()->sharesStorage(ids));
    // Asking for a name that belongs to the output gives an empty value, not an error.
    EXPECT_FALSE(input.featureValue("logits"));
    const TextDecoderCachePrefillInput prefill(ints(0), ints(50259));
    EXPECT_EQ(prefill.featureNames(), (std::set<std::string>{"task", "language"}));
    EXPECT_EQ(prefill.featureValue("language")->multiArrayValue()->value(0), 50259);
    EXPECT_FALSE(MelSpectrogramInput(ints(1)).featureValue("melspectrogram_features"));
}

TEST(FeatureProviders, OutputsReadTheirFeaturesAndRefuseMissingOnes) {
    const auto output = TextDecoderOutput::fromArrays(MultiArray({1, 1, 5}, MultiArrayDataType::Float16),
                                                      MultiArray({1, 4, 1, 1}, MultiArrayDataType::Float16),
                                                      MultiArray({1, 4, 1, 1}, MultiArrayDataType::Float16));
    EXPECT_EQ(output.featureNames(),
              (std::set<std::string>{"logits", "key_cache_updates", "value_cache_updates"}));
    EXPECT_EQ(output.logits().shape(), (std::vector<int>{1, 1, 5}));
    // The alignment weights are optional: when not supplied they are left out of the feature names
    // and both accessors return empty. A missing required array throws, as the prefill output
    // shows below.
    EXPECT_FALSE(output.alignment_heads_weights());
    EXPECT_FALSE(output.alignment_heads_weightsShapedArray());
    EXPECT_THROW(TextDecoderCachePrefillOutput(ML::DictionaryFeatureProvider()).key_cache_prefill(),
                 ML::ModelError);
}

TEST(FeatureProviders, ShapedArrayReadsThroughStridesAsHalfPrecision) {
    // A 2 x 3 view with padded rows (row stride 4).
    const MultiArray strided({2, 3}, MultiArrayDataType::Float32, {4, 1});
    // Each element gets a different value, so reading with the wrong stride would show, and all of
    // them are exact in half precision. Element {1, 2} lies at offset 1 * 4 + 2 = 6 here but at 1
    // * 3 + 2 = 5 once the rows are packed.
    for (int row = 0; row < 2; ++row)
        for (int column = 0; column < 3; ++column) strided.setValue({row, column}, row * 10 + column + 0.5);
    const auto half = AudioEncoderOutput::fromArrays(strided).encoder_output_embedsShapedArray();
    EXPECT_EQ(half.dataType(), MultiArrayDataType::Float16);
    EXPECT_TRUE(half.isContiguous());
    EXPECT_EQ(half.value({1, 2}), 12.5);
    EXPECT_EQ(half.value({0, 1}), 1.5);
}

TEST(StatefulPrediction, StateCarriesBetweenPredictionsAndStatelessModelsRefuse) {
    const SummingModel model;
    const auto state = model.makeState();
    ML::DictionaryFeatureProvider input;
    input.set("x", ints(5));
    // The result is dropped on purpose; only the sum of 5 that it leaves in the state matters for
    // the next call.
    ZuvudiDedi::asyncPrediction(model, input, *state);
    const auto second = ZuvudiDedi::asyncPrediction(model, input, *state);
    EXPECT_EQ(second.multiArray("sum")->value(0), 10);
    // A second state starts from the beginning.
    EXPECT_EQ(ZuvudiDedi::asyncPrediction(model, input, *model.makeState()).multiArray("sum")->value(0), 5);

    const StatelessModel stateless;
    EXPECT_THROW(stateless.makeState(), ML::ModelError);
    // The input used with this empty state is valid, so the exception comes from the missing state
    // support and not from the input check.
    ML::PredictionState empty;
    EXPECT_THROW(ZuvudiDedi::asyncPrediction(stateless, input, empty), ML::ModelError);
    // Inputs are checked first, on both forms.
    EXPECT_THROW(ZuvudiDedi::asyncPrediction(model, ML::DictionaryFeatureProvider(), *state), ML::ModelError);
}
