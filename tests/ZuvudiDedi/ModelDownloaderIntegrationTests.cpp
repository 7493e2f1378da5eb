// The model downloader against the loopback hub: a model from a local folder, from the cache
// without the network, by download, after a cut download, and the refusals.

#include <gtest/gtest.h>

#include "Hub/HubTestEnvironment.h"
#include "ZuvudiDedi/ModelDownloader.h"

namespace fs = std::filesystem;
using namespace HubTest;
using namespace ZuvudiDedi;

namespace {

const std::string repoId = "org/whisper-models";

class ModelDownloaderTest : public ::testing::Test {
public:
    void SetUp() override {
        // Two variants are published in one repository: tiny with a small JSON file and 3 MiB of
        // weights, and base with a JSON file only. The second one is there to show that a request
        // for tiny leaves its neighbour alone.
        const fs::path model = env.served(repoId) / "whisper" / "v2" / "tiny" / "AudioEncoder.mlmodelc";
        writeTextFile(model / "model.json", R"({"kind":"whisper.encoder"})");
        writePatternFile(model / "weights.safetensors", 3 * MiB, 11);
        writeTextFile(env.served(repoId) / "whisper" / "v2" / "base" / "AudioEncoder.mlmodelc" / "model.json",
                      "{}");
        // The limit lies between the two file sizes, so downloading tiny covers both ways of
        // serving: the weights as a large file and the JSON as an ordinary one.
        env.server().setLfsThreshold(1 * MiB);
    }

    ModelDownloader downloader() {
        // Each call builds a new downloader, so a later cache hit cannot come from something
        // remembered in the object; the files on disk have to be enough.
        return ModelDownloader(env.server().endpoint(), repoId, std::nullopt, "main", false);
    }
    // The order is version, variant, name, so this describes the folder whisper/v2/tiny.
    const ModelInfo tiny{"v2", "tiny", "whisper", ML::ComputeUnits::cpuOnly};

    std::vector<ModelState> states;
    // The callback writes into this fixture's states, and entries pile up across calls; a test
    // that resolves twice has to clear the list in between.
    ModelDownloader::ModelStateCallback record() {
        return [this](ModelState state) { states.push_back(state); };
    }
    std::size_t contentGets() {
        std::size_t count = 0;
        for (const auto& request : env.server().requests()) count += request.isContentGet() ? 1 : 0;
        return count;
    }

    HubEnvironment env;
};

// Existence is checked first, so a file that never arrived gives a plain false and is not hashed.
bool sameContent(const fs::path& a, const fs::path& b) {
    return fs::exists(a) && TestHubServer::sha256Hex(a) == TestHubServer::sha256Hex(b);
}

// Turns a refusal into its text for a one-line comparison. A call that returns normally yields
// "(no error)", so an unexpected success also shows up as a readable mismatch. Exceptions not
// derived from std::exception pass through.
std::string messageOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "(no error)";
}

} // namespace

TEST(ModelInfo, PatternDescriptionsAndBaseFolder) {
    const ModelInfo bare{std::nullopt, std::nullopt, "m", ML::ComputeUnits::cpuAndGPU};
    const ModelInfo full{"r2", "small", "m", ML::ComputeUnits::cpuAndNeuralEngine};
    // An absent version or variant drops its whole level: bare gives "m" and not "m//".
    EXPECT_EQ(bare.description(), "m");
    EXPECT_EQ(full.description(), "m/r2/small");
    EXPECT_EQ(full.downloadPattern(), "m/r2/small/*");
    // The pattern covers the folder that modelURL looks in, level for level.
    EXPECT_EQ(bare.downloadPattern(), "m/*");
    EXPECT_EQ(bare.modelURL("/base"), fs::path("/base/m"));
    EXPECT_EQ(full.modelURL("/base"), fs::path("/base/m/r2/small"));
    EXPECT_EQ(bare.debugDescription(),
              "ModelInfo(name: m, version: nil, variant: nil, computeUnit: cpuAndGPU)");
    EXPECT_EQ(full.debugDescription(),
              "ModelInfo(name: m, version: r2, variant: small, computeUnit: cpuAndNeuralEngine)");
    // The folder above the component equal to the name is the base. The parts after it need not
    // match: b and c are accepted although the model says r2 and small. Without an "m" in the path
    // there is no base.
    EXPECT_EQ(full.findBaseFolder("/a/m/b/c"), fs::path("/a"));
    EXPECT_EQ(full.findBaseFolder("/a/b"), std::nullopt);
}

TEST_F(ModelDownloaderTest, ModelFolderIsUsedWithoutAnyRequest) {
    TemporaryFolder folder;
    writeTextFile(folder.path() / "whisper/v2/tiny/AudioEncoder.mlmodelc/model.json", "{}");
    // Downloading is allowed here, so the empty request log shows that the given folder takes
    // precedence and not that the network was barred. No state is reported on this path either.
    const auto url =
        downloader().resolveModel("AudioEncoder", tiny, folder.path(), std::nullopt, true, record());
    EXPECT_EQ(url, folder.path() / "whisper/v2/tiny/AudioEncoder.mlmodelc");
    EXPECT_TRUE(states.empty());
    EXPECT_TRUE(env.server().requests().empty());
}

