#include "Tokenizers/UnigramTokenizer.h"

#include "Hub/ConfigMemory.h"
#include "Tokenizers/TokenLattice.h"
#include "Tokenizers/TokenizerError.h"
#include "Tokenizers/Unicode.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace Tokenizers {

namespace {

constexpr char keyEnd = '\xFF';

std::vector<std::string> characterKeys(std::string_view text) {
    std::vector<std::string> keys;
    for (const auto character : Text::graphemes(text)) keys.push_back(Text::canonicalKey(character));
    return keys;
}

// Appends the canonical keys of the text's characters, each followed by keyEnd.
void appendKeys(std::string_view text, std::string& out) {
    // Printable ASCII is one character per byte and its own canonical form; most pieces are.
    if (std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; })) {
        for (const char c : text) {
            out += c;
            out += keyEnd;
        }
        return;
    }
    for (const auto character : Text::graphemes(text)) {
        out += Text::canonicalKey(character);
        out += keyEnd;
    }
}

TokenTable tableOf(const std::vector<UnigramTokenizer::SentencePieceToken>& vocab, std::size_t& assigned) {
    TokenTable table;
    std::size_t bytes = 0;
    for (const auto& piece : vocab) bytes += piece.token.size();
    table.reserve(vocab.size(), bytes);
    for (std::size_t id = 0; id < vocab.size(); ++id) {
        const std::size_t before = table.size();
        table.assign(vocab[id].token, static_cast<int>(id));
        if (table.size() == before)
            throw TokenizerError::malformedVocab(UnigramTokenizer::pieceListedTwice(vocab[id].token, id));
    }
    assigned = vocab.size();
    return table;
}

std::vector<float> scoresOf(const std::vector<UnigramTokenizer::SentencePieceToken>& vocab) {
    std::vector<float> scores;
    scores.reserve(vocab.size());
    for (const auto& piece : vocab) scores.push_back(piece.score);
    return scores;
}

} // namespace

UnigramTokenizer::UnigramTokenizer(std::vector<SentencePieceToken> vocab, int unknownTokenId,
                                   std::optional<std::string> eosToken)
    : scores_(scoresOf(vocab)), unknownTokenId_(unknownTokenId), eosToken_(std::move(eosToken)) {
    std::size_t assigned = 0;
    pieces_ = tableOf(vocab, assigned);
    build(assigned);
}

UnigramTokenizer::UnigramTokenizer(TokenTable pieces, std::vector<float> scores, int unknownTokenId,
                                   std::optional<std::string> eosToken)
    : pieces_(std::move(pieces)), scores_(std::move(scores)), unknownTokenId_(unknownTokenId),
      eosToken_(std::move(eosToken)) {
    build(scores_.size());
}

void UnigramTokenizer::build(std::size_t assigned) {
    for (auto& score : scores_) {
        // Only finite scores set the unknown piece's score: one piece scored -Infinity or NaN
        // would otherwise make every unknown character -Infinity, every path through one would
        // tie, and the first node inserted would win whatever the other pieces score.
        if (std::isfinite(score) && score < minScore_) minScore_ = score;
        // A score that is not a number would win or lose every comparison at random; it counts as
        // the lowest score instead.
        if (std::isnan(score)) score = -std::numeric_limits<float>::infinity();
    }
    if (unknownTokenId_ < 0 || static_cast<std::size_t>(unknownTokenId_) >= scores_.size()) {
        throw TokenizerError::malformedVocab();
    }
    // A text listed twice made fewer entries than pieces.
    if (pieces_.size() != assigned || assigned != scores_.size()) throw TokenizerError::malformedVocab();
    pieces_.finish();
    unknownPiece_ = SentencePieceToken{std::string(*pieces_.text(unknownTokenId_)), minScore_ - 10.0f};
    bosTokenId_ = pieces_.find(" ");
    if (eosToken_) eosTokenId_ = pieces_.find(*eosToken_);

    const std::size_t count = scores_.size();
    Hub::reserveResident(keyEnds_, count);
    for (std::size_t id = 0; id < count; ++id) {
        appendKeys(*pieces_.text(static_cast<int>(id)), keys_);
        if (keys_.size() > std::numeric_limits<std::uint32_t>::max())
            throw std::length_error("piece keys beyond 4 GiB");
        keyEnds_.push_back(static_cast<std::uint32_t>(keys_.size()));
    }
    keys_.shrink_to_fit();
    // Sorted by the first eight bytes of the keys as one number first, which settles most
    // comparisons without reaching the texts.
    struct Sortable {
        std::uint64_t head;
        int id;
    };
    std::vector<Sortable> order;
    order.reserve(count);
    for (std::size_t id = 0; id < count; ++id) {
        const std::string_view key = keyOf(static_cast<int>(id));
        std::uint64_t head = 0;
        for (std::size_t i = 0; i < 8; ++i)
            head = head << 8 | (i < key.size() ? static_cast<unsigned char>(key[i]) : 0u);
        order.push_back({head, static_cast<int>(id)});
    }
    // Of pieces with the same keys, the first listed is the one found.
    std::sort(order.begin(), order.end(), [this](const Sortable& a, const Sortable& b) {
        if (a.head != b.head) return a.head < b.head;
        const int byKeys = keyOf(a.id).compare(keyOf(b.id));
        return byKeys < 0 || (byKeys == 0 && a.id < b.id);
    });
    Hub::reserveResident(sorted_, count);
    for (const Sortable& entry : order) sorted_.push_back(entry.id);
}

