/*
 * Checks how a long recording is cut into chunks at pauses and how the results of those chunks are
 * put back on the recording's clock. Synthetic noise stands for speech and zeroed stretches for
 * pauses, so the expected borders can be worked out by hand. One table pins exact cuts, and a
 * randomized test checks the general rule that the chunks, joined in order, give back the signal
 * except for a silent rest. The last test feeds made-up transcriptions with known offsets through
 * the step that moves times, with one failed chunk between two good ones.
 */
#include <algorithm>
#include <atomic>
#include <memory>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "DuduvizIze/Core/Audio/AudioChunker.h"
#include "DuduvizIze/Core/Audio/EnergyVAD.h"
#include "DuduvizIze/Core/WhisperError.h"
#include "ZuvudiDedi/Logging.h"

namespace {

using dz::AudioChunk;
using dz::DecodingOptions;
using dz::VADAudioChunker;

// 30 s at 16 kHz, the longest chunk most of these tests allow. Sample positions below turn into
// seconds by dividing by 16000, so 400000 is 25 s.
constexpr std::int64_t window = 480000;

// An energy detector that counts how often it is asked.
class CountingVAD : public dz::EnergyVAD {
public:
    // The 1600 is the frame length in samples, 0.1 s, which is why the pauses in the cuts table
    // start and end on multiples of 1600.
    CountingVAD() : EnergyVAD(16000, 1600, 0, 0.02f) {}
    std::vector<bool> voiceActivity(std::span<const float> samples) const override {
        ++calls;
        return EnergyVAD::voiceActivity(samples);
    }
    // Mutable because voiceActivity is const in the base class and the override still has to
    // count.
    mutable std::atomic<int> calls{0};
};

// "Speech" (noise well above the threshold) with silent stretches [start, end) in samples.
std::vector<float> speechWithPauses(std::int64_t count,
                                    const std::vector<std::pair<std::int64_t, std::int64_t>>& pauses,
                                    unsigned seed = 1) {
    // A fixed seed repeats the same signal on each run, so a failure can be reproduced. Uniform
    // noise in [-0.2, 0.2) has a root mean square of about 0.2 / sqrt(3) = 0.115, against the 0.02
    // given to the detector above.
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> noise(-0.2f, 0.2f);
    std::vector<float> samples(static_cast<std::size_t>(count));
    for (auto& s : samples) s = noise(random);
    // Pauses may overlap, since zeroing twice changes nothing, but each must satisfy 0 <= start <=
    // end <= count because the iterators are not checked.
    for (auto [start, end] : pauses) std::fill(samples.begin() + start, samples.begin() + end, 0.0f);
    return samples;
}

// The end is taken from the number of samples a chunk holds, so a chunk of the wrong length shows
// up as a wrong range. Ranges are half open: {0, 401600} and {401600, 881600} touch without
// sharing a sample.
std::vector<std::pair<std::int64_t, std::int64_t>> rangesOf(const std::vector<AudioChunk>& chunks) {
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
    for (const auto& c : chunks)
        ranges.emplace_back(c.seekOffsetIndex, c.seekOffsetIndex + std::int64_t(c.audioSamples.size()));
    return ranges;
}

// Every chunk holds exactly its samples of the signal.
void expectChunksHoldTheirSamples(const std::vector<float>& signal, const std::vector<AudioChunk>& chunks) {
    // ASSERT_TRUE returns from this helper at the first bad chunk, while the calling test goes on
    // with its next case.
    for (const auto& c : chunks)
        ASSERT_TRUE(
            std::equal(c.audioSamples.begin(), c.audioSamples.end(), signal.begin() + c.seekOffsetIndex))
            << "chunk at " << c.seekOffsetIndex;
}

// Timestamps are seconds, read in pairs of start and end. A last start without an end runs to the
// end of the signal: {0, 40, 50} means 0 to 40 s and 50 s onward.
DecodingOptions withClips(std::vector<float> clipTimestamps) {
    DecodingOptions options;
    options.clipTimestamps = std::move(clipTimestamps);
    return options;
}

TEST(VADAudioChunker, ShortAudioIsOneChunkWithoutAskingTheDetector) {
    auto vad = std::make_shared<CountingVAD>();
    VADAudioChunker chunker(16000, vad);
    // 25 s is 400000 samples, below the window of 480000, so nothing has to be cut and no pause
    // has to be found.
    const auto samples = speechWithPauses(25 * 16000, {});
    const auto chunks = chunker.chunkAll(samples, window, std::nullopt);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].seekOffsetIndex, 0);
    EXPECT_EQ(chunks[0].audioSamples, samples);
    EXPECT_EQ(vad->calls, 0);
}

