// The decoding loop's own cost per token (logits filters, sampler, cache and mask update) against
// the decoder model's step, at the dimensions of the "small" Whisper model (width 768, 12 layers,
// 1500 encoder frames, 51865 tokens) with generated random weights. Both are measured in the same
// run, so the share holds on a noisy shared machine:
//   WindowOverhead: time of a window's steps outside the model call / time in the model calls
//                   (target <= 0.05), from the loop's own timings over whole windows.
// The component benchmarks show where the overhead goes. WordTimestamps times the words of a full
// window (220 tokens in 11 segments against 1500 frames): the warping, word split and rules.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "DuduvizIze/Core/Text/LogitsFilter.h"
#include "DuduvizIze/Core/Text/SegmentSeeker.h"
#include "DuduvizIze/Core/Text/TextConstants.h"
#include "DuduvizIze/Core/Text/TextDecoder.h"
#include "DuduvizIze/Core/Text/TokenSampler.h"
#include "ModelTools/TestModelGenerator.h"
#include "TokenizerTools/WhisperTokenizerFixture.h"
#include "Tokenizers/AutoTokenizer.h"

namespace {

namespace fs = std::filesystem;

constexpr int width = 768, layers = 12, heads = 12, frames = 1500, vocabulary = 51865;

fs::path benchFolder() {
    return fs::temp_directory_path() / ("parlandio-decoding-bench-" + std::to_string(::getpid()));
}

// A small-size decoder model and the Whisper-shaped tokenizer, generated once per process.
const fs::path& variantFolder() {
    static const fs::path folder = [] {
        fs::path path = benchFolder();
        fs::create_directories(path);
        ModelTools::TestModelOptions options;
        options.seed = 5;
        options.textWidth = width;
        options.textHeads = heads;
        options.textLayers = layers;
        options.audioWidth = width;
        options.vocabulary = vocabulary;
        options.alignmentHeads = {{6, 0}, {8, 3}};
        ModelTools::writeDecoderModel(path / "TextDecoder.mlmodelc", options);
        TokenizerTools::writeWhisperTokenizer(path);
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(benchFolder(), ignored);
        });
        return path;
    }();
    return folder;
}

// threads: what the model may use, 0 for one per processor.
std::shared_ptr<dz::TextDecoder> makeDecoder(int threads) {
    auto decoder = std::make_shared<dz::TextDecoder>();
    decoder->model = ML::Model::load(variantFolder() / "TextDecoder.mlmodelc", {.threadCount = threads});
    std::shared_ptr<const Tokenizers::Tokenizer> tokenizer = Tokenizers::AutoTokenizer::from(variantFolder());
    decoder->tokenizer = std::make_shared<dz::WhisperTokenizerWrapper>(tokenizer);
    decoder->isModelMultilingual = true;
    return decoder;
}

ML::MultiArray randomArray(std::vector<int> shape, float scale, unsigned seed) {
    ML::MultiArray array(std::move(shape), ML::MultiArrayDataType::Float16);
    std::mt19937 generator(seed);
    std::normal_distribution<float> normal(0.0f, scale);
    auto* data = array.data<Platform::Float16>();
    for (std::size_t i = 0; i < array.count(); ++i) data[i] = Platform::Float16(normal(generator));
    return array;
}

// Whole windows through the real loop; the loop's own timings split each step into the model call
// and everything else. The argument is the model's thread count (0: one per processor).
void WindowOverhead(benchmark::State& state) {
    const auto decoder = makeDecoder(static_cast<int>(state.range(0)));
    const auto encoderOutput = randomArray({1, width, 1, frames}, 1.0f, 3);
    dz::DecodingOptions options;
    options.language = "de";
    options.usePrefillCache = false;
    options.suppressBlank = true;
    options.supressTokens = {220, 1, 2, 7, 8, 9};
    options.firstTokenLogProbThreshold = std::nullopt;
    options.sampleLength = 48;
    auto inputs = decoder->prepareDecoderInputs({decoder->tokenizer->specialTokens().startOfTranscriptToken});
    decoder->prefillDecoderInputs(*inputs, options);

    double predictions = 0, outside = 0, filtering = 0, sampling = 0, caching = 0, steps = 0;
    for (auto _ : state) {
        inputs->reset(0, options.sampleLength);
        dz::GreedyTokenSampler sampler(Platform::Float16(0.0f), decoder->tokenizer->specialTokens().endToken,
                                       options);
        const dz::DecodingResult result = decoder->decodeText(encoderOutput, *inputs, sampler, options);
        benchmark::DoNotOptimize(result.tokens.data());
        predictions += result.timings->decodingPredictions;
        outside += result.timings->decodingNonPrediction;
        filtering += result.timings->decodingFiltering;
        sampling += result.timings->decodingSampling;
        caching += result.timings->decodingKvCaching;
        steps += result.timings->totalDecodingLoops;
    }
    state.counters["overhead_share"] = outside / predictions;
    state.counters["model_step_ms"] = 1e3 * predictions / steps;
    state.counters["outside_step_us"] = 1e6 * outside / steps;
    state.counters["filtering_us"] = 1e6 * filtering / steps;
    state.counters["sampling_us"] = 1e6 * sampling / steps;
    state.counters["kv_update_us"] = 1e6 * caching / steps;
    state.counters["steps"] = steps / static_cast<double>(state.iterations());
}
BENCHMARK(WindowOverhead)
    ->ArgName("threads")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();

