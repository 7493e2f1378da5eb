#pragma once

// A streaming transcriber that records through the given capture source and transcribes with a
// scripted decoder, by default one that speaks one segment per second of sound in its window.

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "DuduvizIze/Core/Audio/AudioStreamTranscriber.h"
#include "DuduvizIze/Engine/EngineTestSupport.h"

namespace dz::testing {

// Segments [i, i + 1) seconds for every whole second of sound (samples that are not 0) in the
// window.
inline DecodingResult secondsSpoken(const AudioEncoderOutputType& samples) {
    std::size_t sound = 0;
    const float* values = samples.data<float>();
    for (std::size_t i = 0; i < samples.count(); ++i)
        if (values[i] != 0) ++sound;
    const auto& tokenizer = EngineTest::whisperTokenizer();
    const auto& special = tokenizer->specialTokens();
    const auto word = tokenizer->encode(" word");
    DecodingResult result;
    result.language = "en";
    const auto segments = std::int64_t(sound / 16000);
    for (std::int64_t s = 0; s < segments; ++s) {
        result.tokens.push_back(special.timeTokenBegin + 50 * s);
        result.tokens.insert(result.tokens.end(), word.begin(), word.end());
        result.tokens.push_back(special.timeTokenBegin + 50 * (s + 1));
    }
    if (segments == 0) result.tokens.push_back(special.timeTokenBegin);
    result.tokens.push_back(special.endToken);
    result.tokenLogProbs.assign(result.tokens.size(), {});
    result.avgLogProb = -0.2f;
    result.compressionRatio = 1.2f;
    return result;
}

// One segment stays unconfirmed; the voice gate's threshold is 0.3. The loop runs on a thread of
// its own from start() on; the rig stops it at the end.
template <class Source> struct StreamTranscriberRig {
    static constexpr std::int64_t window = 480000;

    std::shared_ptr<Source> source;
    std::shared_ptr<AudioProcessor> processor;
    std::shared_ptr<EngineTest::ScriptedDecoder> decoder;
    std::unique_ptr<AudioStreamTranscriber> transcriber;
    std::future<void> loop;
    std::mutex mutex;
    int changes = 0;

    explicit StreamTranscriberRig(
        bool useVAD,
        EngineTest::ScriptedDecoder::Script script = [](const auto& w, int,
                                                        std::int64_t) { return secondsSpoken(w); },
        std::shared_ptr<Source> given = std::make_shared<Source>())
        : source(std::move(given)), processor(std::make_shared<AudioProcessor>(source)) {
        decoder = std::make_shared<EngineTest::ScriptedDecoder>(std::move(script));
        decoder->tokenizer = EngineTest::whisperTokenizer();
        DecodingOptions options;
        options.temperatureFallbackCount = 0;
        transcriber = std::make_unique<AudioStreamTranscriber>(
            std::make_shared<EngineTest::PassThroughEncoder>(),
            std::make_shared<EngineTest::PassThroughFeatureExtractor>(window),
            std::make_shared<SegmentSeeker>(), decoder, EngineTest::whisperTokenizer(), processor, options, 1,
            0.3f, 20, useVAD,
            [this](const AudioStreamTranscriber::State&, const AudioStreamTranscriber::State&) {
                std::lock_guard lock(mutex);
                ++changes;
            });
    }
    ~StreamTranscriberRig() {
        transcriber->stopStreamTranscription();
        if (loop.valid()) loop.wait();
    }
    // True once capture runs.
    bool start() {
        loop = std::async(std::launch::async, [this] { transcriber->startStreamTranscription(); });
        return waitFor([&] { return processor->isRecording(); });
    }
    // Sound at the level for the seconds, fed straight into the capture.
    void speak(double seconds, float level = 0.3f) {
        source->deliver(std::vector<float>(std::size_t(seconds * 16000), level));
    }
    bool waitFor(const std::function<bool()>& condition,
                 std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    AudioStreamTranscriber::State state() const { return transcriber->state(); }
};

} // namespace dz::testing