TEST(VADAudioChunker, CutsTable) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::int64_t, std::int64_t>> pauses;
        std::optional<DecodingOptions> options;
        // Expected [start, end) sample ranges in order. An empty list means that no chunk may come
        // back.
        std::vector<std::pair<std::int64_t, std::int64_t>> chunks;
    };
    // A cut falls at the start of the middle frame of a pause. For the silent tail, the window
    // that starts at 512000 ends at 992000 and sees silence from 984000, which is five frames of
    // 1600, and the third starts at 984000 + 3200 = 987200.
    const Case cases[] = {
        {"continuous speech cuts at the window",
         {},
         std::nullopt,
         {{0, 480000}, {480000, 960000}, {960000, 1000000}}},
        // Pause 25.0 .. 25.3 s: frames 250..252 of the signal, the middle one starts at 25.1 s.
        {"a pause around 25 s",
         {{400000, 404800}},
         std::nullopt,
         {{0, 401600}, {401600, 881600}, {881600, 1000000}}},
        // Splits at 16.1 s, 32.0 s and 61.6 s: the last 0.9 s, within the padding, hold speech and
        // are a chunk of their own rather than dropped or added to a chunk already a full window
        // long.
        {"a tail with voice is kept",
         {{256000, 259200}, {510400, 513600}, {984000, 987200}},
         std::nullopt,
         {{0, 257600}, {257600, 512000}, {512000, 985600}, {985600, 1000000}}},
        // The same cuts, but the signal ends in silence from 61.5 s: the last cut falls at 61.7 s
        // and the silent 0.8 s after it are no chunk.
        {"a silent tail is no chunk",
         {{256000, 259200}, {510400, 513600}, {984000, 1000000}},
         std::nullopt,
         {{0, 257600}, {257600, 512000}, {512000, 987200}}},
        {"a clip shorter than the window", {}, withClips({5.0f, 10.0f}), {{80000, 160000}}},
        {"a clip shorter than the padding", {}, withClips({5.0f, 5.5f}), {{80000, 88000}}},
        {"a silent clip shorter than the padding", {{70000, 100000}}, withClips({5.0f, 5.5f}), {}},
        {"a clip reaching past the signal", {}, withClips({50.0f, 100.0f}), {{800000, 1000000}}},
        {"a clip starting past the signal", {}, withClips({70.0f, 80.0f}), {}},
        {"two clips",
         {},
         withClips({0.0f, 40.0f, 50.0f}),
         {{0, 480000}, {480000, 640000}, {800000, 1000000}}},
    };
    for (const Case& c : cases) {
        // 1000000 samples are 62.5 s, a little over two windows, so continuous speech leaves a
        // short third chunk of 40000 samples.
        const auto samples = speechWithPauses(1000000, c.pauses);
        VADAudioChunker chunker;
        const auto chunks = chunker.chunkAll(samples, window, c.options);
        EXPECT_EQ(rangesOf(chunks), c.chunks) << c.name;
        expectChunksHoldTheirSamples(samples, chunks);
    }
}

