/*
 * Checks how a model is recognised, found on disk, loaded and released again. The early tests call
 * the lookup functions directly, the next one drives the feature extractor and encoder wrappers by
 * hand, and the last two run a whole pipeline over a generated variant. The models are tiny ones
 * written into temporary folders, so the interface is Whisper's while loading stays quick. Within
 * a test the steps build on one another: a load must precede the checks on dimensions, and an
 * unload is judged against what the load before it left behind.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "DuduvizIze/Core/Audio/AudioEncoder.h"
#include "DuduvizIze/Core/Audio/FeatureExtractor.h"
#include "DuduvizIze/Core/DuduvizIze.h"
#include "DuduvizIze/Core/ModelLoading.h"
#include "DuduvizIze/Core/WhisperError.h"
#include "DuduvizIze/Engine/EngineTestSupport.h"
#include "ModelTools/PlaceholderModels.h"
#include "ModelTools/TestModelGenerator.h"
#include "ZuvudiDedi/Logging.h"

using namespace EngineTest;
using dz::ModelVariant;
namespace fs = std::filesystem;

// The vocabulary size picks the family and the encoder width picks the size within it. An
// unexpected pair must still give a usable answer, so the table holds such pairs too.
TEST(ModelUtilitiesTest, VariantFollowsVocabularyAndWidth) {
    struct Case {
        std::int64_t logits;
        std::int64_t width;
        ModelVariant variant;
    };
    // For example, 51864 with 384 is tinyEn, while 51864 with 1280 fits no English-only size and
    // falls back to baseEn. With 51866 the width has no say: 384 and 1280 both give largev3. An
    // unknown vocabulary gives base even when the width alone would suggest tiny, as in the row
    // {0, 384}.
    const Case cases[] = {
        {51864, 384, ModelVariant::tinyEn},   {51864, 512, ModelVariant::baseEn},
        {51864, 768, ModelVariant::smallEn},  {51864, 1024, ModelVariant::mediumEn},
        {51864, 1280, ModelVariant::baseEn},  {51865, 384, ModelVariant::tiny},
        {51865, 512, ModelVariant::base},     {51865, 768, ModelVariant::small},
        {51865, 1024, ModelVariant::medium},  {51865, 1280, ModelVariant::largev2},
        {51865, 64, ModelVariant::base},      {51866, 384, ModelVariant::largev3},
        {51866, 1280, ModelVariant::largev3}, {51867, 1280, ModelVariant::base},
        {0, 384, ModelVariant::base},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dz::ModelUtilities::detectVariant(c.logits, c.width), c.variant)
            << c.logits << " " << c.width;
    }
    EXPECT_EQ(dz::ModelUtilities::tokenizerNameForVariant(ModelVariant::largev3), "openai/whisper-large-v3");
    EXPECT_EQ(dz::ModelUtilities::tokenizerNameForVariant(ModelVariant::tinyEn), "openai/whisper-tiny.en");
}

TEST(ModelUtilitiesTest, LocalVariantFolderIsFoundByNameOnlyWhenComplete) {
    Folder repo;
    // Both folders are complete, so completeness cannot settle which of them "whisper-small"
    // means; the choice has to come from the name.
    ModelTools::writePlaceholderVariant(repo.path / "openai_whisper-small");
    ModelTools::writePlaceholderVariant(repo.path / "other_whisper-small");
    fs::create_directories(repo.path / "openai_whisper-base" / "MelSpectrogram.mlmodelc"); // incomplete

    // Two folders end in the name; only one of them is openai's.
    EXPECT_EQ(dz::findLocalVariantFolder(repo.path, "whisper-small"), repo.path / "openai_whisper-small");
    EXPECT_EQ(dz::findLocalVariantFolder(repo.path, "openai_whisper-small"),
              repo.path / "openai_whisper-small");
    // A folder that exists but lacks models gives the same empty result as the tiny variant, which
    // has no folder at all. A repository path that does not exist is also an empty result and not
    // an exception.
    EXPECT_FALSE(dz::findLocalVariantFolder(repo.path, "openai_whisper-base"));
    EXPECT_FALSE(dz::findLocalVariantFolder(repo.path, "openai_whisper-tiny"));
    EXPECT_FALSE(dz::findLocalVariantFolder(repo.path / "missing", "openai_whisper-small"));

    // Taking one model.json away is enough to make the variant incomplete, although the
    // TextDecoder.mlmodelc folder itself is still there.
    fs::remove(repo.path / "openai_whisper-small" / "TextDecoder.mlmodelc" / "model.json");
    EXPECT_FALSE(dz::holdsRequiredModels(repo.path / "openai_whisper-small"));
}

TEST(ModelUtilitiesTest, AFolderWithTokenizerFilesIsSearchedAfterTheHubCache) {
    Folder tokenizerFolder;
    writeTokenizerFiles(tokenizerFolder.path);
    const auto tokenizer =
        dz::ModelUtilities::loadTokenizer(ModelVariant::tiny, tokenizerFolder.path, {}, false);
    ASSERT_TRUE(tokenizer);
    EXPECT_EQ(tokenizer->specialTokens().startOfTranscriptToken, 50258);
    // The folder is known to the wrapper class and not to the interface, hence the cast. Comparing
    // it shows that the tokenizer came from the given folder and not from some other copy.
    const auto* wrapper = dynamic_cast<const dz::WhisperTokenizerWrapper*>(tokenizer.get());
    ASSERT_TRUE(wrapper);
    EXPECT_EQ(wrapper->tokenizerFolder(), tokenizerFolder.path);
}

// Walks two wrappers through their life: empty, prewarmed, loaded, a failed reload, a stopped call
// and unloaded. The dimensions serve as the sign of a held model, since they are empty optionals
// without one.
TEST(ModelWrapperTest, WrappersLoadPrewarmAndUnloadTheirModels) {
    Folder variant;
    ModelTools::TestModelOptions options = tinyModelOptions();
    ModelTools::writeMelModel(variant.path / "MelSpectrogram.mlmodelc", options);
    ModelTools::writeEncoderModel(variant.path / "AudioEncoder.mlmodelc", options);

    dz::FeatureExtractor mel;
    dz::AudioEncoder encoder;
    EXPECT_FALSE(mel.windowSamples());
    EXPECT_FALSE(encoder.embedSize());
    // One full Whisper window: 30 s at 16000 samples per second is 480000 samples.
    const ML::MultiArray window({480000}, ML::MultiArrayDataType::Float32);
    try {
        // The raw window is not what an encoder takes, but the missing model is reported first, so
        // any array will do here.
        encoder.encodeFeatures(window);
        FAIL() << "no error";
    } catch (const dz::WhisperError& error) {
        EXPECT_EQ(error.message(), "Models are unavailable");
    }
    EXPECT_THROW(mel.logMelSpectrogram(window), dz::WhisperError);

    // Prewarming loads the model and lets it go again, so the state afterwards is unloaded and the
    // mel count is still empty.
    mel.loadModel(variant.path / "MelSpectrogram.mlmodelc", ML::ComputeUnits::cpuAndGPU,
                  /*prewarmMode=*/true);
    EXPECT_EQ(mel.modelState(), ZuvudiDedi::ModelState::unloaded);
    EXPECT_FALSE(mel.melCount());

    mel.loadModel(variant.path / "MelSpectrogram.mlmodelc", ML::ComputeUnits::cpuAndGPU);
    encoder.loadModel(variant.path / "AudioEncoder.mlmodelc", ML::ComputeUnits::cpuAndNeuralEngine);
    // These values belong to the loaded models: 64 is the audio width from tinyModelOptions, and
    // 1500 is the Whisper encoder length, 3000 mel frames for 30 s halved by the encoder's
    // convolution.
    EXPECT_EQ(mel.windowSamples(), 480000);
    EXPECT_EQ(mel.melCount(), 80);
    EXPECT_EQ(encoder.embedSize(), 64);
    EXPECT_EQ(encoder.sequenceLength(), 1500);
    const auto features = mel.logMelSpectrogram(window);
    ASSERT_TRUE(features);
    const auto encoded = encoder.encodeFeatures(*features);
    ASSERT_TRUE(encoded);
    // Axis 1 of the encoder output is the embedding, so it must match the embedSize reported
    // above.
    EXPECT_EQ(encoded->shape()[1], 64);

    // A failed load keeps the model it had.
    EXPECT_ANY_THROW(mel.loadModel(variant.path / "Missing.mlmodelc", ML::ComputeUnits::cpuOnly));
    EXPECT_EQ(mel.modelState(), ZuvudiDedi::ModelState::loaded);

    // The stop is requested before the call starts. The state check above matters here: with the
    // model known to be loaded, the throw cannot be put down to a missing one.
    std::stop_source stop;
    stop.request_stop();
    EXPECT_ANY_THROW(mel.logMelSpectrogram(window, stop.get_token()));

    mel.unloadModel();
    encoder.unloadModel();
    EXPECT_FALSE(mel.windowSamples());
    EXPECT_FALSE(encoder.embedSize());
}

