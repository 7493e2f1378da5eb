// Decodes windows with a generated tiny Whisper-shaped model and the generated Whisper-shaped
// tokenizer, through the real runtime, the real tokenizer and the real decoding loop. The model
// folders and tokenizer files are written by the project's generator commands.

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "DuduvizIze/Core/Text/SegmentSeeker.h"
#include "DuduvizIze/Core/Text/TextConstants.h"
#include "DuduvizIze/Core/Text/TextDecoder.h"
#include "Tokenizers/AutoTokenizer.h"
#include "ZuvudiDedi/ModelPrediction.h"

namespace dz {
namespace {

namespace fs = std::filesystem;

// Returns void because ASSERT_EQ leaves a function with a bare return. A command that ends with a
// nonzero status is reported with its full text, and the return leaves this helper, not its
// caller.
void run(const std::string& command) {
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

class GeneratedModelTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The process id keeps two test processes that run at the same time from writing to, or
        // removing, each other's folder.
        folder_ = new fs::path(fs::temp_directory_path() / ("decoding-e2e-" + std::to_string(::getpid())));
        fs::create_directories(*folder_);
        const fs::path tools = fs::path(PARLANDIO_BINARY_DIR) / "tools";
        const fs::path modelTool = tools / "ModelTools" / "parlandio-model-tool";
        const fs::path tokenizerTool = tools / "TokenizerTools" / "make-tokenizer-fixture";
        // Checked before the commands run, so that a tool that was not built gives this hint
        // instead of a shell error.
        ASSERT_TRUE(fs::exists(modelTool) && fs::exists(tokenizerTool))
            << "build the generator commands first (parlandio-model-tool, make-tokenizer-fixture)";
        // The single quotes keep a temporary path with spaces one shell argument. Both commands
        // write into the same folder, from which the tests later load the models and the
        // tokenizer.
        run("'" + modelTool.string() + "' generate '" + folder_->string() + "' --seed 7 --prefill");
        run("'" + tokenizerTool.string() + "' '" + folder_->string() + "'");
        // Computed once for the suite, since the tests read the encoder output through const
        // references. It has to follow the generator commands, because encoderOutput loads its
        // models from folder_.
        tone_ = new ML::MultiArray(encoderOutput(440.0f));
    }
    // The error_code overload keeps a failed removal from throwing. folder_ is checked because it
    // is dereferenced here, while deleting a null pointer does nothing.
    static void TearDownTestSuite() {
        std::error_code ignored;
        if (folder_) fs::remove_all(*folder_, ignored);
        delete folder_;
        folder_ = nullptr;
        delete tone_;
        tone_ = nullptr;
    }

    // Each test gets a new decoder, so the prefillData that one test sets does not reach another.
    void SetUp() override {
        ASSERT_TRUE(fs::exists(*folder_ / "TextDecoder.mlmodelc"));
        decoder_ = std::make_shared<TextDecoder>();
        // One thread: the tiny model gains nothing from more, and shared machines stay responsive.
        decoder_->model = ML::Model::load(*folder_ / "TextDecoder.mlmodelc", {.threadCount = 1});
        std::shared_ptr<const Tokenizers::Tokenizer> tokenizer = Tokenizers::AutoTokenizer::from(*folder_);
        decoder_->tokenizer = std::make_shared<WhisperTokenizerWrapper>(tokenizer, *folder_);
        // 51864 is the vocabulary size of English-only Whisper models; multilingual ones have one
        // entry more, 51865, which is what the first test expects here.
        decoder_->isModelMultilingual = decoder_->logitsSize() != 51864;
    }

    // The encoder output of a window holding three seconds of a tone, from the generated mel and encoder
    // models.
    static ML::MultiArray encoderOutput(float frequency) {
        const auto mel = ML::Model::load(*folder_ / "MelSpectrogram.mlmodelc", {.threadCount = 2});
        const auto encoder = ML::Model::load(*folder_ / "AudioEncoder.mlmodelc", {.threadCount = 2});
        // 480000 samples at 16000 Hz make a 30 second window. The loop writes the first 48000 of
        // them, three seconds.
        ML::MultiArray audio({480000}, ML::MultiArrayDataType::Float32);
        float* samples = audio.data<float>();
        for (int i = 0; i < 16000 * 3; ++i)
            samples[i] = 0.3f * std::sin(2.0f * 3.14159265f * frequency * i / 16000.0f);
        ML::DictionaryFeatureProvider melInput;
        melInput.set("audio", audio);
        const auto features =
            ZuvudiDedi::asyncPrediction(*mel, melInput).multiArray("melspectrogram_features");
        // The encoder takes the features under the same name the mel model gives them, so one
        // feature name links the two models.
        ML::DictionaryFeatureProvider encoderInput;
        encoderInput.set("melspectrogram_features", *features);
        return *ZuvudiDedi::asyncPrediction(*encoder, encoderInput).multiArray("encoder_output_embeds");
    }

    // Builds a new sampler per window, but works on the caller's inputs and advances their cache.
    // Decoding another window with the same inputs therefore needs a reset first.
    DecodingResult decodeWindow(DecodingInputs& inputs, const ML::MultiArray& encoded,
                                const DecodingOptions& options) {
        GreedyTokenSampler sampler(Platform::Float16(options.temperature),
                                   decoder_->tokenizer->specialTokens().endToken, options);
        return decoder_->decodeText(encoded, inputs, sampler, options);
    }

