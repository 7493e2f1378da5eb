// Compile and render cost of the real chat templates with a 16-turn conversation: compile speed per
// byte of source, render speed per byte of output, heap allocations per render; and whether compile
// time grows linearly with the source (blank runs and nested blocks, 0.5 MB against 1 MB).
// Targets: compile >= 20 MB/s of source, render >= 50 MB/s of output, 1 MB <= 2.2x the time of 0.5 MB.
// The yardstick beside them is one plain pass over the same bytes (counting braces).
// Hostile templates (hostile/<case>/seconds and /peak_MB): each renders with the default limits in a
// child process bound to one core, which must end (output or error) within 2 s of processor time
// and 512 MB of peak resident memory.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <sstream>

#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "Jinja/Error.h"
#include "Jinja/Template.h"
#include "TokenizerTools/SampleText.h"

namespace {
// Counts calls to operator new across the whole program and never goes down on a delete, so a
// difference of two readings is the number of allocations made between them. Relaxed order is
// enough because no other data is published through it.
std::atomic<std::uint64_t> allocations{0};
}

// Replaces the global operator new, so allocations by the standard library and the benchmark
// library are counted too. malloc(0) may return null, which would look like exhausted memory here,
// so a request for 0 bytes asks for 1.
void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
// Must stay paired with the malloc above: memory from the replaced operator new may only go back
// through free.
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

using namespace Jinja;

// A file that cannot be opened gives an empty string, not an exception.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Message texts: distinct lines of the installed packages' copyright files, a few per message.
std::vector<std::string> messageTexts(std::size_t count) {
    auto texts = TokenizerTools::installedCopyrightParagraphs(1u << 20, 8);
    // The min keeps resize from padding with empty strings; the loop below tops up instead. With 5
    // texts found and 17 wanted, 12 copies of the fixed sentence follow.
    texts.resize(std::min(texts.size(), count));
    while (texts.size() < count) texts.push_back("Wie wird das Wetter morgen in Köln?");
    return texts;
}

// 16 turns, after a system message where the template accepts one.
const std::unordered_map<std::string, Value>& conversation(bool withSystem) {
    // Both conversations are built on the first call, whichever is asked for, and live until the
    // program ends, so callers may hold the reference. Later calls only pick one, which keeps the
    // building out of timed loops that follow a first call.
    static const auto make = [](bool system) {
        // Texts 0 to 15 are the turns and text 16 is the system message, so both conversations
        // have the same turns.
        const auto texts = messageTexts(17);
        Array messages;
        if (system)
            messages.push_back(Value::object({{"content", Value(texts[16])}, {"role", Value("system")}}));
        // Even turns are the user's and odd ones the assistant's, so roles alternate strictly from
        // a user turn to an assistant turn at i = 15.
        for (int i = 0; i < 16; ++i)
            messages.push_back(Value::object(
                {{"content", Value(texts[i])}, {"role", Value(i % 2 == 0 ? "user" : "assistant")}}));
        return std::unordered_map<std::string, Value>{{"messages", Value(std::move(messages))},
                                                      {"add_generation_prompt", Value(true)},
                                                      {"bos_token", Value("<s>")},
                                                      {"eos_token", Value("</s>")},
                                                      {"date_string", Value("26 Jul 2024")}};
    };
    static const auto with = make(true), without = make(false);
    return withSystem ? with : without;
}

struct Source {
    std::string name;
    std::string text;
};

// Takes one template.jinja from each direct subfolder of the fixtures, named after the folder, and
// adds one template from the test sources.
std::vector<Source> templates() {
    std::vector<Source> out;
    const std::filesystem::path root = std::filesystem::path(PARLANDIO_FIXTURES_DIR) / "chat-templates";
    for (const auto& entry : std::filesystem::directory_iterator(root))
        if (entry.is_directory())
            out.push_back({entry.path().filename().string(), readFile(entry.path() / "template.jinja")});
    out.push_back({"alternation", readFile(std::filesystem::path(PARLANDIO_SOURCE_DIR) /
                                           "tests/Jinja/templates/t2-alternation.jinja")});
    // Directory iteration has no specified order; sorting keeps the order of the benchmarks the
    // same from run to run.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return out;
}

