// Reading a tokenizer-sized JSON file (about 2 MB) into a Config, against a plain RapidJSON DOM parse
// of the same bytes. The ratio benchmark times them back to back in every iteration and reports
// config time / DOM time as the counter "ratio"; "ratioStrict" compares with a DOM parse that makes the
// reader's own checks too (UTF-8 validation, iterative parsing, NaN literals, full-precision reals).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "Hub/YYJSONParser.h"
#include "Platform/Foundation/Json.h"

namespace {

const std::string& tokenizerBytes() {
    static const std::string bytes = [] {
        std::ifstream in(PARLANDIO_FIXTURES_DIR "/tokenizers/gpt2/tokenizer.json", std::ios::binary);
        if (!in) std::abort();
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }();
    return bytes;
}

void parseDom(const std::string& bytes) {
    Json::Document document;
    document.Parse(bytes.data(), bytes.size());
    if (document.HasParseError()) std::abort();
    benchmark::DoNotOptimize(document.IsObject());
}

void parseDomStrict(const std::string& bytes) {
    constexpr unsigned flags = rapidjson::kParseIterativeFlag | rapidjson::kParseNanAndInfFlag |
                               rapidjson::kParseValidateEncodingFlag | rapidjson::kParseFullPrecisionFlag;
    Json::Document document;
    document.Parse<flags>(bytes.data(), bytes.size());
    if (document.HasParseError()) std::abort();
    benchmark::DoNotOptimize(document.IsObject());
}

void parseConfig(const std::string& bytes) {
    const Hub::Config config = Hub::YYJSONParser::parseToConfig(bytes);
    benchmark::DoNotOptimize(config.kind());
}

void BM_RapidJsonDom(benchmark::State& state) {
    const std::string& bytes = tokenizerBytes();
    for (auto _ : state) parseDom(bytes);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void BM_ParseToConfig(benchmark::State& state) {
    const std::string& bytes = tokenizerBytes();
    for (auto _ : state) parseConfig(bytes);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void BM_ConfigOverDomRatio(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    const std::string& bytes = tokenizerBytes();
    Clock::duration dom{};
    Clock::duration domStrict{};
    Clock::duration config{};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        parseDom(bytes);
        const auto t1 = Clock::now();
        parseConfig(bytes);
        const auto t2 = Clock::now();
        parseDomStrict(bytes);
        const auto t3 = Clock::now();
        dom += t1 - t0;
        config += t2 - t1;
        domStrict += t3 - t2;
    }
    const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
    state.counters["ratio"] = seconds(config) / seconds(dom);
    state.counters["ratioStrict"] = seconds(config) / seconds(domStrict);
}

} // namespace

BENCHMARK(BM_RapidJsonDom)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseToConfig)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConfigOverDomRatio)->Unit(benchmark::kMillisecond)->MinTime(3.0);

BENCHMARK_MAIN();
