#pragma once

// The byte-pair-encoding vocabulary model: a piece's characters are merged pairwise by the rank
// of the merge list, the merged symbols are looked up in the vocabulary, and what the vocabulary
// lacks falls back to byte tokens "<0xHH>".

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Tokenizers/Tokenizer.h"

namespace Tokenizers {

struct BytePair {
    std::string a;
    std::string b;
    friend bool operator==(const BytePair&, const BytePair&) = default;
};

class BPETokenizer : public PreTrainedTokenizerModel {
public:
    using Merge = std::vector<std::string>;

    // `vocab` already holds the added tokens. Throws TokenizerError (invalidConfiguration) for a
    // merge of fewer than two symbols.
    BPETokenizer(const std::vector<Merge>& merges, std::unordered_map<std::string, int> vocab,
                 std::optional<std::string> unknownToken, std::optional<std::string> eosToken,
                 std::optional<std::string> bosToken, bool fuseUnknownTokens);

    std::vector<std::string> tokenize(const std::string& text) const override;
    std::optional<int> convertTokenToId(const std::string& token) const override;
    std::optional<std::string> convertIdToToken(int id) const override;

    std::optional<std::string> bosToken() const override { return bosToken_; }
    std::optional<int> bosTokenId() const override { return bosTokenId_; }
    std::optional<std::string> eosToken() const override { return eosToken_; }
    std::optional<int> eosTokenId() const override { return eosTokenId_; }
    std::optional<std::string> unknownToken() const override { return unknownToken_; }
    std::optional<int> unknownTokenId() const override { return unknownTokenId_; }
    bool fuseUnknownTokens() const override { return fuseUnknownTokens_; }

    std::size_t vocabCount() const { return tokensToIds_.size(); }

    // The merged symbols of one piece. Characters are extended grapheme clusters; merge symbols
    // compare as Unicode texts (canonically equivalent texts are one symbol).
    std::vector<std::string> bpeSymbols(const std::string& token) const;
    // The same symbols joined with single blanks.
    std::string bpe(const std::string& token) const;
    // The rank of the merge of a and b, absent when there is none.
    std::optional<int> rank(const BytePair& pair) const;

    // One "<0xHH>" token per UTF-8 byte of the text.
    static std::vector<std::string> hexaEncode(const std::string& text);

private:
    struct MergeEntry {
        int rank;
        int merged;
    };

    int internSymbol(const std::string& text);
    std::optional<int> symbolId(const std::string& text) const;

    std::unordered_map<std::string, int> tokensToIds_;
    std::unordered_map<int, std::string> idsToTokens_;
    // Merge symbols by their canonical key, and the texts they are written with.
    std::unordered_map<std::string, int> symbolIds_;
    std::vector<std::string> symbolTexts_;
    std::unordered_map<std::uint64_t, MergeEntry> merges_;

    std::optional<std::string> bosToken_;
    std::optional<int> bosTokenId_;
    std::optional<std::string> eosToken_;
    std::optional<int> eosTokenId_;
    std::optional<std::string> unknownToken_;
    std::optional<int> unknownTokenId_;
    bool fuseUnknownTokens_ = false;
};

} // namespace Tokenizers
