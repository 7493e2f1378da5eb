#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>

#include "DuduvizIze/Core/DuduvizIze.h"
#include "DuduvizIze/Engine/EngineTestSupport.h"
#include "ModelTools/TestModelGenerator.h"

using namespace EngineTest;
namespace fs = std::filesystem;

namespace {

struct ScriptedWord {
    std::string text;
    int frame; // where the decoder's attention for the word starts (0.02 s frames)
};

} // namespace

// The generated decoder attends to known frames for each token it emits, so the words' times are
// known: each word runs from its frame to the next word's frame.
TEST(WordTimestampsPipelineTest, TranscribeTimesEveryWordFromTheAlignmentHeads) {
    Folder folder;
    const auto tokenizer = whisperTokenizer();
    const auto& special = tokenizer->specialTokens();
    const std::vector<ScriptedWord> words = {{" one", 25}, {" two", 50}, {" three", 75}};

    ModelTools::ScriptedTranscript transcript{0.5, 30.0, {}, {}};
    transcript.tokens.push_back(static_cast<int>(special.timeTokenBegin));
    transcript.frames.push_back(3); // after the three prompt tokens
    for (const auto& word : words) {
        std::vector<std::int64_t> ids;
        for (auto id : tokenizer->encode(word.text))
            if (id < special.specialTokenBegin) ids.push_back(id);
        ASSERT_FALSE(ids.empty());
        for (std::size_t i = 0; i < ids.size(); ++i) {
            transcript.tokens.push_back(static_cast<int>(ids[i]));
            transcript.frames.push_back(word.frame + static_cast<int>(i));
        }
    }
    transcript.tokens.push_back(static_cast<int>(special.timeTokenBegin + 100)); // <|2.00|>
    transcript.frames.push_back(100);

    ModelTools::ScriptedVariantOptions options;
    options.alignment = true;
    options.promptLength = 3; // [<|startoftranscript|>, <|de|>, <|transcribe|>]: with timestamps
    options.transcripts = {transcript};
    ModelTools::writeScriptedVariant(folder.path, options);
    writeTokenizerFiles(folder.path);
    auto pipeline = dz::DuduvizIze::make(dz::DuduvizIzeConfig{.modelFolder = folder.path.string()});

    // Two seconds of tone in four seconds of audio.
    std::vector<float> audio(64000, 0.0f);
    for (int i = 0; i < 32000; ++i)
        audio[std::size_t(8000 + i)] = 0.3f * std::sin(2 * M_PI * 440.0 * i / 16000.0);

    dz::DecodingOptions decoding({.language = "de", .wordTimestamps = true});
    const auto results = pipeline->transcribe(audio, decoding);
    ASSERT_EQ(results.size(), 1u);
    const auto segments = results[0]->segments.get();
    ASSERT_EQ(segments.size(), 1u);
    ASSERT_TRUE(segments[0].words);
    const auto& timed = *segments[0].words;
    ASSERT_EQ(timed.size(), words.size());
    for (std::size_t i = 0; i < words.size(); ++i) {
        SCOPED_TRACE(words[i].text);
        EXPECT_EQ(timed[i].word, words[i].text);
        EXPECT_FLOAT_EQ(timed[i].start, words[i].frame * 0.02f);
        EXPECT_FLOAT_EQ(timed[i].end, (i + 1 < words.size() ? words[i + 1].frame : 100) * 0.02f);
        EXPECT_GT(timed[i].probability, 0.9f);
    }
    // The segment starts with its first word and ends with its last.
    EXPECT_FLOAT_EQ(segments[0].start, 0.5f);
    EXPECT_FLOAT_EQ(segments[0].end, 2.0f);
    const auto timings = results[0]->timings.get();
    EXPECT_EQ(timings.totalTimestampAlignmentRuns, 1);

    // Without the option no word is timed.
    const auto plain = pipeline->transcribe(audio, dz::DecodingOptions({.language = "de"}));
    ASSERT_EQ(plain.size(), 1u);
    ASSERT_EQ(plain[0]->segments.get().size(), 1u);
    EXPECT_FALSE(plain[0]->segments.get()[0].words);
    EXPECT_EQ(plain[0]->timings.get().totalTimestampAlignmentRuns, 0);
}
