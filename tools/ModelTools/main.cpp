// parlandio-model-tool: writes model folders of the runtime's format.
//   parlandio-model-tool generate <variant folder> [--seed N] [--f32] [--prefill] [--no-alignment]
//       [--mels N] [--samples N] [--audio-width N] [--audio-heads N] [--audio-layers N]
//       [--text-width N] [--text-heads N] [--text-layers N] [--vocab N] [--text-ctx N] [--cache N]
//   parlandio-model-tool convert <checkpoint folder> <variant folder> [--f32] [--cache N]

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <string>

#include "ModelTools/CheckpointConverter.h"
#include "ModelTools/TestModelGenerator.h"

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: parlandio-model-tool generate <variant folder> [--seed N] [--f32] [--prefill] "
                 "[--no-alignment] [--mels N] [--samples N] [--audio-width N] [--audio-heads N] [--audio-layers N] "
                 "[--text-width N] [--text-heads N] [--text-layers N] [--vocab N] [--text-ctx N] [--cache N]\n"
                 "       parlandio-model-tool convert <checkpoint folder> <variant folder> [--f32] [--cache N]\n");
    return 2;
}

bool parseNumber(const char* text, long long& value) {
    char* end = nullptr;
    value = std::strtoll(text, &end, 10);
    return end && *end == '\0' && end != text;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const std::string command = argv[1];
    try {
        if (command == "generate") {
            ModelTools::TestModelOptions options;
            std::map<std::string, int*> numbers{
                {"--mels", &options.melCount},        {"--samples", &options.sampleCount},
                {"--audio-width", &options.audioWidth}, {"--audio-heads", &options.audioHeads},
                {"--audio-layers", &options.audioLayers}, {"--text-width", &options.textWidth},
                {"--text-heads", &options.textHeads}, {"--text-layers", &options.textLayers},
                {"--vocab", &options.vocabulary},     {"--text-ctx", &options.textContext},
                {"--cache", &options.cacheLength}};
            for (int i = 3; i < argc; ++i) {
                const std::string flag = argv[i];
                long long value = 0;
                if (flag == "--f32") options.halfWeights = false;
                else if (flag == "--prefill") options.prefill = true;
                else if (flag == "--no-alignment") options.alignmentHeads.clear();
                else if (flag == "--seed" && i + 1 < argc && parseNumber(argv[i + 1], value) && value >= 0) {
                    options.seed = std::uint64_t(value);
                    ++i;
                } else if (numbers.count(flag) && i + 1 < argc && parseNumber(argv[i + 1], value) && value > 0 &&
                           value < (1 << 30)) {
                    *numbers[flag] = int(value);
                    ++i;
                } else {
                    return usage();
                }
            }
            if (!options.alignmentHeads.empty() && options.textLayers < 2) options.alignmentHeads = {{0, 0}};
            ModelTools::writeTestVariant(argv[2], options);
            return 0;
        }
        if (command == "convert" && argc >= 4) {
            ModelTools::ConversionOptions options;
            for (int i = 4; i < argc; ++i) {
                const std::string flag = argv[i];
                long long value = 0;
                if (flag == "--f32") options.halfWeights = false;
                else if (flag == "--cache" && i + 1 < argc && parseNumber(argv[i + 1], value) && value > 0 &&
                         value < 100000) {
                    options.cacheLength = int(value);
                    ++i;
                } else {
                    return usage();
                }
            }
            ModelTools::convertCheckpoint(argv[2], argv[3], options);
            return 0;
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "parlandio-model-tool: %s\n", error.what());
        return 1;
    }
    return usage();
}
