// What live capture costs: CPU time of this process per second of captured 48 kHz stereo audio,
// as a share of one core. Two figures: the processor's own work per buffer (mixing, converting to
// 16 kHz, energy record, append) fed in-process, and the whole road from a private PulseAudio
// server's pipe source through the client library. The pipe is fed by another process, so its
// writing does not count.
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "AudioTestTools/FakeCaptureSource.h"
#include "AudioTestTools/PulseTestServer.h"
#include "DuduvizIze/Core/Audio/AudioProcessor.h"
#include "Platform/Audio/AudioCapturePulse.h"

namespace {

constexpr int rate = 48000;

double processCpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

// Speech-like input: two tones under noise, different on each channel.
std::vector<float> stereoSignal(double seconds) {
    std::mt19937 random(5);
    std::uniform_real_distribution<float> noise(-0.05f, 0.05f);
    std::vector<float> samples(std::size_t(seconds * rate) * 2);
    for (std::size_t f = 0; f < samples.size() / 2; ++f) {
        const double t = double(f) / rate;
        samples[2 * f] = float(0.3 * std::sin(2 * std::numbers::pi * 220 * t)) + noise(random);
        samples[2 * f + 1] = float(0.3 * std::sin(2 * std::numbers::pi * 330 * t)) + noise(random);
    }
    return samples;
}

// The figure against the budget of 1 % of one core.
void report(benchmark::State& state, double cpu, double audio, const char* what) {
    const double percent = audio > 0 ? 100 * cpu / audio : 0;
    state.counters["figure"] = percent;
    state.counters["limit"] = 1.0;
    state.counters["ratio"] = percent / 1.0;
    state.counters["target"] = 1.0;
    state.counters["audio_seconds"] = audio;
    state.SetLabel(what);
}

void BM_ProcessorPerSecondOfAudio(benchmark::State& state) {
    const auto signal = stereoSignal(10);
    double cpu = 0, audio = 0;
    for (auto _ : state) {
        auto source = std::make_shared<ParlandioTest::FakeCaptureSource>();
        source->format = {rate, 2};
        dz::AudioProcessor processor(source);
        processor.startRecordingLive();
        const double before = processCpuSeconds();
        source->deliver(signal);
        processor.stopRecording();
        cpu += processCpuSeconds() - before;
        audio += 10;
        benchmark::DoNotOptimize(processor.audioSampleCount());
    }
    report(state, cpu, audio, "processor: CPU % of one core per second of 48 kHz stereo (at most)");
}
BENCHMARK(BM_ProcessorPerSecondOfAudio)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_PulseCapturePerSecondOfAudio(benchmark::State& state) {
    ParlandioTest::PulseTestServer server(rate, 2);
    if (!server.ready()) {
        state.SkipWithError("pulseaudio could not be started");
        return;
    }
    server.useFromThisProcess();
    const auto raw = std::filesystem::path(server.root()) / "input.raw";
    {
        const auto signal = stereoSignal(4);
        std::vector<std::int16_t> pcm(signal.size());
        for (std::size_t i = 0; i < signal.size(); ++i) pcm[i] = std::int16_t(std::lround(signal[i] * 32767));
        std::ofstream(raw, std::ios::binary)
            .write(reinterpret_cast<const char*>(pcm.data()), std::streamsize(pcm.size() * 2));
    }
    double cpu = 0, audio = 0;
    for (auto _ : state) {
        dz::AudioProcessor processor(std::make_shared<Platform::Audio::PulseAudioCaptureSource>());
        processor.startRecordingLive();
        const double before = processCpuSeconds();
        // Another process feeds the pipe as fast as the server takes it.
        const std::string command = "cat '" + raw.string() + "' > '" + server.fifo() + "'";
        if (std::system(command.c_str()) != 0) state.SkipWithError("the pipe could not be fed");
        const std::size_t expected = 4 * 16000 - 1600;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (processor.audioSampleCount() < expected && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        processor.stopRecording();
        cpu += processCpuSeconds() - before;
        audio += double(processor.audioSampleCount()) / 16000;
    }
    report(state, cpu, audio, "through PulseAudio: CPU % of one core per second of 48 kHz stereo (at most)");
}
BENCHMARK(BM_PulseCapturePerSecondOfAudio)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
