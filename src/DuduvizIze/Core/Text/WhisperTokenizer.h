#pragma once

// The speech model's view of its tokenizer: the control-token ids, the language tokens, and the
// word split used for word timings.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Tokenizers/Tokenizer.h"

namespace dz {

// The control-token ids the pipeline uses. Ids at or above specialTokenBegin are control or
// timestamp tokens; timeTokenBegin + k stands for k * 0.02 s from the window start.
struct SpecialTokens {
    std::int64_t endToken = 50257;
    std::int64_t englishToken = 50259;
    std::int64_t noSpeechToken = 50362;
    std::int64_t noTimestampsToken = 50363;
    std::int64_t specialTokenBegin = 50257;
    std::int64_t startOfPreviousToken = 50361;
    std::int64_t startOfTranscriptToken = 50258;
    std::int64_t timeTokenBegin = 50364;
    std::int64_t transcribeToken = 50359;
    std::int64_t translateToken = 50358;
    std::int64_t whitespaceToken = 220;
    friend bool operator==(const SpecialTokens&, const SpecialTokens&) = default;
};

// Words of a token sequence, each with its token ids.
struct WordTokens {
    std::vector<std::string> words;
    std::vector<std::vector<std::int64_t>> wordTokens;
};

// The tokenizer as the pipeline sees it. Read-only; safe to share between decoding tasks.
class WhisperTokenizer {
public:
    virtual ~WhisperTokenizer() = default;
    virtual std::vector<std::int64_t> encode(const std::string& text) const = 0;
    // Control and timestamp tokens come out as their texts ("<|0.00|>").
    virtual std::string decode(const std::vector<std::int64_t>& tokens) const = 0;
    virtual std::optional<std::int64_t> convertTokenToId(const std::string& token) const = 0;
    virtual std::optional<std::string> convertIdToToken(std::int64_t id) const = 0;
    // Whether the text is a token added beside the regular vocabulary (a control, language or
    // timestamp token).
    virtual bool isAddedToken(const std::string& text) const = 0;
    virtual const SpecialTokens& specialTokens() const = 0;
    virtual const std::set<std::int64_t>& allLanguageTokens() const = 0;
    virtual WordTokens splitToWordTokens(const std::vector<std::int64_t>& tokenIds) const = 0;
};

// The pipeline's WhisperTokenizer over a general tokenizer. Resolves the control ids once, by
// their token texts with fixed fallbacks, and collects the ids of the language tokens.
class WhisperTokenizerWrapper : public WhisperTokenizer {
public:
    // Never fails: a missing control token takes its fixed id, a missing language token is left out.
    // Without a tokenizer every control token takes its fixed id, there are no language tokens,
    // and the text operations throw WhisperError(tokenizerUnavailable).
    WhisperTokenizerWrapper(std::shared_ptr<const Tokenizers::Tokenizer> tokenizer,
                            std::optional<std::filesystem::path> tokenizerFolder = std::nullopt);

    std::vector<std::int64_t> encode(const std::string& text) const override;
    std::string decode(const std::vector<std::int64_t>& tokens) const override;
    std::optional<std::int64_t> convertTokenToId(const std::string& token) const override;
    std::optional<std::string> convertIdToToken(std::int64_t id) const override;
    bool isAddedToken(const std::string& text) const override;
    const SpecialTokens& specialTokens() const override { return specialTokens_; }
    const std::set<std::int64_t>& allLanguageTokens() const override { return allLanguageTokens_; }
    // Splits on character boundaries for languages written without blanks (zh, ja, th, lo, my,
    // yue), else on blanks. Ids of an unfinished character at the very end form no word.
    WordTokens splitToWordTokens(const std::vector<std::int64_t>& tokenIds) const override;

    const std::shared_ptr<const Tokenizers::Tokenizer>& tokenizer() const noexcept { return tokenizer_; }
    const std::optional<std::filesystem::path>& tokenizerFolder() const noexcept { return tokenizerFolder_; }

private:
    WordTokens splitTokensOnUnicode(const std::vector<std::int64_t>& tokens) const;
    WordTokens splitTokensOnSpaces(const std::vector<std::int64_t>& tokens) const;

    std::shared_ptr<const Tokenizers::Tokenizer> tokenizer_;
    std::optional<std::filesystem::path> tokenizerFolder_;
    SpecialTokens specialTokens_;
    std::set<std::int64_t> allLanguageTokens_;
};

// The code of the dominant script-bound language of a text, for choosing the word split: "zh"
// (Han), "ja" (kana), "th", "lo", "my"; nothing when letters of other scripts prevail or there are
// none.
std::optional<std::string> dominantLanguage(const std::string& text);

} // namespace dz
