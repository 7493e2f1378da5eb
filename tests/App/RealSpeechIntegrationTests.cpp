// Real speech through the application's door to the pipeline: the fixture speech model, converted
// and placed as a user installs a converted checkpoint, hears espeak-ng's clips, loaded from their
// files, with the application's own pipeline configuration and decoding options.
#include "AudioTestTools/SpokenClips.h"
#include "DesktopTestTools/Desktop.h"
#include "DuduvizIze/Core/Audio/AudioProcessor.h"
#include "DuduvizIze/Core/CheckpointInstall.h"
#include "DuduvizIze/Core/Constants.h"
#include "Hub/HubTestEnvironment.h"
#include "ModelTools/InstalledModel.h"
#include "Platform/ML/ModelFolderWriter.h"
#include "Platform/ML/SafeTensors.h"
#include "Services/SpeechPipeline.h"
#include "Services/WhisperService.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <cctype>
#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;
using namespace Parlandio;

namespace {

// Lower case, punctuation dropped, words joined by one blank.
std::string words(const std::string& text) {
    std::string result;
    bool blank = false;
    for (unsigned char c : text) {
        if (std::isalnum(c)) {
            if (blank && !result.empty()) result += ' ';
            result += char(std::tolower(c));
            blank = false;
        } else {
            blank = true;
        }
    }
    return result;
}

// The model installed for a user whose home is `home` hears each spoken clip's words.
void expectTheClipsTranscribed(const fs::path& home) {
    // The store is found below HOME; a request to a hub would go nowhere.
    setenv("HOME", home.c_str(), 1);
    setenv("HUB_ENDPOINT", "http://127.0.0.1:9", 1);
    WhisperService service(makeSpeechPipelineProvider());
    ASSERT_TRUE(service.loadModel("openai_whisper-tiny"));
    for (const ParlandioTest::SpokenClip& clip : ParlandioTest::spokenClips()) {
        SCOPED_TRACE(clip.words + " (" + clip.voice + ")");
        const std::string wav = (home / "clip.wav").string();
        ASSERT_TRUE(ParlandioTest::writeSpokenClip(clip, wav)) << "espeak-ng gave no clip";
        const std::vector<float> samples = dz::AudioProcessor::loadAudioAsFloatArray(wav);
        ASSERT_GT(samples.size(), 8000u);
        EXPECT_EQ(words(service.transcribe(samples, SupportedLanguage::en)), clip.words);
    }
}

TEST(RealSpeechIntegrationTest, TheInstalledFixtureModelTranscribesSpokenClips) {
    const fs::path weights = ModelTools::speechFixtureCheckpoint() / "model.safetensors";
    if (!fs::exists(weights)) PARLANDIO_SKIP_OR_FAIL("the speech fixture is missing: " + weights.string());
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    const fs::path homePath = home.path().toStdString();
    ModelTools::installConvertedModel(ModelTools::speechFixtureCheckpoint(), homePath, "openai_whisper-tiny");

    expectTheClipsTranscribed(homePath);
}

// A checkpoint in single precision with a weight beyond half precision, where the checkpoint's own
// model never feels it (it meets a unit whose activation is zero): through the loopback hub it
// installs, loads and transcribes as the fixture does. Halved to infinity, the weight made every
// output NaN and the text a row of "!".
TEST(RealSpeechIntegrationTest, AWeightBeyondHalfPrecisionInstallsAndTranscribes) {
    const fs::path fixture = ModelTools::speechFixtureCheckpoint();
    if (!fs::exists(fixture / "model.safetensors"))
        PARLANDIO_SKIP_OR_FAIL("the speech fixture is missing: " + fixture.string());
    HubTest::HubEnvironment hub;
    const fs::path served = hub.served("openai/whisper-tiny");
    fs::create_directories(served);
    for (const char* file : {"config.json", "tokenizer.json", "tokenizer_config.json"})
        fs::copy_file(fixture / file, served / file);
    {
        const std::string unit = "model.decoder.layers.0.fc1.bias";
        const std::string beyond = "model.decoder.layers.0.fc2.weight";
        std::vector<ML::Tensor> tensors;
        const auto weights = ML::SafeTensors::open(fixture / "model.safetensors");
        for (const auto& [name, info] : weights.tensors()) {
            std::vector<float> values = weights.readFloat32(name, info.shape);
            if (name == unit) values[0] = -30000.0f;  // the unit's GELU gives 0
            if (name == beyond) values[0] = 70000.0f; // row 0, the weight of that unit
            tensors.push_back(ML::makeTensor(name, info.shape, values, false));
        }
        ML::writeSafeTensors(served / "model.safetensors", tensors, weights.metadata());
    }
    const fs::path installed = dz::installFromCheckpoint(
        "openai_whisper-tiny", dz::convertedModelStore(Hub::HubApi::defaultDownloadBase()), std::nullopt,
        std::nullopt, dz::Constants::defaultRemoteEndpoint());
    const auto decoder = ML::SafeTensors::open(installed / "TextDecoder.mlmodelc" / "weights.safetensors");
    EXPECT_EQ(decoder.find("model.decoder.layers.0.fc2.weight")->dataType, ML::TensorDataType::Float32);
    expectTheClipsTranscribed(hub.home());
}

} // namespace
