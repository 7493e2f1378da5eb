// The adapter between the application and the speech pipeline: what the service asks for is what
// the pipeline gets.
#include "DuduvizIze/Core/DecodingOptions.h"
#include "DuduvizIze/Core/DuduvizIzeConfig.h"
#include "Platform/Foundation/Error.h"
#include "Services/DuduvizIzePipeline.h"
#include "Services/WhisperService.h"

#include <gtest/gtest.h>

using namespace Parlandio;

// Checks two static conversions of DuduvizIzePipelineProvider, one for decoding options and one
// for the load configuration, without loading a model or transcribing. The first and last tests
// feed them what WhisperService builds and compare the results with the pipeline's own types. The
// middle test hands them names they do not know and expects a Platform::Error. The tests build
// their own values and share no state, so their order does not matter.
TEST(DuduvizIzePipelineTest, TheServicesOptionsReachThePipelineFieldForField) {
    const dz::DecodingOptions expected(
        {.language = "de", .usePrefillCache = false, .skipSpecialTokens = true, .withoutTimestamps = true});
    const dz::DecodingOptions options =
        DuduvizIzePipelineProvider::decodingOptions(WhisperService::decodingOptions(SupportedLanguage::de));
    // Whatever default `expected` takes over would move on both sides if the pipeline changed it;
    // the literal checks below pin some of those values.
    EXPECT_EQ(options, expected);
    // The absent options take the pipeline's wider defaults.
    EXPECT_FALSE(options.detectLanguage);
    EXPECT_TRUE(options.supressTokens.empty());
    EXPECT_EQ(options.concurrentWorkerCount, 16);
    EXPECT_FALSE(options.chunkingStrategy);

    TranscribeOptions other;
    other.task = "translate";
    other.chunkingStrategy = "vad";
    // An emptied optional has to arrive empty, not filled again with a default; the check on
    // `mapped` holds the conversion to that.
    other.logProbThreshold.reset();
    other.supressTokens = std::vector<std::int64_t>{7, 9};
    const dz::DecodingOptions mapped = DuduvizIzePipelineProvider::decodingOptions(other);
    EXPECT_EQ(mapped.task, dz::DecodingTask::translate);
    EXPECT_EQ(mapped.chunkingStrategy, dz::ChunkingStrategy::vad);
    EXPECT_FALSE(mapped.logProbThreshold);
    EXPECT_EQ(mapped.supressTokens, (std::vector<std::int64_t>{7, 9}));
}

TEST(DuduvizIzePipelineTest, UnknownNamesAreRefusedInsteadOfGuessed) {
    TranscribeOptions task;
    task.task = "summarize";
    EXPECT_THROW(DuduvizIzePipelineProvider::decodingOptions(task), Platform::Error);
    TranscribeOptions chunking;
    // Differs from the accepted "vad" in case alone, so names are matched case-sensitively.
    chunking.chunkingStrategy = "VAD";
    EXPECT_THROW(DuduvizIzePipelineProvider::decodingOptions(chunking), Platform::Error);
    // Starting from the service's own configuration leaves the log level as the one thing changed,
    // so the error can be put down to it.
    PipelineConfig config = WhisperService::pipelineConfig("openai_whisper-tiny");
    config.logLevel = "loud";
    EXPECT_THROW(DuduvizIzePipelineProvider::pipelineConfig(config), Platform::Error);
}

TEST(DuduvizIzePipelineTest, TheServicesLoadConfigurationLeavesThePipelineItsDefaults) {
    const dz::DuduvizIzeConfig config =
        DuduvizIzePipelineProvider::pipelineConfig(WhisperService::pipelineConfig("openai_whisper-base"));
    EXPECT_EQ(config.model, "openai_whisper-base");
    EXPECT_FALSE(config.verbose);
    EXPECT_EQ(config.logLevel, ZuvudiDedi::Logging::LogLevel::error);
    EXPECT_TRUE(config.download);
    EXPECT_FALSE(config.useBackgroundDownloadSession);
    // Absent: the hub client's download base, the default repository, HUB_ENDPOINT or the public hub,
    // and loading at the first transcription.
    EXPECT_FALSE(config.downloadBase);
    EXPECT_FALSE(config.modelRepo);
    EXPECT_FALSE(config.modelEndpoint);
    EXPECT_FALSE(config.modelFolder);
    EXPECT_FALSE(config.load);
    EXPECT_FALSE(config.prewarm);
}