// Chunks follow one another without gap or overlap; only a silent stretch within the padding at
// the end can be left out.
TEST(VADAudioChunker, ChunksCoverEveryClipExactlyOnce) {
    std::mt19937 random(7);
    // Judges the part left out at the end on its own, apart from the chunker's own run.
    const auto detector = dz::EnergyVAD::pipelineDefault();
    for (int round = 0; round < 20; ++round) {
        // At least one sample longer than the window, so the chunker has to cut in each round.
        const std::int64_t count =
            std::uniform_int_distribution<std::int64_t>(window + 1, 4 * window)(random);
        std::vector<std::pair<std::int64_t, std::int64_t>> pauses;
        for (int p = std::uniform_int_distribution<int>(0, 12)(random); p > 0; --p) {
            const std::int64_t start = std::uniform_int_distribution<std::int64_t>(0, count - 1)(random);
            const std::int64_t length = std::uniform_int_distribution<std::int64_t>(1, 40000)(random);
            // Clipped to the signal, because a pause that starts near the end could otherwise run
            // up to 40000 samples past it.
            pauses.emplace_back(start, std::min(count, start + length));
        }
        // Every other round ends in silence.
        if (round % 2) pauses.emplace_back(count - 20000, count);
        const auto samples = speechWithPauses(count, pauses, unsigned(round));
        // From no padding up to 2 s. The padding also bounds how much silence may be missing at
        // the end, so the check below depends on it.
        const std::int64_t padding = std::uniform_int_distribution<std::int64_t>(0, 32000)(random);
        VADAudioChunker chunker(padding);
        const auto chunks = chunker.chunkAll(samples, window, std::nullopt);
        ASSERT_FALSE(chunks.empty());
        std::vector<float> joined;
        std::int64_t expectedOffset = 0;
        for (const auto& c : chunks) {
            // Each chunk must start where the one before it stopped, which rules out both a gap
            // and an overlap.
            EXPECT_EQ(c.seekOffsetIndex, expectedOffset) << "round " << round;
            EXPECT_FALSE(c.audioSamples.empty());
            EXPECT_LE(std::int64_t(c.audioSamples.size()), window);
            joined.insert(joined.end(), c.audioSamples.begin(), c.audioSamples.end());
            expectedOffset += std::int64_t(c.audioSamples.size());
        }
        ASSERT_TRUE(std::equal(joined.begin(), joined.end(), samples.begin()))
            << "round " << round << ", padding " << padding;
        // What remains after the last chunk. The joined chunks have just been shown to be the
        // beginning of the signal, so this is one stretch at its end.
        const std::span<const float> rest(samples.data() + joined.size(), samples.size() - joined.size());
        EXPECT_LE(std::int64_t(rest.size()), padding) << "round " << round;
        const auto flags = detector.voiceActivity(rest);
        EXPECT_EQ(std::count(flags.begin(), flags.end(), true), 0) << "round " << round;
    }
}

TEST(VADAudioChunker, RejectsImpossibleRequests) {
    const auto samples = speechWithPauses(100000, {});
    VADAudioChunker chunker;
    EXPECT_THROW(chunker.chunkAll(samples, 0, std::nullopt), dz::WhisperError);
    // Caught by hand instead of with EXPECT_THROW, because the kind and the message are checked
    // too.
    try {
        chunker.chunkAll(samples, 50000, withClips({-1.0f, 2.0f}));
        ADD_FAILURE() << "negative clip accepted";
    } catch (const dz::WhisperError& error) {
        EXPECT_EQ(error.kind(), dz::WhisperErrorKind::audioProcessingFailed);
        EXPECT_EQ(error.message(), "startIndex is outside the buffer size");
    }
    // A padding wider than the window still cuts the speech into chunks of one window each.
    const auto speech = speechWithPauses(3 * 1600, {});
    // Padding 16000 is wider than the window of 1600 and than the whole signal of 4800 samples,
    // and still nothing may be dropped, since the signal is speech.
    EXPECT_EQ(rangesOf(VADAudioChunker(16000).chunkAll(speech, 1600, std::nullopt)),
              (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 1600}, {1600, 3200}, {3200, 4800}}));
    // A span of one sample puts the middle of its silence at its start; the chunker still moves
    // on instead of stopping and losing the rest.
    const auto silent = std::vector<float>(1000, 0.0f);
    // With padding 0 no silence may be left out either, so 1000 samples with a window of 1 give
    // 1000 chunks, the last at offset 999.
    const auto tiny = VADAudioChunker(0).chunkAll(silent, 1, std::nullopt);
    ASSERT_EQ(tiny.size(), 1000u);
    EXPECT_EQ(tiny.back().seekOffsetIndex, 999);
}

