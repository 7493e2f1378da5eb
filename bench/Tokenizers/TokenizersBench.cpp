// Throughput of the Whisper-shaped byte-level BPE tokenizer on about 10 MB of German and English
// text (encode and decode, one thread), and the cost of building a tokenizer from a tokenizer.json
// against the bare JSON read of the same file.

#include <benchmark/benchmark.h>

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

// The corpus as lines (paragraphs of a few sentences), the way text reaches the tokenizer.
const std::vector<std::string>& paragraphs() {
    static const auto lines = [] {
        const std::string text = TokenizerTools::generateText(10u << 20);
        std::vector<std::string> out;
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find('\n', start);
            end = end == std::string::npos ? text.size() : end + 1;
            out.push_back(text.substr(start, end - start));
            start = end;
        }
        return out;
    }();
    return lines;
}

std::size_t corpusBytes() {
    std::size_t total = 0;
    for (const auto& line : paragraphs()) total += line.size();
    return total;
}

void BM_Encode(benchmark::State& state) {
    const auto& tokenizer = whisperTokenizer();
    const auto& lines = paragraphs();
    for (auto _ : state) {
        for (const auto& line : lines) benchmark::DoNotOptimize(tokenizer.encode(line, false));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * corpusBytes()));
}
BENCHMARK(BM_Encode)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_Decode(benchmark::State& state) {
    const auto& tokenizer = whisperTokenizer();
    std::vector<std::vector<int>> encoded;
    for (const auto& line : paragraphs()) encoded.push_back(tokenizer.encode(line, false));
    for (auto _ : state) {
        for (const auto& ids : encoded) benchmark::DoNotOptimize(tokenizer.decode(ids));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * corpusBytes()));
}
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond)->MinTime(2.0);

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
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
