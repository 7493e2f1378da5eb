#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "DuduvizIze/Core/Cancellation.h"
#include "DuduvizIze/Core/DuduvizIze.h"
#include "DuduvizIze/Core/WhisperError.h"
#include "DuduvizIze/Engine/EngineTestSupport.h"
#include "ModelTools/PlaceholderModels.h"
#include "TestSupport/SkipOrFail.h"
#include "ZuvudiDedi/ConcurrencyUtilities.h"

using namespace EngineTest;
using ZuvudiDedi::ModelState;
namespace fs = std::filesystem;

namespace {

// Window length in samples: 0.1 s at 16 kHz. An array made by coded() fills exactly one window, so
// one array means one decoded word.
constexpr std::int64_t shortWindow = 1600;

// A model folder whose models the scripted components stand in for.
void writeStandInModels(const fs::path& folder, bool withEncoder = true) {
    ModelTools::writePlaceholderVariant(folder, withEncoder);
    writeTokenizerFiles(folder);
}

// Owns the model folder, the decoder and the pipeline of one test. The folder is declared first
// and so destroyed last, after the rig has let go of the pipeline that reads from it. The decoder
// is shared with the pipeline, which lets a test inspect or change it while the pipeline uses it.
struct ScriptedPipeline {
    Folder folder;
    std::shared_ptr<ScriptedDecoder> decoder;
    std::shared_ptr<dz::DuduvizIze> pipeline;

    explicit ScriptedPipeline(ScriptedDecoder::Script script, std::int64_t windowLength = shortWindow)
        : decoder(std::make_shared<ScriptedDecoder>(std::move(script))) {
        writeStandInModels(folder.path);
        // With load off, construction leaves the state at unloaded, so a test can install its
        // callbacks before the first state change.
        pipeline = dz::DuduvizIze::make(dz::DuduvizIzeConfig{
            .modelFolder = folder.path.string(),
            .featureExtractor = std::make_shared<PassThroughFeatureExtractor>(windowLength),
            .audioEncoder = std::make_shared<PassThroughEncoder>(),
            .textDecoder = decoder,
            .load = false,
        });
    }
};

// Each window is transcribed as the word numbered by its code.
dz::DecodingResult numberedWord(const dz::AudioEncoderOutputType& samples, int, std::int64_t) {
    // Code 7 is encoded as " w7", with the leading space of a word inside a sentence; the finished
    // result's text has it trimmed to "w7".
    return plainResult(whisperTokenizer()->encode(" w" + std::to_string(windowCode(samples))));
}

dz::DecodingOptions smallWindowOptions() {
    dz::DecodingOptions options;
    // 0.01 s is 160 samples at 16 kHz, a tenth of shortWindow, so the clip stays small beside
    // windows this short.
    options.windowClipTime = 0.01f;
    return options;
}

// An array of one window whose code is `code`.
std::vector<float> coded(int code) {
    std::vector<float> samples(shortWindow, 0.0f);
    // The code sits in the first sample because padding or trimming the end of a window leaves
    // that one in place.
    samples[0] = static_cast<float>(code);
    return samples;
}

// numberedWord after `delay`, keeping in `peak` the most transcriptions that ran at once.
ScriptedDecoder::Script slowNumberedWord(std::atomic<int>& peak, std::chrono::milliseconds delay) {
    // The counter is on the heap and captured by value, so it outlives this function and copies of
    // the script count together. `peak` is captured by reference instead: the caller must declare
    // it before the pipeline, so that it is destroyed after it.
    auto active = std::make_shared<std::atomic<int>>(0);
    return
        [&peak, active, delay](const dz::AudioEncoderOutputType& samples, int attempt, std::int64_t cache) {
            const int now = ++*active;
            int seen = peak.load();
            // Raises the peak without losing a higher value from another thread. A failed exchange
            // reloads `seen`: with now = 3 and seen = 1, a rival storing 2 makes this try again,
            // while a rival storing 4 ends the loop.
            while (now > seen && !peak.compare_exchange_weak(seen, now)) {
            }
            // Sleeping while counted as active gives other workers time to overlap; without it the
            // calls could finish one after another and the peak would say nothing about the limit.
            std::this_thread::sleep_for(delay);
            --*active;
            return numberedWord(samples, attempt, cache);
        };
}
} // namespace

