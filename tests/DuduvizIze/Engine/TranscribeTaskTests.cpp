/*
 * Runs dz::TranscribeTask over synthetic recordings, with a scripted decoder in place of a model,
 * and checks which windows are decoded, at which temperatures and from what cache state. A test
 * hands a lambda to a TaskRig; the lambda gets the window's samples, the attempt number and the
 * cache length, and returns a canned result. The rig builds the task around that decoder, and the
 * test then compares the decoder's log of attempts and the reported segments with what it expects.
 * The seeker can be swapped before the task is built, which lets a test decide how far each window
 * moves the seek on.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stop_token>

#include "DuduvizIze/Core/Cancellation.h"
#include "DuduvizIze/Core/TranscribeTask.h"
#include "DuduvizIze/Core/WhisperError.h"
#include "DuduvizIze/Engine/EngineTestSupport.h"

using namespace EngineTest;

namespace {

// At 16 kHz this is 0.1 s, so a recording of three windows is just 4800 samples long.
constexpr std::int64_t smallWindow = 1600;

std::vector<std::int64_t> words(const std::string& text) {
    return whisperTokenizer()->encode(text);
}

// Holds the fakes that a task is built from and collects the segments it reports. The rig has to
// outlive the tasks it makes, because their callback points back at it.
struct TaskRig {
    std::shared_ptr<ScriptedDecoder> decoder;
    std::shared_ptr<dz::SegmentSeeking> seeker = std::make_shared<dz::SegmentSeeker>();
    std::int64_t window = smallWindow;
    // One entry for each call of the discovery callback: the outer size counts reports, the inner
    // size the segments in a report.
    std::vector<std::vector<dz::TranscriptionSegment>> discovered;

    explicit TaskRig(ScriptedDecoder::Script script, std::int64_t windowLength = smallWindow)
        : decoder(std::make_shared<ScriptedDecoder>(std::move(script))), window(windowLength) {
        decoder->tokenizer = whisperTokenizer();
    }

    // Takes the seeker as it is at the moment of the call, so a test that replaces it must do so
    // first. Each call makes a new task that shares the rig's decoder and seeker.
    std::unique_ptr<dz::TranscribeTask> task() {
        auto made = std::make_unique<dz::TranscribeTask>(
            dz::TranscriptionTimings{}, nullptr, nullptr, std::make_shared<PassThroughEncoder>(),
            std::make_shared<PassThroughFeatureExtractor>(window), seeker, decoder, whisperTokenizer());
        // Captures the rig's address, so the rig must stay where it is while the task can still
        // report.
        made->segmentDiscoveryCallback = [this](const std::vector<dz::TranscriptionSegment>& segments) {
            discovered.push_back(segments);
        };
        return made;
    }
};

// Small windows need a clip time below one window.
dz::DecodingOptions smallWindowOptions() {
    dz::DecodingOptions options;
    // 0.01 s is 160 samples, a tenth of a small window. The default of one second would be longer
    // than the whole recording.
    options.windowClipTime = 0.01f;
    return options;
}

// A window with code n speaks entry n - 1, since codes count from 1 and 0 stands for silence. The
// leading spaces keep the words apart once the windows' texts are joined.
const std::vector<std::string> phrases = {" one", " two", " three"};

} // namespace

TEST(TemperatureScheduleTest, StepsAreRoundedToHalfPrecision) {
    const auto schedule = dz::temperatureSchedule(dz::DecodingOptions());
    // The step of 0.2 is rounded first: 0.2 * 8192 = 1638.4 becomes 1638 / 8192 = 0.199951171875.
    // Three such steps are 1228.5 / 2048, and the tie goes to the even 1228 / 2048 = 0.599609375,
    // not to 1229 / 2048, which lies nearer to 0.6. Five steps are 2047.5 / 2048, which rounds up
    // to exactly 1.
    const std::vector<float> expected = {0.0f,         0.199951171875f, 0.39990234375f,
                                         0.599609375f, 0.7998046875f,   1.0f};
    ASSERT_EQ(schedule.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(float(schedule[i]), expected[i]) << i;

    dz::DecodingOptions none;
    // The first temperature is no fallback, so n fallbacks give n + 1 temperatures.
    none.temperatureFallbackCount = 0;
    EXPECT_EQ(dz::temperatureSchedule(none).size(), 1u);
    none.temperatureFallbackCount = 1000;
    EXPECT_EQ(dz::temperatureSchedule(none).size(), 1001u);
    // 1000 is the largest count accepted. The maximum of the type is tried as well because adding
    // one to it would overflow.
    for (const std::int64_t count :
         {std::int64_t(-1), std::int64_t(1001), std::numeric_limits<std::int64_t>::max()}) {
        none.temperatureFallbackCount = count;
        EXPECT_THROW(dz::temperatureSchedule(none), dz::WhisperError) << count;
    }
}

TEST(TranscribeTaskTest, WindowsFallBackAtRisingTemperaturesFromAFreshCache) {
    // The second window compresses too well twice, then decodes cleanly at the third temperature.
    TaskRig rig([](const auto& window, int attempt, std::int64_t) {
        const auto code = windowCode(window);
        // From the second attempt on this differs from the half precision value expected below, so
        // the logged temperature is the one the task asked for and not the one returned here.
        const auto temperature = 0.2f * float(attempt);
        if (code == 2 && attempt < 2) {
            return segmentResult(words(" again again"), 50, temperature,
                                 dz::DecodingFallback{true, "compressionRatioThreshold"});
        }
        return segmentResult(words(phrases[static_cast<std::size_t>(code - 1)]), 50, temperature);
    });
    const auto audio = codedRecording(3, smallWindow, {});
    auto task = rig.task();
    const auto result = task->run(audio, smallWindowOptions());

    const auto attempts = rig.decoder->attempts();
    ASSERT_EQ(attempts.size(), 5u);
    // Windows 1 and 3 take one attempt each and window 2 takes three, at the first three steps of
    // the schedule: 1 + 3 + 1 = 5.
    const std::vector<std::pair<std::int64_t, float>> expected = {
        {1, 0.0f}, {2, 0.0f}, {2, 0.199951171875f}, {2, 0.39990234375f}, {3, 0.0f}};
    for (std::size_t i = 0; i < attempts.size(); ++i) {
        EXPECT_EQ(attempts[i].window, expected[i].first) << i;
        EXPECT_EQ(attempts[i].temperature, expected[i].second) << i;
        // Every attempt starts from the prefilled cache: reset after each window and each fallback.
        EXPECT_EQ(attempts[i].cacheLengthAtEntry, 3) << i;
    }
    // One prefill serves all five attempts; a reset goes back to the prefilled state instead of
    // filling the cache again.
    EXPECT_EQ(rig.decoder->prefills(), 1);
    EXPECT_EQ(result->text.get(), "one two three");
    EXPECT_EQ(result->language.get(), "en");
    EXPECT_EQ(result->timings.get().totalDecodingFallbacks, 1.0);
    EXPECT_EQ(result->timings.get().totalDecodingWindows, 3.0);

    // Five attempts give three reports, because the results that were rejected for a fallback are
    // not passed on.
    ASSERT_EQ(rig.discovered.size(), 3u);
    for (std::size_t w = 0; w < 3; ++w) {
        ASSERT_EQ(rig.discovered[w].size(), 1u);
        // The seek counts samples from the start of the recording: 0, 1600, 3200.
        EXPECT_EQ(rig.discovered[w][0].seek, static_cast<std::int64_t>(w) * smallWindow);
        // Ids run on from window to window, and with one segment in each they equal the window's
        // index.
        EXPECT_EQ(rig.discovered[w][0].id, static_cast<std::int64_t>(w));
    }
    EXPECT_EQ(result->segments.get().size(), 3u);
}

TEST(TranscribeTaskTest, TheLastTemperatureIsTakenEvenWhenItStillAsksForFallback) {
    TaskRig rig([](const auto&, int attempt, std::int64_t) {
        return segmentResult(words(attempt == 0 ? " first" : " second"), 50, 0,
                             dz::DecodingFallback{true, "logProbThreshold"});
    });
    auto options = smallWindowOptions();
    // One fallback allows two attempts. Both ask for another, and the second is kept because no
    // temperature is left to try.
    options.temperatureFallbackCount = 1;
    const auto audio = codedRecording(1, smallWindow, {});
    const auto result = rig.task()->run(audio, options);
    EXPECT_EQ(rig.decoder->attempts().size(), 2u);
    EXPECT_EQ(result->text.get(), "second");
}

// The decoder attends to whatever the cache holds: a window that starts on the leftovers of the
// window before decodes those leftovers instead of its own audio.
TEST(TranscribeTaskTest, SpeechAfterASilentWindowStillComesOut) {
    // 30 s at 16 kHz, long enough for the default clip time to apply.
    constexpr std::int64_t window = 480000;
    TaskRig rig(
        [](const auto& samples, int, std::int64_t cacheLength) {
            const auto code = windowCode(samples);
            if (code == 0) return silentResult();
            // 3 is the length of the prefilled cache. Any other length means that tokens of an
            // earlier window are still there, and the text then gives it away.
            if (cacheLength != 3) return segmentResult(words(" stale leftovers"), 50, 0);
            return segmentResult(words(code == 1 ? " before the pause" : " after the pause"), 50, 0);
        },
        window);
    // 70 seconds: speech, 30 seconds of silence, then 10 seconds of speech.
    auto audio = codedRecording(3, window, {false, true, false});
    // Cuts 1440000 samples to 1120000, which leaves 160000 for the third window. The case thus
    // covers a short last window too.
    audio.resize(70 * 16000);
    const auto result = rig.task()->run(audio, dz::DecodingOptions());

    EXPECT_EQ(result->text.get(), "before the pause after the pause");
    const auto attempts = rig.decoder->attempts();
    // The silent window is decoded once, without being retried at higher temperatures.
    ASSERT_EQ(attempts.size(), 3u);
    // The cache has to be reset after a silent window too, although that window yields no segment.
    EXPECT_EQ(attempts[2].cacheLengthAtEntry, 3);
    ASSERT_EQ(rig.discovered.size(), 2u); // the silent window reports nothing
    // Silence still moves the seek on by a whole window, to sample 960000.
    EXPECT_EQ(rig.discovered[1][0].seek, 2 * window);
}

namespace {
// A seeker that never moves the seek on.
class StuckSeeker : public dz::SegmentSeeking {
public:
    dz::SeekPointAndSegments findSeekPointAndSegments(const dz::DecodingResult& result,
                                                      const dz::DecodingOptions&, std::int64_t count,
                                                      std::int64_t currentSeek, std::int64_t, std::int64_t,
                                                      std::int64_t, std::int64_t,
                                                      const dz::WhisperTokenizer& tokenizer) const override {
        dz::TranscriptionSegment segment;
        segment.id = count;
        segment.seek = currentSeek;
        segment.tokens = result.tokens;
        segment.text = tokenizer.decode(result.tokens);
        // Hands back the seek it was given, along with a segment that holds all the window's
        // tokens, so that text still comes out.
        return {currentSeek, std::vector<dz::TranscriptionSegment>{segment}};
    }
};
} // namespace

// Relying on the seeker alone would decode the first window over and over. Three attempts for
// three windows show that the task moves on by itself.
TEST(TranscribeTaskTest, AWindowWhoseSeekDoesNotAdvanceIsNotDecodedAgain) {
    TaskRig rig([](const auto& window, int, std::int64_t) {
        return plainResult(words(phrases[static_cast<std::size_t>(windowCode(window) - 1)]));
    });
    rig.seeker = std::make_shared<StuckSeeker>();
    const auto audio = codedRecording(3, smallWindow, {});
    const auto result = rig.task()->run(audio, smallWindowOptions());
    EXPECT_EQ(rig.decoder->attempts().size(), 3u);
    EXPECT_EQ(result->text.get(), "one two three");
}

namespace {
// The default seeker, except that it keeps `backUp` samples of every window for the next one, as
// a window that ends inside a segment does with timestamps.
class BackingUpSeeker : public dz::SegmentSeeking {
public:
    explicit BackingUpSeeker(std::int64_t backUp) : backUp_(backUp) {}
    dz::SeekPointAndSegments findSeekPointAndSegments(const dz::DecodingResult& result,
                                                      const dz::DecodingOptions& options, std::int64_t count,
                                                      std::int64_t seek, std::int64_t size, std::int64_t rate,
                                                      std::int64_t timeToken, std::int64_t specialToken,
                                                      const dz::WhisperTokenizer& tokenizer) const override {
        // The segments stay as the default seeker finds them; only the next seek is replaced.
        auto found = seeker_.findSeekPointAndSegments(result, options, count, seek, size, rate, timeToken,
                                                      specialToken, tokenizer);
        // With 4000 samples kept back, a full first window gives 0 + 480000 - 4000 = 476000 as the
        // next seek.
        found.first = seek + size - backUp_;
        return found;
    }

private:
    std::int64_t backUp_;
    dz::SegmentSeeker seeker_;
};
} // namespace

// Audio that no window has covered yet is decoded however short it is; only a remainder under the
// clip time that a window has already covered is left out.
TEST(TranscribeTaskTest, AudioNoWindowCoveredIsAlwaysDecoded) {
    constexpr std::int64_t window = 480000;
    struct Case {
        std::size_t samples;
        std::int64_t backUp; // samples of each window the seeker keeps for the next one
        std::size_t windows;
    };
    // Two rows with equal reasoning but opposite ends: {window, 8000} resumes at 472000 with 8000
    // samples left, all heard before and under the clip time of 16000, so the run stops. {window +
    // 8000, 4000} resumes at 476000 with 12000 left, also under the clip time, but the last 8000
    // are new and call for a second window.
    const Case cases[] = {
        {0, 0, 0},                // nothing to hear
        {1, 0, 1},                // a single sample is still audio
        {9600, 0, 1},             // 0.6 s, shorter than the clip time
        {16000, 0, 1},            // exactly the clip time
        {16001, 0, 1},            //
        {window, 0, 1},           // one full window and nothing after it
        {window + 8000, 0, 2},    // the half second after a full window
        {window, 8000, 1},        // the last half second was covered: not decoded again
        {window + 8000, 4000, 2}, // covered up to the window's end only: the rest is new
        {window + 24000, 0, 2},   //
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.samples << " samples, backing up " << c.backUp);
        TaskRig rig([](const auto&, int, std::int64_t) { return plainResult(words(" word")); }, window);
        if (c.backUp) rig.seeker = std::make_shared<BackingUpSeeker>(c.backUp);
        std::vector<float> audio(c.samples, 0.0f);
        if (!audio.empty()) audio[0] = 1;
        // Runs without options, so the default clip time applies that the table counts on.
        const auto result = rig.task()->run(audio, std::nullopt);
        EXPECT_EQ(rig.decoder->attempts().size(), c.windows);
        EXPECT_EQ(result->text.get(), c.windows == 0 ? "" : c.windows == 1 ? "word" : "word word");
        if (c.windows == 0) {
            EXPECT_EQ(result->language.get(), "en");
            EXPECT_TRUE(result->segments.get().empty());
        }
    }
}

TEST(TranscribeTaskTest, ProgressReportsCarryTheWindowIndexAndDetectedLanguageIsKept) {
    TaskRig rig([](const auto& window, int, std::int64_t) {
        auto result = segmentResult(words(phrases[static_cast<std::size_t>(windowCode(window) - 1)]), 50, 0);
        // The decoded results name another language than the detection does, which shows that they
        // do not overwrite it.
        result.language = "xx";
        return result;
    });
    auto options = smallWindowOptions();
    options.detectLanguage = true;
    std::vector<std::int64_t> windowIds;
    const auto audio = codedRecording(3, smallWindow, {});
    const auto result = rig.task()->run(audio, options, [&](const dz::TranscriptionProgress& progress) {
        windowIds.push_back(progress.windowId);
        // An empty optional asks for nothing, so the run goes on to the last window.
        return std::optional<bool>();
    });
    EXPECT_EQ(windowIds, (std::vector<std::int64_t>{0, 1, 2}));
    EXPECT_EQ(result->language.get(), "de");
    EXPECT_EQ(rig.decoder->prefills(), 4); // once per run, and again after every detection
}

TEST(TranscribeTaskTest, RejectsOptionsItCannotHonourAndStopsWhenAsked) {
    TaskRig rig([](const auto&, int, std::int64_t) { return plainResult(words(" word")); });
    const auto audio = codedRecording(2, smallWindow, {});
    // NaN fails every ordered comparison, so a plain check for negative values would let it pass.
    // 1e30 seconds make more samples than a 64-bit integer can hold.
    for (const float clipTime : {-1.0f, std::numeric_limits<float>::quiet_NaN(), 1e30f}) {
        auto options = smallWindowOptions();
        options.windowClipTime = clipTime;
        EXPECT_THROW(rig.task()->run(audio, options), dz::WhisperError) << clipTime;
    }

    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(rig.task()->run(audio, smallWindowOptions(), {}, stop.get_token()), dz::CancellationError);
    // Holds for all four runs above: bad options and an early stop are both noticed before the
    // first window is decoded.
    EXPECT_TRUE(rig.decoder->attempts().empty());
}

TEST(TranscribeTaskTest, ClipsBeyondTheAudioStopAtItsEnd) {
    TaskRig rig([](const auto& window, int, std::int64_t) {
        return plainResult(words(phrases[static_cast<std::size_t>(windowCode(window) - 1)]));
    });
    auto options = smallWindowOptions();
    // 0.1 s is sample 1600, where the second window starts; 5 s would be sample 80000 of a
    // recording that has 3200.
    options.clipTimestamps = {0.1f, 5.0f}; // audio ends at 0.2 s
    const auto audio = codedRecording(2, smallWindow, {});
    const auto result = rig.task()->run(audio, options);
    EXPECT_EQ(result->text.get(), "two");
}
