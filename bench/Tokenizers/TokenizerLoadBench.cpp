// Loading a tokenizer from its folder (tokenizer_config.json and tokenizer.json read into
// configuration values, then the tokenizer's tables), for the GPT-2 fixture and for a generated
// file of about 100 MiB: the GPT-2 file with an unused array of zeros beside its model. Reports the
// load speed in decimal MB/s against 30 MB/s, and the peak of the process's resident memory during
// the load, above what it held before, as a multiple of the file's size against 6.

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "Hub/YYJSONParser.h"
#include "Tokenizers/AutoTokenizer.h"

namespace {

namespace fs = std::filesystem;

// A resident-set figure of /proc/self/status, in bytes.
std::int64_t statusBytes(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(in, line)) {
        if (line.rfind(prefix, 0) == 0) return std::stoll(line.substr(prefix.size())) * 1024;
    }
    return -1;
}

// Sets the high-water mark of resident memory back to the present size.
void resetPeak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

struct Folder {
    fs::path path;
    std::uintmax_t tokenizerBytes = 0;
};

const fs::path gpt2Folder = fs::path(PARLANDIO_FIXTURES_DIR) / "tokenizers/gpt2";

// Where the generated file went, removed at the end of the run.
fs::path generatedPath;

// The GPT-2 tokenizer.json with zeros in an array under a key no tokenizer reads, 100 MiB in all.
const Folder& generatedFolder() {
    static const Folder folder = [] {
        std::random_device random;
        Folder f{fs::temp_directory_path() / ("parlandio-tokenizer-load-" + std::to_string(random())), 0};
        fs::create_directories(f.path);
        fs::copy_file(gpt2Folder / "tokenizer_config.json", f.path / "tokenizer_config.json");
        std::string text = Hub::readConfigurationFile(gpt2Folder / "tokenizer.json");
        const std::size_t close = text.find_last_of('}');
        const std::size_t zeros = (std::size_t(100) << 20) / 2 - text.size() / 2;
        std::string unused = ", \"unused_table\": [0";
        unused.reserve(zeros * 2 + 64);
        for (std::size_t i = 1; i < zeros; ++i) unused += ",0";
        unused += "]\n";
        text.insert(close, unused);
        std::ofstream(f.path / "tokenizer.json", std::ios::binary) << text;
        f.tokenizerBytes = fs::file_size(f.path / "tokenizer.json");
        generatedPath = f.path;
        return f;
    }();
    return folder;
}

Folder folderOf(int which) {
    if (which == 0) return {gpt2Folder, fs::file_size(gpt2Folder / "tokenizer.json")};
    return generatedFolder();
}

struct Measurement {
    double seconds = 0;
    std::int64_t peakBytes = 0;
};

Measurement loadOnce(const fs::path& folder) {
    malloc_trim(0);
    const std::int64_t before = statusBytes("VmRSS");
    resetPeak();
    const auto start = std::chrono::steady_clock::now();
    {
        auto tokenizer = Tokenizers::AutoTokenizer::from(folder, true);
        benchmark::DoNotOptimize(tokenizer.get());
    }
    Measurement m;
    m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    m.peakBytes = statusBytes("VmHWM") - before;
    return m;
}

void report(benchmark::State& state, double figure, double limit, const std::string& label) {
    state.SetLabel(label);
    state.counters["figure"] = figure;
    state.counters["limit"] = limit;
    state.counters["ratio"] = figure / limit;
    state.counters["target"] = 1.0;
}

const char* nameOf(int which) { return which == 0 ? "gpt2 tokenizer.json" : "generated 100 MiB tokenizer.json"; }

// arg 0: the GPT-2 fixture; arg 1: the generated file.
void BM_TokenizerLoadSpeed(benchmark::State& state) {
    const Folder folder = folderOf(static_cast<int>(state.range(0)));
    std::vector<double> seconds;
    for (auto _ : state) seconds.push_back(loadOnce(folder.path).seconds);
    std::sort(seconds.begin(), seconds.end());
    const double median = seconds[seconds.size() / 2];
    report(state, double(folder.tokenizerBytes) / 1e6 / median, 30,
           std::string(nameOf(int(state.range(0)))) + ", MB/s loading the tokenizer");
}
BENCHMARK(BM_TokenizerLoadSpeed)->Arg(0)->Iterations(9)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TokenizerLoadSpeed)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_TokenizerLoadPeakMemory(benchmark::State& state) {
    const Folder folder = folderOf(static_cast<int>(state.range(0)));
    std::int64_t peak = 0;
    for (auto _ : state) peak = std::max(peak, loadOnce(folder.path).peakBytes);
    state.counters["peak_MiB"] = double(peak) / (1 << 20);
    report(state, double(peak) / double(folder.tokenizerBytes), 6,
           std::string(nameOf(int(state.range(0)))) + ", peak memory of the load / file size (at most)");
}
BENCHMARK(BM_TokenizerLoadPeakMemory)->Arg(0)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TokenizerLoadPeakMemory)->Arg(1)->Iterations(2)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    if (!generatedPath.empty()) fs::remove_all(generatedPath, ignored);
    return 0;
}
