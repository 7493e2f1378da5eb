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

// `tokenizerJson` (the fixture's) with the added token `token` moved to the id `id`.
std::string renumberedToken(std::string tokenizerJson, const std::string& token, int id);

// Special tokens renumbered so that a tokenizer still ends at the last logit yet feeds the decoder
// ids it has no row for, two tokens on one id, or a regular word for a control token; `fault` is how
// a refusal names it (its beginning).
struct RenumberedToken {
    const char* token;
    int id;
    const char* fault;
};
inline constexpr RenumberedToken renumberedTokens[] = {
    {"<|startoftranscript|>", 60000, "<|startoftranscript|> is id 60000, beyond the last logit 51864"},
    {"<|notimestamps|>", 52865, "<|notimestamps|> is id 52865, beyond the last logit 51864"},
    {"<|endoftext|>", 60000, "<|endoftext|> is id 60000, beyond the last logit 51864"},
    {"<|startoftranscript|>", WhisperIds::endOfText, "<|endoftext|> and <|startoftranscript|> share the id 50257"},
    {"<|startoftranscript|>", 1000, "<|startoftranscript|> is id 1000, the id of the regular token \""},
    {"<|endoftext|>", 1000, "<|endoftext|> is id 1000, the id of the regular token \""},
    {"<|notimestamps|>", 1000, "<|notimestamps|> is id 1000, the id of the regular token \""},
    {"<|en|>", 1000, "<|en|> is id 1000, the id of the regular token \""},
    {"<|transcribe|>", 1000, "<|transcribe|> is id 1000, the id of the regular token \""},
};

} // namespace TokenizerTools
