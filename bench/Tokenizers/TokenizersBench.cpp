// Throughput of the GPT-2 and the Whisper-shaped byte-level BPE tokenizers on a varied real corpus
// (encode and decode, one thread), and the cost of building a tokenizer from a tokenizer.json
// against the bare JSON read of the same file.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "Hub/YYJSONParser.h"
#include "TokenizerTools/SampleText.h"
#include "TokenizerTools/WhisperTokenizerFixture.h"
#include "Tokenizers/AutoTokenizer.h"

namespace {

using namespace Tokenizers;

const Tokenizer& whisperTokenizer() {
    static const auto tokenizer = [] {
        const auto& files = TokenizerTools::whisperTokenizerFiles();
        return AutoTokenizer::from(Hub::YYJSONParser::parseToConfig(files.tokenizerConfigJson),
                                   Hub::YYJSONParser::parseToConfig(files.tokenizerJson), true);
    }();
    return *tokenizer;
}

std::string readFile(const std::string& path);

// A varied corpus of real text with no repeated line: the copyright files of the installed Debian
// packages (licences, names and notes in many languages), each line once, grouped in paragraphs
// of a few lines, the way text reaches the tokenizer. A corpus of repeated sentences would flatter
// every cache; 6 MB is read at most.
const std::vector<std::string>& paragraphs() {
    static const auto out = TokenizerTools::installedCopyrightParagraphs(6u << 20, 6);
    return out;
}

std::size_t corpusBytes() {
    std::size_t total = 0;
    for (const auto& line : paragraphs()) total += line.size();
    return total;
}

const Tokenizer& gpt2Tokenizer() {
    static const auto tokenizer =
        AutoTokenizer::from(Hub::YYJSONParser::parseToConfig(R"({"tokenizer_class":"GPT2Tokenizer"})"),
                            Hub::YYJSONParser::parseToConfig(readFile(std::string(PARLANDIO_FIXTURES_DIR) +
                                                                      "/tokenizers/gpt2/tokenizer.json")),
                            true);
    return *tokenizer;
}

// arg 0: the gpt2 fixture; arg 1: the Whisper-shaped tokenizer with all its 1 600 added tokens.
const Tokenizer& tokenizerFor(const benchmark::State& state) {
    return state.range(0) == 0 ? gpt2Tokenizer() : whisperTokenizer();
}

// The corpus megabytes (10^6 bytes; the bytes_per_second column counts 2^20) per second, as the
// targets count them.
benchmark::Counter megabytesPerSecond(const benchmark::State& state) {
    return benchmark::Counter(static_cast<double>(state.iterations() * corpusBytes()) / 1e6,
                              benchmark::Counter::kIsRate);
}

// One thread; the figures are MB/s of corpus text, beside the targets (10 MB/s encode, 100 MB/s
// decode) as counters.
void BM_Encode(benchmark::State& state) {
    const auto& tokenizer = tokenizerFor(state);
    const auto& lines = paragraphs();
    for (auto _ : state) {
        for (const auto& line : lines) benchmark::DoNotOptimize(tokenizer.encode(line, false));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * corpusBytes()));
    state.counters["corpus_MB"] = static_cast<double>(corpusBytes()) / 1e6;
    state.counters["MBps"] = megabytesPerSecond(state);
    state.counters["target_MBps"] = 10;
}
BENCHMARK(BM_Encode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_Decode(benchmark::State& state) {
    const auto& tokenizer = tokenizerFor(state);
    std::vector<std::vector<int>> encoded;
    for (const auto& line : paragraphs()) encoded.push_back(tokenizer.encode(line, false));
    for (auto _ : state) {
        for (const auto& ids : encoded) benchmark::DoNotOptimize(tokenizer.decode(ids));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * corpusBytes()));
    state.counters["MBps"] = megabytesPerSecond(state);
    state.counters["target_MBps"] = 100;
}
BENCHMARK(BM_Decode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// A missing fixture fails with its path, not as an empty document.
std::string readFile(const std::string& path) {
    return Hub::readConfigurationFile(path);
}

struct LoadCase {
    std::string config;
    std::string data;
};

const LoadCase& loadCase(int which) {
    static const LoadCase gpt2{
        R"({"tokenizer_class":"GPT2Tokenizer"})",
        readFile(std::string(PARLANDIO_FIXTURES_DIR) + "/tokenizers/gpt2/tokenizer.json")};
    static const LoadCase whisper{TokenizerTools::whisperTokenizerFiles().tokenizerConfigJson,
                                  TokenizerTools::whisperTokenizerFiles().tokenizerJson};
    return which == 0 ? gpt2 : whisper;
}

// arg 0: the 2 MB gpt2 tokenizer.json; arg 1: the generated Whisper-shaped one.
void BM_JsonRead(benchmark::State& state) {
    const auto& files = loadCase(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(Hub::YYJSONParser::parseToConfig(files.data));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * files.data.size()));
}
BENCHMARK(BM_JsonRead)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_LoadTokenizer(benchmark::State& state) {
    const auto& files = loadCase(static_cast<int>(state.range(0)));
    const auto config = Hub::YYJSONParser::parseToConfig(files.config);
    for (auto _ : state) {
        const auto data = Hub::YYJSONParser::parseToConfig(files.data);
        benchmark::DoNotOptimize(AutoTokenizer::from(config, data, true));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * files.data.size()));
}
BENCHMARK(BM_LoadTokenizer)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
