#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <numbers>

#include "DuduvizIze/Core/DuduvizIze.h"
#include "DuduvizIze/Core/ModelLoading.h"
#include "DuduvizIze/Engine/EngineTestSupport.h"
#include "ModelTools/TestModelGenerator.h"

using namespace EngineTest;
namespace fs = std::filesystem;

namespace {

// A generated variant whose decoder speaks what the encoder hears, with the tokenizer beside it.
class EnergyModel : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = new fs::path(fs::temp_directory_path() / ("dz-energy-" + std::to_string(::getpid())));
        auto options = tinyModelOptions();
        options.alignmentHeads = {};
        writeModelRepository(*folder_, "openai_whisper-tiny", options, /*tokenizerInVariantFolder=*/true);
        useEnergyDecoder(variant());
    }
    static void TearDownTestSuite() {
        std::error_code ignored;
        fs::remove_all(*folder_, ignored);
        delete folder_;
    }
    static fs::path variant() { return *folder_ / "openai_whisper-tiny"; }

    // What the energy decoder must say for one window of audio, from the mel and encoder models
    // run on their own.
    static std::string expectedText(std::span<const float> window) {
        static dz::FeatureExtractor mel;
        static dz::AudioEncoder encoder;
        if (!mel.model) {
            mel.loadModel(dz::detectModelURL(variant(), "MelSpectrogram"), ML::ComputeUnits::cpuOnly);
            encoder.loadModel(dz::detectModelURL(variant(), "AudioEncoder"), ML::ComputeUnits::cpuOnly);
        }
        const auto padded = dz::AudioProcessor::padOrTrimAudio(window, 0, 480000);
        const auto encoded = encoder.encodeFeatures(*mel.logMelSpectrogram(*padded));
        return whisperTokenizer()->decode(energyTokens(*encoded));
    }

    static std::string trimmed(std::string text) {
        while (!text.empty() && text.front() == ' ') text.erase(text.begin());
        while (!text.empty() && text.back() == ' ') text.pop_back();
        return text;
    }

    std::shared_ptr<dz::DuduvizIze> pipeline() {
        return dz::DuduvizIze::make(dz::DuduvizIzeConfig{.modelFolder = variant().string()});
    }

    static std::vector<float> phrase(const std::string& words, double fallbackFrequency) {
        if (auto speech = speak(words)) return *speech;
        // Without espeak-ng, tones of different pitch stand in for the phrases.
        std::vector<float> samples(3 * 16000);
        for (std::size_t i = 0; i < samples.size(); ++i) {
            samples[i] = 0.3f * float(std::sin(2 * std::numbers::pi * fallbackFrequency * double(i) / 16000));
        }
        return samples;
    }

    static inline fs::path* folder_ = nullptr;
};

} // namespace

TEST_F(EnergyModel, TwoDifferentPhrasesGiveTheirOwnTexts) {
    auto pipe = pipeline();
    ASSERT_EQ(pipe->modelState(), ZuvudiDedi::ModelState::loaded);
    const auto first = phrase("the quick brown fox jumps over the lazy dog", 220);
    const auto second = phrase("seven green apples", 880);

    const auto firstText = pipe->transcribeSingle(first, deterministicOptions())->text.get();
    const auto secondText = pipe->transcribeSingle(second, deterministicOptions())->text.get();
    EXPECT_EQ(firstText, trimmed(expectedText(first)));
    EXPECT_EQ(secondText, trimmed(expectedText(second)));
    EXPECT_NE(firstText, secondText);
    EXPECT_FALSE(firstText.empty());
}

TEST_F(EnergyModel, SpeechAfterASilentWindowOfASeventySecondRecordingComesOut) {
    const auto first = phrase("the quick brown fox jumps over the lazy dog", 220);
    const auto later = phrase("seven green apples", 880);
    std::vector<float> recording(70 * 16000, 0.0f);
    std::copy(first.begin(), first.end(), recording.begin());
    std::copy(later.begin(), later.end(), recording.begin() + 60 * 16000);

    auto pipe = pipeline();
    auto options = deterministicOptions();
    options.skipSpecialTokens = true;
    std::vector<std::vector<dz::TranscriptionSegment>> windows;
    const auto results = pipe->transcribe(recording, options, {},
                                          [&](const auto& segments) { windows.push_back(segments); });
    ASSERT_EQ(results.size(), 1u);
    ASSERT_EQ(windows.size(), 3u);
    const std::span<const float> audio(recording);
    EXPECT_EQ(trimmed(windows[0][0].text), trimmed(expectedText(audio.subspan(0, 480000))));
    EXPECT_EQ(trimmed(windows[2][0].text), trimmed(expectedText(audio.subspan(960000))));
    EXPECT_EQ(results[0]->text.get(), trimmed(expectedText(audio.subspan(0, 480000)) +
                                              expectedText(audio.subspan(480000, 480000)) +
                                              expectedText(audio.subspan(960000))));
}
