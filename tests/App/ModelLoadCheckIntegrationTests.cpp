// An installed model that is damaged is found when it loads, at the start, before anyone speaks:
// the real pipeline reads every file its load reads (the descriptions, the weights' headers, the
// tokenizer) and the keys refuse to record with the sentence that names the damage. The model's
// tokenizer comes from its own folder; the loopback hub sees no request.

#include "Fakes.h"

#include "App/DictationController.h"
#include "Hub/HubTestEnvironment.h"
#include "ModelTools/InstalledModel.h"
#include "ModelTools/TestModelGenerator.h"
#include "Services/Async.h"
#include "Services/DuduvizIzePipeline.h"
#include "Services/ModelManager.h"
#include "Services/WhisperService.h"
#include "TokenizerTools/WhisperTokenizerFixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

using namespace Parlandio;
using namespace ParlandioTest;
namespace fs = std::filesystem;

namespace {

constexpr const char* again = " Bitte das Modell in den Einstellungen löschen und neu herunterladen.";

TEST(ModelLoadCheck, ADamagedInstalledModelIsRefusedAtTheStartAndNothingIsFetched) {
    ensureApplication();
    HubTest::HubEnvironment hub;
    // The test model's sizes make the pipeline take it for "base": a tokenizer fetched for it would
    // be openai/whisper-base's, another model's.
    const fs::path checkpoint = hub.home() / "checkpoint";
    ModelTools::TestModelOptions options;
    options.audioLayers = options.textLayers = 1;
    options.alignmentHeads = {{0, 1}};
    ModelTools::writeTestCheckpoint(checkpoint, options);
    TokenizerTools::writeWhisperTokenizer(checkpoint);
    const fs::path pristine =
        ModelTools::installConvertedModel(checkpoint, hub.home(), "openai_whisper-tiny");
    const fs::path store = pristine.parent_path();
    const fs::path variant = store / "openai_whisper-small";

    struct Case {
        const char* damage;
        std::function<void()> apply;
        std::string message; // empty: the model loads
        std::string logged;  // what the log line names
    };
    const std::string prefix = "Modell „Small“ konnte nicht geladen werden: ";
    const std::vector<Case> cases{
        {"none", [] {}, "", ""},
        {"tokenizer.json cut to 1000 bytes", [&] { fs::resize_file(variant / "tokenizer.json", 1000); },
         prefix + "Die Tokenizer-Dateien des Modells fehlen oder sind beschädigt." + again, "tokenizer"},
        {"tokenizer.json missing", [&] { fs::remove(variant / "tokenizer.json"); },
         prefix + "Die Tokenizer-Dateien des Modells fehlen oder sind beschädigt." + again, "tokenizer.json"},
        {"the decoder's description garbled",
         [&] {
             std::ofstream(variant / "TextDecoder.mlmodelc/model.json", std::ios::trunc) << "{\"kind\": [}";
         },
         prefix + "Die Datei „TextDecoder.mlmodelc/model.json“ ist beschädigt." + again,
         "TextDecoder.mlmodelc/model.json"},
        {"the encoder's weights cut short",
         [&] {
             const fs::path weights = variant / "AudioEncoder.mlmodelc/weights.safetensors";
             fs::resize_file(weights, fs::file_size(weights) / 2);
         },
         prefix + "Die Datei „AudioEncoder.mlmodelc/weights.safetensors“ ist beschädigt." + again,
         "AudioEncoder.mlmodelc/weights.safetensors"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.damage);
        fs::remove_all(variant);
        fs::copy(pristine, variant, fs::copy_options::recursive);
        c.apply();

        NotificationCenter center;
        auto provider = std::make_shared<DuduvizIzePipelineProvider>();
        AppState state(QString::fromStdString((hub.home() / "settings.conf").string()), center);
        WhisperService whisper(provider);
        ModelManager models(provider, store, center);
        FakeRecorder recorder;
        FakeInsertion insertion;
        FakeOverlay overlay;
        DictationController controller(recorder, whisper, insertion, models, overlay);
        controller.setAppState(&state);
        ASSERT_EQ(state.selectedModel(), WhisperModel::small);
        ASSERT_TRUE(models.isModelAvailable(WhisperModel::small));

        const std::string log = captureStdout([&] { waitFor(controller.loadSelectedModel()); });
        EXPECT_FALSE(state.isModelLoading());
        if (c.message.empty()) {
            EXPECT_TRUE(state.isModelLoaded()) << log;
            EXPECT_FALSE(state.errorMessage().has_value()) << *state.errorMessage();
        } else {
            EXPECT_FALSE(state.isModelLoaded());
            EXPECT_EQ(state.errorMessage().value_or(""), c.message) << log;
            EXPECT_NE(log.find("[Parlandio] Model openai_whisper-small could not be loaded: "),
                      std::string::npos)
                << log;
            EXPECT_NE(log.find(c.logged), std::string::npos) << log;

            // The key says it again and records nothing.
            state.setErrorMessage(std::nullopt);
            waitFor(controller.toggle());
            EXPECT_EQ(state.errorMessage().value_or(""), c.message);
            EXPECT_EQ(state.state(), TranscriptionState::idle);
            EXPECT_EQ(recorder.permissionRequests, 0);
            EXPECT_EQ(recorder.starts, 0);
        }
        const auto requests = hub.server().requests();
        EXPECT_TRUE(requests.empty()) << requests.front().target;
    }
}

} // namespace