TEST(PipelineTest, LoadingReportsItsStatesAndUnloadingKeepsTheTokenizer) {
    ScriptedPipeline rig(numberedWord);
    auto& pipeline = *rig.pipeline;
    EXPECT_EQ(pipeline.modelState(), ModelState::unloaded);
    std::vector<std::pair<ModelState, ModelState>> changes;
    pipeline.modelStateCallback = [&](std::optional<ModelState> from, ModelState to) {
        // value() throws on an empty optional, so a change reported without its previous state
        // fails the test.
        changes.emplace_back(from.value(), to);
    };

    pipeline.loadModels();
    ASSERT_TRUE(pipeline.tokenizer());
    // Loading hands the decoder the pipeline's own tokenizer object, not an equal second one.
    EXPECT_EQ(rig.decoder->tokenizer, pipeline.tokenizer());
    EXPECT_EQ(pipeline.modelVariant(), dz::ModelVariant::tiny); // vocabulary 51865, width 384
    EXPECT_TRUE(rig.decoder->isModelMultilingual);
    const auto tokenizer = pipeline.tokenizer();
    pipeline.unloadModels();
    EXPECT_EQ(pipeline.tokenizer(), tokenizer);

    // The next transcription loads again, keeping the tokenizer it has.
    const auto result = pipeline.transcribeSingle(coded(7), smallWindowOptions());
    ASSERT_TRUE(result);
    EXPECT_EQ(result->text.get(), "w7");
    EXPECT_EQ(pipeline.tokenizer(), tokenizer);
    // The six changes are an explicit load, an unload and the load started by transcribeSingle,
    // two each. The exact comparison also rules out repeated or extra states, such as a prewarm.
    EXPECT_EQ(changes,
              (std::vector<std::pair<ModelState, ModelState>>{{ModelState::unloaded, ModelState::loading},
                                                              {ModelState::loading, ModelState::loaded},
                                                              {ModelState::loaded, ModelState::unloading},
                                                              {ModelState::unloading, ModelState::unloaded},
                                                              {ModelState::unloaded, ModelState::loading},
                                                              {ModelState::loading, ModelState::loaded}}));

    // Clearing the pipeline's tokenizer must reach the decoder too, or it would go on decoding
    // with the old one.
    pipeline.setTokenizer(nullptr);
    EXPECT_FALSE(rig.decoder->tokenizer);
}

TEST(PipelineTest, PrewarmingLoadsNoTokenizerAndCountsTowardsTheLaterLoad) {
    ScriptedPipeline rig(numberedWord);
    rig.pipeline->prewarmModels();
    EXPECT_EQ(rig.pipeline->modelState(), ModelState::prewarmed);
    EXPECT_FALSE(rig.pipeline->tokenizer());
    rig.pipeline->loadModels();
    const auto timings = rig.pipeline->currentTimings();
    // The load total includes the time already spent prewarming, so it cannot be the smaller. The
    // next check keeps this one from passing merely because both are zero.
    EXPECT_GE(timings.modelLoading, timings.prewarmLoadTime);
    EXPECT_GT(timings.prewarmLoadTime, 0.0);
}

// Uses the pipeline's default components instead of the scripted ones, since the point is what the
// real loading does when a model is absent.
TEST(PipelineTest, AFolderWithoutTheEncoderFailsBeforeLoadingAnythingAndLeavesNoBusyState) {
    Folder folder;
    writeStandInModels(folder.path, /*withEncoder=*/false);
    auto pipeline =
        dz::DuduvizIze::make(dz::DuduvizIzeConfig{.modelFolder = folder.path.string(), .load = false});
    try {
        pipeline->loadModels();
        FAIL() << "no error";
    } catch (const dz::WhisperError& error) {
        EXPECT_EQ(error.message(),
                  "Model file not found at " + (folder.path / "AudioEncoder.mlmodelc").string());
    }
    EXPECT_EQ(pipeline->modelState(), ModelState::unloaded);
    // The feature extractor still has no model although its own file is present, which shows that
    // the files are checked before the first of them is loaded.
    EXPECT_FALSE(std::dynamic_pointer_cast<dz::FeatureExtractor>(pipeline->featureExtractor)->model);
    // Transcribing loads on demand, so it meets the same missing file and throws instead of
    // running half loaded.
    EXPECT_THROW(pipeline->transcribe(coded(1), smallWindowOptions()), dz::WhisperError);

    // No folder at all.
    auto empty = dz::DuduvizIze::make(dz::DuduvizIzeConfig{.download = false});
    // Creating a pipeline without a folder succeeds when downloading is off; the error comes only
    // when a load needs the folder.
    EXPECT_FALSE(empty->modelFolder);
    try {
        empty->loadModels();
        FAIL() << "no error";
    } catch (const dz::WhisperError& error) {
        EXPECT_EQ(error.message(), "Model folder is not set.");
    }
}

