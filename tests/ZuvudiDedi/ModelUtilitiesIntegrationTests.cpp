/*
 * Runs the model lookup on real folder trees and then loads a model through the path it finds. The
 * fixture gives a test its own temporary root, and table rows build small trees below it whose
 * expected answers are relative paths. Lookup by name falls back to the compiled model's path when
 * nothing matches, while lookup without a name answers nullopt. The last test writes a manifest,
 * registers a factory for its kind, loads the folder and asks for dimensions, in that order.
 */
#include "ZuvudiDedi/ModelUtilities.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace ZuvudiDedi {
namespace {

namespace fs = std::filesystem;

// Place of the model file inside a package. The lookup answers this inner file for a package, not
// the .mlpackage folder, whereas a compiled model is answered as its folder.
const std::string packageFile = "Data/com.apple.CoreML/model.mlmodel";

class ModelFolderTest : public ::testing::Test {
protected:
    // Process id and test name together keep tests running at the same time in separate trees. The
    // root is cleared before use because a run that was killed skips TearDown, and a later process
    // can get the same id.
    void SetUp() override {
        root = fs::temp_directory_path() / ("zuvudi-models-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root);
    }
    void TearDown() override { fs::remove_all(root); }

    // A folder under root holding the given relative entries; a trailing "/" makes a folder,
    // anything else a small file.
    fs::path makeFolder(const std::string& name, const std::vector<std::string>& entries) {
        const fs::path folder = root / name;
        fs::create_directories(folder);
        for (const std::string& entry : entries) {
            if (entry.ends_with("/")) {
                fs::create_directories(folder / entry);
            } else {
                // An ofstream does not create folders and fails without an exception, so without
                // this step the entry would silently be missing from the tree.
                fs::create_directories((folder / entry).parent_path());
                std::ofstream(folder / entry) << "x";
            }
        }
        return folder;
    }

    fs::path root;
};

TEST_F(ModelFolderTest, NamedModelPrefersCompiledOverPackage) {
    const std::string compiled = "AudioEncoder.mlmodelc/";
    const std::string package = "AudioEncoder.mlpackage/" + packageFile;
    struct Case {
        std::string name;
        std::vector<std::string> entries;
        std::string expected; // relative to the folder
    };
    // When the folder has nothing usable, the expected answer is still the compiled path, although
    // nothing exists there. A caller therefore cannot take the returned path as proof that a model
    // was found.
    const std::vector<Case> cases = {
        {"both", {compiled, package}, "AudioEncoder.mlmodelc"},
        {"compiledOnly", {compiled}, "AudioEncoder.mlmodelc"},
        {"packageOnly", {package}, "AudioEncoder.mlpackage/" + packageFile},
        {"empty", {}, "AudioEncoder.mlmodelc"},
        // A package without its model file does not count.
        {"hollowPackage", {"AudioEncoder.mlpackage/"}, "AudioEncoder.mlmodelc"},
        {"otherModel", {"TextDecoder.mlmodelc/"}, "AudioEncoder.mlmodelc"},
    };
    for (const Case& c : cases) {
        // The row's name becomes its folder, so names must differ within a test; otherwise the
        // entries of two rows would mix.
        const fs::path folder = makeFolder(c.name, c.entries);
        EXPECT_EQ(ModelUtilities::detectModelURL(folder, "AudioEncoder"), folder / c.expected) << c.name;
        // The third argument switches the search of subfolders. Passing false has to agree with
        // leaving it out.
        EXPECT_EQ(ModelUtilities::detectModelURL(folder, "AudioEncoder", false), folder / c.expected)
            << c.name;
    }
}

TEST_F(ModelFolderTest, RecursiveSearchFindsNestedCompiledModels) {
    struct Case {
        std::string name;
        std::vector<std::string> entries;
        std::string expected;
    };
    // A match at the top wins over a deeper one. In the name order row b is created before a, yet
    // a is expected, so creation order must not matter. The package row holds a complete package
    // that the plain lookup would accept, but the recursive search answers the compiled default
    // instead.
    const std::vector<Case> cases = {
        {"direct", {"TextDecoder.mlmodelc/", "deep/TextDecoder.mlmodelc/"}, "TextDecoder.mlmodelc"},
        {"nested", {"a/b/TextDecoder.mlmodelc/", "a/other.txt"}, "a/b/TextDecoder.mlmodelc"},
        {"firstInNameOrder",
         {"b/TextDecoder.mlmodelc/", "a/TextDecoder.mlmodelc/"},
         "a/TextDecoder.mlmodelc"},
        {"packageIgnored", {"TextDecoder.mlpackage/" + packageFile}, "TextDecoder.mlmodelc"},
        {"none", {"x/y/"}, "TextDecoder.mlmodelc"},
    };
    for (const Case& c : cases) {
        const fs::path folder = makeFolder(c.name, c.entries);
        EXPECT_EQ(ModelUtilities::detectModelURL(folder, "TextDecoder", true), folder / c.expected) << c.name;
    }
    // A folder that does not exist answers the default place.
    EXPECT_EQ(ModelUtilities::detectModelURL(root / "absent", "TextDecoder", true),
              root / "absent" / "TextDecoder.mlmodelc");
}

TEST_F(ModelFolderTest, FirstModelOfAFolder) {
    struct Case {
        std::string name;
        std::vector<std::string> entries;
        std::optional<std::string> expected;
    };
    // Kind ranks before name: Z.mlmodelc wins over A.mlpackage. Names decide only between models
    // of the same kind, again regardless of the order in which they were created.
    const std::vector<Case> cases = {
        {"compiledBeatsPackage", {"A.mlpackage/" + packageFile, "Z.mlmodelc/"}, "Z.mlmodelc"},
        {"packageOnly", {"M.mlpackage/" + packageFile, "notes.txt"}, "M.mlpackage/" + packageFile},
        {"nameOrder", {"B.mlmodelc/", "A.mlmodelc/"}, "A.mlmodelc"},
        {"nothing", {"readme.md", "sub/"}, std::nullopt},
    };
    for (const Case& c : cases) {
        const fs::path folder = makeFolder(c.name, c.entries);
        const auto found = ModelUtilities::detectModelURL(folder);
        if (c.expected) {
            EXPECT_EQ(found, folder / *c.expected) << c.name;
        } else {
            EXPECT_EQ(found, std::nullopt) << c.name;
        }
    }
    EXPECT_EQ(ModelUtilities::detectModelURL(root / "absent"), std::nullopt);
}

// The dimension queries of a model loaded from its folder answer what the manifest declares.
class ManifestOnlyModel : public ML::Model {
public:
    ManifestOnlyModel(ML::ModelDescription d, ML::ModelConfiguration c) : ML::Model(std::move(d), c) {}
    // An empty result is enough here, since the test reads only the model's description.
    ML::DictionaryFeatureProvider predict(const Inputs&) const override { return {}; }
};

TEST_F(ModelFolderTest, DimensionsOfALoadedModelFollowItsManifest) {
    // The kind has to be registered before the load below, and its text must equal the "kind"
    // entry in the manifest, which selects this factory.
    ML::Model::registerKind("test.manifestOnly",
                            [](const ML::ModelFolder& folder, const ML::ModelConfiguration& c) {
                                // Taking the description from the manifest means that the
                                // dimensions checked below come from the JSON text and not from
                                // values set in C++.
                                return std::make_shared<ManifestOnlyModel>(folder.manifest.description(), c);
                            });
    const fs::path folder = makeFolder("variant", {"TextDecoder.mlmodelc/"});
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the load reads it.
    std::ofstream(folder / "TextDecoder.mlmodelc" / "model.json")
        << R"({"format": 1, "kind": "test.manifestOnly",
      "inputs": [{"name": "key_cache", "dataType": "Float16", "shape": [1, 1536, 1, 224]}],
      "outputs": [{"name": "logits", "dataType": "Float16", "shape": [1, 1, 51865]},
                  {"name": "alignment_heads_weights", "dataType": "Float16", "shape": [1, 1500]}]})";
    const auto model = ML::Model::load(ModelUtilities::detectModelURL(folder, "TextDecoder"));
    // Positions count from 0: in [1, 1536, 1, 224] position 3 is 224 and position 1 is 1536.
    EXPECT_EQ(ModelUtilities::getModelInputDimension(model, "key_cache", 3), 224);
    EXPECT_EQ(ModelUtilities::getModelInputDimension(model, "key_cache", 1), 1536);
    EXPECT_EQ(ModelUtilities::getModelOutputDimension(model, "logits", 2), 51865);
    EXPECT_EQ(ModelUtilities::getModelOutputDimension(model, "alignment_heads_weights", 0), 1);
    // A name that the manifest does not declare answers nullopt instead of throwing.
    EXPECT_EQ(ModelUtilities::getModelOutputDimension(model, "key_cache_updates", 0), std::nullopt);
}

} // namespace
} // namespace ZuvudiDedi
