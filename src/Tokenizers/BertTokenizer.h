#pragma once

// The WordPiece vocabulary model: CJK ideographs isolated, words split at blanks and punctuation
// (optionally folded and lower-cased), each word cut greedily into the longest vocabulary pieces
// with "##" marking continuations, "[UNK]" for a word that cannot be covered.

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Tokenizers/TokenTable.h"
#include "Tokenizers/Tokenizer.h"

namespace Tokenizers {

// A WordPiece vocabulary: token texts to ids, canonically equivalent texts standing for one
// token, and ids back to the texts as written.
class WordpieceVocabulary {
public:
    void reserve(std::size_t count, std::size_t textBytes) { texts_.reserve(count, textBytes); }
    // A text already present takes the new id.
    void assign(std::string_view text, int id) { texts_.assign(text, id); }
    // Called once, after the last assign and before any lookup.
    void finish();

    // The id of the text or of one canonically equivalent to it.
    std::optional<int> find(std::string_view text) const;
    std::optional<std::string_view> text(int id) const { return texts_.text(id); }
    std::size_t size() const noexcept { return texts_.size(); }

private:
    TokenTable texts_;
    // The canonical keys of the texts written otherwise, with their ids.
    TextIndex canonical_;
};

class BasicTokenizer {
public:
    explicit BasicTokenizer(bool doLowerCase) : doLowerCase_(doLowerCase) {}
    std::vector<std::string> tokenize(const std::string& text) const;
    static const std::vector<std::string>& neverSplit();

private:
    bool doLowerCase_;
};

class WordpieceTokenizer {
public:
    static constexpr std::size_t maxInputCharsPerWord = 100;
    // `vocab` must outlive this object.
    explicit WordpieceTokenizer(const WordpieceVocabulary& vocab) : vocab_(&vocab) {}
    std::vector<std::string> tokenize(const std::string& word) const;
    static const std::string& unkToken();

private:
    const WordpieceVocabulary* vocab_;
};

class BertTokenizer : public PreTrainedTokenizerModel {
public:
    BertTokenizer(const std::unordered_map<std::string, int>& vocab,
                  const std::optional<std::vector<std::string>>& merges, bool tokenizeChineseChars,
                  std::optional<std::string> bosToken, std::optional<std::string> eosToken,
                  bool fuseUnknownTokens, bool doLowerCase);
    // `vocab` is finished here.
    BertTokenizer(WordpieceVocabulary vocab, bool tokenizeChineseChars, std::optional<std::string> bosToken,
                  std::optional<std::string> eosToken, bool fuseUnknownTokens, bool doLowerCase);
    // The piece splitter refers to this object's vocabulary.
    BertTokenizer(const BertTokenizer&) = delete;
    BertTokenizer& operator=(const BertTokenizer&) = delete;

    std::vector<std::string> tokenize(const std::string& text) const override;
    std::optional<int> convertTokenToId(const std::string& token) const override;
    std::optional<std::string_view> tokenText(int id) const override;

    std::optional<std::string> bosToken() const override { return bosToken_; }
    std::optional<int> bosTokenId() const override { return bosTokenId_; }
    std::optional<std::string> eosToken() const override { return eosToken_; }
    std::optional<int> eosTokenId() const override { return eosTokenId_; }
    std::optional<std::string> unknownToken() const override { return WordpieceTokenizer::unkToken(); }
    std::optional<int> unknownTokenId() const override { return unknownTokenId_; }
    bool fuseUnknownTokens() const override { return fuseUnknownTokens_; }

private:
    std::optional<int> find(const std::string& token) const;

    WordpieceVocabulary vocab_;
    BasicTokenizer basicTokenizer_;
    WordpieceTokenizer wordpieceTokenizer_;
    bool tokenizeChineseChars_;
    std::optional<std::string> bosToken_;
    std::optional<int> bosTokenId_;
    std::optional<std::string> eosToken_;
    std::optional<int> eosTokenId_;
    std::optional<int> unknownTokenId_;
    bool fuseUnknownTokens_;
};

// Whether a scalar lies in one of the CJK ideograph blocks that WordPiece and the Bert normalizer
// isolate.
bool isChineseIdeograph(char32_t scalar);

// Punctuation as the WordPiece and Bert stages see it: the Unicode punctuation categories and the
// ASCII symbols 33-47, 58-64, 91-96, 123-126.
bool isBertPunctuation(char32_t scalar);

} // namespace Tokenizers
