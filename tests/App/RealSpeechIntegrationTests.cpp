// Real speech through the application's door to the pipeline: the fixture speech model, converted
// and placed as a user installs a converted checkpoint, hears espeak-ng's clips, loaded from their
// files, with the application's own pipeline configuration and decoding options.
#include "AudioTestTools/SpokenClips.h"
#include "DesktopTestTools/Desktop.h"
#include "DuduvizIze/Core/Audio/AudioProcessor.h"
#include "ModelTools/InstalledModel.h"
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

TEST(RealSpeechIntegrationTest, TheInstalledFixtureModelTranscribesSpokenClips) {
    const fs::path weights = ModelTools::speechFixtureCheckpoint() / "model.safetensors";
    if (!fs::exists(weights)) PARLANDIO_SKIP_OR_FAIL("the speech fixture is missing: " + weights.string());
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    const fs::path homePath = home.path().toStdString();
    ModelTools::installConvertedModel(ModelTools::speechFixtureCheckpoint(), homePath, "openai_whisper-tiny");
    // The store is found below HOME; a request to a hub would go nowhere.
    setenv("HOME", home.path().toLocal8Bit().constData(), 1);
    setenv("HUB_ENDPOINT", "http://127.0.0.1:9", 1);

    WhisperService service(makeSpeechPipelineProvider());
    ASSERT_TRUE(service.loadModel("openai_whisper-tiny"));
    for (const ParlandioTest::SpokenClip& clip : ParlandioTest::spokenClips()) {
        SCOPED_TRACE(clip.words + " (" + clip.voice + ")");
        const std::string wav = (homePath / "clip.wav").string();
        ASSERT_TRUE(ParlandioTest::writeSpokenClip(clip, wav)) << "espeak-ng gave no clip";
        const std::vector<float> samples = dz::AudioProcessor::loadAudioAsFloatArray(wav);
        ASSERT_GT(samples.size(), 8000u);
        EXPECT_EQ(words(service.transcribe(samples, SupportedLanguage::en)), clip.words);
    }
}

} // namespace
