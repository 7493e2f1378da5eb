/*
 * Checks the dimension queries, the prediction helper and the text forms of the compute units
 * without touching the disk. decoderLikeModel builds a description in memory that mixes shaped
 * features with ones that have no shape, and the first two tests share that builder. The queries
 * only read the description, while the prediction test really runs the model's addition. Failures
 * are expected in two forms: the queries answer nullopt, and a prediction throws.
 */
#include "ZuvudiDedi/ModelPrediction.h"
#include "ZuvudiDedi/ModelUtilities.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ZuvudiDedi {
namespace {

// Leaves the feature's type at its default and sets only the constraint, which is where the
// queries find the shape.
ML::FeatureDescription multiArrayFeature(const std::string& name, std::vector<int> shape,
                                         ML::MultiArrayDataType type = ML::MultiArrayDataType::Float16) {
    ML::FeatureDescription feature;
    feature.name = name;
    feature.multiArrayConstraint = ML::MultiArrayConstraint{std::move(shape), type};
    return feature;
}

// A model built from a description alone; it adds its two Float32 [1, 2] inputs.
class DescribedModel : public ML::Model {
public:
    explicit DescribedModel(ML::ModelDescription description) : ML::Model(std::move(description), {}) {}
    ML::DictionaryFeatureProvider predict(const Inputs& inputs) const override {
        // The shape is fixed at [1, 2], so the loop visits just [0, 0] and [0, 1].
        ML::MultiArray sum({1, 2}, ML::MultiArrayDataType::Float32);
        for (int i = 0; i < 2; ++i)
            sum.setValue({0, i}, inputs.at("a").value({0, i}) + inputs.at("b").value({0, i}));
        return ML::DictionaryFeatureProvider({{"sum", sum}});
    }
};

std::shared_ptr<DescribedModel> decoderLikeModel() {
    ML::ModelDescription d;
    // Each feature is taken by value because the elements of an initializer list are const, and
    // the loop still has to set isOptional.
    for (auto f : {multiArrayFeature("a", {1, 2}, ML::MultiArrayDataType::Float32),
                   multiArrayFeature("b", {1, 2}, ML::MultiArrayDataType::Float32),
                   multiArrayFeature("key_cache", {1, 1536, 1, 224})}) {
        // With key_cache optional, a prediction may pass only a and b. Those two stay required,
        // which the missing input case below depends on.
        f.isOptional = f.name == "key_cache";
        d.inputDescriptionsByName[f.name] = f;
    }
    d.outputDescriptionsByName["sum"] = multiArrayFeature("sum", {1, 2}, ML::MultiArrayDataType::Float32);
    d.outputDescriptionsByName["logits"] = multiArrayFeature("logits", {1, 1, 51865});
    ML::FeatureDescription text;
    text.name = "label";
    text.type = ML::FeatureType::string;
    d.outputDescriptionsByName["label"] = text;
    // Unlike the label, this feature keeps the default type but has no constraint, so the two
    // cover different reasons for having no dimension to report.
    ML::FeatureDescription unconstrained;
    unconstrained.name = "loose";
    d.outputDescriptionsByName["loose"] = unconstrained;
    return std::make_shared<DescribedModel>(d);
}

TEST(ModelDimensions, QueriesReadTheDescribedShapes) {
    const auto model = decoderLikeModel();
    struct Case {
        bool output;
        std::string name;
        std::ptrdiff_t position;
        std::optional<int> expected;
    };
    // The shape of logits is [1, 1, 51865], so positions 0 to 2 are valid, and 3 and -1 lie just
    // outside its two ends.
    const std::vector<Case> cases = {
        {false, "key_cache", 1, 1536},      {false, "key_cache", 3, 224},
        {true, "logits", 2, 51865},         {true, "logits", 0, 1},
        {false, "logits", 2, std::nullopt},                                   // an output, asked as an input
        {true, "missing", 0, std::nullopt}, {true, "label", 0, std::nullopt}, // not a multi-array
        {true, "loose", 0, std::nullopt},                                     // no shape constraint
        {true, "logits", 3, std::nullopt},  {true, "logits", -1, std::nullopt}, // outside the shape
    };
    for (const Case& c : cases) {
        const auto answer = c.output
                                ? ModelUtilities::getModelOutputDimension(model.get(), c.name, c.position)
                                : ModelUtilities::getModelInputDimension(model.get(), c.name, c.position);
        EXPECT_EQ(answer, c.expected) << c.name << "[" << c.position << "]";
        // The second spelling of the query names must give the same answers as the first, nullopt
        // included.
        const auto alias = c.output ? ModelUtilities::getModelOutputDimention(model.get(), c.name, c.position)
                                    : ModelUtilities::getModelInputDimention(model.get(), c.name, c.position);
        EXPECT_EQ(alias, answer);
    }
    // A null model is a permitted argument and answers nullopt, whether it comes as an empty
    // shared_ptr or as nullptr.
    EXPECT_EQ(ModelUtilities::getModelInputDimension(std::shared_ptr<ML::Model>(), "key_cache", 1),
              std::nullopt);
    EXPECT_EQ(ModelUtilities::getModelOutputDimension(nullptr, "logits", 2), std::nullopt);
}

TEST(ModelPrediction, RunsOnTheCallingThreadAndPassesErrorsOn) {
    const auto model = decoderLikeModel();
    ML::MultiArray a({1, 2}, ML::MultiArrayDataType::Float32);
    ML::MultiArray b({1, 2}, ML::MultiArrayDataType::Float32);
    // Only element [0, 1] is set in both inputs, giving 1.5 + 2.0 = 3.5. These values are exact in
    // Float32, so comparing for equality is sound.
    a.setValue({0, 1}, 1.5);
    b.setValue({0, 1}, 2.0);
    const auto output = asyncPrediction(*model, ML::DictionaryFeatureProvider({{"a", a}, {"b", b}}));
    EXPECT_EQ(output.multiArray("sum")->value({0, 1}), 3.5);

    try {
        asyncPrediction(*model, ML::DictionaryFeatureProvider({{"a", a}}));
        // FAIL records the failure and returns from the test; it throws nothing by default, so the
        // handler below cannot mistake it for the expected error.
        FAIL() << "a missing input must fail";
    } catch (const ML::ModelError& error) {
        EXPECT_EQ(error.kind(), ML::ModelErrorKind::predictionFailed);
        // The message has to name the missing input, in quotes, so that the caller can tell which
        // one was left out.
        EXPECT_NE(std::string(error.what()).find("\"b\""), std::string::npos) << error.what();
    }
}

TEST(ComputeUnits, TextForms) {
    struct Case {
        int raw;
        std::string description;
        std::string displayName;
    };
    const std::vector<Case> cases = {
        {0, "cpuOnly", "CPU"},     {1, "cpuAndGPU", "GPU"},
        {2, "all", "All"},         {3, "cpuAndNeuralEngine", "Neural Engine"},
        {7, "unknown", "Unknown"}, {-1, "unknown", "Unknown"},
    };
    for (const Case& c : cases) {
        // The cast also produces values outside 0 to 3, here 7 and -1, for which both functions
        // must fall back to their unknown text.
        const auto units = static_cast<ML::ComputeUnits>(c.raw);
        EXPECT_EQ(description(units), c.description) << c.raw;
        EXPECT_EQ(displayName(units), c.displayName) << c.raw;
    }
}

} // namespace
} // namespace ZuvudiDedi