// The template is built and destroyed inside the loop, so its destruction is part of the time
// measured.
void compile(benchmark::State& state, const std::string& source) {
    for (auto _ : state) {
        Template t(source, {true, true});
        benchmark::DoNotOptimize(t);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.size()));
}

// Compiles once outside the timed loop. An untimed probe render then settles which conversation
// the template takes and how many bytes one render yields.
void render(benchmark::State& state, const std::string& source) {
    const Template t(source, {true, true});
    std::string probe;
    bool withSystem = true;
    // Any TemplateException counts as a refusal of the system message. The second render is not
    // guarded, so a template that fails without one as well lets its exception out.
    try {
        probe = t.render(conversation(true));
    } catch (const TemplateException&) {
        withSystem = false; // the template refuses system messages
        probe = t.render(conversation(false));
    }
    // Read after the probe, so that compiling the template and the first building of the
    // conversations are left out of the count.
    const std::uint64_t before = allocations.load();
    for (auto _ : state) {
        std::string out = t.render(conversation(withSystem));
        benchmark::DoNotOptimize(out);
    }
    state.counters["allocs_per_render"] =
        static_cast<double>(allocations.load() - before) / static_cast<double>(state.iterations());
    state.counters["output_bytes"] = static_cast<double>(probe.size());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * probe.size()));
}

// Gives the speed of touching each byte once on this machine, to set the compile speed of the same
// source against.
void scanYardstick(benchmark::State& state, const std::string& source) {
    for (auto _ : state) benchmark::DoNotOptimize(std::count(source.begin(), source.end(), '{'));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.size()));
}

// Blank runs and nested blocks with dashes everywhere: the input that made regular-expression
// rewrites quadratic.
std::string scalingSource(std::size_t bytes) {
    // Each round adds 333 bytes and opens one block; after 50 rounds the 50 blocks are closed with
    // 16 bytes each, so a group is 17450 bytes. Nesting thus stays at 50 at most while the length
    // grows, and the two sizes compared differ in length, not in depth. The size is checked only
    // between rounds, so the result runs slightly past the number asked for.
    std::string out;
    int depth = 0;
    while (out.size() < bytes) {
        out += std::string(200, ' ') + "\n\t  {%- if x -%}" + std::string(100, ' ') + "{{- y -}}  text  ";
        if (++depth == 50) {
            for (; depth > 0; --depth) out += "{%- endif %}\n   ";
        }
    }
    // Closes the blocks of a last, incomplete group; without this the template would end inside
    // open if blocks.
    for (; depth > 0; --depth) out += "{%- endif %}";
    return out;
}

void compileLinearity(benchmark::State& state) {
    const std::string half = scalingSource(512 * 1024), full = scalingSource(1024 * 1024);
    double halfSeconds = 0, fullSeconds = 0;
    for (auto _ : state) {
        // Both sizes are timed in the same iteration, so a slow phase of the machine tends to
        // affect both. Each temporary template is destroyed before the next clock reading, so its
        // destruction counts towards its own size.
        auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(Template(half, {true, true}));
        auto t1 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(Template(full, {true, true}));
        auto t2 = std::chrono::steady_clock::now();
        halfSeconds += std::chrono::duration<double>(t1 - t0).count();
        fullSeconds += std::chrono::duration<double>(t2 - t1).count();
    }
    // A ratio of sums over all iterations, not a mean of ratios: 0.10 s for the halves and 0.21 s
    // for the full sources give 2.1.
    state.counters["full_over_half"] = fullSeconds / halfSeconds;
    state.counters["full_MB_per_s"] =
        static_cast<double>(full.size()) * static_cast<double>(state.iterations()) / fullSeconds / 1e6;
}

// ---- Hostile templates

std::string sharedList(const std::string& name, const std::string& leaf) {
    // Each pass wraps the previous value twice: 1 becomes [1, 1], then [[1, 1], [1, 1]]. The
    // template makes only 40 two-element lists, yet code that follows every path meets 2^40
    // leaves, about 1.1e12. The namespace is needed because a plain set inside a Jinja for loop
    // does not outlast the pass.
    return "{% set " + name + " = namespace(a=" + leaf + ") %}{% for i in range(40) %}{% set " + name +
           ".a = [" + name + ".a, " + name + ".a] %}{% endfor %}";
}