// The parts alone, on realistic scores at the full vocabulary.
const dz::SpecialTokens special{};

void Filters(benchmark::State& state) {
    const auto pristine = randomArray({1, 1, vocabulary}, 3.0f, 1);
    const auto logits = pristine.copy();
    dz::TimestampRulesFilter timestamps(special, 4, std::nullopt, true);
    dz::SuppressBlankFilter blank(special, 4);
    dz::SuppressTokensFilter list({220, 1, 2, 7, 8, 9});
    const std::vector<std::int64_t> tokens = {special.startOfTranscriptToken, 50261, special.transcribeToken,
                                              special.timeTokenBegin,         100,   200,
                                              special.timeTokenBegin + 40};
    for (auto _ : state) {
        state.PauseTiming();
        std::copy_n(pristine.data<Platform::Float16>(), vocabulary, logits.data<Platform::Float16>());
        state.ResumeTiming();
        list.filterLogits(logits, tokens);
        blank.filterLogits(logits, tokens);
        timestamps.filterLogits(logits, tokens);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(Filters)->Unit(benchmark::kMicrosecond);

void GreedySample(benchmark::State& state) {
    const auto logits = randomArray({1, 1, vocabulary}, 3.0f, 2);
    dz::GreedyTokenSampler sampler(Platform::Float16(0.0f), special.endToken, dz::DecodingOptions());
    for (auto _ : state) benchmark::DoNotOptimize(sampler.sample(logits));
}
BENCHMARK(GreedySample)->Unit(benchmark::kMicrosecond);

void TopKSample(benchmark::State& state) {
    const auto logits = randomArray({1, 1, vocabulary}, 3.0f, 2);
    dz::GreedyTokenSampler sampler(Platform::Float16(0.4f), special.endToken, dz::DecodingOptions());
    for (auto _ : state) benchmark::DoNotOptimize(sampler.sample(logits));
}
BENCHMARK(TopKSample)->Unit(benchmark::kMicrosecond);

void CacheUpdate(benchmark::State& state) {
    const int channels = layers * width;
    ML::MultiArray key({1, channels, 1, 224}, ML::MultiArrayDataType::Float16);
    ML::MultiArray value({1, channels, 1, 224}, ML::MultiArrayDataType::Float16);
    const auto keySlice = randomArray({1, channels, 1, 1}, 1.0f, 4);
    const auto valueSlice = randomArray({1, channels, 1, 1}, 1.0f, 5);
    ML::MultiArray alignment({224, frames}, ML::MultiArrayDataType::Float16);
    const auto row = randomArray({1, frames}, 1.0f, 6);
    std::int64_t position = 0;
    for (auto _ : state) {
        dz::TextDecoding::updateKVCache(key, keySlice, value, valueSlice, position);
        dz::TextDecoding::updateAlignmentWeights(alignment, row, position);
        position = (position + 1) % 200;
    }
}
BENCHMARK(CacheUpdate)->Unit(benchmark::kMicrosecond);

void WordTimestamps(benchmark::State& state) {
    const auto tokenizer = makeDecoder(1)->tokenizer;
    const auto& special = tokenizer->specialTokens();
    constexpr int segmentCount = 11, perSegment = 20, rows = segmentCount * perSegment;
    std::vector<dz::TranscriptionSegment> segments(segmentCount);
    std::mt19937 generator(7);
    std::uniform_int_distribution<std::int64_t> word(300, 20000);
    for (int s = 0; s < segmentCount; ++s) {
        auto& segment = segments[std::size_t(s)];
        segment.start = s * 2.7f;
        segment.end = (s + 1) * 2.7f;
        segment.tokens.push_back(special.timeTokenBegin + s * 135);
        for (int k = 1; k + 1 < perSegment; ++k) segment.tokens.push_back(word(generator));
        segment.tokens.push_back(special.timeTokenBegin + (s + 1) * 135);
        for (auto token : segment.tokens) segment.tokenLogProbs.push_back({{token, -0.1f}});
    }
    // Each token attends around its share of the window.
    ML::MultiArray weights({224, frames}, ML::MultiArrayDataType::Float16);
    for (int r = 0; r < rows; ++r)
        for (int f = 0; f < frames; ++f)
            weights.setValue({r, f}, std::exp(-std::pow((f - r * frames / double(rows)) / 8.0, 2)));
    const dz::SegmentSeeker seeker;
    const std::string prepend(dz::Constants::defaultPrependPunctuations);
    const std::string append(dz::Constants::defaultAppendPunctuations);
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            seeker.addWordTimestamps(segments, weights, *tokenizer, 0, 480000, prepend, append, 0, {}, {}));
    }
}
BENCHMARK(WordTimestamps)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
