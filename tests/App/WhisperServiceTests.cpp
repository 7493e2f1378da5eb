/*
 * Drives a speech-to-text service against an in-memory provider, covering model loading,
 * transcription, the joining of texts and the fixed decoding settings. A test plants pipelines,
 * load errors or gates in the provider under a model's name, then asks the service for that model
 * and checks which one it ends up holding. Two tests overlap calls on a second thread: a closed
 * gate keeps one call waiting while another runs, and must be opened before the thread is joined,
 * or the join never returns.
 */
#include "Services/WhisperService.h"

#include "Fakes.h"

#include <gtest/gtest.h>

#include <thread>

using namespace Parlandio;
using namespace ParlandioTest;

namespace {

TEST(WhisperServiceTest, TranscribingWithoutAPipelineThrowsModelNotLoaded) {
    WhisperService service(std::make_shared<FakeProvider>());
    try {
        service.transcribe(std::vector<float>(16000), SupportedLanguage::de);
        // Reached only when transcribe returns normally, so a missing exception fails the test
        // instead of passing unnoticed.
        FAIL();
    } catch (const WhisperServiceError& error) {
        EXPECT_EQ(error.kind(), WhisperServiceErrorKind::modelNotLoaded);
        EXPECT_EQ(error.localizedDescription(), "No whisper model loaded.");
    }
    EXPECT_EQ(WhisperServiceError::transcriptionFailed("x").localizedDescription(),
              "Transcription failed: x");
}

TEST(WhisperServiceTest, TextsAreTrimmedAndJoinedWithOneBlank) {
    struct Case {
        std::vector<std::string> texts;
        std::string joined;
    };
    // A text that is blank after trimming is dropped with its separator, so "eins", "  ", "zwei"
    // gives one blank between the words. Trimming also covers U+00A0 and U+3000, while a newline
    // inside a text stays.
    for (const Case& c : std::vector<Case>{{{}, ""},
                                           {{" Hallo ", " Welt "}, "Hallo Welt"},
                                           {{" \n\t", "\n"}, ""},
                                           {{"eins", "  ", "zwei"}, "eins zwei"},
                                           {{"\u00a0Grüße\u3000"}, "Grüße"},
                                           {{"Zeile\nzwei"}, "Zeile\nzwei"}})
        EXPECT_EQ(WhisperService::joinTexts(c.texts), c.joined);
}

TEST(WhisperServiceTest, OptionsAndConfigurationAreFixed) {
    TranscribeOptions de = WhisperService::decodingOptions(SupportedLanguage::de);
    TranscribeOptions en = WhisperService::decodingOptions(SupportedLanguage::en);
    EXPECT_EQ(de.language, "de");
    EXPECT_EQ(en.language, "en");
    // Levels the one expected difference, so a single comparison covers the rest; it has to follow
    // the check of en's own language.
    en.language = "de";
    EXPECT_EQ(de, en); // they differ only in the language
    EXPECT_FALSE(de.usePrefillCache);
    EXPECT_TRUE(de.skipSpecialTokens);
    EXPECT_TRUE(de.withoutTimestamps);
    EXPECT_FALSE(de.suppressBlank);
    EXPECT_EQ(de.temperatureFallbackCount, 5);
    EXPECT_FLOAT_EQ(de.temperatureIncrementOnFallback, 0.2f);
    EXPECT_FALSE(de.detectLanguage.has_value());
    EXPECT_FALSE(de.chunkingStrategy.has_value());

    PipelineConfig config = WhisperService::pipelineConfig("openai_whisper-base");
    // Starts from the defaults, so a further field that pipelineConfig changed would break the
    // equality too.
    PipelineConfig expected;
    expected.model = "openai_whisper-base";
    expected.logLevel = "error";
    expected.download = true;
    EXPECT_EQ(config, expected);
}

TEST(WhisperServiceTest, TranscriptionUsesTheHeldPipelineWithTheLanguage) {
    auto provider = std::make_shared<FakeProvider>();
    auto pipeline = std::make_shared<FakePipeline>(std::vector<std::string>{" Guten ", "Morgen "});
    provider->pipelines["openai_whisper-tiny"] = pipeline;
    WhisperService service(provider);
    EXPECT_TRUE(service.loadModel("openai_whisper-tiny"));
    EXPECT_EQ(service.currentModelName(), "openai_whisper-tiny");
    // The blanks around the planted texts show that the result is trimmed and joined on this path
    // as well.
    EXPECT_EQ(service.transcribe(std::vector<float>(20000), SupportedLanguage::en), "Guten Morgen");
    EXPECT_EQ(pipeline->lastOptions.language, "en");
    EXPECT_EQ(pipeline->lastSampleCount, 20000u);
}

TEST(WhisperServiceTest, FailedLoadLeavesTheServiceEmpty) {
    auto provider = std::make_shared<FakeProvider>();
    provider->loadErrors["openai_whisper-base"] = "Model not found";
    WhisperService service(provider);
    // A model must be held first: otherwise the empty state below would prove nothing about the
    // failed load, which also gives up the model loaded before it.
    ASSERT_TRUE(service.loadModel("openai_whisper-tiny"));
    EXPECT_THROW(service.loadModel("openai_whisper-base"), Platform::Error);
    EXPECT_FALSE(service.isModelLoaded());
    EXPECT_FALSE(service.currentModelName().has_value());
}

TEST(WhisperServiceTest, OverlappingLoadsEndWithTheLoadStartedLast) {
    auto provider = std::make_shared<FakeProvider>();
    auto gate = std::make_shared<Gate>();
    provider->loadGates["openai_whisper-tiny"] = gate;
    WhisperService service(provider);
    // Starts as true, so the false expected below can only come from loadModel's result.
    bool firstWon = true;
    std::thread first([&] { firstWon = service.loadModel("openai_whisper-tiny"); });
    // Waits until the first load has reached the provider, which makes the load of small certainly
    // the later one. The lock is released on each pass, so the loading thread can record its
    // config.
    while (true) {
        std::lock_guard lock(provider->mutex);
        if (!provider->configs.empty()) break;
    }
    EXPECT_TRUE(service.loadModel("openai_whisper-small"));
    // Opened only after small is in place: tiny finishes last, yet loses because it started first.
    gate->open();
    first.join();
    EXPECT_FALSE(firstWon);
    EXPECT_EQ(service.currentModelName(), "openai_whisper-small");
}

// A load handed to a worker counts from when it was asked for: a worker that starts it only
// after an invalidation must neither build nor keep the pipeline, nor drop the held one.
TEST(WhisperServiceTest, ALoadReservedBeforeAnInvalidationLosesHoweverLateItRuns) {
    auto provider = std::make_shared<FakeProvider>();
    WhisperService service(provider);
    ASSERT_TRUE(service.loadModel("openai_whisper-small"));
    const auto ticket = service.reserveLoad();
    service.invalidatePendingLoads();
    EXPECT_FALSE(service.loadModel("openai_whisper-tiny", ticket));
    EXPECT_EQ(service.currentModelName(), "openai_whisper-small");
    std::lock_guard lock(provider->mutex);
    // The one config is small's; a second would mean that the outdated load had still reached the
    // provider.
    EXPECT_EQ(provider->configs.size(), 1u);
}

TEST(WhisperServiceTest, ALoadDuringATranscriptionDoesNotDisturbIt) {
    auto provider = std::make_shared<FakeProvider>();
    auto pipeline = std::make_shared<FakePipeline>(std::vector<std::string>{"alt"});
    // Set before the transcription starts, so that the call stays inside the pipeline until the
    // test opens the gate.
    pipeline->gate = std::make_shared<Gate>();
    provider->pipelines["openai_whisper-tiny"] = pipeline;
    WhisperService service(provider);
    service.loadModel("openai_whisper-tiny");
    std::string text;
    std::thread transcription(
        [&] { text = service.transcribe(std::vector<float>(9000), SupportedLanguage::de); });
    while (pipeline->calls == 0) std::this_thread::yield();
    // Runs while the transcription is held at the gate. A load that waited for the transcription
    // would hang here, since the gate opens only afterwards.
    service.loadModel("openai_whisper-small");
    pipeline->gate->open();
    transcription.join();
    // The text comes from the pipeline the transcription began with, though the service already
    // holds small; the join above makes reading it free of a race.
    EXPECT_EQ(text, "alt");
    EXPECT_EQ(service.currentModelName(), "openai_whisper-small");
}

} // namespace
