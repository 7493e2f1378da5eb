// parlandio-model-tool: writes model folders of the runtime's format.
//   parlandio-model-tool generate <variant folder> [--seed N] [--f32] [--prefill] [--no-alignment]
//       [--mels N] [--samples N] [--audio-width N] [--audio-heads N] [--audio-layers N]
//       [--text-width N] [--text-heads N] [--text-layers N] [--vocab N] [--text-ctx N] [--cache N]
//   parlandio-model-tool convert <checkpoint folder> <variant folder> [--f32] [--cache N]
//   parlandio-model-tool scripted <variant folder> [--language ID] [--prompt-length N] [--alignment]
//       --transcript MIN_SECONDS MAX_SECONDS ID,ID,... [--transcript ...]
//
// convert never writes into the folder it names: it converts beside it and puts the finished model
// in its place in one step. Into a model store (where the application installs), it takes the
// model's lock as an installation does, so the two never write one model at once.

#include "ModelTools/ModelToolCommand.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "DuduvizIze/Core/CheckpointInstall.h"
#include "ModelTools/TestModelGenerator.h"
#include "Platform/ML/CheckpointConverter.h"

namespace fs = std::filesystem;

namespace ModelTools {

namespace {

int usage(std::FILE* out = stderr) {
    std::fprintf(
        out,
        "usage: parlandio-model-tool generate <variant folder> [--seed N] [--f32] [--prefill] "
        "[--no-alignment] [--mels N] [--samples N] [--audio-width N] [--audio-heads N] [--audio-layers N] "
        "[--text-width N] [--text-heads N] [--text-layers N] [--vocab N] [--text-ctx N] [--cache N]\n"
        "       parlandio-model-tool convert <checkpoint folder> <variant folder> [--f32] [--cache N]\n"
        "       parlandio-model-tool scripted <variant folder> [--language ID] [--prompt-length N] "
        "[--alignment] "
        "--transcript MIN_SECONDS MAX_SECONDS ID,ID,... [--transcript ...]\n");
    return out == stderr ? 2 : 0;
}

bool parseNumber(const char* text, long long& value) {
    char* end = nullptr;
    value = std::strtoll(text, &end, 10);
    return end && *end == '\0' && end != text;
}

// Whether the folder is a model's folder in a model store: the application's and the pipeline
// library's stores are <download base>/converted, and one where installations ran holds their locks.
bool inModelStore(const fs::path& folder) {
    const fs::path store = folder.parent_path();
    const std::string name = folder.filename().string();
    std::error_code error;
    return !name.empty() && name.front() != '.' &&
           (store.filename() == "converted" || fs::is_directory(store / ".locks", error));
}

// The folder an operand names, absolute, without a trailing separator, and with the symbolic links
// of the part that exists resolved: a store reached through a link is the store. A model's entry in
// a store keeps its name even when it is a link, so the conversion stays in the store, under the
// model's lock, which refuses such a link.
fs::path operandFolder(const char* operand) {
    fs::path folder = fs::absolute(operand).lexically_normal();
    if (folder.filename().empty() && folder.has_parent_path()) folder = folder.parent_path();
    std::error_code error;
    const fs::path parent = fs::weakly_canonical(folder.parent_path(), error);
    if (!error && inModelStore(parent / folder.filename())) return parent / folder.filename();
    const fs::path resolved = fs::weakly_canonical(folder, error);
    return error ? folder : resolved;
}

} // namespace

int runModelTool(int argc, char** argv) {
    // A request for help anywhere is answered before anything is written, so "--help" never ends up
    // as the name of a folder.
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--help" || argument == "-h") return usage(stdout);
    }
    if (argc < 3) return usage();
    // The folders are operands; an option in their place is a mistake, not a name.
    for (int i = 2; i < argc && i < 4; ++i)
        if (argv[i][0] == '-' && (i == 2 || std::string(argv[1]) == "convert")) return usage();
    const std::string command = argv[1];
    try {
        if (command == "generate") {
            const auto options =
                ModelTools::generateOptionsFromFlags(std::vector<std::string>(argv + 3, argv + argc));
            if (!options) return usage();
            ModelTools::writeTestVariant(argv[2], *options);
            return 0;
        }
        if (command == "scripted") {
            ModelTools::ScriptedVariantOptions options;
            for (int i = 3; i < argc; ++i) {
                const std::string flag = argv[i];
                long long value = 0;
                if (flag == "--alignment") {
                    options.alignment = true;
                } else if ((flag == "--language" || flag == "--prompt-length") && i + 1 < argc &&
                           parseNumber(argv[i + 1], value) && value > 0 && value < (1 << 30)) {
                    (flag == "--language" ? options.language : options.promptLength) = int(value);
                    ++i;
                } else if (flag == "--transcript" && i + 3 < argc) {
                    ModelTools::ScriptedTranscript transcript;
                    char* end = nullptr;
                    transcript.minimumSeconds = std::strtod(argv[i + 1], &end);
                    if (*end) return usage();
                    transcript.maximumSeconds = std::strtod(argv[i + 2], &end);
                    if (*end) return usage();
                    std::string ids = argv[i + 3];
                    for (std::size_t at = 0; at < ids.size();) {
                        const std::size_t comma = std::min(ids.find(',', at), ids.size());
                        if (!parseNumber(ids.substr(at, comma - at).c_str(), value) || value < 0)
                            return usage();
                        transcript.tokens.push_back(int(value));
                        at = comma + 1;
                    }
                    options.transcripts.push_back(std::move(transcript));
                    i += 3;
                } else {
                    return usage();
                }
            }
            ModelTools::writeScriptedVariant(argv[2], options);
            return 0;
        }
        if (command == "convert" && argc >= 4) {
            ML::ConversionOptions options;
            for (int i = 4; i < argc; ++i) {
                const std::string flag = argv[i];
                long long value = 0;
                if (flag == "--f32")
                    options.halfWeights = false;
                else if (flag == "--cache" && i + 1 < argc && parseNumber(argv[i + 1], value) && value > 0 &&
                         value < 100000) {
                    options.cacheLength = int(value);
                    ++i;
                } else {
                    return usage();
                }
            }
            const fs::path target = operandFolder(argv[3]);
            fs::path folder;
            if (inModelStore(target)) {
                // A running installation of this model (the application's, or another conversion)
                // finishes first; then this conversion replaces its model, whole.
                folder = dz::convertIntoStore(
                    argv[2], target.parent_path(), target.filename().string(), options, [&] {
                        std::fprintf(stderr,
                                     "parlandio-model-tool: another installation of %s "
                                     "is running in %s; waiting for it to end (Ctrl+C "
                                     "stops waiting and changes nothing)\n",
                                     target.filename().c_str(), target.parent_path().c_str());
                    });
            } else {
                folder = dz::convertIntoFolder(argv[2], target, options);
            }
            std::printf("parlandio-model-tool: the converted model is in %s\n", folder.c_str());
            return 0;
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "parlandio-model-tool: %s\n", error.what());
        return 1;
    }
    return usage();
}

} // namespace ModelTools
