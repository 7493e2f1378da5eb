#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <set>
#include <stdexcept>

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
    static std::vector<std::int64_t> expectedTokens(std::span<const float> window) {
        static dz::FeatureExtractor mel;
        static dz::AudioEncoder encoder;
        if (!mel.model) {
            mel.loadModel(dz::detectModelURL(variant(), "MelSpectrogram"), ML::ComputeUnits::cpuOnly);
            encoder.loadModel(dz::detectModelURL(variant(), "AudioEncoder"), ML::ComputeUnits::cpuOnly);
        }
        const auto padded = dz::AudioProcessor::padOrTrimAudio(window, 0, 480000);
        const auto encoded = encoder.encodeFeatures(*mel.logMelSpectrogram(*padded));
        return energyTokens(*encoded);
    }
    static std::string expectedText(std::span<const float> window) {
        return whisperTokenizer()->decode(expectedTokens(window));
    }

    static std::string trimmed(std::string text) {
        while (!text.empty() && text.front() == ' ') text.erase(text.begin());
        while (!text.empty() && text.back() == ' ') text.pop_back();
        return text;
    }

    std::shared_ptr<dz::DuduvizIze> pipeline() {
        return dz::DuduvizIze::make(dz::DuduvizIzeConfig{.modelFolder = variant().string()});
    }

    // espeak-ng is part of the build machine's set-up; without it the test has nothing to say.
    static std::vector<float> phrase(const std::string& words) {
        auto speech = speak(words);
        if (!speech || speech->empty())
            throw std::runtime_error("espeak-ng could not speak \"" + words + "\"");
        return *speech;
    }

    static inline fs::path* folder_ = nullptr;
};

} // namespace

TEST_F(EnergyModel, TwoDifferentPhrasesGiveTheirOwnTexts) {
    auto pipe = pipeline();
    ASSERT_EQ(pipe->modelState(), ZuvudiDedi::ModelState::loaded);
    const auto first = phrase("the quick brown fox jumps over the lazy dog");
    const auto second = phrase("seven green apples");

    const auto firstText = pipe->transcribeSingle(first, deterministicOptions())->text.get();
    const auto secondText = pipe->transcribeSingle(second, deterministicOptions())->text.get();
    EXPECT_EQ(firstText, trimmed(expectedText(first)));
    EXPECT_EQ(secondText, trimmed(expectedText(second)));
    EXPECT_NE(firstText, secondText);
    EXPECT_FALSE(firstText.empty());
}

namespace {

// The default seeker, except that a window whose words are those the decoder says for silence is
// judged silent and gives no segments, as a window above the no-speech threshold would.
class SilenceSkippingSeeker : public dz::SegmentSeeking {
public:
    explicit SilenceSkippingSeeker(std::vector<std::int64_t> silenceWords)
        : silenceWords_(std::move(silenceWords)) {}

    dz::SeekPointAndSegments findSeekPointAndSegments(const dz::DecodingResult& result,
                                                      const dz::DecodingOptions& options, std::int64_t count,
                                                      std::int64_t seek, std::int64_t size, std::int64_t rate,
                                                      std::int64_t timeToken, std::int64_t specialToken,
                                                      const dz::WhisperTokenizer& tokenizer) const override {
        std::vector<std::int64_t> words;
        for (const auto token : result.tokens) {
            if (token < specialToken) words.push_back(token);
        }
        if (words == silenceWords_) return {seek + size, std::nullopt};
        return seeker_.findSeekPointAndSegments(result, options, count, seek, size, rate, timeToken,
                                                specialToken, tokenizer);
    }

private:
    std::vector<std::int64_t> silenceWords_;
    dz::SegmentSeeker seeker_;
};

} // namespace

// The middle window is silent and yields no segments. The decoder finds its place only through
// the cache, so a third window decoded on the silent window's leftovers would come out empty.
TEST_F(EnergyModel, SpeechAfterASilentWindowOfASeventySecondRecordingComesOut) {
    const auto first = phrase("the quick brown fox jumps over the lazy dog");
    const auto later = phrase("seven green apples");
    std::vector<float> recording(70 * 16000, 0.0f);
    std::copy(first.begin(), first.end(), recording.begin());
    std::copy(later.begin(), later.end(), recording.begin() + 60 * 16000);
    const std::span<const float> audio(recording);
    const auto firstText = expectedText(audio.subspan(0, 480000));
    const auto laterText = expectedText(audio.subspan(960000));
    const std::vector<float> silence(480000, 0.0f);
    const auto silenceWords = expectedTokens(silence);
    ASSERT_NE(trimmed(laterText), trimmed(expectedText(silence)));

    auto pipe = pipeline();
    pipe->segmentSeeker = std::make_shared<SilenceSkippingSeeker>(silenceWords);
    auto options = deterministicOptions();
    options.skipSpecialTokens = true;
    std::vector<std::vector<dz::TranscriptionSegment>> windows;
    const auto results =
        pipe->transcribe(recording, options, {}, [&](const auto& segments) { windows.push_back(segments); });
    ASSERT_EQ(results.size(), 1u);
    ASSERT_EQ(windows.size(), 2u); // the silent window reports nothing
    EXPECT_EQ(trimmed(windows[0][0].text), trimmed(firstText));
    EXPECT_EQ(windows[1][0].seek, 960000);
    EXPECT_EQ(trimmed(windows[1][0].text), trimmed(laterText));
    EXPECT_EQ(results[0]->text.get(), trimmed(firstText + laterText));
}

// A progress callback that answers false stops the window being decoded, not the transcription:
// every window is still decoded, each saying at most the beginning of its words.
TEST_F(EnergyModel, AnsweringFalseStopsEachWindowButNotTheTranscription) {
    const auto speech = phrase("seven green apples");
    std::vector<float> recording(70 * 16000, 0.0f);
    for (const std::size_t start : {0, 30 * 16000, 60 * 16000}) {
        std::copy(speech.begin(), speech.end(), recording.begin() + static_cast<std::ptrdiff_t>(start));
    }
    const std::span<const float> audio(recording);

    auto pipe = pipeline();
    auto options = deterministicOptions();
    options.skipSpecialTokens = true;
    std::set<std::int64_t> windowIds;
    std::vector<std::vector<dz::TranscriptionSegment>> windows;
    const auto results = pipe->transcribe(
        recording, options,
        [&](const dz::TranscriptionProgress& progress) {
            windowIds.insert(progress.windowId);
            return std::optional<bool>(false);
        },
        [&](const auto& segments) { windows.push_back(segments); });
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(windowIds, (std::set<std::int64_t>{0, 1, 2}));
    ASSERT_EQ(windows.size(), 3u);
    for (std::size_t w = 0; w < windows.size(); ++w) {
        const auto full = expectedTokens(
            audio.subspan(w * 480000, std::min<std::size_t>(480000, audio.size() - w * 480000)));
        std::vector<std::int64_t> said;
        for (const auto& segment : windows[w]) {
            for (const auto token : segment.tokens) {
                if (token < 50257) said.push_back(token);
            }
        }
        ASSERT_LE(said.size(), full.size()) << w;
        EXPECT_TRUE(std::equal(said.begin(), said.end(), full.begin())) << w;
    }
}
