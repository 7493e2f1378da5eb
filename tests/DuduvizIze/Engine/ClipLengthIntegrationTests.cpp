// Clips of every length through the whole pipeline, with a generated model whose decoder says the
// text its script lists for the seconds of sound in a window: short dictations must come back with
// their text, and so must the half second after a full window.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <numbers>

#include "DuduvizIze/Core/DuduvizIze.h"
#include "DuduvizIze/Engine/EngineTestSupport.h"
#include "ModelTools/TestModelGenerator.h"

using namespace EngineTest;
namespace fs = std::filesystem;

namespace {

std::vector<int> ids(const std::string& text) {
    const auto tokens = whisperTokenizer()->encode(text);
    return {tokens.begin(), tokens.end()};
}

class ClipLength : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = new fs::path(fs::temp_directory_path() / ("dz-clip-length-" + std::to_string(::getpid())));
        ModelTools::ScriptedVariantOptions options;
        options.transcripts = {{0.02, 0.75, ids(" Ja.")},
                               {0.75, 1.05, ids(" Danke.")},
                               {1.05, 1.5, ids(" Stopp.")},
                               {1.5, 31.0, ids(" Ein langer Satz.")}};
        ModelTools::writeScriptedVariant(*folder_, options);
        writeTokenizerFiles(*folder_);
    }
    static void TearDownTestSuite() {
        std::error_code ignored;
        fs::remove_all(*folder_, ignored);
        delete folder_;
        folder_ = nullptr;
    }

    // The options the dictation application transcribes with.
    static dz::DecodingOptions dictationOptions() {
        dz::DecodingOptions options;
        options.language = "de";
        options.withoutTimestamps = true;
        options.skipSpecialTokens = true;
        options.usePrefillCache = false;
        return options;
    }

    // A tone from `from` to `to` seconds in a recording of `length` seconds.
    static void addTone(std::vector<float>& samples, double from, double to) {
        for (auto i = std::size_t(from * 16000); i < std::size_t(to * 16000) && i < samples.size(); ++i)
            samples[i] = float(0.4 * std::sin(2 * std::numbers::pi * 440.0 * double(i) / 16000.0));
    }

    static inline fs::path* folder_ = nullptr;
};

} // namespace

TEST_F(ClipLength, EveryClipWithSoundGivesItsText) {
    dz::ModelComputeOptions compute;
    compute.threadCount = 1; // the mel model is all there is to compute
    auto pipeline = dz::DuduvizIze::make(
        dz::DuduvizIzeConfig{.modelFolder = folder_->string(), .computeOptions = compute});
    struct Case {
        double seconds;
        std::string text;
    };
    for (const Case& c : {Case{0.6, "Ja."}, Case{0.9, "Danke."}, Case{1.0, "Danke."}, Case{1.1, "Stopp."}}) {
        SCOPED_TRACE(testing::Message() << c.seconds << " s");
        std::vector<float> clip(std::size_t(c.seconds * 16000), 0.0f);
        addTone(clip, 0, c.seconds);
        const auto results = pipeline->transcribe(std::span<const float>(clip), dictationOptions());
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0]->text.get(), c.text);
    }

    // 30.5 s: twenty seconds of sound, a pause, and half a second of sound after the first window.
    std::vector<float> recording(std::size_t(30.5 * 16000), 0.0f);
    addTone(recording, 0, 20);
    addTone(recording, 30.0, 30.5);
    const auto results = pipeline->transcribe(std::span<const float>(recording), dictationOptions());
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0]->text.get(), "Ein langer Satz. Ja.");
}