namespace {

// The "Loading ..." lines of the debug log, in order, while `work` runs.
std::vector<std::string> loadingLines(const std::shared_ptr<dz::DuduvizIze>& pipeline,
                                      const std::function<void()>& work) {
    std::vector<std::string> lines;
    // The lines wanted are logged at debug level, so the level must be lowered before the work
    // starts.
    ZuvudiDedi::Logging::shared().setLogLevel(ZuvudiDedi::Logging::LogLevel::debug);
    pipeline->loggingCallback([&](const std::string& line) {
        // Keeps the lines about single models and drops the two general ones, about the models
        // folder and the tokenizer, which would otherwise break the comparison with the expected
        // order.
        if (line.find("Loading ") != std::string::npos &&
            line.find("Loading models from") == std::string::npos &&
            line.find("Loading tokenizer") == std::string::npos) {
            // Cuts off whatever the logger puts before the message, so the result compares equal
            // to the plain text.
            lines.push_back(line.substr(line.find("Loading ")));
        }
    });
    work();
    // The callback holds a reference to the local `lines`, so it must be taken out before this
    // function returns. The log level is shared by the process and is turned off for the same
    // reason of leaving nothing behind.
    pipeline->loggingCallback({});
    ZuvudiDedi::Logging::shared().setLogLevel(ZuvudiDedi::Logging::LogLevel::none);
    return lines;
}

} // namespace