// Each array carries its own options here. Seven arrays outnumber the largest worker count, 5, so
// a batch that ignored the limit could run more at once than the test allows.
TEST(PipelineTest, BatchesRunAtMostTheWorkerCountAtOnceAndAnswerInInputOrder) {
    std::atomic<int> peak{0};
    ScriptedPipeline rig(slowNumberedWord(peak, std::chrono::milliseconds(30)));
    std::vector<std::vector<float>> arrays;
    for (int i = 0; i < 7; ++i) arrays.push_back(coded(i + 1));
    std::vector<std::optional<dz::DecodingOptions>> options(7, smallWindowOptions());
    // Zero names no limit of its own, so the counts 2 and 5 set below are the ones that bound the
    // batch, and the larger of them is the ceiling checked.
    for (auto& entry : options) entry->concurrentWorkerCount = 0;
    options[1]->concurrentWorkerCount = 2;
    options[3]->concurrentWorkerCount = 5;

    std::mutex mutex;
    std::set<std::int64_t> windowIds;
    std::vector<dz::TranscriptionSegment> discovered;
    rig.pipeline->segmentDiscoveryCallback = [&](const std::vector<dz::TranscriptionSegment>& segments) {
        std::lock_guard lock(mutex);
        discovered.insert(discovered.end(), segments.begin(), segments.end());
    };
    const std::vector<std::int64_t> offsets = {0, 100, 200, 300, 400, 500, 600};
    const auto outcomes = rig.pipeline->transcribeWithOptions(arrays, options, offsets,
                                                              [&](const dz::TranscriptionProgress& progress) {
                                                                  std::lock_guard lock(mutex);
                                                                  windowIds.insert(progress.windowId);
                                                                  // An empty answer neither stops nor confirms
                                                                  // anything, so the window is decoded to its end.
                                                                  return std::optional<bool>();
                                                              });

    ASSERT_EQ(outcomes.size(), 7u);
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        const auto* results = std::get_if<dz::TranscriptionResults>(&outcomes[i]);
        ASSERT_TRUE(results) << i;
        EXPECT_EQ((*results)[0]->text.get(), "w" + std::to_string(i + 1));
    }
    EXPECT_LE(peak.load(), 5);
    EXPECT_GE(peak.load(), 2);
    // Each array has one window, and its id is its place in the batch; ids starting from 0 again
    // for each array would collapse this set to {0}.
    EXPECT_EQ(windowIds, (std::set<std::int64_t>{0, 1, 2, 3, 4, 5, 6}));
    ASSERT_EQ(discovered.size(), 7u);
    for (const auto& segment : discovered) {
        // Segments arrive in the order the workers finish, so the array is found from the number
        // in the text. A segment saying "w3" comes from the third array and must have seek
        // offsets[2], which is 200.
        const auto digits = segment.text.find_first_of("0123456789");
        ASSERT_NE(digits, std::string::npos) << segment.text;
        const auto code = std::stoi(segment.text.substr(digits));
        EXPECT_EQ(segment.seek, offsets[static_cast<std::size_t>(code - 1)]);
    }
}

