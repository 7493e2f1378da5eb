// Chat templates through the tokenizer, per fixture family, on a 16-turn conversation with a warm
// cache: the tokenizer's render (context building included) beside the engine's own render of the
// same prebuilt context, and the whole call with encoding. The context building should cost at
// most a fifth of the engine's render.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "Hub/YYJSONParser.h"
#include "Jinja/Template.h"
#include "Tokenizers/AutoTokenizer.h"
#include "Tokenizers/PreTrainedTokenizer.h"

namespace {

using namespace Tokenizers;
namespace fs = std::filesystem;

// Each benchmark takes an index into the sorted list of template folders and looks up the subject
// built for it. Building parses the tokenizer, compiles the folder's template and converts the
// messages before the timed loop starts. The first benchmark to ask for an index pays that cost
// outside its timing, and later ones reuse the result. All three work from the same sixteen
// messages, so their times can be compared folder by folder.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const std::vector<fs::path>& families() {
    static const auto folders = [] {
        std::vector<fs::path> out;
        for (const auto& entry : fs::directory_iterator(fs::path(PARLANDIO_FIXTURES_DIR) / "chat-templates"))
            if (fs::exists(entry.path() / "template.jinja")) out.push_back(entry.path());
        // directory_iterator promises no order, so sorting keeps an index on the same folder from
        // run to run while the fixtures stay unchanged.
        std::sort(out.begin(), out.end());
        return out;
    }();
    return folders;
}

// Sixteen alternating turns of varied length, starting with the user.
std::vector<Message> conversation() {
    std::vector<Message> out;
    for (int turn = 0; turn < 16; ++turn) {
        std::string content = "Turn " + std::to_string(turn) + ":";
        // Turns hold 20, 27, 34, 41 or 48 words, so turn 7 has 34. The numbers run 0, 31, 62, 93,
        // 27 and so on; 97 is prime, so none repeats within a turn.
        for (int word = 0; word < 20 + 7 * (turn % 5); ++word)
            content += " word" + std::to_string(word * 31 % 97);
        out.push_back(
            Message{{"role", std::string(turn % 2 == 0 ? "user" : "assistant")}, {"content", content}});
    }
    return out;
}

struct Subject {
    std::unique_ptr<PreTrainedTokenizer> tokenizer;
    std::unique_ptr<Jinja::Template> compiled;
    std::unordered_map<std::string, Jinja::Value> context;
};

// Built on the first call for an index. References handed out stay valid when other subjects are
// added, because std::map does not move its elements.
Subject& subject(std::int64_t index) {
    static std::map<std::int64_t, Subject> subjects;
    auto& s = subjects[index];
    if (s.tokenizer) return s;
    const std::string source = readFile(families().at(static_cast<std::size_t>(index)) / "template.jinja");
    // The two special tokens are repeated in the context below and must stay equal there, or the
    // two renders would work on different input.
    std::map<std::string, Hub::Config> config = {{"tokenizer_class", Hub::Config("GPT2Tokenizer")},
                                                 {"chat_template", Hub::Config(source)},
                                                 {"bos_token", Hub::Config("<|endoftext|>")},
                                                 {"eos_token", Hub::Config("<|endoftext|>")}};
    // Every family uses the GPT-2 vocabulary; only the template differs between subjects.
    const auto data = Hub::YYJSONParser::parseToConfig(
        readFile(fs::path(PARLANDIO_FIXTURES_DIR) / "tokenizers/gpt2/tokenizer.json"));
    auto tokenizer = AutoTokenizer::from(Hub::Config(config), data, true);
    s.tokenizer.reset(dynamic_cast<PreTrainedTokenizer*>(tokenizer.release()));
    s.compiled = std::make_unique<Jinja::Template>(source, Jinja::Template::Options{true, true});
    Jinja::Array messages;
    // Messages are converted once here, so the engine benchmark times rendering alone, while the
    // tokenizer benchmark passes unconverted messages on each iteration.
    for (const auto& message : conversation()) messages.push_back(Jinja::Value::fromAny(std::any(message)));
    s.context = {{"messages", Jinja::Value(std::move(messages))},
                 {"add_generation_prompt", Jinja::Value(true)},
                 {"bos_token", Jinja::Value("<|endoftext|>")},
                 {"eos_token", Jinja::Value("<|endoftext|>")}};
    return s;
}

void label(benchmark::State& state) {
    state.SetLabel(families().at(static_cast<std::size_t>(state.range(0))).filename().string());
}

void BM_ChatTemplateEngineRender(benchmark::State& state) {
    auto& s = subject(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(s.compiled->render(s.context));
    label(state);
}

void BM_ChatTemplateTokenizerRender(benchmark::State& state) {
    auto& s = subject(state.range(0));
    const auto messages = conversation();
    for (auto _ : state)
        benchmark::DoNotOptimize(
            s.tokenizer->renderChatTemplate(messages, std::nullopt, true, std::nullopt, std::nullopt));
    label(state);
}

void BM_ChatTemplateApply(benchmark::State& state) {
    auto& s = subject(state.range(0));
    const auto messages = conversation();
    for (auto _ : state) benchmark::DoNotOptimize(s.tokenizer->applyChatTemplate(messages));
    label(state);
}

// Runs during static initialisation, when the benchmarks below are registered, so the folder list
// has to be a function-local static that is ready on first use.
void eachFamily(benchmark::internal::Benchmark* b) {
    for (std::size_t i = 0; i < families().size(); ++i) b->Arg(static_cast<std::int64_t>(i));
}

BENCHMARK(BM_ChatTemplateEngineRender)->Apply(eachFamily)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChatTemplateTokenizerRender)->Apply(eachFamily)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChatTemplateApply)->Apply(eachFamily)->Unit(benchmark::kMicrosecond);

} // namespace
