// Model runtime benchmarks with generated random weights (fp16, as converted models are) at the
// dimensions of Whisper tiny, base, small and large-v3-turbo. Every figure is divided by a limit
// of this machine measured in the same run at the same thread count, and the median of several
// runs of each is used, so the ratios hold on a shared, noisy machine:
//   Encoder:     GFLOP/s of a prediction / OpenBLAS sgemm GFLOP/s at the model's largest product
//                (1500 x 4d x d), for one thread and all threads (target >= 0.85).
//   CrossKeysValues: GFLOP/s of the cross-attention keys and values a decoder computes for a new
//                encoder output (the first step's time less a following step's) / sgemm GFLOP/s
//                at their shape (1500 x 2d x d) (target >= 0.8).
//   DecoderStep: bytes of weights, cross-attention keys and values and cache read per step / step
//                time, over the read bandwidth of a sum over 1 GB (target >= 0.7).
//   DecoderStepsAtOnce: the same for four decoders stepping at once on all threads, their bytes
//                together over the time of all their steps (target >= 0.7); peak_threads, the
//                most compute threads at work at one moment, stays within budget.
//   Memory:      peak resident memory of a fresh process that loads the mel, encoder and decoder
//                models and runs one window, less the process's resident memory before it loads
//                anything (baseline_MiB, printed beside it), / the model files' size (target
//                <= 1.25). The resident memory after each stage is printed too (<stage>_MiB),
//                and the same ratio over three windows (three_windows_ratio), as a long dictation
//                has.
// Counters: figure, limit, ratio, threads (the count the prediction really ran on), target.
// scripts/bench runs this without OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE, so sgemm runs the kernel
// OpenBLAS picks for this processor; the run's context records that kernel and the
// instruction-set level of the runtime's own kernels.

#include <benchmark/benchmark.h>
#include <cblas.h>
#include <unistd.h>

#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ModelTools/TestModelGenerator.h"
#include "Platform/ML/Model.h"
#include "Platform/ML/internal/Kernels.h"
#include "Platform/ML/internal/WhisperModels.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Size {
    const char* name;
    int width, heads, encoderLayers, decoderLayers, mels;
};

constexpr Size sizes[] = {{"tiny", 384, 6, 4, 4, 80},
                          {"base", 512, 8, 6, 6, 80},
                          {"small", 768, 12, 12, 12, 80},
                          {"large-v3-turbo", 1280, 20, 32, 4, 128}};
constexpr int frames = 1500, vocabulary = 51865, cacheLength = 224;

fs::path benchFolder() {
    return fs::temp_directory_path() / ("parlandio-ml-bench-" + std::to_string(::getpid()));
}

ModelTools::TestModelOptions optionsFor(const Size& size) {
    ModelTools::TestModelOptions o;
    o.seed = 11;
    o.melCount = size.mels;
    o.audioWidth = size.width;
    o.audioHeads = size.heads;
    o.audioLayers = size.encoderLayers;
    o.textWidth = size.width;
    o.textHeads = size.heads;
    o.textLayers = size.decoderLayers;
    o.vocabulary = vocabulary;
    o.cacheLength = cacheLength;
    o.alignmentHeads = {{size.decoderLayers / 2, 0}};
    return o;
}

// The variant folder of a size, generated on first use.
const fs::path& variant(const Size& size) {
    static std::map<std::string, fs::path> folders;
    auto found = folders.find(size.name);
    if (found != folders.end()) return found->second;
    const fs::path path = benchFolder() / size.name;
    ModelTools::writeTestVariant(path, optionsFor(size));
    return folders[size.name] = path;
}

