// Model runtime benchmarks at the dimensions of the "small" Whisper model (width 768, 12 layers,
// 1500 encoder frames, 51865 tokens) with generated random weights. Ratios are measured in the
// same run, so they hold on a noisy shared machine:
//   Encoder: achieved GFLOP/s of a prediction / GFLOP/s of the same sgemm calls alone (>= 0.6).
//   DecoderStep: fp32 weight bytes streamed per second / memcpy bandwidth (>= 0.5).
//   Load: peak resident memory of a fresh process loading a model / its fp32 weight bytes (<= 1.3).

#include <benchmark/benchmark.h>
#include <cblas.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ModelTools/TestModelGenerator.h"
#include "Platform/ML/Model.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int width = 768, layers = 12, heads = 12, frames = 1500, vocabulary = 51865, melCount = 80;

ModelTools::TestModelOptions smallOptions() {
    ModelTools::TestModelOptions o;
    o.seed = 11;
    o.melCount = melCount;
    o.audioWidth = width;
    o.audioHeads = heads;
    o.audioLayers = layers;
    o.textWidth = width;
    o.textHeads = heads;
    o.textLayers = layers;
    o.vocabulary = vocabulary;
    o.alignmentHeads = {{6, 0}, {8, 3}};
    return o;
}

const fs::path& modelFolder() {
    static const fs::path folder = [] {
        fs::path path = fs::temp_directory_path() / ("parlandio-ml-bench-" + std::to_string(::getpid()));
        fs::create_directories(path);
        ModelTools::writeMelModel(path / "MelSpectrogram.mlmodelc", smallOptions());
        ModelTools::writeEncoderModel(path / "AudioEncoder.mlmodelc", smallOptions());
        ModelTools::writeDecoderModel(path / "TextDecoder.mlmodelc", smallOptions());
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(fs::temp_directory_path() / ("parlandio-ml-bench-" + std::to_string(::getpid())),
                           ignored);
        });
        return path;
    }();
    return folder;
}

double seconds(Clock::time_point from) {
    return std::chrono::duration<double>(Clock::now() - from).count();
}

ML::MultiArray randomHalfArray(std::vector<int> shape, unsigned seed) {
    ML::MultiArray array(std::move(shape), ML::MultiArrayDataType::Float16);
    std::mt19937 engine(seed);
    std::normal_distribution<float> normal;
    auto* data = array.data<Platform::Float16>();
    for (std::size_t i = 0; i < array.count(); ++i) data[i] = Platform::Float16(normal(engine));
    return array;
}

// The encoder's matrix products, with its shapes and leading dimensions, on scratch buffers.
struct SgemmReplica {
    struct Call {
        int m, n, k, lda, ldb, ldc;
        bool transposeB;
    };
    std::vector<Call> calls;
    std::vector<float> a, b, c;
    double flops = 0;

    SgemmReplica() {
        const int t = frames, d = width, dh = width / heads;
        calls.push_back({2 * t, d, 3 * melCount, 3 * melCount, 3 * melCount, d, true}); // conv1
        calls.push_back({t, d, 3 * d, 3 * d, 3 * d, d, true});                          // conv2
        for (int l = 0; l < layers; ++l) {
            calls.push_back({t, 3 * d, d, d, d, 3 * d, true}); // q, k, v
            for (int h = 0; h < heads; ++h) {
                calls.push_back({t, t, dh, 3 * d, 3 * d, t, true}); // scores
                calls.push_back({t, dh, t, t, 3 * d, d, false});    // weighted values
            }
            calls.push_back({t, d, d, d, d, d, true});             // out
            calls.push_back({t, 4 * d, d, d, d, 4 * d, true});     // fc1
            calls.push_back({t, d, 4 * d, 4 * d, 4 * d, d, true}); // fc2
        }
        std::size_t size = 0;
        for (const Call& call : calls) {
            flops += 2.0 * call.m * call.n * call.k;
            size = std::max({size, std::size_t(call.m) * call.lda,
                             std::size_t(call.transposeB ? call.n : call.k) * call.ldb,
                             std::size_t(call.m) * call.ldc});
        }
        a.assign(size, 0.01f);
        b.assign(size, 0.02f);
        c.assign(size, 0.0f);
    }
    // OpenBLAS with its own threads, as a caller of plain sgemm would use it.
    void run(int threads) {
        openblas_set_num_threads(threads);
        for (const Call& call : calls)
            cblas_sgemm(CblasRowMajor, CblasNoTrans, call.transposeB ? CblasTrans : CblasNoTrans, call.m,
                        call.n, call.k, 1.0f, a.data(), call.lda, b.data(), call.ldb, 0.0f, c.data(),
                        call.ldc);
    }
};

int threadsOf(const benchmark::State& state) {
    return state.range(0) > 0 ? int(state.range(0)) : int(std::thread::hardware_concurrency());
}

