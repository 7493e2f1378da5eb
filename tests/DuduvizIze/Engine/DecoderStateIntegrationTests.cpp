// The decoder inputs a transcription carries from window to window, through the real decoder
// kind, which attends to whatever the masks let through.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <random>
#include <stop_token>

#include "DuduvizIze/Core/Cancellation.h"
#include "DuduvizIze/Core/DuduvizIze.h"
#include "DuduvizIze/Engine/EngineTestSupport.h"
#include "ModelTools/TestModelGenerator.h"
#include "Platform/ML/ModelConfiguration.h"

using namespace EngineTest;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t window = 480000;

// A tiny model gains nothing from many threads, and a shared machine stays responsive.
dz::ModelComputeOptions smallModelCompute() {
    dz::ModelComputeOptions compute;
    compute.threadCount = 1;
    return compute;
}

// The real decoder, counting its model steps and asking the transcription to stop at one of them.
class StoppingDecoder : public dz::TextDecoder {
public:
    std::atomic<int> steps{0};
    int stopAt = 0;
    std::stop_source stop;

    dz::TextDecoderMLMultiArrayOutputType
    predictLogits(const dz::TextDecoderMLMultiArrayInputType& input) override {
        if (++steps == stopAt) stop.request_stop();
        return dz::TextDecoder::predictLogits(input);
    }
};

class RealDecoder : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ =
            new fs::path(fs::temp_directory_path() / ("dz-decoder-state-" + std::to_string(::getpid())));
        writeModelRepository(*folder_, "openai_whisper-tiny", tinyModelOptions(), true);
    }
    static void TearDownTestSuite() {
        std::error_code ignored;
        fs::remove_all(*folder_, ignored);
        delete folder_;
        folder_ = nullptr;
    }

    static std::shared_ptr<dz::DuduvizIze> pipeline() {
        return dz::DuduvizIze::make(
            dz::DuduvizIzeConfig{.modelFolder = (*folder_ / "openai_whisper-tiny").string(),
                                 .computeOptions = smallModelCompute()});
    }

    static std::vector<float> noise(std::size_t count, unsigned seed) {
        std::mt19937 random(seed);
        std::normal_distribution<float> sample(0.0f, 0.1f);
        std::vector<float> samples(count);
        for (auto& s : samples) s = sample(random);
        return samples;
    }

    static inline fs::path* folder_ = nullptr;
};

} // namespace

// A sample length below the decoder's 224 positions: the last step of a window prepares the
// position just past the sample length, and the next window must not find it still open.
TEST_F(RealDecoder, EveryWindowStartsFromTheSameStateWhateverTheSampleLength) {
    auto pipe = pipeline();
    for (const std::int64_t sampleLength : {12, 224}) {
        SCOPED_TRACE(testing::Message() << "sample length " << sampleLength);
        auto options = deterministicOptions();
        options.sampleLength = sampleLength;
        auto first = noise(window, 1);
        const auto second = noise(window, 2);

        const auto alone = pipe->transcribeSingle(second, options);
        first.insert(first.end(), second.begin(), second.end());
        const auto both = pipe->transcribeSingle(first, options);

        ASSERT_TRUE(alone && both);
        const auto aloneSegments = alone->segments.get();
        const auto bothSegments = both->segments.get();
        ASSERT_EQ(aloneSegments.size(), 1u);
        ASSERT_EQ(bothSegments.size(), 2u);
        EXPECT_EQ(bothSegments[1].tokens, aloneSegments[0].tokens);
        EXPECT_NEAR(bothSegments[1].avgLogprob, aloneSegments[0].avgLogprob, 1e-5);
    }
}

// A stop asked for while a window is decoded ends the transcription before the next model step,
// not after the window's remaining steps and fallback attempts.
TEST_F(RealDecoder, AStopEndsDecodingBeforeTheNextStep) {
    auto decoder = std::make_shared<StoppingDecoder>();
    auto pipe =
        dz::DuduvizIze::make(dz::DuduvizIzeConfig{.modelFolder = (*folder_ / "openai_whisper-tiny").string(),
                                                  .computeOptions = smallModelCompute(),
                                                  .textDecoder = decoder});
    auto options = deterministicOptions();
    options.sampleLength = 224;
    options.temperatureFallbackCount = 3;
    options.logProbThreshold = 1e9f; // every attempt asks for the next one
    const auto audio = noise(window, 3);
    for (const int stopAt : {2, 6}) { // while the prompt is fed, and after the first sampled token
        SCOPED_TRACE(testing::Message() << "stop at step " << stopAt);
        decoder->steps = 0;
        decoder->stopAt = stopAt;
        decoder->stop = std::stop_source();
        EXPECT_THROW(
            pipe->transcribe(std::span<const float>(audio), options, {}, {}, decoder->stop.get_token()),
            dz::CancellationError);
        EXPECT_EQ(decoder->steps, stopAt);
    }
}

// A batch of transcriptions on the real model kinds shares the process's compute threads: with
// every model asking for more threads than the budget has, the threads at work never outnumber
// the budget, and each array's text is what it is alone.
TEST_F(RealDecoder, ABatchStaysWithinTheComputeThreadBudget) {
    dz::ModelComputeOptions fourThreads;
    fourThreads.threadCount = 4;
    auto pipe = dz::DuduvizIze::make(dz::DuduvizIzeConfig{
        .modelFolder = (*folder_ / "openai_whisper-tiny").string(), .computeOptions = fourThreads});
    auto options = deterministicOptions();
    options.sampleLength = 12;
    options.concurrentWorkerCount = 4;
    std::vector<std::vector<float>> arrays;
    std::vector<std::vector<std::int64_t>> alone;
    for (unsigned seed = 4; seed < 8; ++seed) {
        arrays.push_back(noise(window / 4, seed));
        const auto result = pipe->transcribeSingle(arrays.back(), options);
        ASSERT_TRUE(result);
        alone.push_back(result->segments.get().at(0).tokens);
    }
    ML::setComputeThreadLimit(2);
    ML::resetPeakComputeThreads();
    const auto outcomes = pipe->transcribeWithResults(arrays, options);
    const int peak = ML::peakComputeThreads();
    ML::setComputeThreadLimit(0);
    EXPECT_LE(peak, 2);
    ASSERT_EQ(outcomes.size(), arrays.size());
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        const auto* results = std::get_if<dz::TranscriptionResults>(&outcomes[i]);
        ASSERT_TRUE(results && results->size() == 1u) << i;
        EXPECT_EQ((*results)[0]->segments.get().at(0).tokens, alone[i]) << i;
    }
}