double seconds(Clock::time_point from) {
    return std::chrono::duration<double>(Clock::now() - from).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

int threadsOf(const benchmark::State& state) {
    return state.range(1) ? ML::availableProcessorCount() : 1;
}

void report(benchmark::State& state, double figure, double limit, int threads, double target) {
    state.counters["figure"] = figure;
    state.counters["limit"] = limit;
    state.counters["ratio"] = limit > 0 ? figure / limit : 0;
    state.counters["threads"] = threads;
    state.counters["target"] = target;
}

ML::MultiArray randomHalfArray(std::vector<int> shape, unsigned seed) {
    ML::MultiArray array(std::move(shape), ML::MultiArrayDataType::Float16);
    std::mt19937 engine(seed);
    std::normal_distribution<float> normal;
    auto* data = array.data<Platform::Float16>();
    for (std::size_t i = 0; i < array.count(); ++i) data[i] = Platform::Float16(normal(engine));
    return array;
}

// MARK: - Encoder against sgemm

double encoderFlops(const Size& s) {
    const double t = frames, d = s.width;
    return 2 * (2 * t) * d * (3 * s.mels) + 2 * t * d * (3 * d) + s.encoderLayers * t * d * (24 * d + 4 * t);
}

// OpenBLAS sgemm with its own threads: C[m x n] = A[m x k] W^T, by default the encoder's largest
// product, C[1500 x 4d] = A[1500 x d] W^T.
struct Sgemm {
    int m, n, k;
    std::vector<float> a, b, c;
    explicit Sgemm(int d) : Sgemm(frames, 4 * d, d) {}
    Sgemm(int rows, int columns, int depth) : m(rows), n(columns), k(depth) {
        std::mt19937 engine(3);
        std::uniform_real_distribution<float> uniform(-1, 1);
        a.resize(std::size_t(m) * k);
        b.resize(std::size_t(n) * k);
        for (float& v : a) v = uniform(engine);
        for (float& v : b) v = uniform(engine);
        c.resize(std::size_t(m) * n);
    }
    double run(int threads) {
        openblas_set_num_threads(threads);
        const auto start = Clock::now();
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, n, k, 1.0f, a.data(), k, b.data(), k, 0.0f,
                    c.data(), n);
        const double elapsed = seconds(start);
        openblas_set_num_threads(1);
        return 2.0 * m * n * k / elapsed / 1e9;
    }
    // Appends `runs` measurements to `limits`. OpenBLAS's own threads keep polling with
    // sched_yield for about 2^28 clock cycles after a call; measured right after, a prediction
    // shares every processor with them, so they are given time to go to sleep first.
    void measure(int threads, int runs, std::vector<double>& limits) {
        for (int i = 0; i < runs; ++i) limits.push_back(run(threads));
        if (threads > 1) std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
};

void Encoder(benchmark::State& state) {
    const Size& size = sizes[state.range(0)];
    auto model = ML::Model::load(variant(size) / "AudioEncoder.mlmodelc",
                                 {ML::ComputeUnits::cpuOnly, threadsOf(state)});
    const ML::DictionaryFeatureProvider input(
        {{"melspectrogram_features", randomHalfArray({1, size.mels, 1, 2 * frames}, 1)}});
    Sgemm sgemm(size.width);
    std::vector<double> encoder, limit;
    sgemm.measure(model->threadCount(), 1, limit); // warm-up
    limit.clear();
    model->prediction(input); // warm-up: threads started, pages touched
    for (auto _ : state) {
        const auto start = Clock::now();
        benchmark::DoNotOptimize(model->prediction(input));
        encoder.push_back(encoderFlops(size) / seconds(start) / 1e9);
        state.PauseTiming();
        sgemm.measure(model->threadCount(), 3, limit);
        // The limit is taken from runs back to back; the prediction timed is, too. The first work
        // of a team after the pause for OpenBLAS's threads ran a quarter slower on a virtual
        // machine (tiny at eight threads: 52 against 40 ms), a start-up cost and not the rate.
        if (model->threadCount() > 1) model->prediction(input);
        state.ResumeTiming();
    }
    report(state, median(encoder), median(limit), model->threadCount(), 0.85);
    state.SetLabel(std::string(size.name) + ", GFLOP/s vs sgemm 1500x" + std::to_string(4 * size.width) +
                   "x" + std::to_string(size.width));
}

// MARK: - Decoder step against read bandwidth

__attribute__((target("avx2"))) double sumAvx2(const float* data, std::size_t n) {
    __m256 s0 = _mm256_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        s0 = _mm256_add_ps(s0, _mm256_loadu_ps(data + i));
        s1 = _mm256_add_ps(s1, _mm256_loadu_ps(data + i + 8));
        s2 = _mm256_add_ps(s2, _mm256_loadu_ps(data + i + 16));
        s3 = _mm256_add_ps(s3, _mm256_loadu_ps(data + i + 24));
    }
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, _mm256_add_ps(_mm256_add_ps(s0, s1), _mm256_add_ps(s2, s3)));
    double sum = 0;
    for (float lane : lanes) sum += lane;
    for (; i < n; ++i) sum += data[i];
    return sum;
}

