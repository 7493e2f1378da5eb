#pragma once

// A byte-level BPE tokenizer of the Whisper shape, generated without any download: 51865 ids,
// the regular vocabulary 0 ... 50256 (the 256 byte characters and 50001 merges learned from
// German and English sample text, completed with two-character merges), then the special tokens
// at their usual ids: end of text 50257, start of transcript 50258, 99 languages from 50259,
// translate 50358, transcribe 50359, start of LM 50360, start of previous 50361, no speech 50362,
// no timestamps 50363, and the timestamps <|0.00|> ... <|30.00|> from 50364.
//
// The files are deterministic: the same bytes on every call.

#include <filesystem>
#include <string>
#include <vector>

namespace TokenizerTools {

struct TokenizerFiles {
    std::string tokenizerJson;       // tokenizer.json
    std::string tokenizerConfigJson; // tokenizer_config.json
};

namespace WhisperIds {
inline constexpr int endOfText = 50257;
inline constexpr int startOfTranscript = 50258;
inline constexpr int firstLanguage = 50259;
inline constexpr int translate = 50358;
inline constexpr int transcribe = 50359;
inline constexpr int startOfLM = 50360;
inline constexpr int startOfPrevious = 50361;
inline constexpr int noSpeech = 50362;
inline constexpr int noTimestamps = 50363;
inline constexpr int firstTimestamp = 50364;
inline constexpr int vocabularySize = 51865;
} // namespace WhisperIds

// The 99 language codes in id order ("en" is 50259, "de" 50261).
const std::vector<std::string>& whisperLanguageCodes();

const TokenizerFiles& whisperTokenizerFiles();

// Writes tokenizer.json and tokenizer_config.json into `folder` (created when missing).
void writeWhisperTokenizer(const std::filesystem::path& folder);

} // namespace TokenizerTools
