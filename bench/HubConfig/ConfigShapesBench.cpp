// Reading documents of one shape each into a Config: speed and peak memory. Each read runs in a child
// process of its own, so that one peak does not hide another; every shape is read three times and
// the median is shown.
//
//   MB/s     the bytes the read went through (up to the refusal's position for a refused document)
//            per second; the target is at least 30 for every shape
//   limit    the same bytes passed through the bare reader with nothing made (RapidJSON's SAX parse
//            with an empty handler, the same flags), in the same child: this machine's limit
//   of limit MB/s / limit
//   peak/x   the child's peak memory, the document included, over the document's size (at most 6)
//
//   hub_config_shapes_bench [megabytes [shape name part]]   (documents of about 24 MB by default)

#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "Hub/JsonShapes.h"
#include "Hub/YYJSONParser.h"

namespace {

long peakKilobytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The bare reader over the first `bytes` bytes, as many times as fit in a tenth of a second: seconds
// per pass.
double bareReaderSeconds(const std::string& document, std::size_t bytes) {
    constexpr unsigned flags = rapidjson::kParseIterativeFlag | rapidjson::kParseNanAndInfFlag;
    const auto start = std::chrono::steady_clock::now();
    int passes = 0;
    do {
        rapidjson::MemoryStream input(document.data(), bytes);
        rapidjson::BaseReaderHandler<> handler;
        rapidjson::Reader().Parse<flags>(input, handler);
        ++passes;
    } while (secondsSince(start) < 0.1);
    return secondsSince(start) / passes;
}

struct Run {
    double megabytesPerSecond;
    double limit;
    double peakRatio;
    char result[160];
};

Run readInChild(const HubTest::JsonShape& shape, std::size_t bytes) {
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) std::abort();
    const pid_t child = fork();
    if (child == 0) {
        close(pipeEnds[0]);
        const std::string document = shape.make(bytes);
        const long before = peakKilobytes();
        const auto start = std::chrono::steady_clock::now();
        Run run{};
        std::size_t through = document.size();
        std::string result = "read";
        try {
            const Hub::Config config = Hub::YYJSONParser::parseToConfig(document);
            (void)config;
        } catch (const Hub::YYJSONParser::ParseError& error) {
            result = std::string("refused: ") + error.message();
            through = static_cast<std::size_t>(error.position());
        } catch (const std::exception& error) {
            result = std::string("failed: ") + error.what();
        }
        const double seconds = secondsSince(start);
        run.peakRatio =
            (double(peakKilobytes() - before) * 1024 + double(document.size())) / double(document.size());
        run.megabytesPerSecond = double(through) / (1 << 20) / seconds;
        run.limit = double(through) / (1 << 20) / bareReaderSeconds(document, through);
        std::snprintf(run.result, sizeof run.result, "%s", result.c_str());
        if (write(pipeEnds[1], &run, sizeof run) != sizeof run) _exit(1);
        _exit(0);
    }
    close(pipeEnds[1]);
    Run run{};
    if (read(pipeEnds[0], &run, sizeof run) != sizeof run)
        std::snprintf(run.result, sizeof run.result, "child failed");
    close(pipeEnds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return run;
}

} // namespace

int main(int argc, char** argv) {
    const std::size_t bytes = (argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 24) << 20;
    std::printf("%-22s %8s %8s %8s %8s  %s\n", "shape", "MB/s", "limit", "of limit", "peak/x", "result");
    for (const HubTest::JsonShape& shape : HubTest::jsonShapes()) {
        if (argc > 2 && std::string(shape.name).find(argv[2]) == std::string::npos) continue;
        std::array<Run, 3> runs;
        for (Run& run : runs) run = readInChild(shape, bytes);
        std::vector<double> speeds, limits, ratios, peaks;
        for (const Run& run : runs) {
            speeds.push_back(run.megabytesPerSecond);
            limits.push_back(run.limit);
            ratios.push_back(run.megabytesPerSecond / run.limit);
            peaks.push_back(run.peakRatio);
        }
        const auto median = [](std::vector<double> values) {
            std::sort(values.begin(), values.end());
            return values[values.size() / 2];
        };
        std::printf("%-22s %8.1f %8.1f %8.2f %8.2f  %.90s\n", shape.name, median(speeds), median(limits),
                    median(ratios), *std::max_element(peaks.begin(), peaks.end()), runs[1].result);
        std::fflush(stdout);
    }
    return 0;
}
