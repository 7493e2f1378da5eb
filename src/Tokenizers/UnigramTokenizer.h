#pragma once

// The Unigram vocabulary model: a scored list of pieces; a text is cut into the pieces whose
// scores add up to the highest total, characters that no piece covers becoming unknown pieces.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Tokenizers/TokenTable.h"
#include "Tokenizers/Tokenizer.h"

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
    // The same from the pieces' texts, each assigned its id (0, 1, ... in order, a text assigned
    // twice counting as listed twice), and their scores by id.
    UnigramTokenizer(TokenTable pieces, std::vector<float> scores, int unknownTokenId,
                     std::optional<std::string> eosToken);

    // What malformedVocab says of a piece text met again at `entry`.
    static std::string pieceListedTwice(std::string_view text, std::size_t entry);

    // Work one text may cost: lattice nodes, and pairs of adjacent nodes the search weighs, each a
    // fixed allowance plus an allowance per character. Beyond either, tokenize throws
    // TokenizerError (tooLong).
    static constexpr std::uint64_t maximumLatticeNodes = 1 << 20;
    static constexpr std::uint64_t latticeNodesPerCharacter = 64;
    static constexpr std::uint64_t maximumViterbiSteps = 1 << 24;
    static constexpr std::uint64_t viterbiStepsPerCharacter = 1024;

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

private:
    void build(std::size_t assigned);
    // The entries of `sorted_` in [lo, hi), which all begin with the same `matched` bytes of
    // character keys, narrowed to those that continue with `next`.
    void narrow(std::size_t& lo, std::size_t& hi, std::size_t matched, std::string_view next) const;
    std::string_view keyOf(int id) const {
        const std::uint32_t begin = id == 0 ? 0 : keyEnds_[static_cast<std::size_t>(id) - 1];
        return std::string_view(keys_).substr(begin, keyEnds_[static_cast<std::size_t>(id)] - begin);
    }

    TokenTable pieces_;
    std::vector<float> scores_;
    SentencePieceToken unknownPiece_;
    int unknownTokenId_;
    float minScore_ = 999;
    std::optional<int> bosTokenId_;
    std::optional<std::string> eosToken_;
    std::optional<int> eosTokenId_;
    // Every piece's characters by canonical key, each key followed by a 0xFF byte (never part of
    // UTF-8), side by side in id order; `sorted_` lists the ids by these keys (then by id), so the
    // pieces a text begins with are found by narrowing a range one character at a time.
    std::string keys_;
    std::vector<std::uint32_t> keyEnds_;
    std::vector<int> sorted_;
};

// The Unigram model under its T5 name; it behaves identically.
class T5Tokenizer : public UnigramTokenizer {
public:
    using UnigramTokenizer::UnigramTokenizer;
};

} // namespace Tokenizers