TEST_F(ModelDownloaderTest, DownloadsOnceThenResolvesFromTheCacheWithoutTheNetwork) {
    const auto url =
        downloader().resolveModel("AudioEncoder", tiny, std::nullopt, std::nullopt, true, record());
    EXPECT_EQ(url, env.cached(repoId) / "whisper/v2/tiny/AudioEncoder.mlmodelc");
    EXPECT_TRUE(
        sameContent(url / "weights.safetensors",
                    env.served(repoId) / "whisper/v2/tiny/AudioEncoder.mlmodelc/weights.safetensors"));
    EXPECT_EQ((std::vector{ModelState::downloading, ModelState::downloaded}), states);
    // Only the variant's files came down.
    EXPECT_FALSE(fs::exists(env.cached(repoId) / "whisper/v2/base"));

    // With the hub down, the cached copy still resolves, and nothing is asked of the hub.
    env.server().configure([](Faults& faults) {
        // All three kinds of request would now fail, so success below cannot rest on an answer
        // from the hub.
        faults.statusFor = {{"listing", 500}, {"head", 500}, {"content", 500}};
    });
    // Log and states are emptied so that the checks below see the second call alone.
    env.server().clearLog();
    states.clear();
    EXPECT_EQ(downloader().resolveModel("AudioEncoder", tiny, std::nullopt, std::nullopt, false, record()),
              url);
    // A cache hit reports downloaded directly, with no downloading step before it, and works with
    // downloading switched off.
    EXPECT_EQ(std::vector{ModelState::downloaded}, states);
    EXPECT_TRUE(env.server().requests().empty());
}

TEST_F(ModelDownloaderTest, InterruptedDownloadIsNotTakenForACachedModelAndCompletesLater) {
    // The small file comes down, then the content host fails the weights.
    env.server().configure([](Faults& faults) { faults.statusFor = {{"content", 500}}; });
    // Any error will do here, so the test does not depend on how a server failure is worded.
    EXPECT_NE(messageOf([&] { downloader().resolveModel("AudioEncoder", tiny); }), "(no error)");
    // The model's folder now exists in the cache with its JSON file but without the weights, so
    // the presence of the folder alone must not count as a hit. With downloading off, the only
    // correct answer is a refusal.
    EXPECT_EQ(messageOf([&] { downloader().resolveModel("AudioEncoder", tiny, {}, {}, false); }),
              "No model found for AudioEncoder (download disabled)");
    // The same half-filled folder has to be turned down when it is asked for by pattern.
    EXPECT_EQ(messageOf([&] { downloader().resolveRepo({"whisper/v2/tiny/*"}, {}, false); }),
              "No local models found for repo 'org/whisper-models' and download is disabled.");

    env.server().clearFaults();
    // A plain retry is enough: the partial files of the first attempt are not cleared away
    // beforehand, and the comparison below shows that the weights still end up complete.
    const auto url = downloader().resolveModel("AudioEncoder", tiny);
    EXPECT_TRUE(
        sameContent(url / "weights.safetensors",
                    env.served(repoId) / "whisper/v2/tiny/AudioEncoder.mlmodelc/weights.safetensors"));
    // The offline call refused above now succeeds. It returns the root of the cached repository,
    // not the folder of the variant.
    EXPECT_EQ(downloader().resolveRepo({"whisper/v2/tiny/*"}, {}, false), env.cached(repoId));
}

TEST_F(ModelDownloaderTest, UnknownModelsAndPatternsAreRefusedWithTheirMessages) {
    const ModelInfo unknown{"v9", "huge", "whisper", ML::ComputeUnits::all};
    EXPECT_EQ(messageOf([&] { downloader().resolveModel("AudioEncoder", unknown); }),
              "No model found for AudioEncoder");
    EXPECT_EQ(messageOf([&] { downloader().downloadModel(unknown, std::nullopt, true); }),
              "No models found matching \"whisper/v9/huge/*\" in org/whisper-models");
    // Names come back relative to the repository root, without the endpoint or a local folder in
    // front.
    EXPECT_EQ(downloader().fetchFilenames({"whisper/v2/base/*"}),
              std::vector<std::string>{"whisper/v2/base/AudioEncoder.mlmodelc/model.json"});
}

TEST_F(ModelDownloaderTest, RepoPatternsWithoutALiteralFolderAlwaysDownload) {
    env.server().clearLog();
    // No pattern: the local folder, whether or not it exists, and no request.
    EXPECT_EQ(downloader().resolveRepo({}, std::nullopt, false), env.cached(repoId));
    EXPECT_TRUE(env.server().requests().empty());
    // Nothing has been cached in this test, so with downloading off the pattern is refused, unlike
    // the empty list above, which is accepted without a look at the disk.
    EXPECT_EQ(messageOf([&] { downloader().resolveRepo({"*tiny*/*"}, std::nullopt, false); }),
              "No local models found for repo 'org/whisper-models' and download is disabled.");
    std::size_t reports = 0;
    // The first star has to reach across slashes: it stands for "whisper/v2/" in the path of the
    // tiny model.
    const auto folder = downloader().resolveRepo({"*tiny*/*"}, std::nullopt, true,
                                                 [&](const Platform::Progress&) { ++reports; });
    EXPECT_EQ(folder, env.cached(repoId));
    // Only a lower bound, as the number of reports depends on how the transfer is split up.
    EXPECT_GT(reports, 0u);
    EXPECT_TRUE(fs::exists(folder / "whisper/v2/tiny/AudioEncoder.mlmodelc/model.json"));
}
