#pragma once

// The byte-pair-encoding vocabulary model: a piece's characters are merged pairwise by the rank
// of the merge list, the merged symbols are looked up in the vocabulary, and what the vocabulary
// lacks falls back to byte tokens "<0xHH>".

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Tokenizers/TokenTable.h"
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
    // The merges in rank order, handed to `visit` one by one as their symbols; `count` is at
    // least their number. Lets the model take them straight from a tokenizer file.
    struct MergeSource {
        std::size_t count = 0;
        std::function<void(const std::function<void(std::span<const std::string_view>)>& visit)> forEach;
    };

    // `vocab` already holds the added tokens. Throws TokenizerError (invalidConfiguration) for a
    // merge of fewer than two symbols.
    BPETokenizer(const std::vector<Merge>& merges, std::unordered_map<std::string, int> vocab,
                 std::optional<std::string> unknownToken, std::optional<std::string> eosToken,
                 std::optional<std::string> bosToken, bool fuseUnknownTokens);
    BPETokenizer(const MergeSource& merges, TokenTable vocab, std::optional<std::string> unknownToken,
                 std::optional<std::string> eosToken, std::optional<std::string> bosToken,
                 bool fuseUnknownTokens);
    // The id table points into this object's own vocabulary: a copy would point into the original.
    BPETokenizer(const BPETokenizer&) = delete;
    BPETokenizer& operator=(const BPETokenizer&) = delete;

    std::vector<std::string> tokenize(const std::string& text) const override;
    void appendTokens(const std::string& text, std::vector<std::string>& out) const override;
    bool appendTokenIds(const std::string& text, std::vector<int>& ids) const override;
    std::optional<int> convertTokenToId(const std::string& token) const override;
    std::optional<std::string_view> tokenText(int id) const override;
    void appendTokenTexts(std::span<const int> ids, std::vector<std::string_view>& out) const override;

    std::optional<std::string> bosToken() const override { return bosToken_; }
    std::optional<int> bosTokenId() const override { return bosTokenId_; }
    std::optional<std::string> eosToken() const override { return eosToken_; }
    std::optional<int> eosTokenId() const override { return eosTokenId_; }
    std::optional<std::string> unknownToken() const override { return unknownToken_; }
    std::optional<int> unknownTokenId() const override { return unknownTokenId_; }
    bool fuseUnknownTokens() const override { return fuseUnknownTokens_; }

    std::size_t vocabCount() const { return tokensToIds_.size(); }
    const TokenTable& vocabulary() const { return tokensToIds_; }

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

    // Open addressing over (left symbol, right symbol) keys; built once, read by every call.
    class MergeTable {
    public:
        // An empty table with room for `count` entries.
        void reserve(std::size_t count);
        // Stores the entry, replacing one of the same key. Precondition: fewer than `count`
        // distinct keys of reserve().
        void assign(std::uint64_t key, MergeEntry value);
        const MergeEntry* find(std::uint64_t key) const;

    private:
        // Key and entry side by side: a probe reads one cache line.
        struct Slot {
            std::uint64_t key;
            MergeEntry value;
        };
        std::vector<Slot> slots_;
        std::uint64_t mask_ = 0;
        int shift_ = 64;
    };

    // One position of a word during merging: its symbol (below zero for a character that is no
    // merge symbol), and for a position not yet merged the text it covers in the piece.
    struct Symbol {
        int id;
        std::uint32_t begin;
        std::uint32_t end;
        bool merged;
    };

    void build(const MergeSource& merges);
    int internSymbol(std::string_view text);
    std::optional<int> symbolId(std::string_view text) const;
    // The text a merge symbol is written with (its first spelling in the merge list).
    std::string_view symbolText(int id) const;
    std::vector<Symbol> mergedSymbols(const std::string& token) const;
    std::string symbolText(const std::string& token, const Symbol& symbol) const;
    std::vector<std::string> tokenizeUncached(const std::string& text) const;
    bool appendTokenIdsUncached(const std::string& text, std::vector<int>& ids) const;

    // The vocabulary with the added tokens, both ways.
    TokenTable tokensToIds_;
    // Merge symbols are numbered by their canonical key: a key that is a vocabulary text has the
    // number of its vocabulary entry, any other key vocabCount() plus its number here.
    TextIndex extraSymbols_;
    // The spellings of the few symbols first written otherwise than their key.
    std::unordered_map<int, std::string> symbolSpellings_;
    // While building: which symbols the merge list has named so far.
    std::vector<bool> symbolSeen_;
    MergeTable merges_;
    // Single-scalar symbols below U+0144 (the whole byte-level alphabet), by scalar.
    std::vector<int> smallSymbols_;
    // The vocabulary id of each merge symbol's text, -1 when the vocabulary lacks it.
    std::vector<int> symbolVocabIds_;
    // The id of each byte token "<0xHH>" as convertTokenToId gives it.
    std::array<std::optional<int>, 256> byteTokenIds_{};

    std::optional<std::string> bosToken_;
    std::optional<int> bosTokenId_;
    std::optional<std::string> eosToken_;
    std::optional<int> eosTokenId_;
    std::optional<std::string> unknownToken_;
    std::optional<int> unknownTokenId_;
    bool fuseUnknownTokens_ = false;
    // Identifies this model to the per-thread cache of tokenized pieces.
    std::uint64_t serial_;
};

} // namespace Tokenizers
