/*
 * Tests how ML::Model loads a model folder, checks features on their way in and out of a
 * prediction, reports failures and settles its thread count. The fixture registers two small model
 * kinds and makes a fresh folder for each test. A test writes a model.json there, and the
 * manifest's "kind" string picks the factory that load runs. Calls then go through prediction,
 * which checks the features around the model's own predict. Prediction failures are compared by
 * their full message, so rewording one in the library breaks these tests.
 */
#include <gtest/gtest.h>

#include <sched.h>

#include <cstdlib>

#include <filesystem>
#include <fstream>

#include "Platform/ML/Model.h"

namespace {

namespace fs = std::filesystem;

// A model that doubles its Float32 input "x" of shape [1, 4] into "y".
class DoublingModel : public ML::Model {
public:
    DoublingModel(ML::ModelDescription d, ML::ModelConfiguration c) : ML::Model(std::move(d), c) {}
    ML::DictionaryFeatureProvider predict(const Inputs& inputs) const override {
        // The manifest marks "x" as required, so prediction rejects a call without it before this
        // lookup runs.
        ML::MultiArray x = inputs.at("x");
        ML::MultiArray y({1, 4}, ML::MultiArrayDataType::Float32);
        for (int i = 0; i < 4; ++i) y.setValue({0, i}, 2 * x.value({0, i}));
        return ML::DictionaryFeatureProvider({{"y", y}});
    }
};

// A model whose output breaks its own feature table.
class BrokenModel : public ML::Model {
public:
    BrokenModel(ML::ModelDescription d, ML::ModelConfiguration c) : ML::Model(std::move(d), c) {}
    ML::DictionaryFeatureProvider predict(const Inputs&) const override {
        // Type and element count match the declared [1, 4] output; only the rank differs, so the
        // output check has to compare whole shapes.
        return ML::DictionaryFeatureProvider({{"y", ML::MultiArray({4}, ML::MultiArrayDataType::Float32)}});
    }
};

class ModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        // SetUp runs before each test, so within one process registerKind must accept a name that
        // is already registered.
        ML::Model::registerKind("test.doubling",
                                [](const ML::ModelFolder& folder, const ML::ModelConfiguration& c) {
                                    return std::make_shared<DoublingModel>(folder.manifest.description(), c);
                                });
        ML::Model::registerKind("test.broken",
                                [](const ML::ModelFolder& folder, const ML::ModelConfiguration& c) {
                                    return std::make_shared<BrokenModel>(folder.manifest.description(), c);
                                });
        // The process id keeps test processes running at the same time out of each other's
        // folders.
        folder = fs::temp_directory_path() / ("ml-model-test-" + std::to_string(::getpid()));
        // Clears what an earlier process with the same id may have left after ending without
        // TearDown.
        fs::remove_all(folder);
        fs::create_directories(folder / "Doubling.mlmodelc");
    }
    void TearDown() override { fs::remove_all(folder); }

    fs::path writeModel(const std::string& json) {
        // The temporary stream closes at the end of this statement, so the text is on file before
        // load reads it. Opening truncates, so a second call in the same test replaces the
        // manifest.
        std::ofstream(folder / "Doubling.mlmodelc" / "model.json") << json;
        return folder / "Doubling.mlmodelc";
    }

    fs::path folder;
};

const char* doublingManifest = R"({"format": 1, "kind": "test.doubling",
  "inputs": [{"name": "x", "dataType": "Float32", "shape": [1, 4]},
             {"name": "bias", "dataType": "Float32", "shape": [4], "optional": true}],
  "outputs": [{"name": "y", "dataType": "Float32", "shape": [1, 4]}]})";

TEST_F(ModelTest, PredictionRunsOnValidInputsAndDescriptionComesFromTheManifest) {
    auto model = ML::Model::load(writeModel(doublingManifest));
    const ML::FeatureDescription* x = model->description().input("x");
    // Must be fatal, since the next line dereferences the pointer.
    ASSERT_TRUE(x);
    EXPECT_EQ(x->multiArrayConstraint->shape, (std::vector<int>{1, 4}));
    EXPECT_TRUE(model->description().input("bias")->isOptional);
    EXPECT_EQ(model->description().metadata.at("kind"), "test.doubling");

    ML::MultiArray input({1, 4}, ML::MultiArrayDataType::Float32);
    // Both 1.25 and its double 2.5 are exact in binary floating point, so the result can be
    // compared without a tolerance. The optional "bias" is left out of the call on purpose.
    input.setValue({0, 3}, 1.25);
    auto output = model->prediction(ML::DictionaryFeatureProvider({{"x", input}}));
    EXPECT_EQ(output.multiArray("y")->value({0, 3}), 2.5);
}

TEST_F(ModelTest, BadInputsGiveThePredictionError) {
    auto model = ML::Model::load(writeModel(doublingManifest));
    struct Case {
        const char* what;
        ML::DictionaryFeatureProvider input;
        const char* message;
    };
    // Each case breaks one rule. "X" against "x" shows that names are case-sensitive, and the [4]
    // array holds as many elements as [1, 4], so counting them would not catch it.
    const Case cases[] = {
        {"missing",
         ML::DictionaryFeatureProvider({{"X", ML::MultiArray({1, 4}, ML::MultiArrayDataType::Float32)}}),
         "Input feature \"x\" is required but not given"},
        {"type",
         ML::DictionaryFeatureProvider({{"x", ML::MultiArray({1, 4}, ML::MultiArrayDataType::Int32)}}),
         "Input feature \"x\" must be of type Float32, not Int32"},
        {"shape",
         ML::DictionaryFeatureProvider({{"x", ML::MultiArray({4}, ML::MultiArrayDataType::Float32)}}),
         "Input feature \"x\" must have shape [1, 4], not [4]"},
        {"not an array", ML::DictionaryFeatureProvider({{"x", ML::FeatureValue::fromInt64(3)}}),
         "Input feature \"x\" must be a multi-array, not Int64"},
    };
    for (const Case& c : cases) {
        try {
            model->prediction(c.input);
            // Records a failure without leaving the test, so the remaining cases still run.
            ADD_FAILURE() << c.what << ": no error";
        } catch (const ML::ModelError& error) {
            EXPECT_EQ(error.kind(), ML::ModelErrorKind::predictionFailed) << c.what;
            EXPECT_EQ(error.localizedDescription(), c.message) << c.what;
        }
    }
}

