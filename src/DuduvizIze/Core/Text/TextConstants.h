#pragma once

// The pipeline's fixed values that concern tokens, languages and text.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dz::Constants {

// Language name (lower-case English) to code: 112 entries, 100 distinct codes. Built once.
const std::map<std::string, std::string>& languages();
// The 112 (name, code) rows in their fixed order: one name per code first, then the aliases.
const std::vector<std::pair<std::string, std::string>>& languageRows();
// The 100 codes of `languages()`.
const std::set<std::string>& languageCodes();

inline constexpr std::string_view defaultLanguageCode = "en";

// The characters that wrap a control-token text ("<|de|>").
inline constexpr std::string_view specialTokenCharacters = "<|>";
// `text` with every leading and trailing character of specialTokenCharacters removed.
std::string trimmingSpecialTokenCharacters(std::string_view text);

// Joined to the following word when word timings are merged.
inline constexpr std::string_view defaultPrependPunctuations = "\"'\u201c\u00a1\u00bf([{-";
// Joined to the preceding word.
inline constexpr std::string_view defaultAppendPunctuations =
    "\"'.\u3002,\uff0c!\uff01?\uff1f:\uff1a\u201d)]}\u3001";

// Token positions of one window's decoding.
inline constexpr std::int64_t maxTokenContext = 224;
// One analysis window: 30 s at 16 kHz.
inline constexpr std::int64_t defaultWindowSamples = 480000;
// Audio frames read from a file in one piece.
inline constexpr std::uint32_t defaultAudioReadFrameSize = 1323000;

} // namespace dz::Constants
