// An installed model that is damaged is found when it loads, at the start, before anyone speaks:
// the real pipeline reads every file its load reads (the descriptions, the weights' headers, the
// tokenizer and its configuration) and the keys refuse to record with the sentence that names the
// file. What is damaged after that check shows at the first dictation, which reads the weights, and
// is a failed load as well. The model's tokenizer comes from its own folder; the loopback hub sees
// no request.

#include "Fakes.h"

#include "App/DictationController.h"
#include "DuduvizIze/Core/CheckpointInstall.h"
#include "Hub/HubTestEnvironment.h"
#include "ModelTools/TestModelGenerator.h"
#include "Services/Async.h"
#include "Services/DuduvizIzePipeline.h"
#include "Services/ModelManager.h"
#include "Services/WhisperService.h"
#include "TokenizerTools/WhisperTokenizerFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

using namespace Parlandio;
using namespace ParlandioTest;
namespace fs = std::filesystem;

namespace {

constexpr const char* again = " Bitte das Modell in den Einstellungen löschen und neu herunterladen.";

// The ways a file of an installed model is found damaged.
enum class Fault { missing, empty, garbled };

const char* faultName(Fault fault) {
    return fault == Fault::missing ? "missing" : fault == Fault::empty ? "empty" : "garbled";
}

void damage(const fs::path& file, Fault fault) {
    switch (fault) {
    case Fault::missing:
        fs::remove(file);
        return;
    case Fault::empty:
        fs::resize_file(file, 0);
        return;
    case Fault::garbled: {
        // Its first bytes overwritten: no JSON any more, or a weights header whose length is nonsense.
        const std::string junk = "\xff\xfegarbled\x00{[}]\xff\xff\xff";
        std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
        out.write(junk.data(), std::streamsize(std::min<std::uintmax_t>(junk.size(), fs::file_size(file))));
        return;
    }
    }
}

// The files a load reads; the others of the folder are named only when they are missing.
bool readByTheLoad(const fs::path& file) {
    for (const char* name :
         {"model.json", "weights.safetensors", "config.json", "tokenizer.json", "tokenizer_config.json"})
        if (file.filename() == name) return true;
    return false;
}

// A user's home with the test model installed as "Small" from its converted checkpoint, and one
// pristine copy to restore it from.
class InstalledSmall {
public:
    InstalledSmall() {
        // The test model's sizes make the pipeline take it for "base": a tokenizer fetched for it
        // would be openai/whisper-base's, another model's.
        const fs::path checkpoint = hub.home() / "checkpoint";
        ModelTools::TestModelOptions options;
        options.audioLayers = options.textLayers = 1;
        options.alignmentHeads = {{0, 1}};
        ModelTools::writeTestCheckpoint(checkpoint, options);
        TokenizerTools::writeWhisperTokenizer(checkpoint);
        // Placed as an installation places it: whole, with the list of its files.
        store = ModelManager::defaultModelFolder();
        variant = dz::convertIntoStore(checkpoint, store, "openai_whisper-small");
        pristine = hub.home() / "pristine";
        fs::copy(variant, pristine, fs::copy_options::recursive);
    }

    // The installed folder as it was installed.
    void restore() {
        fs::remove_all(variant);
        fs::copy(pristine, variant, fs::copy_options::recursive);
    }

    // Every file of the installed model, by its path within the folder.
    std::vector<fs::path> files() const {
        std::vector<fs::path> found;
        for (const auto& entry : fs::recursive_directory_iterator(pristine))
            if (entry.is_regular_file()) found.push_back(entry.path().lexically_relative(pristine));
        std::sort(found.begin(), found.end());
        return found;
    }

    HubTest::HubEnvironment hub;
    fs::path store, variant, pristine;
};

// The application's parts around the real pipeline, with the settings of a fresh user.
struct Application {
    explicit Application(const InstalledSmall& installed)
        : provider(std::make_shared<DuduvizIzePipelineProvider>()),
          state(QString::fromStdString((installed.hub.home() / "settings.conf").string()), center),
          whisper(provider), models(provider, installed.store, center),
          controller(recorder, whisper, insertion, models, overlay) {
        controller.setAppState(&state);
    }