TEST_F(ModelTest, OutputsThatBreakTheDescriptionArePredictionErrors) {
    std::string manifest = doublingManifest;
    // 13 is the length of "test.doubling"; the quotes around it stay, so the JSON remains valid
    // and only the factory changes.
    manifest.replace(manifest.find("test.doubling"), 13, "test.broken");
    auto model = ML::Model::load(writeModel(manifest));
    try {
        // The input is valid, so the error can come only from the check on the output.
        model->prediction(
            ML::DictionaryFeatureProvider({{"x", ML::MultiArray({1, 4}, ML::MultiArrayDataType::Float32)}}));
        ADD_FAILURE() << "no error";
    } catch (const ML::ModelError& error) {
        EXPECT_EQ(error.kind(), ML::ModelErrorKind::predictionFailed);
        EXPECT_EQ(error.localizedDescription(),
                  "The model produced output \"y\" as Float32[4], not as declared");
    }
}

TEST_F(ModelTest, BadManifestsGiveLoadErrors) {
    // Runs from broken JSON through a wrong root type, format, kind and missing list to bad
    // features. In the 65536 case each dimension fits an int, but the product is 2^48, beyond 32
    // bits. The last case repeats a feature name.
    const char* manifests[] = {
        "",
        "{",
        "[]",
        R"({"format": 2, "kind": "test.doubling", "inputs": [], "outputs": []})",
        R"({"format": 1, "kind": "no.such.kind", "inputs": [], "outputs": []})",
        R"({"format": 1, "kind": "test.doubling", "outputs": []})",
        R"({"format": 1, "kind": "test.doubling", "inputs": [{"name": "x", "dataType": "Float8", "shape": [1]}], "outputs": []})",
        R"({"format": 1, "kind": "test.doubling", "inputs": [{"name": "x", "dataType": "Int32", "shape": [0]}], "outputs": []})",
        R"({"format": 1, "kind": "test.doubling", "inputs": [{"name": "x", "dataType": "Int32", "shape": [65536, 65536, 65536]}], "outputs": []})",
        R"({"format": 1, "kind": "test.doubling", "inputs": [{"name": "x", "dataType": "Int32", "shape": [1]}, {"name": "x", "dataType": "Int32", "shape": [1]}], "outputs": []})",
    };
    for (const char* manifest : manifests) {
        try {
            ML::Model::load(writeModel(manifest));
            ADD_FAILURE() << manifest;
        } catch (const ML::ModelError& error) {
            EXPECT_EQ(error.kind(), ML::ModelErrorKind::loadFailed) << manifest;
        }
    }
    EXPECT_THROW(ML::Model::load(folder / "Missing.mlmodelc"), ML::ModelError);
}

// The count a model runs on: the configuration's, exactly (no cap at the processor count); by
// default the processors of the affinity mask (a container or taskset may allow fewer than the
// machine has); PARLANDIO_THREADS overrides both when it holds a sane count.
TEST_F(ModelTest, ThreadCountComesFromConfigurationAffinityAndEnvironment) {
    const fs::path path = writeModel(doublingManifest);
    ::unsetenv("PARLANDIO_THREADS");
    // Loads the model anew on each call, so every check sees the environment and affinity in force
    // at that moment.
    const auto threads = [&](int configured) {
        return ML::Model::load(path, {ML::ComputeUnits::cpuOnly, configured})->threadCount();
    };
    EXPECT_EQ(threads(3), 3);
    EXPECT_EQ(threads(64), 64);

    cpu_set_t original;
    ASSERT_EQ(::sched_getaffinity(0, sizeof original, &original), 0);
    // A configured count of 0 asks for the default.
    EXPECT_EQ(threads(0), CPU_COUNT(&original));
    cpu_set_t single;
    CPU_ZERO(&single);
    // Picks the lowest processor already allowed, since the kernel may refuse one outside the
    // permitted set: a mask of {2, 3} becomes {2}.
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &original)) {
            CPU_SET(cpu, &single);
            break;
        }
    ASSERT_EQ(::sched_setaffinity(0, sizeof single, &single), 0);
    EXPECT_EQ(threads(0), 1);
    EXPECT_EQ(ML::availableProcessorCount(), 1);
    // The mask outlives the test body, so it is put back before the remaining checks and later
    // tests.
    ASSERT_EQ(::sched_setaffinity(0, sizeof original, &original), 0);

    ::setenv("PARLANDIO_THREADS", "5", 1);
    EXPECT_EQ(threads(3), 5);
    EXPECT_EQ(threads(0), 5);
    // Falling back to the configured 3 shows the variable was ignored. "4x" must be rejected as a
    // whole, not read as 4.
    for (const char* ignored : {"", "0", "-2", "4x", "two", "100000"}) {
        ::setenv("PARLANDIO_THREADS", ignored, 1);
        EXPECT_EQ(threads(3), 3) << '"' << ignored << '"';
    }
    ::unsetenv("PARLANDIO_THREADS");
}

} // namespace