std::shared_ptr<dz::TranscriptionResult> resultWith(std::vector<dz::TranscriptionSegment> segments) {
    return dz::TranscriptionResult::make("text", std::move(segments), "en", dz::TranscriptionTimings{});
}

TEST(AudioChunking, ResultsMoveToRecordingTime) {
    dz::TranscriptionSegment withWords;
    withWords.seek = 100;
    withWords.start = 1.0f;
    withWords.end = 2.5f;
    withWords.words =
        std::vector<dz::WordTiming>{{"hi", {1}, 1.0f, 1.5f, 0.9f}, {"there", {2}, 1.5f, 2.5f, 0.8f}};
    dz::TranscriptionSegment withoutWords;
    withoutWords.start = 3.0f;
    withoutWords.end = 4.0f;

    // The first result belongs to the chunk at 0 and must stay as it is; the second belongs to the
    // chunk at 960000, which is 60 s.
    const auto a = resultWith({withWords});
    const auto c = resultWith({withWords, withoutWords});
    // The chunks carry no audio, since moving the times needs just their offsets.
    const std::vector<AudioChunk> chunks{{0, {}}, {480000, {}}, {960000, {}}};
    // Outcome i belongs to chunk i. The failure in the middle shows that a failed chunk does not
    // shift the pairing of those after it.
    const std::vector<dz::ChunkTranscription> outcomes{
        std::vector<std::shared_ptr<dz::TranscriptionResult>>{a},
        std::make_exception_ptr(dz::WhisperError::transcriptionFailed("boom")),
        std::vector<std::shared_ptr<dz::TranscriptionResult>>{c},
    };

    std::vector<std::string> lines;
    auto& log = ZuvudiDedi::Logging::shared();
    // The logger is shared by the whole process, so its level is kept here and put back after the
    // call.
    const auto level = log.logLevel();
    log.setLogLevel(ZuvudiDedi::Logging::LogLevel::debug);
    log.setLoggingCallback([&](const std::string& line) { lines.push_back(line); });
    const auto updated = VADAudioChunker().updateSeekOffsetsForResults(outcomes, chunks);
    // The callback holds a reference to the local lines, so it has to be removed before the test
    // returns.
    log.setLoggingCallback({});
    log.setLogLevel(level);

    ASSERT_EQ(updated.size(), 2u);
    // Compares shared pointers: the results are updated in place and handed back as the same
    // objects, not as copies.
    EXPECT_EQ(updated[0], a);
    EXPECT_EQ(updated[1], c);
    EXPECT_EQ(a->seekTime.get(), std::optional<float>(0.0f));
    EXPECT_EQ(a->segments.get()[0], withWords);
    EXPECT_EQ(c->seekTime.get(), std::optional<float>(60.0f));
    const auto shifted = c->segments.get();
    ASSERT_EQ(shifted.size(), 2u);
    // seek counts samples, so it moves by 960000 to 960100, while start and end are seconds and
    // move by 960000 / 16000 = 60.
    EXPECT_EQ(shifted[0].seek, 960100);
    EXPECT_EQ(shifted[0].start, 61.0f);
    EXPECT_EQ(shifted[0].end, 62.5f);
    ASSERT_TRUE(shifted[0].words);
    EXPECT_EQ((*shifted[0].words)[1].start, 61.5f);
    EXPECT_EQ((*shifted[0].words)[1].end, 62.5f);
    EXPECT_EQ(shifted[1].start, 63.0f);
    EXPECT_FALSE(shifted[1].words);
    ASSERT_FALSE(lines.empty());
    // The number in the message is the position of the failed outcome, counted from zero.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Error transcribing chunk 1: boom"), lines.end());

    // More outcomes than chunks: the extra ones are skipped, not read out of bounds.
    const auto extra = VADAudioChunker().updateSeekOffsetsForResults(outcomes, {chunks[0]});
    EXPECT_EQ(extra.size(), 1u);
}

} // namespace