double sumPlain(const float* data, std::size_t n) {
    float s[8] = {};
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8)
        for (int j = 0; j < 8; ++j) s[j] += data[i + j];
    double sum = 0;
    for (float v : s) sum += v;
    for (; i < n; ++i) sum += data[i];
    return sum;
}

// Read bandwidth in GB/s: a sum over 1 GB shared out among `threads` threads. Threads of its own
// that sleep between sums: an OpenMP team's threads would go on spinning for a while after each
// and take processors from the steps measured next; threads started for each sum would begin
// crowded on a few processors.
struct ReadBandwidth {
    std::vector<float> buffer = std::vector<float>(std::size_t(1) << 28, 1.0f);
    std::mutex mutex;
    std::condition_variable changed;
    int generation = 0, parts = 1, pending = 0;
    std::vector<double> totals;
    std::vector<std::jthread> workers; // worker i sums part i + 1 of each sum while parts > i + 1

    ~ReadBandwidth() {
        {
            std::lock_guard lock(mutex);
            generation = -1;
        }
        changed.notify_all();
    }
    void sum(std::size_t part) {
        const std::size_t n = buffer.size(), count = std::size_t(parts);
        const std::size_t begin = n * part / count, end = n * (part + 1) / count;
        totals[part] = __builtin_cpu_supports("avx2") ? sumAvx2(buffer.data() + begin, end - begin)
                                                      : sumPlain(buffer.data() + begin, end - begin);
    }
    void serve(std::size_t part) {
        int seen = 0;
        for (;;) {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return generation != seen; });
            if (generation < 0) return;
            seen = generation;
            if (std::size_t(parts) <= part) continue;
            lock.unlock();
            sum(part);
            lock.lock();
            if (--pending == 0) changed.notify_all();
        }
    }
    double run(int threads) {
        threads = std::max(threads, 1);
        while (int(workers.size()) + 1 < threads)
            workers.emplace_back([this, part = workers.size() + 1] { serve(part); });
        totals.assign(std::size_t(threads), 0.0);
        const auto start = Clock::now();
        {
            std::lock_guard lock(mutex);
            parts = threads;
            pending = threads - 1;
            ++generation;
        }
        changed.notify_all();
        sum(0);
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return pending == 0; });
        }
        const double elapsed = seconds(start);
        double total = 0;
        for (double part : totals) total += part;
        benchmark::DoNotOptimize(total);
        return double(buffer.size()) * sizeof(float) / elapsed / 1e9;
    }
};

ReadBandwidth& readBandwidth() {
    static ReadBandwidth instance;
    return instance;
}

// The inputs of a decoder step at position 40 of a window, and the fp16 bytes a step reads: the
// token table (logits), the layers' products, the cross keys and values and the self-attention
// cache.
struct StepInput {
    ML::DictionaryFeatureProvider features;
    double bytes = 0;
};

StepInput stepInput(const Size& size, unsigned encoderSeed = 4) {
    const int d = size.width, layers = size.decoderLayers, e = d * layers, s = cacheLength;
    ML::MultiArray ids({1}, ML::MultiArrayDataType::Int32), length({1}, ML::MultiArrayDataType::Int32);
    ML::MultiArray updateMask({1, s}, ML::MultiArrayDataType::Int32),
        paddingMask({1, s}, ML::MultiArrayDataType::Float16);
    ids.setValue(0, 50258);
    length.setValue(0, 40);
    updateMask.setValue({0, 40}, 1);
    paddingMask.fill(-10000);
    for (int p = 0; p <= 40; ++p) paddingMask.setValue({0, p}, 0);
    return {ML::DictionaryFeatureProvider(
                {{"input_ids", ids},
                 {"cache_length", length},
                 {"key_cache", randomHalfArray({1, e, 1, s}, 2)},
                 {"value_cache", randomHalfArray({1, e, 1, s}, 3)},
                 {"kv_cache_update_mask", updateMask},
                 {"encoder_output_embeds", randomHalfArray({1, d, 1, frames}, encoderSeed)},
                 {"decoder_key_padding_mask", paddingMask}}),
            2.0 * (double(vocabulary) * d + layers * 14.0 * d * d + layers * 2.0 * frames * d +
                   layers * 2.0 * d * s)};
}

