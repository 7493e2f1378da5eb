// Transcribing 10 seconds of audio with random-weight models at Whisper's tiny, base and small
// dimensions. Reported per size: the real-time factor (wall time / audio time) and the share of
// the wall time spent outside the three model calls (mel, encoder, decoder predictions), which is
// the pipeline's own overhead: padding, the decoding loop's bookkeeping, filters, sampling,
// segments and text.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "DuduvizIze/Core/Audio/AudioEncoder.h"
#include "DuduvizIze/Core/DuduvizIze.h"
#include "ModelTools/TestModelGenerator.h"
#include "TokenizerTools/WhisperTokenizerFixture.h"

namespace fs = std::filesystem;

namespace {

struct Size {
    const char* name;
    int width;
    int heads;
    int layers;
};

constexpr Size sizes[] = {{"tiny", 384, 6, 4}, {"base", 512, 8, 6}, {"small", 768, 12, 12}};

fs::path benchFolder() {
    static const fs::path folder =
        fs::temp_directory_path() / ("dz-pipeline-bench-" + std::to_string(::getpid()));
    return folder;
}

std::shared_ptr<dz::DuduvizIze> pipelineFor(const Size& size) {
    static std::map<std::string, std::shared_ptr<dz::DuduvizIze>> pipelines;
    auto& pipeline = pipelines[size.name];
    if (pipeline) return pipeline;
    const fs::path variant = benchFolder() / size.name;
    ModelTools::TestModelOptions options;
    options.audioWidth = size.width;
    options.audioHeads = size.heads;
    options.audioLayers = size.layers;
    options.textWidth = size.width;
    options.textHeads = size.heads;
    options.textLayers = size.layers;
    options.alignmentHeads = {};
    ModelTools::writeTestVariant(variant, options);
    TokenizerTools::writeWhisperTokenizer(variant);
    pipeline = dz::DuduvizIze::make(dz::DuduvizIzeConfig{.modelFolder = variant.string()});
    return pipeline;
}

// Ten seconds of a voiced sound: a gliding pitch with harmonics.
std::vector<float> tenSeconds() {
    std::vector<float> samples(10 * 16000);
    double phase = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double pitch = 120 + 40 * std::sin(2 * std::numbers::pi * 0.5 * double(i) / 16000);
        phase += 2 * std::numbers::pi * pitch / 16000;
        samples[i] = 0.2f * float(std::sin(phase) + 0.5 * std::sin(2 * phase) + 0.25 * std::sin(3 * phase));
    }
    return samples;
}

// The audio with a faint noise of its own for each run: the runtime keeps the cross-attention keys
// and values of recent encoder outputs by content, and the same audio again would find them.
std::vector<float> withNoise(std::vector<float> samples, unsigned seed) {
    std::minstd_rand random(seed + 1);
    std::uniform_real_distribution<float> noise(-1e-4f, 1e-4f);
    for (float& sample : samples) sample += noise(random);
    return samples;
}

// Greedy decoding of a fixed number of tokens, so every size decodes the same amount.
dz::DecodingOptions benchOptions() {
    dz::DecodingOptions options;
    options.language = "en";
    options.temperatureFallbackCount = 0;
    options.compressionRatioThreshold.reset();
    options.logProbThreshold.reset();
    options.firstTokenLogProbThreshold.reset();
    options.noSpeechThreshold.reset();
    options.withoutTimestamps = true;
    options.usePrefillCache = false;
    options.sampleLength = 64;
    return options;
}

void BM_Transcribe10Seconds(benchmark::State& state) {
    const Size& size = sizes[state.range(0)];
    auto pipeline = pipelineFor(size);
    const auto audio = tenSeconds();
    const auto options = benchOptions();
    unsigned run = 0;
    double wall = 0;
    double models = 0;
    double mel = 0;
    double encoder = 0;
    double decoder = 0;
    double tokens = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const auto heard = withNoise(audio, run++);
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        const auto result = pipeline->transcribeSingle(heard, options);
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const auto timings = result->timings.get();
        models += timings.logmels + timings.encoding + timings.decodingPredictions;
        mel += timings.logmels;
        encoder += timings.encoding;
        decoder += timings.decodingPredictions;
        tokens += timings.totalDecodingLoops;
        benchmark::DoNotOptimize(result);
    }
    const double runs = static_cast<double>(state.iterations());
    state.SetLabel(size.name);
    state.counters["real_time_factor"] = wall / runs / 10.0;
    state.counters["outside_model_share"] = wall > 0 ? (wall - models) / wall : 0;
    state.counters["decoded_tokens"] = tokens / runs;
    // Where the model time goes, as shares of the wall time.
    state.counters["mel_share"] = wall > 0 ? mel / wall : 0;
    state.counters["encoder_share"] = wall > 0 ? encoder / wall : 0;
    state.counters["decoder_share"] = wall > 0 ? decoder / wall : 0;
}

} // namespace

BENCHMARK(BM_Transcribe10Seconds)
    ->DenseRange(0, 2)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    fs::remove_all(benchFolder(), ignored);
    return 0;
}