const std::vector<std::pair<std::string, std::string>>& hostileCases() {
    static const std::vector<std::pair<std::string, std::string>> cases = [] {
        const std::string wide = sharedList("ns", "'" + std::string(100, 'x') + "'");
        // Two structures built separately with equal contents, so a comparison cannot finish early
        // by finding that both sides are the same object.
        const std::string ints = sharedList("ns", "1") + sharedList("other", "1");
        return std::vector<std::pair<std::string, std::string>>{
            {"copy_60MB_200x",
             "{% set s = 'x' * 60000000 %}{% for i in range(200) %}{% set t = s ~ 'y' %}{% endfor %}done"},
            {"copy_60MB_2000x",
             "{% set s = 'x' * 60000000 %}{% for i in range(2000) %}{% set t = s ~ 'y' %}{% endfor %}done"},
            {"upper_60MB_200x",
             "{% set s = 'x' * 60000000 %}{% for i in range(200) %}{% set t = s|upper %}{% endfor %}done"},
            {"grow_to_1GiB_by_10kB",
             "{% set ns = namespace(s='') %}{% for i in range(100000) %}{% set ns.s = ns.s ~ ('x' * 10000) "
             "%}{% endfor %}{{ ns.s|length }}"},
            {"loops_1e5_by_1e5",
             "{% for a in range(100000) %}{% for b in range(100000) %}{% endfor %}{% endfor %}"},
            {"shared_2e40_print", wide + "{{ ns.a }}"},
            {"shared_2e40_equal", ints + "{{ ns.a == other.a }}"},
            {"shared_2e40_unique", ints + "{{ ns.a|unique|list|length }}"},
            {"shared_2e40_tojson", wide + "{{ ns.a|tojson }}"},
            {"shared_2e40_join", wide + "{{ ns.a|join(',') }}"},
            {"shared_2e40_sort", ints + "{{ ns.a|sort|length }}"},
            {"shared_2e40_in", ints + "{{ other.a in [ns.a] }}"},
            {"non_ascii_60MB_index",
             "{% set s = '\u00e9' * 30000000 %}{% for i in range(1000) %}{{ s[0] }}{% endfor %}"},
            {"non_ascii_60MB_length",
             "{% set s = 'e\u0301' * 20000000 %}{% for i in range(1000) %}{{ s|length }}{% endfor %}"},
            {"arrays_1M_kept",
             "{% set ns = namespace(l=[]) %}{% for i in range(1000) %}{% set ns.l = ns.l + "
             "[range(1000000)|map('string')|list] %}{% endfor %}"},
        };
    }();
    return cases;
}

// runHostile fills this by position, so the order of the fields matters.
struct HostileRun {
    double seconds = 0; // processor time of the child, user and system
    double wallSeconds = 0;
    double peakMegabytes = 0;
    std::string outcome;
};

// Runs one case in a child bound to one core: wall time and the child's own peak resident memory.
HostileRun runHostile(const std::string& source) {
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) return {0, 0, 0, "pipe failed"};
    const auto start = std::chrono::steady_clock::now();
    // A child of its own gives each case separate processor time and peak memory, and a crash
    // there does not end the benchmark.
    const pid_t child = fork();
    if (child == 0) {
        close(pipeEnds[0]);
        cpu_set_t one;
        CPU_ZERO(&one);
        // Binds the child to the core it happens to be on; threads it started later would inherit
        // the binding.
        CPU_SET(sched_getcpu(), &one);
        sched_setaffinity(0, sizeof one, &one);
        std::string outcome;
        try {
            const std::string out = Template(source, {}).render({});
            outcome = "output of " + std::to_string(out.size()) + " bytes";
        } catch (const std::exception& e) {
            outcome = e.what();
        }
        (void)!write(pipeEnds[1], outcome.data(), outcome.size());
        // _exit skips static destructors and the flushing of stdio buffers, so output the parent
        // had buffered before the fork is not written a second time.
        _exit(0);
    }
    // The parent has to give up its write end, or the read loop below would never see the end of
    // the pipe and would wait forever.
    close(pipeEnds[1]);
    std::string outcome;
    char buffer[512];
    // Reads until the child's end closes, which also happens if it is killed. Emptying the pipe
    // before waiting means a long message cannot block the child.
    for (ssize_t n; (n = read(pipeEnds[0], buffer, sizeof buffer)) > 0;)
        outcome.append(buffer, static_cast<std::size_t>(n));
    close(pipeEnds[0]);
    int status = 0;
    rusage usage{};
    // wait4 reports the usage of this one child, where RUSAGE_CHILDREN would mix in the cases run
    // before.
    wait4(child, &status, 0, &usage);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    // A child ended by a signal replaces whatever text arrived; its times and peak are still
    // reported.
    if (!WIFEXITED(status)) outcome = "child ended abnormally";
    // Linux gives ru_maxrss in kilobytes, so 524288 becomes 512.
    return {seconds(usage.ru_utime) + seconds(usage.ru_stime), wall, static_cast<double>(usage.ru_maxrss) / 1024.0,
            outcome};
}