TEST(PipelineModelLoadingTest, ModelsLoadInOrderPrewarmKeepsNoneAndUnloadKeepsPrefillAndTokenizer) {
    Folder folder;
    auto options = tinyModelOptions();
    // The prefill model is optional in a variant; it is asked for here so that the full order of
    // four loads can be seen.
    options.prefill = true;
    ModelTools::writeTestVariant(folder.path, options);
    writeTokenizerFiles(folder.path);
    // With load off, construction leaves the models alone, and the test decides when prewarming
    // and loading happen.
    auto pipeline =
        dz::DuduvizIze::make(dz::DuduvizIzeConfig{.modelFolder = folder.path.string(), .load = false});
    // The pipeline holds its parts as interfaces. A reference cast throws if a part is of another
    // class, so the checks below can read the `model` members directly.
    auto& mel = dynamic_cast<dz::FeatureExtractor&>(*pipeline->featureExtractor);
    auto& encoder = dynamic_cast<dz::AudioEncoder&>(*pipeline->audioEncoder);
    auto& decoder = dynamic_cast<dz::TextDecoder&>(*pipeline->textDecoder);
    const std::vector<std::string> order = {"Loading feature extractor", "Loading text decoder prefill data",
                                            "Loading text decoder", "Loading audio encoder"};

    EXPECT_EQ(loadingLines(pipeline, [&] { pipeline->prewarmModels(); }), order);
    EXPECT_EQ(pipeline->modelState(), ZuvudiDedi::ModelState::prewarmed);
    EXPECT_FALSE(mel.model || encoder.model || decoder.model);
    EXPECT_FALSE(pipeline->tokenizer());
    // Prewarm time is booked as specialization. The load times must stay zero, or the later load
    // would be counted together with it.
    auto timings = pipeline->currentTimings();
    EXPECT_GT(timings.decoderSpecializationTime, 0.0);
    EXPECT_GT(timings.encoderSpecializationTime, 0.0);
    EXPECT_EQ(timings.decoderLoadTime, 0.0);
    EXPECT_EQ(timings.encoderLoadTime, 0.0);

    EXPECT_EQ(loadingLines(pipeline, [&] { pipeline->loadModels(); }), order);
    EXPECT_EQ(pipeline->modelState(), ZuvudiDedi::ModelState::loaded);
    EXPECT_TRUE(mel.model && encoder.model && decoder.model);
    ASSERT_TRUE(decoder.prefillData);
    EXPECT_TRUE(decoder.prefillData->model);
    ASSERT_TRUE(pipeline->tokenizer());
    timings = pipeline->currentTimings();
    EXPECT_GT(timings.decoderLoadTime, 0.0);
    EXPECT_GT(timings.tokenizerLoadTime, 0.0);
    // The total covers the earlier prewarm as well as this load, so it cannot be smaller than the
    // two parts added here.
    EXPECT_GE(timings.modelLoading, timings.prewarmLoadTime + timings.decoderLoadTime);

    // Kept to compare pointers: unloading, and the later reload, must keep this very tokenizer
    // object and not build an equal one.
    const auto tokenizer = pipeline->tokenizer();
    pipeline->unloadModels();
    EXPECT_EQ(pipeline->modelState(), ZuvudiDedi::ModelState::unloaded);
    EXPECT_FALSE(mel.model || encoder.model || decoder.model);
    // Unloading releases the three large models, but the prefill data and its model stay with the
    // decoder.
    ASSERT_TRUE(decoder.prefillData);
    EXPECT_TRUE(decoder.prefillData->model);
    EXPECT_EQ(pipeline->tokenizer(), tokenizer);

    // Without a prefill model nothing is said of one and the decoder keeps what it had.
    fs::remove_all(folder.path / "TextDecoderContextPrefill.mlmodelc");
    const auto prefill = decoder.prefillData;
    // The expected list skips order[1], the prefill line. The pointer comparison after it shows
    // that the reload left the decoder's old prefill data in place although its folder is gone.
    EXPECT_EQ(loadingLines(pipeline, [&] { pipeline->loadModels(); }),
              (std::vector<std::string>{order[0], order[2], order[3]}));
    EXPECT_EQ(decoder.prefillData, prefill);
    EXPECT_EQ(pipeline->tokenizer(), tokenizer);
}

