/*
 * Turns configuration objects into token texts and into replace or split patterns, with an empty
 * optional where a needed member is absent or no string, so that a caller can tell an unusable
 * object from an empty text.
 */
#include "Tokenizers/ConfigReading.h"

namespace Tokenizers {

std::optional<std::string> readTokenText(const Hub::Config& value) {
    if (auto text = value.string()) return text;
    return value["content"].string();
}

std::optional<StringReplacePattern> replacePatternFromConfig(const Hub::Config& config) {
    const auto replacement = config["content"].string();
    if (!replacement) return std::nullopt;
    const Hub::Config pattern = config["pattern"];
    // The literal is tried first, so "Regex" is not even compiled when both are present.
    if (const auto literal = pattern["String"].string())
        return StringReplacePattern::string(*literal, *replacement);
    if (const auto regex = pattern["Regex"].string())
        return StringReplacePattern::regexp(*regex, *replacement);
    return std::nullopt;
}

std::optional<StringSplitPattern> splitPatternFromConfig(const Hub::Config& config) {
    const Hub::Config pattern = config["pattern"];
    if (const auto literal = pattern["String"].string()) return StringSplitPattern::string(*literal);
    if (const auto regex = pattern["Regex"].string()) return StringSplitPattern::regexp(*regex);
    return std::nullopt;
}

} // namespace Tokenizers
