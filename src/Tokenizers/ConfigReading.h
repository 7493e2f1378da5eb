#pragma once

// How the tokenizer stages read their configuration objects: member lookup that also finds the
// snake_case key, Booleans with a default for absent or unconvertible values, and the pattern
// objects of Split and Replace stages.

#include <limits>
#include <optional>
#include <string>

#include "Hub/Config.h"
#include "Tokenizers/StringPatterns.h"

namespace Tokenizers {

inline bool readBool(const Hub::Config& config, const char* key, bool fallback) {
    return config[key].boolean().value_or(fallback);
}

inline std::optional<std::string> readString(const Hub::Config& config, const char* key) {
    return config[key].string();
}

// A token id: an integer that fits an int.
inline std::optional<int> readTokenId(const Hub::Config& value) {
    const auto id = value.integer();
    if (!id || *id < std::numeric_limits<int>::min() || *id > std::numeric_limits<int>::max())
        return std::nullopt;
    return static_cast<int>(*id);
}

// A token text given as a string or as an object with a string "content".
std::optional<std::string> readTokenText(const Hub::Config& value);

// "content" is the replacement; "pattern" holds "String" (a literal) or "Regex". Nothing when
// either part is missing; throws TokenizerError "Cannot build regexp from X" for a bad "Regex".
std::optional<StringReplacePattern> replacePatternFromConfig(const Hub::Config& config);

// "pattern" holding "String" or, failing that, "Regex" (an expression that does not compile
// matches nothing).
std::optional<StringSplitPattern> splitPatternFromConfig(const Hub::Config& config);

} // namespace Tokenizers