// Arrays of a batch that are chunked at silences do not start a batch of their own beside it.
TEST(PipelineTest, ChunkedArraysOfABatchStayWithinTheWorkerCount) {
    std::atomic<int> peak{0};
    ScriptedPipeline rig(slowNumberedWord(peak, std::chrono::milliseconds(30)));
    // Three windows of sound each: three chunks per array.
    std::vector<std::vector<float>> arrays(3, std::vector<float>(3 * shortWindow));
    // Alternating signs keep the sound equally loud throughout. With no silence to cut at, the
    // 4800 samples split at the window length into three chunks of 1600.
    for (auto& array : arrays)
        for (std::size_t i = 0; i < array.size(); ++i) array[i] = (i % 2 ? 0.3f : -0.3f);
    auto options = smallWindowOptions();
    options.chunkingStrategy = dz::ChunkingStrategy::vad;
    options.concurrentWorkerCount = 3;
    const auto outcomes = rig.pipeline->transcribeWithResults(arrays, options);
    ASSERT_EQ(outcomes.size(), 3u);
    for (const auto& outcome : outcomes) {
        const auto* results = std::get_if<dz::TranscriptionResults>(&outcome);
        ASSERT_TRUE(results);
        EXPECT_EQ(results->size(), 3u);
    }
    // If each array ran its chunks as a batch of its own, three arrays with three workers each
    // could reach nine at once.
    EXPECT_LE(peak.load(), 3);
}

TEST(PipelineTest, WithoutAWorkerCountTheMachinesProcessorsBoundTheBatch) {
    std::atomic<int> peak{0};
    ScriptedPipeline rig(slowNumberedWord(peak, std::chrono::milliseconds(5)));
    const int processors = ZuvudiDedi::ConcurrencyUtilities::activeProcessorCount();
    // Three more arrays than processors, so the bound can be exceeded if it is not applied: 8
    // processors get 11 arrays.
    const std::size_t count = static_cast<std::size_t>(processors) + 3;
    std::vector<std::vector<float>> arrays;
    for (std::size_t i = 0; i < count; ++i) arrays.push_back(coded(static_cast<int>(i) + 1));
    // Zero and a negative count both mean that no count was given. The peak is kept across the two
    // runs, so the final check covers both.
    for (const std::int64_t workers : {std::int64_t{0}, std::int64_t{-3}}) {
        auto options = smallWindowOptions();
        options.concurrentWorkerCount = workers;
        const auto outcomes = rig.pipeline->transcribeWithResults(arrays, options);
        ASSERT_EQ(outcomes.size(), count) << workers;
        for (const auto& outcome : outcomes)
            EXPECT_TRUE(std::holds_alternative<dz::TranscriptionResults>(outcome));
    }
    EXPECT_LE(peak.load(), processors);
}

TEST(PipelineTest, UnbalancedListsFailEveryArray) {
    ScriptedPipeline rig(numberedWord);
    const std::vector<std::vector<float>> arrays = {coded(1), coded(2)};
    // Expects each array to hold the same error. std::get throws if an outcome holds results
    // instead, and an exception of another type escapes the catch; either one fails the test.
    const auto check = [](const std::vector<dz::Outcome<dz::TranscriptionResults>>& outcomes,
                          const std::string& message) {
        ASSERT_EQ(outcomes.size(), 2u);
        for (const auto& outcome : outcomes) {
            try {
                std::rethrow_exception(std::get<std::exception_ptr>(outcome));
            } catch (const dz::WhisperError& error) {
                EXPECT_EQ(error.message(), message);
            }
        }
    };
    check(rig.pipeline->transcribeWithOptions(arrays, {smallWindowOptions()}),
          "The number of audio arrays and decoding options must be balanced.");
    // The options match the arrays this time, so only the offsets are out of balance and their own
    // message is the one reported.
    check(rig.pipeline->transcribeWithOptions(arrays, {smallWindowOptions(), smallWindowOptions()},
                                              std::vector<std::int64_t>{0}),
          "The number of audio arrays and seek offset indexes must be balanced.");
    // Nothing to transcribe is balanced, and gives an empty list and no error.
    EXPECT_TRUE(rig.pipeline->transcribeWithOptions({}, {}).empty());
}

TEST(PipelineTest, ACancelledTranscriptionThrowsAndLeavesAFreshProgress) {
    ScriptedPipeline rig(numberedWord);
    rig.pipeline->loadModels();
    const auto before = rig.pipeline->progress();
    std::stop_source stop;
    // The stop is requested before the call, so the outcome does not depend on timing: the
    // transcription must notice it before the decoder's first attempt, as the empty attempts list
    // confirms.
    stop.request_stop();
    EXPECT_THROW(rig.pipeline->transcribe(coded(1), smallWindowOptions(), {}, {}, stop.get_token()),
                 dz::CancellationError);
    EXPECT_NE(rig.pipeline->progress(), before);
    EXPECT_TRUE(rig.decoder->attempts().empty());

    // A finished transcription also leaves a fresh progress for the next one.
    const auto beforeRun = rig.pipeline->progress();
    rig.pipeline->transcribe(coded(1), smallWindowOptions());
    EXPECT_NE(rig.pipeline->progress(), beforeRun);
}

