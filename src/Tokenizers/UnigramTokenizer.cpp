#include "Tokenizers/UnigramTokenizer.h"

#include "Tokenizers/TokenLattice.h"
#include "Tokenizers/TokenizerError.h"
#include "Tokenizers/Unicode.h"

#include <cmath>
#include <limits>

namespace Tokenizers {

namespace {

std::vector<std::string> characterKeys(std::string_view text) {
    std::vector<std::string> keys;
    for (const auto character : Text::graphemes(text)) keys.push_back(Text::canonicalKey(character));
    return keys;
}

} // namespace

UnigramTokenizer::UnigramTokenizer(std::vector<SentencePieceToken> vocab, int unknownTokenId,
                                   std::optional<std::string> eosToken)
    : vocab_(std::move(vocab)), unknownTokenId_(unknownTokenId), eosToken_(std::move(eosToken)) {
    for (auto& piece : vocab_) {
        // Only finite scores set the unknown piece's score: one piece scored -Infinity or NaN
        // would otherwise make every unknown character -Infinity, every path through one would
        // tie, and the first node inserted would win whatever the other pieces score.
        if (std::isfinite(piece.score) && piece.score < minScore_) minScore_ = piece.score;
        // A score that is not a number would win or lose every comparison at random; it counts as
        // the lowest score instead.
        if (std::isnan(piece.score)) piece.score = -std::numeric_limits<float>::infinity();
    }
    if (unknownTokenId < 0 || static_cast<std::size_t>(unknownTokenId) >= vocab_.size()) {
        throw TokenizerError::malformedVocab();
    }
    unknownPiece_ = SentencePieceToken{vocab_[unknownTokenId].token, minScore_ - 10.0f};
    tokensToIds_.reserve(vocab_.size());
    for (std::size_t id = 0; id < vocab_.size(); ++id) {
        if (!tokensToIds_.emplace(vocab_[id].token, static_cast<int>(id)).second)
            throw TokenizerError::malformedVocab();
    }
    if (const auto it = tokensToIds_.find(" "); it != tokensToIds_.end()) bosTokenId_ = it->second;
    if (eosToken_) {
        if (const auto it = tokensToIds_.find(*eosToken_); it != tokensToIds_.end()) eosTokenId_ = it->second;
    }
    for (std::size_t id = 0; id < vocab_.size(); ++id)
        trie_.insert(characterKeys(vocab_[id].token), static_cast<int>(id));
}

std::vector<std::string> UnigramTokenizer::tokenize(const std::string& text) const {
    TokenLattice lattice(text, bosTokenId_.value_or(0), eosTokenId_.value_or(0));
    const std::vector<std::string> keys = characterKeys(text);
    for (std::size_t d = 0; d < keys.size(); ++d) {
        bool hasSingleCharacter = false;
        // The trie leaf gives the piece's id directly, also when the text writes the piece in
        // another canonically equivalent form than the vocabulary.
        for (const auto& match :
             trie_.commonPrefixSearch(keys.begin() + static_cast<std::ptrdiff_t>(d), keys.end())) {
            const int id = *match.value;
            lattice.insert(static_cast<int>(d), static_cast<int>(match.length), vocab_[id].score, id);
            if (match.length == 1) hasSingleCharacter = true;
        }
        if (!hasSingleCharacter) lattice.insert(static_cast<int>(d), 1, unknownPiece_.score, unknownTokenId_);
    }
    return lattice.tokens();
}

std::optional<int> UnigramTokenizer::convertTokenToId(const std::string& token) const {
    const auto it = tokensToIds_.find(token);
    if (it != tokensToIds_.end()) return it->second;
    if (const auto keys = characterKeys(token); !keys.empty()) {
        // A piece written in another canonically equivalent form is still that piece.
        const auto matches = trie_.commonPrefixSearch(keys.begin(), keys.end());
        if (!matches.empty() && matches.back().length == keys.size()) return *matches.back().value;
    }
    return unknownTokenId_;
}

std::optional<std::string_view> UnigramTokenizer::tokenText(int id) const {
    if (id < 0 || static_cast<std::size_t>(id) >= vocab_.size()) return std::nullopt;
    return vocab_[id].token;
}

} // namespace Tokenizers