void DecoderStep(benchmark::State& state) {
    const Size& size = sizes[state.range(0)];
    auto model = ML::Model::load(variant(size) / "TextDecoder.mlmodelc",
                                 {ML::ComputeUnits::cpuOnly, threadsOf(state)});
    const StepInput input = stepInput(size);
    model->prediction(input.features); // computes the cross-attention keys and values once
    std::vector<double> steps, limit;
    readBandwidth().run(model->threadCount());
    for (auto _ : state) {
        for (int i = 0; i < 10; ++i) {
            const auto start = Clock::now();
            benchmark::DoNotOptimize(model->prediction(input.features));
            steps.push_back(input.bytes / seconds(start) / 1e9);
        }
        state.PauseTiming();
        limit.push_back(readBandwidth().run(model->threadCount()));
        state.ResumeTiming();
    }
    report(state, median(steps), median(limit), model->threadCount(), 0.7);
    state.counters["step_ms"] = input.bytes / median(steps) / 1e6;
    state.SetLabel(std::string(size.name) + ", GB/s read per step vs sum over 1 GB");
}

// Four decoders stepping at once on one model, each asking for all threads, as a batch of
// transcriptions does: each has its own window (encoder output) and caches. They share the
// process's compute threads (peak_threads stays within budget), and their steps together read
// about as fast as one decoder's alone. The first steps of each window are not timed.
void DecoderStepsAtOnce(benchmark::State& state) {
    const Size& size = sizes[state.range(0)];
    auto model = ML::Model::load(variant(size) / "TextDecoder.mlmodelc",
                                 {ML::ComputeUnits::cpuOnly, ML::availableProcessorCount()});
    constexpr int callers = 4, stepsEach = 10;
    std::vector<StepInput> inputs;
    for (int c = 0; c < callers; ++c) inputs.push_back(stepInput(size, 4 + unsigned(c)));
    const auto stepAll = [&](int steps) {
        std::vector<std::jthread> threads;
        for (const StepInput& input : inputs)
            threads.emplace_back([&] {
                for (int i = 0; i < steps; ++i) benchmark::DoNotOptimize(model->prediction(input.features));
            });
    };
    // Until every window's cross-attention keys and values stay in the decoder's cache, which
    // makes room for them as they come back.
    for (int round = 0; round < 5; ++round) {
        const auto computed = ML::internal::crossKeysValuesComputed();
        stepAll(2);
        if (ML::internal::crossKeysValuesComputed() == computed) break;
    }
    std::vector<double> rates, limit;
    int peak = 0;
    readBandwidth().run(model->threadCount());
    for (auto _ : state) {
        // The sum for the limit left the compute threads idle; a batch's steps follow each other,
        // so a step each first, untimed (see Encoder): tiny's ten rounds of steps take a few
        // milliseconds, and the first work after a pause was a large part of them.
        state.PauseTiming();
        stepAll(1);
        state.ResumeTiming();
        ML::resetPeakComputeThreads();
        const auto start = Clock::now();
        stepAll(stepsEach);
        rates.push_back(callers * stepsEach * inputs[0].bytes / seconds(start) / 1e9);
        peak = std::max(peak, ML::peakComputeThreads());
        state.PauseTiming();
        limit.push_back(readBandwidth().run(model->threadCount()));
        state.ResumeTiming();
    }
    report(state, median(rates), median(limit), model->threadCount(), 0.7);
    state.counters["peak_threads"] = peak;
    state.counters["budget"] = ML::computeThreadLimit();
    state.SetLabel(std::string(size.name) +
                   ", 4 decoders at once: GB/s read by their steps vs sum over 1 GB");
}

