#pragma once

// The Unigram vocabulary model: a scored list of pieces; a text is cut into the pieces whose
// scores add up to the highest total, characters that no piece covers becoming unknown pieces.

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Tokenizers/Tokenizer.h"
#include "Tokenizers/Trie.h"

namespace Tokenizers {

class UnigramTokenizer : public PreTrainedTokenizerModel {
public:
    struct SentencePieceToken {
        std::string token;
        float score;
    };

    // Throws TokenizerError (malformedVocab) for an unknown id outside the vocabulary or a piece
    // text listed twice.
    UnigramTokenizer(std::vector<SentencePieceToken> vocab, int unknownTokenId,
                     std::optional<std::string> eosToken);

    std::vector<std::string> tokenize(const std::string& text) const override;
    std::optional<int> convertTokenToId(const std::string& token) const override;
    std::optional<std::string_view> tokenText(int id) const override;

    std::optional<std::string> bosToken() const override { return std::string(" "); }
    std::optional<int> bosTokenId() const override { return bosTokenId_; }
    std::optional<std::string> eosToken() const override { return eosToken_; }
    std::optional<int> eosTokenId() const override { return eosTokenId_; }
    std::optional<std::string> unknownToken() const override { return unknownPiece_.token; }
    std::optional<int> unknownTokenId() const override { return unknownTokenId_; }
    bool fuseUnknownTokens() const override { return true; }

    float unknownTokenScore() const { return unknownPiece_.score; }
    float minScore() const { return minScore_; }
    const std::vector<SentencePieceToken>& vocab() const { return vocab_; }

private:
    std::vector<SentencePieceToken> vocab_;
    SentencePieceToken unknownPiece_;
    int unknownTokenId_;
    float minScore_ = 999;
    std::unordered_map<std::string, int> tokensToIds_;
    std::optional<int> bosTokenId_;
    std::optional<std::string> eosToken_;
    std::optional<int> eosTokenId_;
    // Characters by canonical key; a leaf holds the id of its piece.
    Trie<std::string, int> trie_;
};

// The Unigram model under its T5 name; it behaves identically.
class T5Tokenizer : public UnigramTokenizer {
public:
    using UnigramTokenizer::UnigramTokenizer;
};

} // namespace Tokenizers
