// Reading documents of one shape each into a Config: speed (MB/s) and peak memory as a multiple of
// the document's size (the document itself included). Each shape is read in a child process of its
// own, so that one peak does not hide another. Documents are about 24 MB unless a size in MB is
// given as the first argument.
//
//   hub_config_shapes_bench [megabytes [shape name part]]

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "Hub/YYJSONParser.h"

namespace {

long peakKilobytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// An array of `piece` repeated until the document has about `bytes` bytes.
std::string arrayOf(const std::string& piece, std::size_t bytes) {
    std::string out = "[";
    while (out.size() < bytes) {
        if (out.size() > 1) out += ',';
        out += piece;
    }
    return out + "]";
}

std::string nested(const char* open, const char* close, int depth, const char* inner) {
    std::string out;
    for (int i = 0; i < depth; ++i) out += open;
    out += inner;
    for (int i = 0; i < depth; ++i) out += close;
    return out;
}

struct Shape {
    const char* name;
    std::function<std::string(std::size_t)> make;
};

} // namespace

int main(int argc, char** argv) {
    const std::size_t bytes = (argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 24) << 20;
    const std::vector<Shape> shapes{
        {"[{\"a\":1}, ...]", [](std::size_t n) { return arrayOf("{\"a\":1}", n); }},
        {"[[[0]], ...]", [](std::size_t n) { return arrayOf("[[0]]", n); }},
        {"[[0], ...]", [](std::size_t n) { return arrayOf("[0]", n); }},
        {"arrays 500 deep", [](std::size_t n) { return arrayOf(nested("[", "]", 500, "0"), n); }},
        {"objects 500 deep", [](std::size_t n) { return arrayOf(nested("{\"a\":", "}", 500, "0"), n); }},
        {"[{}, ...]", [](std::size_t n) { return arrayOf("{}", n); }},
        {"[[], ...]", [](std::size_t n) { return arrayOf("[]", n); }},
        {"[true, ...]", [](std::size_t n) { return arrayOf("true", n); }},
        {"mixed scalars", [](std::size_t n) { return arrayOf("1,\"a\",true,null,2.5", n); }},
        {"object of strings",
         [](std::size_t n) {
             std::string out = "{";
             for (std::size_t i = 0; out.size() < n; ++i) {
                 if (i) out += ',';
                 out += "\"k" + std::to_string(i) + "\":\"v\"";
             }
             return out + "}";
         }},
        {"[[\"a\"], ...]", [](std::size_t n) { return arrayOf("[\"a\"]", n); }},
        {"[[\"a\", 1], ...]", [](std::size_t n) { return arrayOf("[\"a\",1]", n); }},
        {"[{\"a\":\"b\"}, ...]", [](std::size_t n) { return arrayOf("{\"a\":\"b\"}", n); }},
        {"numbers", [](std::size_t n) { return arrayOf("12345", n); }},
        {"strings", [](std::size_t n) { return arrayOf("\"abcde\"", n); }},
    };
    std::printf("%-22s %10s %10s %8s  %s\n", "shape", "MB", "MB/s", "peak/x", "result");
    for (const Shape& shape : shapes) {
        if (argc > 2 && std::string(shape.name).find(argv[2]) == std::string::npos) continue;
        std::fflush(stdout);
        const pid_t child = fork();
        if (child == 0) {
            const std::string document = shape.make(bytes);
            const long before = peakKilobytes();
            const auto start = std::chrono::steady_clock::now();
            std::string result = "read";
            try {
                const Hub::Config config = Hub::YYJSONParser::parseToConfig(document);
                (void)config;
            } catch (const std::exception& error) {
                result = std::string("refused: ") + error.what();
            }
            const double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            const double megabytes = double(document.size()) / (1 << 20);
            const double peak = double(peakKilobytes() - before) * 1024 + double(document.size());
            std::printf("%-22s %10.1f %10.1f %8.2f  %.100s\n", shape.name, megabytes, megabytes / seconds,
                        peak / double(document.size()), result.c_str());
            std::fflush(stdout);
            _exit(0);
        }
        int status = 0;
        waitpid(child, &status, 0);
    }
    return 0;
}