// The first step after a new encoder output computes every layer's cross-attention keys and values:
// its time less that of the step that follows with the same output, against sgemm at their shape.
// Every first step has an output of its own (one value changed), so it misses the decoder's cache
// of recent ones, whose room does not grow for outputs that never come back.
void CrossKeysValues(benchmark::State& state) {
    const Size& size = sizes[state.range(0)];
    auto model = ML::Model::load(variant(size) / "TextDecoder.mlmodelc",
                                 {ML::ComputeUnits::cpuOnly, threadsOf(state)});
    const StepInput input = stepInput(size);
    ML::MultiArray encoderOutput = *input.features.multiArray("encoder_output_embeds"); // shares storage
    int outputs = 0;
    const auto newOutput = [&] { encoderOutput.setValue(std::size_t(0), 100.0 + ++outputs); };
    const int d = size.width;
    const double flops = 2.0 * size.decoderLayers * frames * (2.0 * d) * d;
    Sgemm sgemm(frames, 2 * d, d);
    for (int i = 0; i < 3; ++i) {
        newOutput();
        model->prediction(input.features);
    }
    std::vector<double> rates, limit;
    sgemm.measure(model->threadCount(), 1, limit); // warm-up
    limit.clear();
    for (auto _ : state) {
        newOutput();
        auto start = Clock::now();
        benchmark::DoNotOptimize(model->prediction(input.features));
        const double first = seconds(start);
        start = Clock::now();
        benchmark::DoNotOptimize(model->prediction(input.features));
        const double next = seconds(start);
        rates.push_back(flops / std::max(first - next, 1e-9) / 1e9);
        state.PauseTiming();
        sgemm.measure(model->threadCount(), 3, limit);
        // After the pause for OpenBLAS's threads, a step with the same output: the first step
        // timed then follows another, as in a transcription it follows the encoder (see Encoder).
        if (model->threadCount() > 1) model->prediction(input.features);
        state.ResumeTiming();
    }
    report(state, median(rates), median(limit), model->threadCount(), 0.8);
    state.SetLabel(std::string(size.name) + ", GFLOP/s of the cross keys and values vs sgemm 1500x" +
                   std::to_string(2 * d) + "x" + std::to_string(d));
}

// MARK: - Memory against file size

struct Resident {
    double current = 0, peak = 0; // bytes: VmRSS and VmHWM
};

Resident resident() {
    Resident r;
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (!status) return r;
    char line[256];
    while (std::fgets(line, sizeof line, status)) {
        if (std::strncmp(line, "VmRSS:", 6) == 0) r.current = std::atof(line + 6) * 1024.0;
        if (std::strncmp(line, "VmHWM:", 6) == 0) r.peak = std::atof(line + 6) * 1024.0;
    }
    std::fclose(status);
    return r;
}

// One line per stage for the parent: "<stage> <resident bytes> <peak resident bytes>".
void printStage(const char* stage) {
    const Resident r = resident();
    std::printf("%s %.0f %.0f\n", stage, r.current, r.peak);
    std::fflush(stdout);
}

