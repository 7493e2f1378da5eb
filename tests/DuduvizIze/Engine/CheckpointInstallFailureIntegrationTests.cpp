// An installation that fails tells its kind and particulars beside its English message, so a caller
// can word it without reading the text: each hub, network and disk failure against the loopback hub.
#include <gtest/gtest.h>

#include <fstream>

#include "DuduvizIze/Core/CheckpointInstall.h"
#include "DuduvizIze/Core/ModelLoading.h"
#include "Hub/HubTestEnvironment.h"
#include "ModelTools/TestModelGenerator.h"
#include "TokenizerTools/WhisperTokenizerFixture.h"

namespace fs = std::filesystem;

namespace {

using Kind = dz::InstallFailureKind;

// Runs one installation per case against a small served checkpoint and checks the typed error: its
// failure kind, the host or file it names, and that the store holds no variant afterwards.
TEST(CheckpointInstallFailure, EachFailureCarriesItsKindAndWhatItIsAbout) {
    HubTest::HubEnvironment hub;
    const fs::path served = hub.served("openai/whisper-tiny");
    ModelTools::TestModelOptions options;
    options.audioLayers = options.textLayers = 1;
    options.alignmentHeads = {{0, 1}};
    ModelTools::writeTestCheckpoint(served, options);
    TokenizerTools::writeWhisperTokenizer(served);
    const std::string endpoint = hub.server().endpoint();
    const std::string host = endpoint.substr(endpoint.find("://") + 3);
    const fs::path store = dz::convertedModelStore(Hub::HubApi::defaultDownloadBase());

    // The members with defaults come last, so a case spells out only what differs. An empty
    // endpoint means the loopback hub, and an empty file means that no exact name is checked.
    struct Case {
        const char* name;
        std::function<void(HubTest::Faults&)> faults;
        Kind kind;
        std::string variant = "openai_whisper-tiny";
        std::string endpoint;
        std::string file; // the file the failure names, where it names one
    };
    const std::vector<Case> cases{
        {"nothing answers at the address", {}, Kind::hubUnreachable, "openai_whisper-tiny", "http://127.0.0.1:1"},
        {"a repository the hub does not have", {}, Kind::repositoryMissing, "openai_whisper-base"},
        {"a listing that needs a sign-in", [](auto& f) { f.statusFor["listing"] = 401; }, Kind::accessRefused},
        {"a listing the hub fails", [](auto& f) { f.statusFor["listing"] = 503; }, Kind::hubFailed},
        {"a file whose address the hub does not know", [](auto& f) { f.statusFor["head"] = 404; },
         Kind::fileMissing},
        {"a listing without weights",
         [](auto& f) { f.listingBody = R"({"siblings": [{"rfilename": "config.json"}]})"; }, Kind::fileMissing,
         "openai_whisper-tiny", "", "model.safetensors, tokenizer.json"},
        {"a connection that keeps breaking off", [](auto& f) {
             // Each transfer breaks off after 1000 bytes, and the count is high so that the drops
             // go on when the download is tried again.
             f.dropAfterBytes = 1000;
             f.dropCount = 1000;
         },
         Kind::connectionLost},
        {"a name without a checkpoint", {}, Kind::unknownVariant, "whisper"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Faults stay on the server until cleared, so without this a case would also run under
        // those of the one before.
        hub.server().clearFaults();
        // A case without faults holds an empty function, and calling that would throw.
        if (c.faults) hub.server().configure(c.faults);
        std::error_code ignored;
        // Files cached by an earlier case could otherwise spare this one the request that is meant
        // to fail.
        fs::remove_all(hub.cached("openai/whisper-tiny"), ignored);
        try {
            dz::installFromCheckpoint(c.variant, store, std::nullopt, std::nullopt,
                                      c.endpoint.empty() ? endpoint : c.endpoint, {});
            ADD_FAILURE() << "installed";
        } catch (const dz::CheckpointInstallError& error) {
            EXPECT_EQ(error.failure(), c.kind) << error.what();
            // Every failure here also keeps the general kind, so callers that look only at that
            // still recognise it.
            EXPECT_EQ(error.kind(), dz::WhisperErrorKind::modelsUnavailable);
            if (c.kind == Kind::hubUnreachable) {
                EXPECT_EQ(error.details().host, "127.0.0.1:1");
            }
            // In these cases the hub itself answered, so the error must name the loopback host.
            if (c.kind == Kind::repositoryMissing || c.kind == Kind::accessRefused || c.kind == Kind::hubFailed) {
                EXPECT_EQ(error.details().host, host);
            }
            if (!c.file.empty()) {
                EXPECT_EQ(error.details().file, c.file);
            }
            // Holds for each missing-file case, including the one that gives no exact name to
            // compare.
            if (c.kind == Kind::fileMissing) {
                EXPECT_FALSE(error.details().file.empty()) << error.what();
            }
        } catch (const std::exception& error) {
            // An exception of another type is recorded as a failure without ending the loop, so
            // the remaining cases still run.
            ADD_FAILURE() << "untyped: " << error.what();
        }
        EXPECT_FALSE(dz::findLocalVariantFolder(store, c.variant));
    }
}

} // namespace