// Runs each case once and keeps the result, so the seconds and the peak reported for a case come
// from the same child. The name alone is the key, so case names must be unique. References into a
// std::map stay valid as more runs are added.
const HostileRun& hostileRun(const std::string& name, const std::string& source) {
    static std::map<std::string, HostileRun> runs;
    auto found = runs.find(name);
    if (found == runs.end()) found = runs.emplace(name, runHostile(source)).first;
    return found->second;
}

void hostileSeconds(benchmark::State& state, const std::string& name, const std::string& source) {
    // The loop only makes sure the run has happened. The result is in the counters, since the
    // library's own time may cover just a lookup.
    for (auto _ : state) benchmark::DoNotOptimize(hostileRun(name, source));
    const HostileRun& run = hostileRun(name, source);
    state.counters["figure"] = run.seconds;
    state.counters["limit"] = 2.0;
    // A ratio of at most 1 meets the target: 1.5 s of processor time gives 0.75.
    state.counters["ratio"] = run.seconds / 2.0;
    state.counters["target"] = 1.0;
    char wall[32];
    std::snprintf(wall, sizeof wall, "%.2f", run.wallSeconds);
    state.SetLabel("(at most) processor seconds vs 2 s (wall " + std::string(wall) + " s): " +
                   run.outcome.substr(0, 80));
}

// Finds the run stored by the seconds benchmark if that came first, and starts the child itself
// when selected alone.
void hostilePeak(benchmark::State& state, const std::string& name, const std::string& source) {
    for (auto _ : state) benchmark::DoNotOptimize(hostileRun(name, source));
    const HostileRun& run = hostileRun(name, source);
    state.counters["figure"] = run.peakMegabytes;
    state.counters["limit"] = 512.0;
    state.counters["ratio"] = run.peakMegabytes / 512.0;
    state.counters["target"] = 1.0;
    state.SetLabel("(at most) peak MB vs 512 MB");
}

// The variable exists to run this lambda during static initialization, before main looks for
// registered benchmarks. The templates are read here too, so a missing fixtures folder throws
// before main and ends the program whichever benchmarks were selected.
const bool registered = [] {
    for (const auto& s : templates()) {
        // RegisterBenchmark keeps copies of the name and the source, so neither has to outlive
        // this loop.
        benchmark::RegisterBenchmark(("compile/" + s.name).c_str(), compile, s.text);
        benchmark::RegisterBenchmark(("render/" + s.name).c_str(), render, s.text);
        benchmark::RegisterBenchmark(("scan_yardstick/" + s.name).c_str(), scanYardstick, s.text);
    }
    // One iteration is enough for these pairs: a second would only look up the stored run.
    for (const auto& [name, source] : hostileCases()) {
        benchmark::RegisterBenchmark(("hostile/" + name + "/seconds").c_str(), hostileSeconds, name, source)
            ->Iterations(1);
        benchmark::RegisterBenchmark(("hostile/" + name + "/peak_MB").c_str(), hostilePeak, name, source)
            ->Iterations(1);
    }
    benchmark::RegisterBenchmark("compile_linearity", compileLinearity)
        ->Iterations(5)
        ->Unit(benchmark::kMillisecond);
    return true;
}();

} // namespace

// Supplies main, which parses the benchmark flags and runs what was registered above.
BENCHMARK_MAIN();