    static fs::path* folder_;
    static ML::MultiArray* tone_; // the encoder output of a window with a 440 Hz tone
    std::shared_ptr<TextDecoder> decoder_;
};

fs::path* GeneratedModelTest::folder_ = nullptr;
ML::MultiArray* GeneratedModelTest::tone_ = nullptr;

TEST_F(GeneratedModelTest, DecodesAWindowThroughTheRealLoop) {
    // These checks pin the ids on which the literal numbers below rest. Timestamps run from 50364
    // to 51864, that is 1501 values: 0 to 30 seconds in steps of 0.02.
    const SpecialTokens& special = decoder_->tokenizer->specialTokens();
    EXPECT_EQ(special.timeTokenBegin, 50364);
    EXPECT_EQ(decoder_->logitsSize(), 51865);
    EXPECT_TRUE(decoder_->supportsWordTimestamps());

    DecodingOptions options;
    options.language = "de";
    // Without the prefill cache the loop starts at position 0 and feeds the whole prompt. With the
    // threshold off, an improbable first token cannot end the window at once.
    options.usePrefillCache = false;
    options.firstTokenLogProbThreshold = std::nullopt;
    auto inputs = decoder_->prepareDecoderInputs({special.startOfTranscriptToken});
    decoder_->prefillDecoderInputs(*inputs, options);
    const std::vector<std::int64_t> prompt = inputs->initialPrompt;
    // Start of transcript, German, transcribe and the first timestamp. This is fatal on mismatch
    // because the later checks skip the prompt by its length.
    ASSERT_EQ(prompt, (std::vector<std::int64_t>{50258, 50261, 50359, 50364}));

    const ML::MultiArray& encoded = *tone_;
    const DecodingResult first = decodeWindow(*inputs, encoded, options);
    ASSERT_GE(first.tokens.size(), prompt.size() + 1);
    EXPECT_TRUE(std::equal(prompt.begin(), prompt.end(), first.tokens.begin()));
    EXPECT_EQ(first.tokens.back(), special.endToken);
    EXPECT_LE(first.tokens.size(), 224u);
    ASSERT_EQ(first.tokenLogProbs.size(), first.tokens.size());
    std::int64_t lastTimestamp = special.timeTokenBegin;
    // Starts after the forced prompt and stops before the closing end token, so only sampled
    // tokens are judged. The map lookup with at() throws if the kept token has no log-probability
    // at its position.
    for (std::size_t i = prompt.size(); i + 1 < first.tokens.size(); ++i) {
        const std::int64_t token = first.tokens[i];
        EXPECT_LT(token, 51865);
        EXPECT_NE(token, special.noTimestampsToken);
        EXPECT_LE(first.tokenLogProbs[i].at(token), 0.0f);
        if (token >= special.timeTokenBegin) {
            EXPECT_GE(token, lastTimestamp); // timestamps never go back
            lastTimestamp = token;
        }
    }
    EXPECT_EQ(first.text, decoder_->tokenizer->decode(first.tokens));
    EXPECT_TRUE(std::isfinite(first.avgLogProb));
    ASSERT_TRUE(first.cache && first.cache->alignmentWeights);

    // The same window again, after the rewind between windows, decodes to the same tokens.
    inputs->reset(0, options.sampleLength);
    const DecodingResult again = decodeWindow(*inputs, encoded, options);
    EXPECT_EQ(again.tokens, first.tokens);

    // The zeros say that no segments came before and that the window starts at sample 0. A seek
    // point above 0 matters because the next window would otherwise start at the same place.
    const auto [seek, segments] =
        SegmentSeeker().findSeekPointAndSegments(first, options, 0, 0, 480000, 16000, special.timeTokenBegin,
                                                 special.specialTokenBegin, *decoder_->tokenizer);
    EXPECT_GT(seek, 0);
    ASSERT_TRUE(segments);
    EXPECT_FALSE(segments->empty());
}

TEST_F(GeneratedModelTest, PrefilledCacheAndLanguageDetection) {
    const SpecialTokens& special = decoder_->tokenizer->specialTokens();
    decoder_->prefillData = std::make_shared<TextDecoderContextPrefill>();
    decoder_->prefillData->loadModel(*folder_ / "TextDecoderContextPrefill.mlmodelc",
                                     ML::ComputeUnits::cpuOnly);

    DecodingOptions options;
    options.language = "de";
    // Makes the fourth prompt token the no-timestamps one, as checked below.
    options.withoutTimestamps = true;
    options.firstTokenLogProbThreshold = std::nullopt;
    options.sampleLength = 24;
    auto inputs = decoder_->prepareDecoderInputs({special.startOfTranscriptToken});
    decoder_->prefillDecoderInputs(*inputs, options);
    // Three of the four prompt tokens are already in the cache, so the first step feeds the fourth
    // token, at position 3.
    EXPECT_EQ(inputs->cacheLength.value(0), 3);

    const ML::MultiArray& encoded = *tone_;
    const DecodingResult result = decodeWindow(*inputs, encoded, options);
    EXPECT_EQ(std::vector<std::int64_t>(result.tokens.begin(), result.tokens.begin() + 4),
              (std::vector<std::int64_t>{50258, 50261, 50359, special.noTimestampsToken}));
    EXPECT_EQ(result.tokens.back(), special.endToken);

    // Detection reuses the inputs that the decoding above has advanced. The generated weights
    // leave open which language wins, so any known code will do, but the cache length must be back
    // at 0.
    GreedyTokenSampler sampler(Platform::Float16(0.0f), special.endToken, options);
    const DecodingResult detected =
        decoder_->detectLanguage(encoded, *inputs, sampler, options, Platform::Float16(0.0f));
    EXPECT_TRUE(Constants::languageCodes().count(detected.language));
    EXPECT_EQ(inputs->cacheLength.value(0), 0);
}

} // namespace
} // namespace dz
