// How long a spoken word takes to show up in a streaming transcription. Audio goes in in real time,
// 0.1 s at a time at 16 kHz, to the streaming transcriber over a generated model whose decoder says
// " Hallo Welt." once it has heard the whole word. Two roads: straight into the capture's buffers,
// and into the pipe of a private PulseAudio server's source, read through the client library (its
// buffering gets no allowance of its own). Each run ends the word at another point of the
// transcriber's cycle, so that the worst case is met.
//
// Figure: the longest time from the word's last buffer to the first state that shows its text in a
// segment. Limit, measured in the same run: a pass starts once more than a second of new audio has
// come (in whole buffers: 1.1 s), after at most one idle pause (0.1 s) or the pass that was running
// then; and it takes one pass, timed here as a plain transcription of the same audio.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "AudioTestTools/FakeCaptureSource.h"
#include "AudioTestTools/PulseTestServer.h"
#include "DuduvizIze/Core/Audio/AudioStreamTranscriber.h"
#include "DuduvizIze/Core/DuduvizIze.h"
#include "Hub/HubApi.h"
#include "ModelTools/TestModelGenerator.h"
#include "Platform/Audio/AudioCapturePulse.h"
#include "TokenizerTools/WhisperTokenizerFixture.h"
#include "Tokenizers/AutoTokenizer.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t bufferFrames = 1600; // 0.1 s
constexpr double wordSeconds = 0.8;
constexpr const char* wordText = "Hallo Welt.";

fs::path benchFolder() {
    static const fs::path folder =
        fs::temp_directory_path() / ("dz-pipeline-bench-streaming-" + std::to_string(::getpid()));
    return folder;
}

// A scripted variant: less than the whole word gives a fragment, the whole word its text.
std::shared_ptr<dz::DuduvizIze> makePipeline() {
    const fs::path variant = benchFolder() / "scripted";
    fs::create_directories(variant);
    TokenizerTools::writeWhisperTokenizer(variant);
    auto tokenizer = Tokenizers::AutoTokenizer::from(variant, Hub::HubApi(), true);
    auto ids = [&](const std::string& text) { return tokenizer->encode(text, false); };
    ModelTools::ScriptedVariantOptions options;
    options.transcripts = {{0.02, 0.75, ids(" Hal")}, {0.75, 31.0, ids(std::string(" ") + wordText)}};
    ModelTools::writeScriptedVariant(variant, options);
    return dz::DuduvizIze::make(dz::DuduvizIzeConfig{.modelFolder = variant.string()});
}

// As the dictation application decodes.
dz::DecodingOptions decodingOptions() {
    dz::DecodingOptions options;
    options.language = "de";
    options.withoutTimestamps = true;
    options.skipSpecialTokens = true;
    options.usePrefillCache = false;
    options.temperatureFallbackCount = 0;
    return options;
}

std::vector<float> wordSamples() {
    std::vector<float> samples(std::size_t(wordSeconds * 16000));
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = float(0.4 * std::sin(2 * std::numbers::pi * 220.0 * double(i) / 16000.0));
    return samples;
}

bool showsWord(const dz::AudioStreamTranscriber::State& state) {
    for (const auto* segments : {&state.confirmedSegments, &state.unconfirmedSegments})
        for (const auto& segment : *segments)
            if (segment.text.find(wordText) != std::string::npos) return true;
    return false;
}

struct Run {
    bool shown = false;
    double latency = 0;       // word end to its text, or to the end of the wait when it never came
    std::vector<float> heard; // the capture up to the word's end and a second after
};

// Where the audio goes: the capture source the transcriber records from, and how 0.1 s of audio
// is written into it.
struct Microphone {
    std::shared_ptr<Platform::Audio::AudioCaptureSource> source;
    std::function<void(std::vector<float>)> write;
};

