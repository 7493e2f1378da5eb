#include "Tokenizers/BPETokenizer.h"

#include "Tokenizers/TokenizerError.h"
#include "Tokenizers/Unicode.h"

#include <fmt/format.h>

#include <limits>

namespace Tokenizers {

namespace {

std::uint64_t pairKey(int a, int b) {
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(a)) << 32) | static_cast<std::uint32_t>(b);
}

std::optional<int> lookup(const std::unordered_map<std::string, int>& map,
                          const std::optional<std::string>& key) {
    if (!key) return std::nullopt;
    const auto it = map.find(*key);
    if (it == map.end()) return std::nullopt;
    return it->second;
}

} // namespace

BPETokenizer::BPETokenizer(const std::vector<Merge>& merges, std::unordered_map<std::string, int> vocab,
                           std::optional<std::string> unknownToken, std::optional<std::string> eosToken,
                           std::optional<std::string> bosToken, bool fuseUnknownTokens)
    : tokensToIds_(std::move(vocab)), bosToken_(std::move(bosToken)), eosToken_(std::move(eosToken)),
      unknownToken_(std::move(unknownToken)), fuseUnknownTokens_(fuseUnknownTokens) {
    merges_.reserve(merges.size());
    for (std::size_t i = 0; i < merges.size(); ++i) {
        const Merge& merge = merges[i];
        if (merge.size() < 2) {
            std::string text;
            for (const auto& part : merge) text += (text.empty() ? "" : " ") + part;
            throw TokenizerError::invalidConfiguration(
                fmt::format("BPETokenizer merge {} is malformed: \"{}\" needs two symbols", i, text));
        }
        const int a = internSymbol(merge[0]);
        const int b = internSymbol(merge[1]);
        const int merged = internSymbol(merge[0] + merge[1]);
        // A pair listed twice keeps its later position.
        merges_[pairKey(a, b)] = MergeEntry{static_cast<int>(i), merged};
    }
    idsToTokens_.reserve(tokensToIds_.size());
    for (const auto& [token, id] : tokensToIds_) idsToTokens_.emplace(id, token);
    unknownTokenId_ = lookup(tokensToIds_, unknownToken_);
    eosTokenId_ = lookup(tokensToIds_, eosToken_);
    bosTokenId_ = lookup(tokensToIds_, bosToken_);
}

int BPETokenizer::internSymbol(const std::string& text) {
    std::string key = Text::canonicalKey(text);
    const auto it = symbolIds_.find(key);
    if (it != symbolIds_.end()) return it->second;
    const int id = static_cast<int>(symbolTexts_.size());
    symbolTexts_.push_back(text);
    symbolIds_.emplace(std::move(key), id);
    return id;
}

std::optional<int> BPETokenizer::symbolId(const std::string& text) const {
    auto it = symbolIds_.find(text);
    if (it == symbolIds_.end()) {
        const std::string key = Text::canonicalKey(text);
        if (key == text) return std::nullopt;
        it = symbolIds_.find(key);
        if (it == symbolIds_.end()) return std::nullopt;
    }
    return it->second;
}

std::optional<int> BPETokenizer::rank(const BytePair& pair) const {
    const auto a = symbolId(pair.a);
    const auto b = symbolId(pair.b);
    if (!a || !b) return std::nullopt;
    const auto it = merges_.find(pairKey(*a, *b));
    if (it == merges_.end()) return std::nullopt;
    return it->second.rank;
}

std::vector<std::string> BPETokenizer::bpeSymbols(const std::string& token) const {
    const auto characters = Text::graphemes(token);
    if (characters.size() < 2)
        return characters.empty() ? std::vector<std::string>{} : std::vector<std::string>{token};

    // Characters that are no merge symbol get ids of their own below zero; they never merge.
    std::vector<int> word;
    std::vector<std::string> strangers;
    word.reserve(characters.size());
    for (const auto& character : characters) {
        const std::string text(character);
        if (const auto id = symbolId(text)) {
            word.push_back(*id);
        } else {
            strangers.push_back(text);
            word.push_back(-static_cast<int>(strangers.size()));
        }
    }

    std::vector<int> rebuilt;
    rebuilt.reserve(word.size());
    while (word.size() > 1) {
        int bestRank = std::numeric_limits<int>::max();
        int bestA = 0, bestB = 0, merged = 0;
        for (std::size_t k = 0; k + 1 < word.size(); ++k) {
            if (word[k] < 0 || word[k + 1] < 0) continue;
            const auto it = merges_.find(pairKey(word[k], word[k + 1]));
            if (it != merges_.end() && it->second.rank < bestRank) {
                bestRank = it->second.rank;
                bestA = word[k];
                bestB = word[k + 1];
                merged = it->second.merged;
            }
        }
        if (bestRank == std::numeric_limits<int>::max()) break;
        rebuilt.clear();
        for (std::size_t k = 0; k < word.size();) {
            if (word[k] == bestA && k + 1 < word.size() && word[k + 1] == bestB) {
                rebuilt.push_back(merged);
                k += 2;
            } else {
                rebuilt.push_back(word[k]);
                ++k;
            }
        }
        word.swap(rebuilt);
    }

    std::vector<std::string> out;
    out.reserve(word.size());
    for (int id : word) out.push_back(id >= 0 ? symbolTexts_[id] : strangers[-id - 1]);
    return out;
}

std::string BPETokenizer::bpe(const std::string& token) const {
    std::string out;
    for (const auto& symbol : bpeSymbols(token)) {
        if (!out.empty()) out.push_back(' ');
        out += symbol;
    }
    return out;
}

std::vector<std::string> BPETokenizer::hexaEncode(const std::string& text) {
    std::vector<std::string> out;
    out.reserve(text.size());
    for (char c : text) out.push_back(fmt::format("<0x{:02X}>", static_cast<unsigned char>(c)));
    return out;
}

std::vector<std::string> BPETokenizer::tokenize(const std::string& text) const {
    std::vector<std::string> out;
    // Each merged symbol is a piece of its own; a symbol is never cut again, so blanks that belong
    // to the text survive.
    for (auto& symbol : bpeSymbols(text)) {
        const auto it = tokensToIds_.find(symbol);
        if (it != tokensToIds_.end() && (!unknownTokenId_ || it->second != *unknownTokenId_)) {
            out.push_back(std::move(symbol));
        } else {
            for (auto& byteToken : hexaEncode(symbol)) out.push_back(std::move(byteToken));
        }
    }
    return out;
}

std::optional<int> BPETokenizer::convertTokenToId(const std::string& token) const {
    const auto it = tokensToIds_.find(token);
    if (it != tokensToIds_.end()) return it->second;
    return unknownTokenId_;
}

std::optional<std::string> BPETokenizer::convertIdToToken(int id) const {
    const auto it = idsToTokens_.find(id);
    if (it == idsToTokens_.end()) return std::nullopt;
    return it->second;
}

} // namespace Tokenizers