void Encoder(benchmark::State& state) {
    auto model = ML::Model::load(modelFolder() / "AudioEncoder.mlmodelc",
                                 {ML::ComputeUnits::cpuOnly, threadsOf(state)});
    const ML::MultiArray mel = randomHalfArray({1, melCount, 1, 2 * frames}, 1);
    const ML::DictionaryFeatureProvider input({{"melspectrogram_features", mel}});
    SgemmReplica replica;
    model->prediction(input); // warm-up: threads started, pages touched
    double encoderTime = 0, sgemmTime = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        benchmark::DoNotOptimize(model->prediction(input));
        encoderTime += seconds(start);
        state.PauseTiming();
        start = Clock::now();
        replica.run(threadsOf(state));
        sgemmTime += seconds(start);
        state.ResumeTiming();
    }
    const double n = double(state.iterations());
    state.counters["encoder_GFLOPs"] = replica.flops * n / encoderTime / 1e9;
    state.counters["sgemm_GFLOPs"] = replica.flops * n / sgemmTime / 1e9;
    state.counters["ratio"] = sgemmTime / encoderTime;
}
// Argument: threads (0: one per processor).
BENCHMARK(Encoder)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void DecoderStep(benchmark::State& state) {
    auto model = ML::Model::load(modelFolder() / "TextDecoder.mlmodelc",
                                 {ML::ComputeUnits::cpuOnly, threadsOf(state)});
    const int e = width * layers, s = 224;
    ML::MultiArray ids({1}, ML::MultiArrayDataType::Int32), length({1}, ML::MultiArrayDataType::Int32);
    ML::MultiArray updateMask({1, s}, ML::MultiArrayDataType::Int32),
        paddingMask({1, s}, ML::MultiArrayDataType::Float16);
    const ML::MultiArray keyCache = randomHalfArray({1, e, 1, s}, 2),
                         valueCache = randomHalfArray({1, e, 1, s}, 3);
    const ML::MultiArray encoder = randomHalfArray({1, width, 1, frames}, 4);
    ids.setValue(0, 50258);
    length.setValue(0, 40);
    updateMask.setValue({0, 40}, 1);
    paddingMask.fill(-10000);
    for (int p = 0; p <= 40; ++p) paddingMask.setValue({0, p}, 0);
    const ML::DictionaryFeatureProvider input({{"input_ids", ids},
                                               {"cache_length", length},
                                               {"key_cache", keyCache},
                                               {"value_cache", valueCache},
                                               {"kv_cache_update_mask", updateMask},
                                               {"encoder_output_embeds", encoder},
                                               {"decoder_key_padding_mask", paddingMask}});
    model->prediction(input); // computes the cross-attention keys and values once
    const double weightBytes =
        4.0 * (double(vocabulary) * width + double(layers) * (4.0 + 2.0 + 8.0) * width * width);
    // memcpy bandwidth over a buffer as large as the weights.
    std::vector<char> from(std::size_t(weightBytes / 2), 1), to(from.size(), 0);
    double stepTime = 0, copyTime = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        benchmark::DoNotOptimize(model->prediction(input));
        stepTime += seconds(start);
        state.PauseTiming();
        start = Clock::now();
        std::memcpy(to.data(), from.data(), from.size());
        benchmark::DoNotOptimize(to.data());
        copyTime += seconds(start);
        state.ResumeTiming();
    }
    const double n = double(state.iterations());
    const double stepBandwidth = weightBytes * n / stepTime;
    const double copyBandwidth = double(from.size()) * n / copyTime;
    state.counters["weights_GBps"] = stepBandwidth / 1e9;
    state.counters["memcpy_GBps"] = copyBandwidth / 1e9;
    state.counters["ratio"] = stepBandwidth / copyBandwidth;
}
BENCHMARK(DecoderStep)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

void Mel(benchmark::State& state) {
    auto model = ML::Model::load(modelFolder() / "MelSpectrogram.mlmodelc");
    ML::MultiArray audio({480000}, ML::MultiArrayDataType::Float32);
    std::mt19937 engine(5);
    std::normal_distribution<float> normal(0.0f, 0.1f);
    for (std::size_t i = 0; i < audio.count(); ++i) audio.data<float>()[i] = normal(engine);
    const ML::DictionaryFeatureProvider input({{"audio", audio}});
    for (auto _ : state) benchmark::DoNotOptimize(model->prediction(input));
    state.counters["realtime_factor"] =
        benchmark::Counter(30.0 * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(Mel)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

// Peak resident bytes of this process (a fresh image after exec starts its own count).
double peakResidentBytes() {
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (!status) return 0;
    char line[256];
    double kilobytes = 0;
    while (std::fgets(line, sizeof line, status))
        if (std::strncmp(line, "VmHWM:", 6) == 0) kilobytes = std::atof(line + 6);
    std::fclose(status);
    return kilobytes * 1024.0;
}

// Loads a model in a fresh process (this executable with --load-only), which prints its peak
// resident memory.
void Load(benchmark::State& state, const char* name, double fp32WeightBytes) {
    const fs::path folder = modelFolder() / name;
    char self[4096];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    self[length > 0 ? length : 0] = '\0';
    const std::string command = std::string("'") + self + "' --load-only '" + folder.string() + "'";
    double peak = 0, elapsed = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        std::FILE* child = ::popen(command.c_str(), "r");
        double childPeak = 0;
        if (!child || std::fscanf(child, "%lf", &childPeak) != 1)
            state.SkipWithError("the loading process failed");
        if (child && ::pclose(child) != 0) state.SkipWithError("the loading process failed");
        elapsed += seconds(start);
        peak = std::max(peak, childPeak);
    }
    state.counters["seconds"] = elapsed / double(state.iterations());
    state.counters["peak_MB"] = peak / 1e6;
    state.counters["peak_over_fp32_weights"] = peak / fp32WeightBytes;
}
BENCHMARK_CAPTURE(Load, AudioEncoder, "AudioEncoder.mlmodelc",
                  4.0 * (double(layers) * 12.0 * width * width + 3.0 * width * (melCount + width) +
                         frames * width))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();
BENCHMARK_CAPTURE(Load, TextDecoder, "TextDecoder.mlmodelc",
                  4.0 * (double(vocabulary) * width + 448.0 * width + double(layers) * 16.0 * width * width))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--load-only") == 0) {
        try {
            auto model = ML::Model::load(argv[2]);
            std::printf("%.0f\n", peakResidentBytes());
            return model ? 0 : 1;
        } catch (const std::exception&) {
            return 1;
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