TEST(PipelineTest, LanguageDetectionAnswersTheDecodersChoiceAndRefusesEnglishOnlyModels) {
    ScriptedPipeline rig(numberedWord);
    // Detection loads the models itself, as the state on the next line shows. The language and its
    // probability are those the scripted decoder answers.
    const auto detection = rig.pipeline->detectLangauge(coded(1));
    EXPECT_EQ(rig.pipeline->modelState(), ModelState::loaded);
    EXPECT_EQ(detection.language, "de");
    EXPECT_EQ(detection.langProbs.at("en"), -2.5f);

    // Changed after loading, so the pipeline has to ask the decoder at each call and cannot rely
    // on what it learned while loading.
    rig.decoder->isModelMultilingual = false;
    try {
        rig.pipeline->detectLangauge(coded(1));
        FAIL() << "no error";
    } catch (const dz::WhisperError& error) {
        EXPECT_EQ(error.message(), "Language detection not supported for this model");
    }
    EXPECT_THROW(rig.pipeline->detectLanguage("/nonexistent/audio.wav"), dz::WhisperError);
}

TEST(PipelineTest, FilesAreTranscribedInPathOrderWithTheirStates) {
    Folder audio;
    const auto wav = [&](const std::string& name) {
        const fs::path file = audio.path / name;
        // Writes 0.1 s of a 440 Hz tone as 16 kHz mono, which is 1600 samples or exactly one
        // shortWindow. The quotes keep a path with spaces in one piece for the shell.
        const std::string command =
            "sox -n -r 16000 -c 1 -b 16 '" + file.string() + "' synth 0.1 sine 440 2>/dev/null";
        EXPECT_EQ(std::system(command.c_str()), 0);
        return file.string();
    };
    // Checked before wav() is first called, so a machine without sox does not fail on the
    // command's exit status.
    if (std::system("command -v sox > /dev/null 2>&1") != 0) PARLANDIO_SKIP_OR_FAIL("sox is not installed");
    ScriptedPipeline rig(
        [](const auto&, int, std::int64_t) { return plainResult(whisperTokenizer()->encode(" tone")); });
    std::vector<dz::TranscriptionState> states;
    rig.pipeline->transcriptionStateCallback = [&](dz::TranscriptionState state) { states.push_back(state); };
    // The missing file stands between two good ones, to show that its error stays in its own place
    // and the file after it is still transcribed.
    const std::vector<std::string> paths = {wav("a.wav"), (audio.path / "missing.wav").string(),
                                            wav("c.wav")};
    const auto outcomes = rig.pipeline->transcribeWithResults(paths, smallWindowOptions());
    ASSERT_EQ(outcomes.size(), 3u);
    EXPECT_TRUE(std::holds_alternative<dz::TranscriptionResults>(outcomes[0]));
    EXPECT_TRUE(std::holds_alternative<std::exception_ptr>(outcomes[1]));
    EXPECT_TRUE(std::holds_alternative<dz::TranscriptionResults>(outcomes[2]));
    // The states describe the batch as a whole: each is reported once for three files, and the
    // unreadable one does not keep it from finishing.
    EXPECT_EQ(states, (std::vector<dz::TranscriptionState>{dz::TranscriptionState::convertingAudio,
                                                           dz::TranscriptionState::transcribing,
                                                           dz::TranscriptionState::finished}));

    states.clear();
    EXPECT_THROW(rig.pipeline->transcribe(paths[1], smallWindowOptions()), dz::WhisperError);
    // On its own, an unreadable file ends the run during conversion, so neither transcribing nor
    // finished follows.
    EXPECT_EQ(states, std::vector<dz::TranscriptionState>{dz::TranscriptionState::convertingAudio});
    const auto single = rig.pipeline->transcribeSingle(paths[0], smallWindowOptions());
    ASSERT_TRUE(single);
    EXPECT_EQ(single->text.get(), "tone");
}

