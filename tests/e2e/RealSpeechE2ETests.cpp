// One dictation of real speech as a user meets it: the real binary on a private X server with the
// fixture speech model installed as a user installs a converted checkpoint, the toggle key, an
// espeak-ng clip played into the private sound server's microphone right after it, the toggle key
// again, and the spoken words in the text window.
#include "E2eDesktop.h"

#include "AudioTestTools/SpokenClips.h"
#include "DesktopTestTools/Desktop.h"
#include "DesktopTestTools/EventLoop.h"
#include "DuduvizIze/Core/Audio/AudioProcessor.h"
#include "ModelTools/InstalledModel.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>

using namespace ParlandioTest;

namespace {

class RealSpeechE2E : public DesktopE2E {
protected:
    void SetUp() override {
        world = std::make_unique<E2eWorld>(QStringList{"xdotool", "espeak-ng"});
        desktop = world.get();
        if (!world->problem.empty()) PARLANDIO_SKIP_OR_FAIL(world->problem);
        if (!std::filesystem::exists(ModelTools::speechFixtureCheckpoint() / "model.safetensors"))
            PARLANDIO_SKIP_OR_FAIL("the speech fixture is missing: " +
                                   (ModelTools::speechFixtureCheckpoint() / "model.safetensors").string());
        ModelTools::installConvertedModel(ModelTools::speechFixtureCheckpoint(), world->home.toStdString(),
                                          "openai_whisper-tiny");
        QFile settings(world->home + "/.config/Parlandio/Parlandio.conf");
        ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
        settings.write("[General]\nhasCompletedOnboarding=true\nselectedLanguage=en\n"
                       "selectedModel=openai_whisper-tiny\n");
        settings.close();

        // The installed model loads without the network; a request to a hub would go nowhere.
        QProcessEnvironment env = world->applicationEnvironment();
        env.insert("HUB_ENDPOINT", "http://127.0.0.1:9");
        startApplication(env);
        if (HasFatalFailure()) return;
        startTarget(world->root + "/target.txt");
    }

    void TearDown() override {
        DesktopE2E::TearDown();
        world.reset();
    }

    std::unique_ptr<E2eWorld> world;
};

TEST_F(RealSpeechE2E, TheSpokenWordsArriveInTheTextField) {
    const SpokenClip& clip = spokenClips().front();
    const std::string wav = (world->root + "/clip.wav").toStdString();
    ASSERT_TRUE(writeSpokenClip(clip, wav));
    const std::vector<float> samples = dz::AudioProcessor::loadAudioAsFloatArray(wav);
    std::vector<std::int16_t> pcm(samples.size());
    std::transform(samples.begin(), samples.end(), pcm.begin(), [](float sample) {
        return std::int16_t(std::lround(std::clamp(sample, -1.0f, 1.0f) * 32767.0f));
    });
    // Half a second of silence after the speech, as a speaker leaves it before the key.
    pcm.resize(pcm.size() + 8000, 0);
    dictate(pcm);
    // The model writes what it heard as a sentence ("Blue book four."); the words are the clip's.
    QString words = targetText().toLower();
    words.remove(QRegularExpression("[^a-z ]"));
    EXPECT_EQ(words.simplified().toStdString(), clip.words) << output().toStdString();
}

} // namespace