// In the fresh process: load the three models, run one window (mel, encoder, a few decoder
// steps), and print the resident memory at each stage; then two more windows of other audio, as
// a long dictation has, whose peak is printed as "windows".
int runOneWindow(const fs::path& folder) {
    printStage("baseline");
    auto mel = ML::Model::load(folder / "MelSpectrogram.mlmodelc");
    auto encoder = ML::Model::load(folder / "AudioEncoder.mlmodelc");
    printStage("encoder-loaded");
    auto decoder = ML::Model::load(folder / "TextDecoder.mlmodelc");
    printStage("loaded");
    std::printf("threads %d 0\n", encoder->threadCount()); // read by the parent, not a stage
    const auto& description = decoder->description().inputDescriptionsByName;
    const int e = description.at("key_cache").multiArrayConstraint->shape[1];
    const int s = description.at("key_cache").multiArrayConstraint->shape[3];
    for (int window = 0; window < 3; ++window) {
        const bool first = window == 0;
        ML::MultiArray audio({480000}, ML::MultiArrayDataType::Float32);
        for (std::size_t i = 0; i < audio.count(); ++i)
            audio.data<float>()[i] = 0.1f * std::sin(0.05f * float(window + 1) * float(i));
        const ML::MultiArray features = *mel->prediction(ML::DictionaryFeatureProvider({{"audio", audio}}))
                                             .multiArray("melspectrogram_features");
        if (first) printStage("mel");
        const ML::MultiArray encoded =
            *encoder->prediction(ML::DictionaryFeatureProvider({{"melspectrogram_features", features}}))
                 .multiArray("encoder_output_embeds");
        if (first) printStage("encoded");
        ML::MultiArray keys({1, e, 1, s}, ML::MultiArrayDataType::Float16), values = keys.copy();
        ML::MultiArray updateMask({1, s}, ML::MultiArrayDataType::Int32),
            paddingMask({1, s}, ML::MultiArrayDataType::Float16);
        paddingMask.fill(-10000);
        for (int step = 0; step < 4; ++step) {
            ML::MultiArray ids({1}, ML::MultiArrayDataType::Int32),
                length({1}, ML::MultiArrayDataType::Int32);
            ids.setValue(0, 50258 + step);
            length.setValue(0, step);
            updateMask.fill(0);
            updateMask.setValue({0, step}, 1);
            paddingMask.setValue({0, step}, 0);
            decoder->prediction(ML::DictionaryFeatureProvider({{"input_ids", ids},
                                                               {"cache_length", length},
                                                               {"key_cache", keys},
                                                               {"value_cache", values},
                                                               {"kv_cache_update_mask", updateMask},
                                                               {"encoder_output_embeds", encoded},
                                                               {"decoder_key_padding_mask", paddingMask}}));
            if (first && step == 0) printStage("decoded-first");
        }
        if (first) printStage("decoded");
    }
    printStage("windows");
    return 0;
}

double folderBytes(const fs::path& folder) {
    double total = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) total += double(entry.file_size());
    return total;
}

void Memory(benchmark::State& state) {
    const Size& size = sizes[state.range(0)];
    const fs::path folder = variant(size);
    char self[4096];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    self[length > 0 ? length : 0] = '\0';
    const std::string command = std::string("'") + self + "' --one-window '" + folder.string() + "'";
    double files = 0;
    for (const char* name : {"MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc", "TextDecoder.mlmodelc"})
        files += folderBytes(folder / name);
    std::vector<double> baselines, peaks, threeWindowPeaks;
    int threads = 0;
    std::map<std::string, std::vector<double>> stages; // stage -> resident bytes there
    for (auto _ : state) {
        std::FILE* child = ::popen(command.c_str(), "r");
        if (!child) {
            state.SkipWithError("the child process did not start");
            break;
        }
        char stage[64];
        double current = 0, peak = 0, oneWindow = -1, allWindows = -1, baseline = -1;
        while (std::fscanf(child, "%63s %lf %lf", stage, &current, &peak) == 3) {
            if (std::strcmp(stage, "threads") == 0) {
                threads = int(current);
                continue;
            }
            if (baseline < 0) baseline = current;
            if (std::strcmp(stage, "decoded") == 0) oneWindow = peak;
            if (std::strcmp(stage, "windows") == 0) allWindows = peak;
            stages[stage].push_back(current);
        }
        if (::pclose(child) != 0 || baseline < 0 || oneWindow < 0 || allWindows < 0) {
            state.SkipWithError("the child process failed");
            break;
        }
        baselines.push_back(baseline);
        peaks.push_back(oneWindow);
        threeWindowPeaks.push_back(allWindows);
    }
    if (peaks.empty()) return;
    // The figure is the runtime's own peak: the peak resident memory minus what the process held
    // before loading anything (libraries, the benchmark itself), which no change to the runtime
    // can reduce and which would otherwise dominate the small sizes.
    const double baseline = median(baselines), peak = median(peaks);
    report(state, (peak - baseline) / 1048576.0, files / 1048576.0, threads, 1.25);
    state.counters["baseline_MiB"] = baseline / 1048576.0;
    state.counters["peak_MiB"] = peak / 1048576.0;
    state.counters["peak_ratio_with_baseline"] = peak / files;
    state.counters["three_windows_ratio"] = (median(threeWindowPeaks) - baseline) / files;
    for (const auto& [stage, values] : stages) state.counters[stage + "_MiB"] = median(values) / 1048576.0;
    char label[256];
    std::snprintf(label, sizeof label,
                  "%s, peak MiB after load and one window less the process baseline (%.1f of %.1f MiB) vs "
                  "model files MiB (at most)",
                  size.name, baseline / 1048576.0, peak / 1048576.0);
    state.SetLabel(label);
}

