/*
 * Runs whole pipelines against a local hub server, from download through loading to transcription.
 * A test fills the server's folders, lets the pipeline or a download function work on them, and
 * then looks at the cache folder, the error text and the server's request log. Clearing that log
 * between steps is what allows a claim such as "no request was made", since earlier downloads
 * would show up in it. The failure tests depend on the wording of the messages, because it tells
 * the user whether the name, the network, the tokenizer or the disk was at fault.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>
#include <optional>

#include "DuduvizIze/Core/DuduvizIze.h"
#include "DuduvizIze/Core/ModelLoading.h"
#include "DuduvizIze/Core/WhisperError.h"
#include "DuduvizIze/Engine/EngineTestSupport.h"
#include "Hub/HubTestEnvironment.h"
#include "ModelTools/TestModelGenerator.h"
#include "TestSupport/SkipOrFail.h"
#include "TestSupport/SmallDisk.h"

using namespace EngineTest;
namespace fs = std::filesystem;

namespace {

// The repository id serves twice: it names the folder the server offers and the folder in the
// cache where the download must arrive.
constexpr const char* convertedRepoId = "parlandio/duduvizize-coreml";
constexpr const char* tinyVariant = "openai_whisper-tiny";

// A tone whose pitch and loudness tell recordings apart.
std::vector<float> tone(double seconds, double frequency, float amplitude) {
    // The sample count is cut to a whole number: 2.0 s at 16000 per second gives 32000 samples.
    std::vector<float> samples(static_cast<std::size_t>(seconds * 16000));
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] =
            amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * frequency * double(i) / 16000));
    }
    return samples;
}

} // namespace

TEST(PipelineHubIntegrationTest, AFreshPipelineDownloadsTheModelThenLoadsItAgainWithoutAnyRequest) {
    HubTest::HubEnvironment hub;
    writeModelRepository(hub.served(convertedRepoId), tinyVariant, tinyModelOptions());

    dz::DuduvizIzeConfig config{.model = tinyVariant, .modelRepo = convertedRepoId, .load = true};
    auto first = dz::DuduvizIze::make(config);
    ASSERT_TRUE(first->modelFolder);
    EXPECT_EQ(*first->modelFolder, hub.cached(convertedRepoId) / tinyVariant);
    EXPECT_EQ(first->modelState(), ZuvudiDedi::ModelState::loaded);
    ASSERT_TRUE(first->tokenizer());
    // The tokenizer files at the repository root came with the model.
    EXPECT_TRUE(fs::exists(hub.cached(convertedRepoId) / "tokenizer.json"));
    // The decoder must share the pipeline's tokenizer object, so pointers are compared and not
    // contents.
    EXPECT_EQ(first->tokenizer(), first->textDecoder->tokenizer);

    // Shows that the first run did fetch file contents. Without this, the empty log at the end
    // would prove little, as the model might have been on disk from the start.
    bool sawContent = false;
    for (const auto& request : hub.server().requests()) sawContent = sawContent || request.isContentGet();
    EXPECT_TRUE(sawContent);

    const auto speech = tone(2.0, 440, 0.3f);
    const auto firstResults = first->transcribe(speech, deterministicOptions());
    ASSERT_EQ(firstResults.size(), 1u);

    // The installed model is found on disk: no listing, no metadata, no content, no tokenizer fetch.
    hub.server().clearLog();
    // The same configuration again, download settings included, so what spares the network is the
    // installed folder and not a different request.
    auto second = dz::DuduvizIze::make(config);
    EXPECT_EQ(*second->modelFolder, *first->modelFolder);
    const auto secondResults = second->transcribe(speech, deterministicOptions());
    ASSERT_EQ(secondResults.size(), 1u);
    // The texts can be compared because the options are greedy and without fallback; the second
    // load of the same weights must then give the same words.
    EXPECT_EQ(secondResults[0]->text.get(), firstResults[0]->text.get());
    // The message calls front() on the list, which is fine on success: the test macro evaluates
    // the streamed part only when the check fails.
    EXPECT_TRUE(hub.server().requests().empty()) << hub.server().requests().front().target;
}

// The application names no repository: the variant's public checkpoint is converted on first use.
TEST(PipelineHubIntegrationTest, TheApplicationsConfigurationLoadsOnTheFirstTranscription) {
    HubTest::HubEnvironment hub;
    auto options = tinyModelOptions();
    // The text side takes the width and head count of the audio side, 64 and 2 here, so the
    // checkpoint is written with one size for both halves.
    options.textWidth = options.audioWidth;
    options.textHeads = options.audioHeads;
    options.alignmentHeads = {};
    ModelTools::writeTestCheckpoint(hub.served("openai/whisper-tiny"), options);
    writeTokenizerFiles(hub.served("openai/whisper-tiny"));

    // With a model name but no `load`, make() fetches and converts the checkpoint and then stops.
    // The state is still unloaded and there is no tokenizer yet.
    auto pipeline = dz::DuduvizIze::make(
        dz::DuduvizIzeConfig{.model = tinyVariant, .logLevel = ZuvudiDedi::Logging::LogLevel::error});
    EXPECT_EQ(pipeline->modelState(), ZuvudiDedi::ModelState::unloaded);
    EXPECT_FALSE(pipeline->tokenizer());

    // The callback is set after construction, so it records just the changes that transcription
    // causes. value() would throw if a change came without an earlier state.
    std::vector<std::pair<ZuvudiDedi::ModelState, ZuvudiDedi::ModelState>> changes;
    pipeline->modelStateCallback = [&](std::optional<ZuvudiDedi::ModelState> from,
                                       ZuvudiDedi::ModelState to) { changes.emplace_back(from.value(), to); };
    // Cleared after make(), so that the log covers the transcription alone. It must stay empty,
    // because loading works from the files already installed.
    hub.server().clearLog();
    auto decoding = deterministicOptions();
    decoding.language = "de";
    decoding.skipSpecialTokens = true;
    const auto results = pipeline->transcribe(tone(3.0, 300, 0.2f), decoding);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(hub.server().requests().empty());
    using ZuvudiDedi::ModelState;
    // The first transcription loads the models by itself, with one step to loading and one to
    // loaded.
    EXPECT_EQ(changes,
              (std::vector<std::pair<ModelState, ModelState>>{{ModelState::unloaded, ModelState::loading},
                                                              {ModelState::loading, ModelState::loaded}}));
}

TEST(PipelineHubIntegrationTest, AVariantTheRepositoryDoesNotHoldFailsWithTheSetupMessage) {
    HubTest::HubEnvironment hub;
    writeModelRepository(hub.served(convertedRepoId), tinyVariant, tinyModelOptions());
    try {
        // The error comes out of make() itself although `load` is not set, since finding and
        // downloading the variant is part of construction.
        dz::DuduvizIze::make(
            dz::DuduvizIzeConfig{.model = "openai_whisper-huge", .modelRepo = convertedRepoId});
        FAIL() << "no error";
    } catch (const dz::WhisperError& error) {
        EXPECT_EQ(error.kind(), dz::WhisperErrorKind::modelsUnavailable);
        const std::string message = error.message();
        // rfind with position 0 asks whether the text begins with this prefix. The two lines of
        // advice must come first and the cause after "Error: ".
        EXPECT_EQ(
            message.rfind("Model not found. Please check the model or repo name and try again.\nError: ", 0),
            0u);
        // The cause quotes the search pattern, so a user can see which name was looked for.
        EXPECT_NE(message.find("No models found matching \"*openai*openai_whisper-huge/*\""),
                  std::string::npos);
    }
}

TEST(PipelineHubIntegrationTest, AServerErrorDuringTheDownloadIsNamedAsSuch) {
    HubTest::HubEnvironment hub;
    writeModelRepository(hub.served(convertedRepoId), tinyVariant, tinyModelOptions());
    // Only content requests get the 500. The listing still works, so the variant is found and the
    // failure falls in the transfer itself.
    hub.server().configure([](HubTest::Faults& faults) { faults.statusFor["content"] = 500; });
    try {
        dz::DuduvizIze::make(dz::DuduvizIzeConfig{.model = tinyVariant, .modelRepo = convertedRepoId});
        FAIL() << "no error";
    } catch (const dz::WhisperError& error) {
        const std::string message = error.message();
        EXPECT_EQ(message.rfind("Model download failed.\nError: ", 0), 0u) << message;
        // The host is matched without its last number, so the check does not depend on which
        // loopback address the server uses.
        EXPECT_NE(message.find("HTTP status 500 from 127.0.0."), std::string::npos) << message;
        // The advice about a wrong model name would mislead here, because the model exists and the
        // server failed.
        EXPECT_EQ(message.find("Model not found"), std::string::npos) << message;
    }
}

TEST(PipelineHubIntegrationTest, ALocalTokenizerThatCannotServeIsReportedWithoutARequest) {
    HubTest::HubEnvironment hub;
    HubTest::TemporaryFolder folder;
    struct Case {
        const char* name;
        std::optional<std::string> tokenizerJson; // absent: no file
        std::string expected;
    };
    // The missing file and the unreadable ones have different messages, and both name the folder
    // so that the user knows where to look.
    const Case cases[] = {
        {"missing", std::nullopt, "No tokenizer.json in " + folder.path().string()},
        {"empty", "", "The tokenizer in " + folder.path().string() + " cannot be loaded"},
        {"corrupt", "{\"model\":", "The tokenizer in " + folder.path().string() + " cannot be loaded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous case left, so the "missing" case really has no file. Removing a
        // file that is not there is no error.
        fs::remove(folder.path() / "tokenizer.json");
        if (c.tokenizerJson) HubTest::writeTextFile(folder.path() / "tokenizer.json", *c.tokenizerJson);
        hub.server().clearLog();
        try {
            // The last argument switches downloads off. The local fault must then be reported
            // directly, which the empty request log confirms.
            dz::ModelUtilities::loadTokenizer(dz::ModelVariant::tiny, folder.path(), {}, false, false);
            ADD_FAILURE() << "loaded";
        } catch (const dz::WhisperError& error) {
            EXPECT_EQ(error.kind(), dz::WhisperErrorKind::tokenizerUnavailable);
            EXPECT_NE(error.message().find(c.expected), std::string::npos) << error.message();
        }
        EXPECT_TRUE(hub.server().requests().empty());
    }
    // With downloads on, a fetch that fails too does not hide the local file's fault.
    try {
        // The folder still holds the corrupt file of the last case, and the server was given no
        // openai/whisper-tiny, so both sources fail. The message has to carry both reasons.
        dz::ModelUtilities::loadTokenizer(dz::ModelVariant::tiny, folder.path(), {}, false, true);
        ADD_FAILURE() << "loaded";
    } catch (const dz::WhisperError& error) {
        EXPECT_NE(error.message().find("cannot be loaded"), std::string::npos) << error.message();
        EXPECT_NE(error.message().find("fetching openai/whisper-tiny failed too"), std::string::npos)
            << error.message();
    }
}

TEST(PipelineHubIntegrationTest, DownloadPrefersTheOpenaiFolderWhenTheNameIsAmbiguousAndReportsProgress) {
    HubTest::HubEnvironment hub;
    writeModelRepository(hub.served(convertedRepoId), "openai_whisper-tiny", tinyModelOptions());
    // This folder also ends in "whisper-tiny", which makes the short name ambiguous. It holds a
    // README and no model.
    HubTest::writeTextFile(hub.served(convertedRepoId) / "other_whisper-tiny" / "README", "not a model");

    int reports = 0;
    double last = 0;
    const auto folder =
        dz::DuduvizIze::download("whisper-tiny", std::nullopt, false, convertedRepoId, std::nullopt,
                                 hub.server().endpoint(), [&](const Platform::Progress& progress) {
                                     ++reports;
                                     // Overwritten at each report, so after the download it holds
                                     // the final fraction, which must be exactly complete.
                                     last = progress.fractionCompleted();
                                 });
    EXPECT_EQ(folder, hub.cached(convertedRepoId) / "openai_whisper-tiny");
    EXPECT_TRUE(fs::exists(folder / "AudioEncoder.mlmodelc" / "model.json"));
    // The folder that was not chosen must leave no trace in the cache, not even its README.
    EXPECT_FALSE(fs::exists(hub.cached(convertedRepoId) / "other_whisper-tiny"));
    EXPECT_GT(reports, 0);
    EXPECT_DOUBLE_EQ(last, 1.0);
}

// The model repository holds no tokenizer: the download fetches the tokenizer of the model's size
// (vocabulary 51865 and width 64 read as base) along with it, so loading needs no network later.
TEST(PipelineHubIntegrationTest, ATokenizerMissingFromTheModelRepositoryIsFetchedWithTheDownload) {
    HubTest::HubEnvironment hub;
    writeModelRepository(hub.served(convertedRepoId), tinyVariant, tinyModelOptions());
    // writeModelRepository puts the tokenizer files at the repository root, so both are taken away
    // again to leave a model without one.
    fs::remove(hub.served(convertedRepoId) / "tokenizer.json");
    fs::remove(hub.served(convertedRepoId) / "tokenizer_config.json");
    // Served under base although the variant is called tiny: the choice follows the model's
    // dimensions and not its folder name.
    writeTokenizerFiles(hub.served("openai/whisper-base"));

    dz::DuduvizIze::download(tinyVariant, std::nullopt, false, convertedRepoId, std::nullopt,
                             hub.server().endpoint());
    EXPECT_TRUE(fs::exists(hub.cached("openai/whisper-base") / "tokenizer.json"));

    hub.server().clearLog();
    auto pipeline = dz::DuduvizIze::make(
        dz::DuduvizIzeConfig{.model = tinyVariant, .modelRepo = convertedRepoId, .load = true});
    EXPECT_TRUE(pipeline->tokenizer());
    // The loaded pipeline reads the same size from the model as the download did, so it looks for
    // the tokenizer in the place where the download put it.
    EXPECT_EQ(pipeline->modelVariant(), dz::ModelVariant::base);
    EXPECT_TRUE(hub.server().requests().empty());
}

// The download of a ready-made folder checks what the listing says before anything is fetched, as
// the installation from a checkpoint does: a tokenizer.json larger than the runtime reads is refused
// naming it and its size, a folder larger than the free disk space naming the space (the download
// base on a small file system of its own). Nothing is fetched, no partial file is left, and the
// disk's free space is as it was.
TEST(PipelineHubIntegrationTest, AReadyFolderIsCheckedBeforeAnythingIsFetched) {
    HubTest::HubEnvironment hub;
    const fs::path served = hub.served(convertedRepoId);
    const fs::path base = Hub::HubApi::defaultDownloadBase();
    // A 16 MiB disk is mounted on the download base, so the free space the installer sees is small
    // and known. mount returns the reason when it cannot, and an empty text on success; without
    // the disk the test is skipped or failed.
    ParlandioTest::SmallDisk disk;
    if (const std::string why = disk.mount(base, 16u << 20); !why.empty()) PARLANDIO_SKIP_OR_FAIL(why);

    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::vector<std::string> said;
    };
    // The first file is 300 MiB, that is 300 x 1048576 = 314572800 bytes, against a limit of
    // 134217728 bytes or 128 MiB. It is refused for its own size, so the message must name the
    // file and both numbers.
    const Case cases[] = {
        {"a tokenizer.json of 300 MiB",
         [&] { fs::resize_file(served / "tokenizer.json", std::uint64_t(300) << 20); },
         {"cannot be installed", "tokenizer.json: 314572800 bytes is more than the 134217728 bytes"}},
        {"a model larger than the disk",
         [&] {
             // 32 MiB of weights is twice the whole disk, so the space check must refuse it
             // whatever else is stored there.
             fs::resize_file(served / tinyVariant / "AudioEncoder.mlmodelc" / "weights.safetensors",
                             32u << 20);
         },
         {"Not enough free disk space to install openai_whisper-tiny", base.string()}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code error;
        // The repository is built anew for each case. Otherwise the oversized tokenizer.json of
        // the first case would still be there and hide the disk space error of the second.
        fs::remove_all(served, error);
        writeModelRepository(served, tinyVariant, tinyModelOptions());
        c.arrange();
        // Taken before the attempt and compared afterwards, which also catches space held by a
        // file that no longer shows in the folder.
        const std::uintmax_t freeBefore = fs::space(base).available;
        hub.server().clearLog();

        // Stays in place if nothing is thrown, so the checks on the message then fail and print
        // "downloaded".
        std::string said = "downloaded";
        try {
            dz::DuduvizIze::download(tinyVariant, std::nullopt, false, convertedRepoId, std::nullopt,
                                     hub.server().endpoint());
        } catch (const std::exception& failure) {
            said = failure.what();
        }
        for (const auto& part : c.said) EXPECT_NE(said.find(part), std::string::npos) << said;
        // Listing and metadata requests are allowed, as the sizes come from them; a request for
        // file contents would mean the check came too late.
        for (const auto& request : hub.server().requests())
            EXPECT_FALSE(request.isContentGet()) << request.target;
        EXPECT_EQ(fs::space(base).available, freeBefore);
        // Folders and empty files may remain, for they hold no downloaded data. The error code
        // keeps a base folder that cannot be opened from throwing here.
        for (const auto& entry : fs::recursive_directory_iterator(base, error))
            EXPECT_FALSE(entry.is_regular_file() && entry.file_size() > 0) << entry.path();

        // A pipeline that downloads its model says the download failed, and why; not "not found".
        try {
            // The refused download left no model behind, so make() tries again and meets the same
            // check. Its message must keep the details and put the download failure in front.
            dz::DuduvizIze::make(dz::DuduvizIzeConfig{.model = tinyVariant, .modelRepo = convertedRepoId});
            ADD_FAILURE() << "downloaded";
        } catch (const dz::WhisperError& failure) {
            EXPECT_EQ(std::string(failure.what()).rfind("Model download failed.", 0), 0u) << failure.what();
            for (const auto& part : c.said)
                EXPECT_NE(std::string(failure.what()).find(part), std::string::npos) << failure.what();
        }
    }
}
