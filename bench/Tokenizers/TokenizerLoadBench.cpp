// Loading a tokenizer from its folder (tokenizer_config.json and tokenizer.json read into
// configuration values, then the tokenizer's tables), for the GPT-2 fixture, for a generated file
// of about 100 MiB (the GPT-2 file with an unused array of zeros beside its model), for the GPT-2
// file with its merges written as pairs (the newer form of tokenizer files), for the BERT fixture
// (WordPiece) and for a generated T5-style Unigram file. Reports the load speed in decimal MB/s
// against 30 MB/s, and the peak of the process's resident memory during the load, above what it
// held before (after returning freed memory to the system), as a multiple of the file's size
// against 6. The speed runs come first,
// so one-time costs of the process (libraries' data paged in) are not counted as a load's memory.

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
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

// Where the generated files went, removed at the end of the run.
std::vector<fs::path> generatedPaths;

fs::path newFolder() {
    std::random_device random;
    const fs::path path = fs::temp_directory_path() / ("parlandio-tokenizer-load-" + std::to_string(random()));
    fs::create_directories(path);
    fs::copy_file(gpt2Folder / "tokenizer_config.json", path / "tokenizer_config.json");
    generatedPaths.push_back(path);
    return path;
}

// The GPT-2 tokenizer.json with zeros in an array under a key no tokenizer reads, 100 MiB in all.
const Folder& generatedFolder() {
    static const Folder folder = [] {
        Folder f{newFolder(), 0};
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
        return f;
    }();
    return folder;
}

// The GPT-2 tokenizer.json with every merge "a b" written as ["a", "b"].
const Folder& pairsFolder() {
    static const Folder folder = [] {
        Folder f{newFolder(), 0};
        std::istringstream in(Hub::readConfigurationFile(gpt2Folder / "tokenizer.json"));
        std::ofstream out(f.path / "tokenizer.json", std::ios::binary);
        bool merges = false;
        for (std::string line; std::getline(in, line);) {
            if (merges && line.find_first_not_of(' ') != std::string::npos && line[line.find_first_not_of(' ')] == ']')
                merges = false;
            const std::size_t open = line.find('"');
            const std::size_t close = line.rfind('"');
            if (merges && open != std::string::npos && close > open) {
                // Byte-level symbols hold no blank: the one blank parts the two.
                const std::string merge = line.substr(open + 1, close - open - 1);
                const std::size_t blank = merge.find(' ');
                line = line.substr(0, open) + "[\"" + merge.substr(0, blank) + "\", \"" + merge.substr(blank + 1) +
                       "\"]" + line.substr(close + 1);
            }
            if (line.find("\"merges\": [") != std::string::npos) merges = true;
            out << line << '\n';
        }
        out.close();
        f.tokenizerBytes = fs::file_size(f.path / "tokenizer.json");
        return f;
    }();
    return folder;
}

const fs::path bertFolder = fs::path(PARLANDIO_FIXTURES_DIR) / "tokenizers/bert-base-uncased";

// A T5-style Unigram tokenizer: 250 000 distinct [piece, score] entries written one element a line,
// about 16 MB.
const Folder& unigramFolder() {
    static const Folder folder = [] {
        Folder f{newFolder(), 0};
        std::ofstream(f.path / "tokenizer_config.json", std::ios::binary)
            << R"({"tokenizer_class": "T5Tokenizer"})";
        std::ofstream out(f.path / "tokenizer.json", std::ios::binary);
        out << "{\n  \"version\": \"1.0\",\n  \"normalizer\": null,\n  \"pre_tokenizer\": null,\n"
               "  \"model\": {\n    \"type\": \"Unigram\",\n    \"unk_id\": 2,\n    \"vocab\": [\n"
               "      [\n        \"<pad>\",\n        0.0\n      ],\n      [\n        \"</s>\",\n        "
               "0.0\n      ],\n"
               "      [\n        \"<unk>\",\n        0.0\n      ]";
        std::mt19937 random(7);
        const std::string letters = "abcdefghijklmnopqrstuvwxyz";
        char score[32];
        for (int i = 3; i < 250000; ++i) {
            // Distinct pieces: the entry's number in four base-26 digits, then a few random letters.
            std::string piece = (i % 3 == 0) ? "\xE2\x96\x81" : "";
            for (int n = i, digits = 0; digits < 4; n /= 26, ++digits) piece += letters[std::size_t(n % 26)];
            for (std::size_t k = random() % 6; k > 0; --k) piece += letters[random() % 26];
            std::snprintf(score, sizeof score, "%.6f",
                          -2.0 - double(i) * 1e-4 - double(random() % 1000) * 1e-6);
            out << ",\n      [\n        \"" << piece << "\",\n        " << score << "\n      ]";
        }
        out << "\n    ]\n  }\n}\n";
        out.close();
        f.tokenizerBytes = fs::file_size(f.path / "tokenizer.json");
        return f;
    }();
    return folder;
}

Folder folderOf(int which) {
    switch (which) {
    case 0:
        return {gpt2Folder, fs::file_size(gpt2Folder / "tokenizer.json")};
    case 1:
        return generatedFolder();
    case 2:
        return pairsFolder();
    case 4:
        return unigramFolder();
    default:
        return {bertFolder, fs::file_size(bertFolder / "tokenizer.json")};
    }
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

const char* nameOf(int which) {
    static const char* const names[] = {
        "gpt2 tokenizer.json", "generated 100 MiB tokenizer.json", "gpt2 tokenizer.json, merges as pairs",
        "bert-base-uncased tokenizer.json", "generated Unigram tokenizer.json (250 000 pieces)"};
    return names[which];
}

// arg 0: the GPT-2 fixture; arg 1: the generated file; arg 2: GPT-2 with pair merges; arg 3: BERT;
// arg 4: the generated Unigram file.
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
BENCHMARK(BM_TokenizerLoadSpeed)->Arg(2)->Arg(3)->Arg(4)->Iterations(9)->Unit(benchmark::kMillisecond);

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
BENCHMARK(BM_TokenizerLoadPeakMemory)->Arg(2)->Arg(3)->Arg(4)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    for (const auto& path : generatedPaths) fs::remove_all(path, ignored);
    return 0;
}
