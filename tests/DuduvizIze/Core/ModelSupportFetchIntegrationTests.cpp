/*
 * Runs the loading of a model support table end to end: from a file on disk, from an address that
 * refuses connections, and from a loopback hub. Both local helpers undo their effects on scope
 * exit, so files and environment variables don't leak into later tests. Fetches that fail or find
 * nothing are expected to give the built-in table, whereas reading a local file directly reports
 * its errors by exception.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "DuduvizIze/Core/Coding.h"
#include "DuduvizIze/Core/ModelSupportFetch.h"
#include "DuduvizIze/LogCapture.h"
#include "Hub/HubTestEnvironment.h"
#include "ZuvudiDedi/Logging.h"

namespace fs = std::filesystem;
using dz::testing::LogCapture;

namespace {

// A hub address on loopback where nothing listens: every request is refused at once.
constexpr const char* refusedEndpoint = "http://127.0.0.1:1";

// The name joins the process id with the object's own address, which differs between objects alive
// at once, so parallel test processes and several folders in one process don't collide.
struct TemporaryFolder {
    fs::path path;
    TemporaryFolder() {
        path = fs::temp_directory_path() / ("dz-support-" + std::to_string(::getpid()) + "-" +
                                            std::to_string(reinterpret_cast<std::uintptr_t>(this)));
        fs::create_directories(path);
    }
    ~TemporaryFolder() {
        // The overload with an error code reports a failed removal without throwing; an exception
        // leaving this destructor would end the process.
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

struct ScopedVariable {
    std::string name;
    std::optional<std::string> saved;
    ScopedVariable(std::string variable, const char* value) : name(std::move(variable)) {
        // Copied into a string before setenv, which may invalidate the pointer from getenv. An
        // empty optional remembers that the variable was unset, so the destructor removes it
        // rather than leaving it empty.
        if (const char* old = std::getenv(name.c_str())) saved = old;
        setenv(name.c_str(), value, 1);
    }
    ~ScopedVariable() {
        if (saved) {
            setenv(name.c_str(), saved->c_str(), 1);
        } else {
            unsetenv(name.c_str());
        }
    }
};

} // namespace

TEST(ModelSupportFetch, ReadsADownloadedFile) {
    TemporaryFolder folder;
    const fs::path file = folder.path / "config.json";
    // The stream is a temporary, destroyed at the end of the statement, which flushes and closes
    // the file before it is read.
    std::ofstream(file) << R"({"name": "other", "version": "3", "device_support": [
        {"identifiers": ["Pi"], "models": {"default": "openai_whisper-tiny", "supported": ["openai_whisper-tiny"]}}]})";
    const auto config = dz::readModelSupportConfig(file);
    EXPECT_EQ(config.repoVersion, "3");
    EXPECT_EQ(config.modelSupport("Pi5").defaultModel, "openai_whisper-tiny");

    std::ofstream(file, std::ios::trunc) << R"({"name": "other", "version": "3"})";
    EXPECT_THROW(dz::readModelSupportConfig(file), dz::DecodingError);
    EXPECT_THROW(dz::readModelSupportConfig(folder.path / "missing.json"), Platform::Error);
}

TEST(ModelSupportFetch, AnUnreachableHubGivesTheBuiltInTable) {
    TemporaryFolder folder;
    LogCapture capture;
    const auto config = dz::fetchModelSupportConfig("parlandio/duduvizize-coreml", folder.path, std::nullopt,
                                                    "config.json", refusedEndpoint);
    EXPECT_EQ(config.repoName, "duduvizize-coreml-fallback");
    ASSERT_EQ(capture.lines.size(), 2u);
    EXPECT_EQ(capture.lines[0],
              "Searching for config file matching \"config.json\" in parlandio/duduvizize-coreml");
    EXPECT_EQ(capture.lines[1].rfind("Fetch model support config failed with error: ", 0), 0u)
        << capture.lines[1];
}

TEST(ModelSupportFetch, AvailableModelsOfTheDeviceFromTheFallback) {
    TemporaryFolder folder;
    ScopedVariable device("PARLANDIO_HW_MODEL", "Mac14,2");
    EXPECT_EQ(dz::deviceIdentifier(), "Mac14,2");
    // The matches come grouped in pattern order: two for *tiny*, then four for *large-v3_turbo*.
    // "openai_whisper-large-v3-v20240930_turbo" stays out because the pattern needs large-v3
    // directly followed by _turbo.
    EXPECT_EQ(dz::fetchAvailableModels("parlandio/duduvizize-coreml", {"*tiny*", "*large-v3_turbo*"},
                                       folder.path, std::nullopt, "config.json", refusedEndpoint),
              (std::vector<std::string>{
                  "openai_whisper-tiny", "openai_whisper-tiny.en", "distil-whisper_distil-large-v3_turbo",
                  "distil-whisper_distil-large-v3_turbo_600MB", "openai_whisper-large-v3_turbo",
                  "openai_whisper-large-v3_turbo_954MB"}));
    // No patterns means no models, not all of them.
    EXPECT_TRUE(dz::fetchAvailableModels("parlandio/duduvizize-coreml", {}, folder.path, std::nullopt,
                                         "config.json", refusedEndpoint)
                    .empty());
    EXPECT_EQ(dz::recommendedModels().defaultModel, "openai_whisper-large-v3-v20240930");
    EXPECT_EQ(dz::recommendedRemoteModels("parlandio/duduvizize-coreml", folder.path, std::nullopt,
                                          "config.json", refusedEndpoint)
                  .defaultModel,
              "openai_whisper-large-v3-v20240930");
}

// Against the loopback hub: the repository's own table, found by the name pattern, replaces the
// built-in one; a repository without one gives the built-in table, and of several the first counts.
TEST(ModelSupportFetch, TheRepositorysOwnTableFromTheHub) {
    HubTest::HubEnvironment hub;
    const std::string repo = "parlandio/support";
    const std::string table = R"({"name": "support", "version": "7", "device_support": [
        {"identifiers": ["Pi"], "models": {"default": "openai_whisper-base", "supported": ["openai_whisper-base"]}}]})";
    HubTest::writeTextFile(hub.served(repo) / "config.json", table);
    const auto fetched = dz::fetchModelSupportConfig(hub.api(), repo, "config.json");
    EXPECT_EQ(fetched.repoVersion, "7");
    EXPECT_EQ(fetched.modelSupport("Pi4").defaultModel, "openai_whisper-base");
    EXPECT_TRUE(fs::exists(hub.cached(repo) / "config.json"));

    EXPECT_EQ(dz::fetchModelSupportConfig(hub.api(), repo, "missing*.json").repoName,
              "duduvizize-coreml-fallback");

    std::string later = table;
    // Changes the version alone, so the two files differ just in the value the test reads back.
    later.replace(later.find("\"7\""), 3, "\"9\"");
    HubTest::writeTextFile(hub.served(repo) / "config.z.json", later);
    LogCapture capture;
    // The pattern matches both served files; version "7" shows that config.json won over
    // config.z.json.
    const auto first = dz::fetchModelSupportConfig(hub.api(), repo, "config*.json");
    EXPECT_EQ(first.repoVersion, "7");
    bool told = false;
    // Other lines may be logged around it, so the message is searched for by its beginning.
    for (const auto& line : capture.lines)
        told = told || line.rfind("Multiple config files found (2)", 0) == 0;
    EXPECT_TRUE(told);
}