void UnigramTokenizer::narrow(std::size_t& lo, std::size_t& hi, std::size_t matched,
                              std::string_view next) const {
    const auto rest = [&](int id) { return keyOf(id).substr(matched, next.size()); };
    const auto first = std::lower_bound(sorted_.begin() + static_cast<std::ptrdiff_t>(lo),
                                        sorted_.begin() + static_cast<std::ptrdiff_t>(hi), next,
                                        [&](int id, std::string_view key) { return rest(id) < key; });
    const auto last = std::upper_bound(first, sorted_.begin() + static_cast<std::ptrdiff_t>(hi), next,
                                       [&](std::string_view key, int id) { return key < rest(id); });
    lo = static_cast<std::size_t>(first - sorted_.begin());
    hi = static_cast<std::size_t>(last - sorted_.begin());
}

std::string UnigramTokenizer::pieceListedTwice(std::string_view text, std::size_t entry) {
    return "the piece \"" + std::string(text) + "\" is listed twice (again as entry " +
           std::to_string(entry) + ")";
}

std::vector<std::string> UnigramTokenizer::tokenize(const std::string& text) const {
    TokenLattice lattice(text, bosTokenId_.value_or(0), eosTokenId_.value_or(0));
    std::vector<std::string> keys = characterKeys(text);
    for (auto& key : keys) key += keyEnd;
    // A vocabulary of ever longer pieces that all match the text would make a lattice quadratic in
    // the text's length and a search cubic; real vocabularies stay far below these bounds.
    const std::uint64_t nodeLimit = maximumLatticeNodes + latticeNodesPerCharacter * keys.size();
    const auto refuse = [&](const char* what, std::uint64_t limit) {
        throw TokenizerError::tooLong(fmt::format(
            "a text of {} characters matches so many pieces of the vocabulary that its segmentation would "
            "need more than {} {}",
            keys.size(), limit, what));
    };
    std::uint64_t nodes = 0;
    for (std::size_t d = 0; d < keys.size(); ++d) {
        bool hasSingleCharacter = false;
        // Every piece the text continues with at d, shortest first; a piece found through the keys
        // is taken also when the text writes it in another canonically equivalent form.
        std::size_t lo = 0;
        std::size_t hi = sorted_.size();
        std::size_t matched = 0;
        for (std::size_t end = d; end < keys.size(); ++end) {
            narrow(lo, hi, matched, keys[end]);
            if (lo == hi) break;
            matched += keys[end].size();
            const int id = sorted_[lo];
            if (keyOf(id).size() != matched) continue;
            const auto length = static_cast<int>(end - d + 1);
            if (++nodes > nodeLimit) refuse("lattice nodes", nodeLimit);
            lattice.insert(static_cast<int>(d), length, scores_[static_cast<std::size_t>(id)], id);
            if (length == 1) hasSingleCharacter = true;
        }
        if (!hasSingleCharacter) lattice.insert(static_cast<int>(d), 1, unknownPiece_.score, unknownTokenId_);
    }
    const std::uint64_t stepLimit = maximumViterbiSteps + viterbiStepsPerCharacter * keys.size();
    if (lattice.viterbiSteps() > stepLimit) refuse("steps", stepLimit);
    return lattice.tokens();
}

std::optional<int> UnigramTokenizer::convertTokenToId(const std::string& token) const {
    if (const auto id = pieces_.find(token)) return id;
    if (const auto keys = characterKeys(token); !keys.empty()) {
        // A piece written in another canonically equivalent form is still that piece.
        std::size_t lo = 0;
        std::size_t hi = sorted_.size();
        std::size_t matched = 0;
        std::string next;
        for (const auto& key : keys) {
            next = key;
            next += keyEnd;
            narrow(lo, hi, matched, next);
            if (lo == hi) return unknownTokenId_;
            matched += next.size();
        }
        if (keyOf(sorted_[lo]).size() == matched) return sorted_[lo];
    }
    return unknownTokenId_;
}

std::optional<std::string_view> UnigramTokenizer::tokenText(int id) const {
    if (id < 0 || static_cast<std::size_t>(id) >= scores_.size()) return std::nullopt;
    return pieces_.text(id);
}

} // namespace Tokenizers
