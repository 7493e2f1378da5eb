// Loading and converting one hour of 48 kHz stereo audio to 16 kHz mono, against sox doing the
// same conversion in the same run. The WAV file is generated in a temporary folder and removed at
// the end.
#include <sndfile.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "DuduvizIze/Core/Audio/AudioProcessor.h"
#include "Platform/Audio/Resampler.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int hourSeconds = 3600;
constexpr int sourceRate = 48000;

// Two different tones with some noise, so mixing and filtering see real work.
void writeHour(const fs::path& path) {
    SF_INFO info{};
    info.samplerate = sourceRate;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file)
        throw std::runtime_error(std::string("cannot write the benchmark file: ") + sf_strerror(nullptr));
    std::mt19937 random(3);
    std::uniform_real_distribution<float> noise(-0.05f, 0.05f);
    std::vector<float> block(2 * sourceRate);
    for (int second = 0; second < hourSeconds; ++second) {
        for (int i = 0; i < sourceRate; ++i) {
            const double t = double(second) + double(i) / sourceRate;
            block[2 * i] = 0.4f * float(std::sin(2 * std::numbers::pi * 220 * t)) + noise(random);
            block[2 * i + 1] = 0.3f * float(std::sin(2 * std::numbers::pi * 330 * t)) + noise(random);
        }
        sf_writef_float(file, block.data(), sourceRate);
    }
    sf_close(file);
}

class HourFile {
public:
    HourFile() {
        std::random_device random;
        dir_ = fs::temp_directory_path() / ("parlandio-audio-bench-" + std::to_string(random()));
        fs::create_directories(dir_);
        path_ = dir_ / "hour-48k-stereo.wav";
        writeHour(path_);
    }
    ~HourFile() {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path dir_;
    fs::path path_;
};

const HourFile& hourFile() {
    static HourFile file;
    return file;
}

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Our loader against `sox in.wav -r 16000 -c 1` (32-bit float output to the null device, so
// neither side pays for writing), each timed once per iteration, alternating to share the
// machine's noise.
void BM_LoadHourAgainstSox(benchmark::State& state) {
    const std::string path = hourFile().path().string();
    const std::string sox =
        "sox '" + path + "' -e floating-point -b 32 -t raw -r 16000 -c 1 /dev/null 2>/dev/null";
    double ours = 0, theirs = 0;
    std::size_t samples = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        const std::vector<float> audio = dz::AudioProcessor::loadAudioAsFloatArray(path);
        const auto loaded = Clock::now();
        samples = audio.size();
        benchmark::DoNotOptimize(audio.data());
        const auto soxStart = Clock::now();
        if (std::system(sox.c_str()) != 0) {
            state.SkipWithError("sox failed");
            return;
        }
        const auto soxEnd = Clock::now();
        ours += seconds(loaded - start);
        theirs += seconds(soxEnd - soxStart);
        state.SetIterationTime(seconds(loaded - start));
    }
    if (samples != std::size_t(hourSeconds) * 16000) {
        state.SkipWithError("wrong sample count");
        return;
    }
    const double runs = double(state.iterations());
    state.counters["audio_s_per_s"] = hourSeconds * runs / ours;
    state.counters["sox_audio_s_per_s"] = hourSeconds * runs / theirs;
    state.counters["time_ratio_to_sox"] = ours / theirs;
}
BENCHMARK(BM_LoadHourAgainstSox)->UseManualTime()->Iterations(3)->Unit(benchmark::kSecond);

// The converter alone: ten minutes of 48 kHz mono in 1323000-frame pieces.
void BM_StreamingResampler(benchmark::State& state) {
    std::vector<float> input(std::size_t(600) * sourceRate);
    for (std::size_t i = 0; i < input.size(); ++i)
        input[i] = 0.4f * float(std::sin(2 * std::numbers::pi * 220 * double(i) / sourceRate));
    std::vector<float> output;
    output.reserve(std::size_t(600) * 16000 + 16); // kept across iterations: conversion, not page faults
    for (auto _ : state) {
        Audio::Resampler resampler(sourceRate, 16000, 1);
        output.clear();
        for (std::size_t start = 0; start < input.size(); start += dz::defaultAudioReadFrameSize) {
            const std::size_t n = std::min<std::size_t>(dz::defaultAudioReadFrameSize, input.size() - start);
            resampler.process(std::span<const float>(input.data() + start, n), output);
        }
        resampler.finish(output);
        benchmark::DoNotOptimize(output.data());
    }
    state.counters["audio_s_per_s"] =
        benchmark::Counter(600.0 * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StreamingResampler)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