void Mel(benchmark::State& state) {
    auto model = ML::Model::load(variant(sizes[0]) / "MelSpectrogram.mlmodelc");
    ML::MultiArray audio({480000}, ML::MultiArrayDataType::Float32);
    std::mt19937 engine(5);
    std::normal_distribution<float> normal(0.0f, 0.1f);
    for (std::size_t i = 0; i < audio.count(); ++i) audio.data<float>()[i] = normal(engine);
    const ML::DictionaryFeatureProvider input({{"audio", audio}});
    for (auto _ : state) benchmark::DoNotOptimize(model->prediction(input));
    state.counters["realtime_factor"] =
        benchmark::Counter(30.0 * double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["threads"] = model->threadCount();
}

void registerAll() {
    const int encoderRuns[] = {5, 5, 3, 2}, decoderRuns[] = {3, 3, 3, 3};
    for (int s = 0; s < 4; ++s)
        for (int all : {0, 1})
            benchmark::RegisterBenchmark(
                (std::string("Encoder/") + sizes[s].name + (all ? "/all" : "/1")).c_str(), Encoder)
                ->Args({s, all})
                ->Iterations(encoderRuns[s])
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
    for (int s = 0; s < 4; ++s)
        for (int all : {0, 1})
            benchmark::RegisterBenchmark(
                (std::string("DecoderStep/") + sizes[s].name + (all ? "/all" : "/1")).c_str(), DecoderStep)
                ->Args({s, all})
                ->Iterations(decoderRuns[s])
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
    for (int s = 0; s < 4; ++s)
        for (int all : {0, 1})
            benchmark::RegisterBenchmark(
                (std::string("CrossKeysValues/") + sizes[s].name + (all ? "/all" : "/1")).c_str(),
                CrossKeysValues)
                ->Args({s, all})
                ->Iterations(6)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
    for (int s = 0; s < 4; ++s)
        benchmark::RegisterBenchmark((std::string("DecoderStepsAtOnce/") + sizes[s].name).c_str(),
                                     DecoderStepsAtOnce)
            ->Args({s, 1})
            ->Iterations(3)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    for (int s = 0; s < 4; ++s)
        benchmark::RegisterBenchmark((std::string("Memory/") + sizes[s].name).c_str(), Memory)
            ->Args({s, 1})
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    benchmark::RegisterBenchmark("Mel", Mel)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--one-window") == 0) {
        try {
            return runOneWindow(argv[2]);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "%s\n", error.what());
            return 1;
        }
    }
    registerAll();
    // What the limits and figures ran on, in the JSON's context and on the console.
    const std::string core = openblas_get_corename(), config = openblas_get_config(),
                      level = ML::internal::instructionSetName(ML::internal::instructionSet());
    benchmark::AddCustomContext("openblas_core", core);
    benchmark::AddCustomContext("openblas_config", config);
    benchmark::AddCustomContext("kernel_instruction_set", level);
    const char* forced = std::getenv("OPENBLAS_CORETYPE");
    std::printf("OpenBLAS kernel: %s (%s)%s; runtime kernels: %s\n", core.c_str(), config.c_str(),
                forced ? (std::string(", forced by OPENBLAS_CORETYPE=") + forced).c_str() : "",
                level.c_str());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    fs::remove_all(benchFolder(), ignored);
    return 0;
}
