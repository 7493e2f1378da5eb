/*
 * Turns command-line flags into the options of a generated test model, starting from the defaults
 * of TestModelOptions. One pass over the flags writes the values into the options. The limits that
 * tie options together are applied only after the pass, so the flags may come in any order. An
 * unknown flag or a bad value gives nullopt, never partly filled options.
 */
#include "ModelTools/TestModelGenerator.h"

#include <algorithm>
#include <cstdlib>
#include <map>

namespace ModelTools {

namespace {

bool parseNumber(const std::string& text, long long& value) {
    char* end = nullptr;
    value = std::strtoll(text.c_str(), &end, 10);
    // The whole text must be a number: "12x" leaves end at the x, and an empty text leaves it at
    // the start.
    return end && *end == '\0' && end != text.c_str();
}

} // namespace

std::optional<TestModelOptions> generateOptionsFromFlags(const std::vector<std::string>& flags) {
    TestModelOptions options;
    bool cacheGiven = false;
    std::map<std::string, int*> numbers{{"--mels", &options.melCount},
                                        {"--samples", &options.sampleCount},
                                        {"--audio-width", &options.audioWidth},
                                        {"--audio-heads", &options.audioHeads},
                                        {"--audio-layers", &options.audioLayers},
                                        {"--text-width", &options.textWidth},
                                        {"--text-heads", &options.textHeads},
                                        {"--text-layers", &options.textLayers},
                                        {"--vocab", &options.vocabulary},
                                        {"--text-ctx", &options.textContext},
                                        {"--cache", &options.cacheLength}};
    for (std::size_t i = 0; i < flags.size(); ++i) {
        const std::string& flag = flags[i];
        long long value = 0;
        if (flag == "--f32") {
            options.halfWeights = false;
        } else if (flag == "--prefill") {
            options.prefill = true;
        } else if (flag == "--no-alignment") {
            options.alignmentHeads.clear();
        } else if (flag == "--seed" && i + 1 < flags.size() && parseNumber(flags[i + 1], value) && value >= 0) {
            // Zero is a valid seed, while the sizes below must lie from 1 to 2^30 - 1, which also
            // keeps them within an int.
            options.seed = std::uint64_t(value);
            ++i;
        } else if (numbers.count(flag) && i + 1 < flags.size() && parseNumber(flags[i + 1], value) && value > 0 &&
                   value < (1 << 30)) {
            *numbers[flag] = int(value);
            cacheGiven = cacheGiven || flag == "--cache";
            ++i;
        } else {
            return std::nullopt;
        }
    }
    // The cache holds at most one position per text position; a shorter text context shrinks the
    // default cache with it.
    if (!cacheGiven) options.cacheLength = std::min(options.cacheLength, options.textContext);
    // Only an explicit --cache can fail here: "--text-ctx 64 --cache 100" is refused, while
    // "--text-ctx 64" alone was cut to fit above.
    if (options.cacheLength > options.textContext) return std::nullopt;
    // A decoder of one layer has only layer 0, so the list becomes head 0 of that layer; a list
    // emptied by --no-alignment stays empty.
    if (!options.alignmentHeads.empty() && options.textLayers < 2) options.alignmentHeads = {{0, 0}};
    return options;
}

} // namespace ModelTools
