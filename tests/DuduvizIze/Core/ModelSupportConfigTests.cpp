/*
 * Pins the device-to-model table and the functions around it by comparing whole results with
 * literal expectations. The built-in configuration, reached through builtIn(), is the reference:
 * its derived lists are fixed first, then prefix lookup by device name, then merging with a parsed
 * JSON file. Small configurations built by hand show single rules on their own. Rows in the test
 * data count from 1, while deviceSupports is indexed from 0. The logging and endpoint tests change
 * process-wide state, so each saves the old value and puts it back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "DuduvizIze/Core/Coding.h"
#include "DuduvizIze/Core/ModelSupportConfig.h"
#include "ZuvudiDedi/Logging.h"

using dz::DeviceSupport;
using dz::ModelSupport;
using dz::ModelSupportConfig;
using Strings = std::vector<std::string>;

namespace {

const ModelSupportConfig& builtIn() {
    return dz::Constants::fallbackModelSupportConfig();
}

// Takes the list by value and sorts the copy, so a list inside the shared built-in table keeps its
// order.
Strings sorted(Strings list) {
    std::sort(list.begin(), list.end());
    return list;
}

// Vector equality is order-sensitive, so the names stand in table order. They are the same 22
// names as the known models in another order, which is why row 4 has nothing disabled.
const Strings row4Supported = {"openai_whisper-tiny",
                               "openai_whisper-tiny.en",
                               "openai_whisper-base",
                               "openai_whisper-base.en",
                               "openai_whisper-small",
                               "openai_whisper-small.en",
                               "openai_whisper-large-v2",
                               "openai_whisper-large-v2_949MB",
                               "openai_whisper-large-v2_turbo",
                               "openai_whisper-large-v2_turbo_955MB",
                               "openai_whisper-large-v3",
                               "openai_whisper-large-v3_947MB",
                               "openai_whisper-large-v3_turbo",
                               "openai_whisper-large-v3_turbo_954MB",
                               "distil-whisper_distil-large-v3",
                               "distil-whisper_distil-large-v3_594MB",
                               "distil-whisper_distil-large-v3_turbo",
                               "distil-whisper_distil-large-v3_turbo_600MB",
                               "openai_whisper-large-v3-v20240930",
                               "openai_whisper-large-v3-v20240930_turbo",
                               "openai_whisper-large-v3-v20240930_626MB",
                               "openai_whisper-large-v3-v20240930_turbo_632MB"};

} // namespace

TEST(ModelSupportConfig, BuiltInTableDerivedValues) {
    const auto& config = builtIn();
    EXPECT_EQ(config.repoName, "duduvizize-coreml-fallback");
    EXPECT_EQ(config.repoVersion, "0.4");
    ASSERT_EQ(config.deviceSupports.size(), 6u);
    const Strings known = {"openai_whisper-base",
                           "openai_whisper-base.en",
                           "openai_whisper-tiny",
                           "openai_whisper-tiny.en",
                           "openai_whisper-small",
                           "openai_whisper-small.en",
                           "openai_whisper-large-v2_949MB",
                           "openai_whisper-large-v2_turbo_955MB",
                           "openai_whisper-large-v3_947MB",
                           "openai_whisper-large-v3_turbo_954MB",
                           "distil-whisper_distil-large-v3_594MB",
                           "distil-whisper_distil-large-v3_turbo_600MB",
                           "openai_whisper-large-v3-v20240930_626MB",
                           "openai_whisper-large-v3-v20240930_turbo_632MB",
                           "openai_whisper-large-v2",
                           "openai_whisper-large-v3",
                           "distil-whisper_distil-large-v3",
                           "openai_whisper-large-v2_turbo",
                           "openai_whisper-large-v3_turbo",
                           "distil-whisper_distil-large-v3_turbo",
                           "openai_whisper-large-v3-v20240930",
                           "openai_whisper-large-v3-v20240930_turbo"};
    EXPECT_EQ(config.knownModels, known);
    EXPECT_EQ(dz::Constants::knownModels(), known);
    EXPECT_EQ(config.deviceSupports[3].models.supported, row4Supported);
    EXPECT_TRUE(config.deviceSupports[3].models.disabled.empty());
    // Row 1: the 18 known models other than its four.
    const auto& row1 = config.deviceSupports[0].models;
    EXPECT_EQ(row1.disabled.size(), 18u);
    // The count alone would accept a list holding one of the row's own models, so each supported
    // name must also occur zero times among the disabled ones.
    for (const auto& model : row1.supported) {
        EXPECT_EQ(std::count(row1.disabled.begin(), row1.disabled.end(), model), 0) << model;
    }
    EXPECT_EQ(config.defaultSupport.models, (ModelSupport{"openai_whisper-base", known, {}}));
    EXPECT_TRUE(config.defaultSupport.identifiers.empty());
    EXPECT_FALSE(config.defaultSupport.chips);
}

// An identifier matches when the device name starts with it, and the longest match decides. For
// "iPad15,7" the six characters of "iPad15" match row 4, but a longer entry in row 2 wins, while
// "iPad15,3" finds nothing longer and stays with row 4.
TEST(ModelSupportConfig, LongestPrefixMatching) {
    struct Case {
        const char* device;
        const char* expectedDefault;
        std::size_t row; // 0: no match (default support)
    };
    const Case cases[] = {
        {"iPad13,16", "openai_whisper-large-v3-v20240930_626MB", 3}, // beats "iPad13,1" of row 5
        {"iPad13,1", "openai_whisper-base", 5},
        {"iPad15,7", "openai_whisper-base", 2}, // beats "iPad15" of row 4
        {"iPad15,3", "openai_whisper-large-v3-v20240930", 4},
        {"Mac14,2", "openai_whisper-large-v3-v20240930", 4},
        {"Mac16,10", "openai_whisper-large-v3-v20240930", 4},
        {"MacBookPro18,3", "openai_whisper-large-v3-v20240930_626MB", 3},
        {"Mac13,1", "openai_whisper-large-v3-v20240930_626MB", 3},
        {"iPhone11,8", "openai_whisper-tiny", 1},
        {"x86_64", "openai_whisper-base", 0},
        {"", "openai_whisper-base", 0},
        {"Mac1", "openai_whisper-base", 0}, // shorter than every identifier
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device);
        const ModelSupport support = builtIn().modelSupport(c.device);
        EXPECT_EQ(support.defaultModel, c.expectedDefault);
        // The default name can't tell which row was chosen, since rows 2 and 5 and the fallback
        // share "openai_whisper-base". Comparing the whole ModelSupport can.
        if (c.row == 0) {
            EXPECT_EQ(support, builtIn().defaultSupport.models);
            EXPECT_EQ(support.supported.size(), 22u);
            EXPECT_TRUE(support.disabled.empty());
        } else {
            EXPECT_EQ(support, builtIn().deviceSupports[c.row - 1].models);
        }
    }
}

// Requires exactly two lines, one for each lookup, in call order. A hit prints the whole
// identifier list of the winning class: "iPhone13,2" matches through "iPhone13", yet four iPad
// names appear too.
TEST(ModelSupportConfig, MatchingLogsTheMatchOrTheFallback) {
    std::vector<std::string> lines;
    auto& logger = ZuvudiDedi::Logging::shared();
    const auto saved = logger.logLevel();
    // Set to debug so that the lookup messages reach the callback.
    logger.setLogLevel(ZuvudiDedi::Logging::LogLevel::debug);
    logger.setLoggingCallback([&](const std::string& line) { lines.push_back(line); });
    builtIn().modelSupport("iPhone13,2");
    builtIn().modelSupport("x86_64");
    // The callback holds a reference to the local lines, so it must be detached before the test
    // returns; otherwise a later log call would write to a destroyed vector.
    logger.setLoggingCallback(nullptr);
    logger.setLogLevel(saved);
    EXPECT_EQ(
        lines,
        (Strings{
            R"(Matched iPhone13,2 to devices: ["iPhone13", "iPad13,1", "iPad13,2", "iPad13,18", "iPad13,19"])",
            "No device support found for x86_64, using default"}));
}

TEST(ModelSupportConfig, EquallyLongMatchesKeepTheFirstClass) {
    // Both classes list "Mac15", a tie in length for "Mac15,3", and list order settles it. Each is
    // given an empty disabled list, so the "second" found in the first class is derived: the known
    // models first and second, less its own first.
    const ModelSupportConfig config("custom", "1",
                                    {DeviceSupport{std::nullopt, {"Mac15"}, {"first", {"first"}, {}}},
                                     DeviceSupport{std::nullopt, {"Mac15"}, {"second", {"second"}, {}}}});
    EXPECT_EQ(config.modelSupport("Mac15,3").defaultModel, "first");
    EXPECT_EQ(config.deviceSupports[0].models.disabled, Strings{"second"});
}

// The file's name decides whether the built-in table joins in. With "duduvizize-coreml" the single
// class from the file comes first and takes the place of built-in row 4, so 1 + 5 = 6 rows result;
// under another name the file stands alone.
TEST(ModelSupportConfig, MergeWithTheBuiltInTable) {
    const std::string file = R"({"name": "duduvizize-coreml", "version": "1.0", "device_support": [
        {"identifiers": ["Mac15"], "models": {"default": "openai_whisper-small", "supported": ["openai_whisper-tiny"]},
         "unknown": 1}]})";
    const auto merged = ModelSupportConfig::fromJson(file);
    ASSERT_EQ(merged.deviceSupports.size(), 6u);
    // The file's own model leads, then row 4's models follow in their order without repeating it:
    // 1 + 21 = 22 names.
    Strings supported = {"openai_whisper-tiny"};
    for (const auto& model : row4Supported) {
        if (model != "openai_whisper-tiny") supported.push_back(model);
    }
    EXPECT_EQ(merged.deviceSupports[0].identifiers, Strings{"Mac15"});
    EXPECT_EQ(merged.deviceSupports[0].models.defaultModel, "openai_whisper-small");
    EXPECT_EQ(merged.deviceSupports[0].models.supported, supported);
    EXPECT_FALSE(merged.deviceSupports[0].chips);
    // Index 3 is left out because that row was replaced. Built-in rows 0 to 2 move back by one
    // behind the new class, while 4 and 5 keep their places, since the inserted row and the
    // removed one cancel out.
    for (std::size_t i : {0u, 1u, 2u, 4u, 5u}) {
        const auto& expected = builtIn().deviceSupports[i];
        const auto& got = merged.deviceSupports[i < 3 ? i + 1 : i];
        EXPECT_EQ(got.identifiers, expected.identifiers);
        EXPECT_EQ(got.models.supported, expected.models.supported);
    }
    // Mac14 is no longer listed: row 4 was replaced by the remote class.
    EXPECT_EQ(merged.modelSupport("Mac14,2").defaultModel, "openai_whisper-base");
    EXPECT_EQ(merged.modelSupport("Mac15,2").defaultModel, "openai_whisper-small");

    std::string other = file;
    other.replace(other.find("duduvizize-coreml"), 17, "someone-elses-models");
    const auto alone = ModelSupportConfig::fromJson(other);
    ASSERT_EQ(alone.deviceSupports.size(), 1u);
    // The default "openai_whisper-small" is not known here: known models are gathered from the
    // supported lists, and a default does not add itself.
    EXPECT_EQ(alone.knownModels, Strings{"openai_whisper-tiny"});
}

TEST(ModelSupportConfig, JsonRoundTripWithoutDerivedFields) {
    const ModelSupportConfig config("mine", "2",
                                    {DeviceSupport{"M9", {"Mac99"}, {"a", {"a", "b"}, {}}},
                                     DeviceSupport{std::nullopt, {"Mac98"}, {"b", {"b"}, {}}}},
                                    false);
    const auto doc = dz::coding::parseDocument(config.toJson());
    // The second class has no chips and a derived disabled list of {"a"}; neither may appear as a
    // key in the written text.
    EXPECT_EQ(Json::stringify(doc["device_support"][1]),
              R"({"identifiers":["Mac98"],"models":{"default":"b","supported":["b"]}})");
    EXPECT_EQ(Json::stringify(doc["device_support"][0]["chips"]), R"("M9")");
    const auto back = ModelSupportConfig::fromJson(config.toJson(true));
    EXPECT_EQ(back.deviceSupports, config.deviceSupports);
    EXPECT_EQ(back.deviceSupports[1].models.disabled, Strings{"a"}); // derived again, not read
    EXPECT_EQ(back.knownModels, (Strings{"a", "b"}));
}

TEST(ModelSupportConfig, BadFilesFailNamingTheKey) {
    // Paths are dotted, with zero-based indexes. Some inputs lack more than one thing, which also
    // fixes the reading order: with "chips": 3 and an empty models object the path is chips, and a
    // null identifier is reported ahead of the missing default.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"version": "1", "device_support": []})", "name"},
        {R"({"name": "x", "version": 1, "device_support": []})", "version"},
        {R"({"name": "x", "version": "1", "device_support": {}})", "device_support"},
        {R"({"name": "x", "version": "1", "device_support": [{"models": {"default": "a", "supported": []}}]})",
         "device_support[0].identifiers"},
        {R"({"name": "x", "version": "1", "device_support": [{"identifiers": [], "models": {"supported": []}}]})",
         "device_support[0].models.default"},
        {R"({"name": "x", "version": "1", "device_support": [{"chips": 3, "identifiers": [], "models": {}}]})",
         "device_support[0].chips"},
        {R"({"name": "x", "version": "1", "device_support": [{"identifiers": ["a", null], "models": {}}]})",
         "device_support[0].identifiers[1]"},
    };
    for (const auto& [json, path] : cases) {
        SCOPED_TRACE(json);
        try {
            ModelSupportConfig::fromJson(json);
            ADD_FAILURE();
        } catch (const dz::DecodingError& error) {
            EXPECT_EQ(error.codingPath(), path);
        }
    }
}

TEST(ModelUtilities, FormatModelFiles) {
    struct Case {
        Strings files;
        Strings names;
    };
    // Names come out in variant order, not alphabetically: base, medium.en, large-v2, large-v3. In
    // that case two files under openai_whisper-base give one entry and the top-level config.json
    // drops out. The folder openai_whisper-small_216MB, with a size after the variant, is expected
    // to be left out.
    const Case cases[] = {
        {{"openai_whisper-small/AudioEncoder.mlmodelc/coremldata.bin", "openai_whisper-tiny.en/config.json",
          "openai_whisper-tiny/config.json", "README.md"},
         {"openai_whisper-tiny", "openai_whisper-tiny.en", "openai_whisper-small"}},
        {{"distil-whisper_distil-large-v3/a", "openai_whisper-small_216MB/a"},
         {"distil-whisper_distil-large-v3"}},
        {{"openai_whisper-large-v3/x", "openai_whisper-base/x", "openai_whisper-base/y",
          "openai_whisper-large-v2/x", "openai_whisper-medium.en/x", "config.json"},
         {"openai_whisper-base", "openai_whisper-medium.en", "openai_whisper-large-v2",
          "openai_whisper-large-v3"}},
        {{"large", "tiny"}, {"tiny", "large"}}, // a bare name counts as its own folder
        {{}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dz::ModelUtilities::formatModelFiles(c.files), c.names);
    }
}

TEST(Constants, DefaultRemoteEndpointFollowsTheEnvironment) {
    const char* saved = std::getenv("HUB_ENDPOINT");
    // A later setenv or unsetenv may change the storage getenv points into, so the text is copied
    // first; the pointer is used afterwards just to tell unset from set.
    const std::string savedValue = saved ? saved : "";
    unsetenv("HUB_ENDPOINT");
    EXPECT_EQ(dz::Constants::defaultRemoteEndpoint(), "https://huggingface.co");
    setenv("HUB_ENDPOINT", "http://127.0.0.1:8123", 1);
    EXPECT_EQ(dz::Constants::defaultRemoteEndpoint(), "http://127.0.0.1:8123");
    setenv("HUB_ENDPOINT", "", 1);
    EXPECT_EQ(dz::Constants::defaultRemoteEndpoint(), "https://huggingface.co");
    if (saved) {
        setenv("HUB_ENDPOINT", savedValue.c_str(), 1);
    } else {
        unsetenv("HUB_ENDPOINT");
    }
}

TEST(ModelSupport, FreeFunctionsUseTheGivenOrBuiltInConfiguration) {
    const ModelSupportConfig custom("custom", "1", {DeviceSupport{std::nullopt, {"Pi"}, {"x", {"x"}, {}}}});
    EXPECT_EQ(dz::modelSupport("Pi5", &custom).defaultModel, "x");
    EXPECT_EQ(dz::modelSupport("Mac14,2").defaultModel, "openai_whisper-large-v3-v20240930");
    // The order of the disabled list is not part of this check, so both sides are sorted before
    // comparing.
    const auto [defaultModel, disabled] = dz::modelSupportPair("iPhone11,2");
    EXPECT_EQ(defaultModel, "openai_whisper-tiny");
    EXPECT_EQ(sorted(disabled), sorted(builtIn().deviceSupports[0].models.disabled));
}