// One word after `leadBuffers` buffers of silence.
Run speakOneWord(const std::shared_ptr<dz::DuduvizIze>& pipeline, const Microphone& microphone,
                 std::size_t leadBuffers) {
    auto processor = std::make_shared<dz::AudioProcessor>(microphone.source);
    std::mutex mutex;
    std::optional<Clock::time_point> shown;
    dz::AudioStreamTranscriber transcriber(
        pipeline->audioEncoder, pipeline->featureExtractor, pipeline->segmentSeeker, pipeline->textDecoder,
        pipeline->tokenizer(), processor, decodingOptions(), 1, 0.3f, 20, false,
        [&](const dz::AudioStreamTranscriber::State&, const dz::AudioStreamTranscriber::State& state) {
            std::lock_guard lock(mutex);
            if (!shown && showsWord(state)) shown = Clock::now();
        });
    auto loop = std::async(std::launch::async, [&] { transcriber.startStreamTranscription(); });
    while (!processor->isRecording())
        if (loop.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready) loop.get(); // throws

    // The capture in real time: silence, the word, then silence until the text shows (at most 4 s).
    std::vector<float> signal(leadBuffers * bufferFrames, 0.0f);
    const auto word = wordSamples();
    signal.insert(signal.end(), word.begin(), word.end());
    const std::size_t wordEnd = signal.size();
    signal.resize(wordEnd + 4 * 16000, 0.0f);
    Clock::time_point wordEndTime{};
    auto next = Clock::now();
    for (std::size_t at = 0; at < signal.size(); at += bufferFrames) {
        std::this_thread::sleep_until(next);
        next += std::chrono::milliseconds(100);
        microphone.write(std::vector<float>(signal.begin() + std::ptrdiff_t(at),
                                            signal.begin() + std::ptrdiff_t(at + bufferFrames)));
        if (at + bufferFrames == wordEnd) wordEndTime = Clock::now();
        std::lock_guard lock(mutex);
        if (shown && at >= wordEnd + 16000) break;
    }
    transcriber.stopStreamTranscription();
    loop.get();

    Run run;
    std::lock_guard lock(mutex);
    run.shown = shown.has_value();
    run.latency = std::chrono::duration<double>(shown.value_or(Clock::now()) - wordEndTime).count();
    run.heard.assign(signal.begin(), signal.begin() + std::ptrdiff_t(wordEnd + 16000));
    return run;
}

void BM_StreamingWordToText(benchmark::State& state) {
    auto pipeline = makePipeline();
    Microphone microphone;
    std::unique_ptr<ParlandioTest::PulseTestServer> server;
    int pipe = -1;
    if (state.range(0) == 0) {
        auto source = std::make_shared<ParlandioTest::FakeCaptureSource>();
        microphone = {source, [source](std::vector<float> samples) { source->deliver(samples); }};
    } else {
        server = std::make_unique<ParlandioTest::PulseTestServer>(16000, 1);
        if (server->ready()) pipe = ::open(server->fifo().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (pipe < 0) {
            state.SkipWithError("pulseaudio could not be started");
            return;
        }
        ::fcntl(pipe, F_SETFL, ::fcntl(pipe, F_GETFL) & ~O_NONBLOCK);
        server->useFromThisProcess();
        microphone = {std::make_shared<Platform::Audio::PulseAudioCaptureSource>(),
                      [pipe](std::vector<float> samples) {
                          std::vector<std::int16_t> pcm(samples.size());
                          for (std::size_t i = 0; i < samples.size(); ++i)
                              pcm[i] = std::int16_t(std::lround(samples[i] * 32767));
                          if (::write(pipe, pcm.data(), pcm.size() * 2) < 0) return;
                      }};
    }
    std::vector<double> latencies, passes;
    int missed = 0;
    int runIndex = 0;
    for (auto _ : state) {
        // Word ends spread over the cycle of passes (a little over 1.1 s).
        Run run;
        try {
            run = speakOneWord(pipeline, microphone, 10 + 3 * std::size_t(runIndex++));
        } catch (const std::exception& error) {
            state.SkipWithError(error.what());
            break;
        }
        latencies.push_back(run.latency);
        if (!run.shown) ++missed; // its wait counts: far beyond the limit
        // One pass over the same audio, as the transcriber runs it.
        const auto begun = Clock::now();
        auto result = pipeline->transcribeSingle(run.heard, decodingOptions());
        passes.push_back(std::chrono::duration<double>(Clock::now() - begun).count());
        benchmark::DoNotOptimize(result);
    }
    if (pipe >= 0) ::close(pipe);
    if (passes.empty()) return;
    std::sort(passes.begin(), passes.end());
    const double pass = passes[passes.size() / 2];
    const double worst = *std::max_element(latencies.begin(), latencies.end());
    std::sort(latencies.begin(), latencies.end());
    const double limit = std::max(1.1 + 0.1, pass) + pass;
    state.SetLabel(std::string(state.range(0) == 0 ? "into the capture" : "into a PulseAudio pipe") +
                   ": seconds from a word's end to its text in a streaming segment (at most)");
    state.counters["figure"] = worst;
    state.counters["limit"] = limit;
    state.counters["ratio"] = worst / limit;
    state.counters["target"] = 1.0;
    state.counters["median_seconds"] = latencies[latencies.size() / 2];
    state.counters["pass_seconds"] = pass;
    state.counters["missed_words"] = missed;
}
BENCHMARK(BM_StreamingWordToText)
    ->DenseRange(0, 1)
    ->Iterations(7)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    fs::remove_all(benchFolder(), ignored);
    return 0;
}