    NotificationCenter center;
    std::shared_ptr<DuduvizIzePipelineProvider> provider;
    AppState state;
    WhisperService whisper;
    ModelManager models;
    FakeRecorder recorder;
    FakeInsertion insertion;
    FakeOverlay overlay;
    DictationController controller;
};

std::string sentence(const fs::path& file, bool missing) {
    return "Modell „Small“ konnte nicht geladen werden: Die Datei „" + file.generic_string() + "“ " +
           (missing ? "fehlt." : "ist beschädigt.") + again;
}

TEST(ModelLoadCheck, EveryDamagedOrMissingFileOfAnInstalledModelIsNamedAtTheStartAndNothingIsFetched) {
    ensureApplication();
    InstalledSmall installed;
    const auto files = installed.files();
    ASSERT_GE(files.size(), 9u);
    struct Case {
        fs::path file; // empty: nothing damaged
        Fault fault;
    };
    std::vector<Case> cases{{{}, Fault::missing}};
    for (const auto& file : files)
        for (Fault fault : {Fault::missing, Fault::empty, Fault::garbled}) cases.push_back({file, fault});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file.generic_string() + " " + faultName(c.fault));
        installed.restore();
        if (!c.file.empty()) damage(installed.variant / c.file, c.fault);
        // A file the load does not read stands in its way only when it is gone.
        const bool refused = !c.file.empty() && (c.fault == Fault::missing || readByTheLoad(c.file));
        const std::string message = refused ? sentence(c.file, c.fault == Fault::missing) : "";

        Application app(installed);
        ASSERT_EQ(app.state.selectedModel(), WhisperModel::small);
        EXPECT_TRUE(app.models.isModelAvailable(WhisperModel::small));
        const std::string log = captureStdout([&] { waitFor(app.controller.loadSelectedModel()); });
        EXPECT_FALSE(app.state.isModelLoading());
        if (!refused) {
            EXPECT_TRUE(app.state.isModelLoaded()) << log;
            EXPECT_FALSE(app.state.errorMessage().has_value()) << *app.state.errorMessage();
        } else {
            EXPECT_FALSE(app.state.isModelLoaded());
            EXPECT_EQ(app.state.errorMessage().value_or(""), message) << log;
            EXPECT_NE(log.find("[Parlandio] Model openai_whisper-small could not be loaded: "),
                      std::string::npos)
                << log;
            EXPECT_NE(log.find(c.file.generic_string()), std::string::npos) << log;

            // The key says it again and records nothing.
            app.state.setErrorMessage(std::nullopt);
            waitFor(app.controller.toggle());
            EXPECT_EQ(app.state.errorMessage().value_or(""), message);
            EXPECT_EQ(app.state.state(), TranscriptionState::idle);
            EXPECT_EQ(app.recorder.permissionRequests, 0);
            EXPECT_EQ(app.recorder.starts, 0);
        }
        const auto requests = installed.hub.server().requests();
        EXPECT_TRUE(requests.empty()) << requests.front().target;
    }
}

// The start's check reads the models' descriptions and the weights' headers; the weights themselves
// are read at the first dictation. A file damaged in between loses that dictation, and the key then
// records nothing more, saying why, until a load succeeds.
TEST(ModelLoadCheck, AModelFileDamagedWhileTheApplicationRunsRefusesTheKeyAfterTheFirstDictation) {
    ensureApplication();
    InstalledSmall installed;
    for (const char* model : {"MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc", "TextDecoder.mlmodelc"}) {
        for (const char* name : {"model.json", "weights.safetensors"}) {
            for (Fault fault : {Fault::missing, Fault::empty, Fault::garbled}) {
                const fs::path file = fs::path(model) / name;
                SCOPED_TRACE(file.generic_string() + " " + faultName(fault));
                installed.restore();
                Application app(installed);
                captureStdout([&] { waitFor(app.controller.loadSelectedModel()); });
                ASSERT_TRUE(app.state.isModelLoaded()) << app.state.errorMessage().value_or("");

                damage(installed.variant / file, fault);
                const std::string message = sentence(file, fault == Fault::missing);
                const std::string log = captureStdout([&] {
                    waitFor(app.controller.toggle());
                    waitFor(app.controller.toggle());
                });
                EXPECT_EQ(app.recorder.starts, 1);
                EXPECT_EQ(app.state.state(), TranscriptionState::idle);
                EXPECT_EQ(app.state.errorMessage().value_or(""), message) << log;
                EXPECT_TRUE(app.insertion.inserted.empty());

                for (int press = 0; press < 2; ++press) {
                    app.state.setErrorMessage(std::nullopt);
                    waitFor(app.controller.toggle());
                    EXPECT_EQ(app.state.errorMessage().value_or(""), message);
                    EXPECT_EQ(app.state.state(), TranscriptionState::idle);
                }
                EXPECT_EQ(app.recorder.starts, 1);

                // Put right and loaded again, the key records.
                installed.restore();
                captureStdout([&] { waitFor(app.controller.loadSelectedModel()); });
                ASSERT_TRUE(app.state.isModelLoaded());
                waitFor(app.controller.toggle());
                EXPECT_EQ(app.recorder.starts, 2);
                EXPECT_EQ(app.state.state(), TranscriptionState::recording);
                app.controller.shutdown();
                EXPECT_TRUE(installed.hub.server().requests().empty());
            }
        }
    }
}

} // namespace