TEST(PipelineTest, LongAudioWithVoiceActivityChunkingIsCutAtTheSilence) {
    // Two bursts of sound with a pause between them, longer than one window (2 s) together.
    constexpr std::int64_t longWindow = 32000;
    std::vector<float> samples(6 * 16000, 0.0f);
    // Sound fills 0 to 1.9 s, just under the 2 s window, and starts again at 4 s. The silence from
    // 1.9 to 4 s is where the cut belongs.
    for (std::size_t i = 0; i < 30400; ++i) samples[i] = (i % 2 ? 0.5f : -0.5f);
    for (std::size_t i = 64000; i < samples.size(); ++i) samples[i] = (i % 2 ? 0.5f : -0.5f);
    samples[0] = 1; // the first chunk's code

    ScriptedPipeline rig(
        [](const auto& padded, int, std::int64_t) {
            return plainResult(whisperTokenizer()->encode(windowCode(padded) == 1 ? " first" : " later"));
        },
        longWindow);
    std::mutex mutex; // the chunks are transcribed concurrently
    std::vector<std::int64_t> shiftedSeeks;
    rig.pipeline->segmentDiscoveryCallback = [&](const std::vector<dz::TranscriptionSegment>& segments) {
        std::lock_guard lock(mutex);
        for (const auto& segment : segments) shiftedSeeks.push_back(segment.seek);
    };
    bool callSegmentCallbackUsed = false;
    auto options = smallWindowOptions();
    options.chunkingStrategy = dz::ChunkingStrategy::vad;
    const auto results =
        rig.pipeline->transcribe(samples, options, {}, [&](const auto&) { callSegmentCallbackUsed = true; });
    ASSERT_GE(results.size(), 2u);
    // With voice activity chunking, the callback passed to the call is not used; segments are
    // reported through segmentDiscoveryCallback, whose seeks refer to the whole recording.
    EXPECT_FALSE(callSegmentCallbackUsed);
    EXPECT_EQ(results[0]->text.get(), "first");
    EXPECT_EQ(results[0]->seekTime.get(), 0.0f);
    ASSERT_TRUE(results[1]->seekTime.get());
    EXPECT_GT(*results[1]->seekTime.get(), 0.0f);
    // Every window of every chunk, with its seek moved by the chunk's first sample.
    ASSERT_GE(shiftedSeeks.size(), results.size());
    // Chunks finish in no fixed order, so the seeks are sorted before the first and last are
    // compared.
    std::sort(shiftedSeeks.begin(), shiftedSeeks.end());
    EXPECT_EQ(shiftedSeeks[0], 0);
    // The seek time is a float in seconds, so converting it back to samples can be off by a
    // fraction; one sample of slack absorbs that.
    EXPECT_GE(shiftedSeeks.back(), static_cast<std::int64_t>(*results.back()->seekTime.get() * 16000) - 1);
    EXPECT_GT(shiftedSeeks.back(), 0);
}

TEST(PipelineTest, TheTailOfChunkedAudioIsInTheTranscript) {
    // 2.5 s of sound with windows of 2 s; the only pause (1.6 .. 1.8 s) puts the split at 1.7 s,
    // within the last second, and the 0.8 s after it hold the last word.
    constexpr std::int64_t longWindow = 32000;
    std::vector<float> samples(40000);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = (i % 2 ? 0.3f : -0.3f);
    std::fill(samples.begin() + 25600, samples.begin() + 28800, 0.0f);
    samples[0] = 1; // the first chunk's code; every other window reads as 0

    ScriptedPipeline rig(
        [](const auto& padded, int, std::int64_t) {
            return plainResult(whisperTokenizer()->encode(windowCode(padded) == 1 ? " first" : " tail"));
        },
        longWindow);
    // Starts from the default options and not smallWindowOptions(), so the default clip time
    // applies to the 0.8 s tail.
    auto options = dz::DecodingOptions();
    options.withoutTimestamps = true;
    options.chunkingStrategy = dz::ChunkingStrategy::vad;
    const auto results = rig.pipeline->transcribe(samples, options);
    std::string transcript;
    for (const auto& result : results) transcript += (transcript.empty() ? "" : " ") + result->text.get();
    // The split at sample 27200 leaves 12800 samples for the second chunk. Were they dropped as
    // too short, the transcript would be only "first".
    EXPECT_EQ(transcript, "first tail");
}