TEST(PipelineModelLoadingTest, ComputeOptionsThreadCountReachesEveryModel) {
    Folder folder;
    auto options = tinyModelOptions();
    options.prefill = true;
    ModelTools::writeTestVariant(folder.path, options);
    writeTokenizerFiles(folder.path);
    ::unsetenv("PARLANDIO_THREADS");
    // A positive count is taken as it is, so 3 gives 3 threads, while 0 means the number of
    // available processors.
    for (int threads : {3, 0}) {
        dz::ModelComputeOptions compute;
        compute.threadCount = threads;
        auto pipeline = dz::DuduvizIze::make(
            dz::DuduvizIzeConfig{.modelFolder = folder.path.string(), .computeOptions = compute});
        const auto& decoder = dynamic_cast<dz::TextDecoder&>(*pipeline->textDecoder);
        // Giving a model folder is enough for make() to load, so the models are expected at once.
        // This stops the test before the null pointers below would be followed.
        ASSERT_TRUE(decoder.prefillData && decoder.prefillData->model);
        const int expected = threads > 0 ? threads : ML::availableProcessorCount();
        EXPECT_EQ(dynamic_cast<dz::FeatureExtractor&>(*pipeline->featureExtractor).model->threadCount(),
                  expected);
        EXPECT_EQ(dynamic_cast<dz::AudioEncoder&>(*pipeline->audioEncoder).model->threadCount(), expected);
        EXPECT_EQ(decoder.model->threadCount(), expected);
        EXPECT_EQ(decoder.prefillData->model->threadCount(), expected);
    }
}
