#include "Tokenizers/BPETokenizer.h"

#include "Tokenizers/TokenizerError.h"
#include "Tokenizers/Unicode.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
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
    static std::atomic<std::uint64_t> nextSerial{1};
    serial_ = nextSerial++;
    merges_.reserve(merges.size());
    symbolIds_.reserve(merges.size() + 512);
    symbolTexts_.reserve(merges.size() + 512);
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
        merges_.assign(pairKey(a, b), MergeEntry{static_cast<int>(i), merged});
    }
    int maxId = -1;
    bool nonNegative = true;
    for (const auto& [token, id] : tokensToIds_) {
        maxId = std::max(maxId, id);
        nonNegative = nonNegative && id >= 0;
    }
    if (nonNegative && static_cast<std::size_t>(maxId) < 2 * tokensToIds_.size() + 1024) {
        // Dense ids (every real vocabulary): the inverse is an index, no hashing per id.
        denseIdsToTokens_.assign(static_cast<std::size_t>(maxId) + 1, nullptr);
        for (const auto& entry : tokensToIds_) {
            if (!denseIdsToTokens_[entry.second]) denseIdsToTokens_[entry.second] = &entry.first;
        }
        std::size_t textBytes = 0;
        for (const auto* text : denseIdsToTokens_) textBytes += text ? text->size() : 0;
        if (textBytes < std::numeric_limits<std::uint32_t>::max()) {
            denseTokenTexts_.reserve(textBytes);
            denseTokenSpans_.reserve(denseIdsToTokens_.size());
            for (const auto* text : denseIdsToTokens_) {
                if (!text) {
                    denseTokenSpans_.emplace_back(0, std::numeric_limits<std::uint32_t>::max());
                    continue;
                }
                denseTokenSpans_.emplace_back(static_cast<std::uint32_t>(denseTokenTexts_.size()),
                                              static_cast<std::uint32_t>(text->size()));
                denseTokenTexts_ += *text;
            }
        }
    } else {
        idsToTokens_.reserve(tokensToIds_.size());
        for (const auto& [token, id] : tokensToIds_) idsToTokens_.emplace(id, token);
    }
    unknownTokenId_ = lookup(tokensToIds_, unknownToken_);
    eosTokenId_ = lookup(tokensToIds_, eosToken_);
    bosTokenId_ = lookup(tokensToIds_, bosToken_);

    for (int b = 0; b < 256; ++b) byteTokenIds_[b] = convertTokenToId(fmt::format("<0x{:02X}>", b));

    smallSymbols_.assign(0x144, -1);
    symbolVocabIds_.assign(symbolTexts_.size(), -1);
    for (std::size_t id = 0; id < symbolTexts_.size(); ++id) {
        const std::string& text = symbolTexts_[id];
        if (const auto it = tokensToIds_.find(text); it != tokensToIds_.end())
            symbolVocabIds_[id] = it->second;
        std::size_t offset = 0;
        const char32_t scalar = text.empty() ? 0 : Text::nextScalar(text, offset);
        if (!text.empty() && offset == text.size() && scalar < 0x144 && smallSymbols_[scalar] < 0) {
            // Only a symbol written exactly as the scalar itself stands for it.
            if (Text::utf8(scalar) == text) smallSymbols_[scalar] = static_cast<int>(id);
        }
    }
}

void BPETokenizer::MergeTable::reserve(std::size_t count) {
    std::size_t capacity = 16;
    while (capacity < count * 2) capacity *= 2;
    keys_.assign(capacity, ~std::uint64_t{0});
    values_.assign(capacity, MergeEntry{0, 0});
    mask_ = capacity - 1;
    shift_ = 64;
    for (std::size_t c = capacity; c > 1; c /= 2) --shift_;
}

void BPETokenizer::MergeTable::assign(std::uint64_t key, MergeEntry value) {
    std::uint64_t slot = (key * 0x9E3779B97F4A7C15ull) >> shift_;
    while (keys_[slot] != ~std::uint64_t{0} && keys_[slot] != key) slot = (slot + 1) & mask_;
    keys_[slot] = key;
    values_[slot] = value;
}

const BPETokenizer::MergeEntry* BPETokenizer::MergeTable::find(std::uint64_t key) const {
    if (keys_.empty()) return nullptr;
    // Fibonacci hashing: the top bits of the product depend on both symbols of the pair.
    std::uint64_t slot = (key * 0x9E3779B97F4A7C15ull) >> shift_;
    while (true) {
        const std::uint64_t stored = keys_[slot];
        if (stored == key) return &values_[slot];
        if (stored == ~std::uint64_t{0}) return nullptr;
        slot = (slot + 1) & mask_;
    }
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

std::optional<int> BPETokenizer::symbolId(std::string_view view) const {
    const std::string text(view);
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
    const MergeEntry* entry = merges_.find(pairKey(*a, *b));
    if (!entry) return std::nullopt;
    return entry->rank;
}

std::vector<BPETokenizer::Symbol> BPETokenizer::mergedSymbols(const std::string& token) const {
    std::vector<Symbol> word;
    word.reserve(token.size());
    // Characters are extended grapheme clusters. Text whose scalars all lie below U+0300 (with no
    // CR LF) has one scalar per character, which covers every byte-level piece.
    bool simple = true;
    for (std::size_t i = 0; i < token.size(); ++i) {
        const auto b = static_cast<unsigned char>(token[i]);
        if (b >= 0xCC || (b == '\r' && i + 1 < token.size() && token[i + 1] == '\n')) {
            simple = false;
            break;
        }
    }
    auto addCharacter = [&](std::size_t begin, std::size_t end, char32_t scalar) {
        int id = scalar < 0x144 ? smallSymbols_[scalar] : -1;
        if (id < 0) id = symbolId(std::string_view(token).substr(begin, end - begin)).value_or(-1);
        word.push_back(Symbol{id, static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(end), false});
    };
    if (simple) {
        std::size_t i = 0;
        while (i < token.size()) {
            const std::size_t begin = i;
            const char32_t scalar = Text::nextScalar(token, i);
            addCharacter(begin, i, scalar);
        }
    } else {
        const auto bounds = Text::graphemeBoundaries(token);
        for (std::size_t k = 0; k + 1 < bounds.size(); ++k) addCharacter(bounds[k], bounds[k + 1], 0x144);
    }
    if (word.size() < 2) return word;

    // Lowest-ranked pair first; all its occurrences merge left to right in one pass over the word
    // as it stands, and only then do the pairs that the pass created compete. Candidates wait in
    // a heap ordered by (rank, position), the word is a linked list, so long pieces (text
    // without blanks) cost n log n rather than n squared.
    struct Candidate {
        int rank;
        std::uint32_t position;
        int left;
        int right;
        bool operator>(const Candidate& other) const {
            return rank != other.rank ? rank > other.rank : position > other.position;
        }
    };
    const std::size_t n = word.size();
    // Scratch space reused by every call on this thread.
    thread_local std::vector<std::uint32_t> next, previous, created;
    thread_local std::vector<char> alive;
    thread_local std::vector<Candidate> heap;
    next.resize(n);
    previous.resize(n);
    alive.assign(n, 1);
    heap.clear();
    for (std::size_t k = 0; k < n; ++k) {
        next[k] = static_cast<std::uint32_t>(k + 1);
        previous[k] = static_cast<std::uint32_t>(k == 0 ? n : k - 1);
    }
    const auto end = static_cast<std::uint32_t>(n);
    auto push = [&](std::uint32_t left) {
        if (left >= end || next[left] >= end) return;
        const Symbol& a = word[left];
        const Symbol& b = word[next[left]];
        if (a.id < 0 || b.id < 0) return;
        if (const MergeEntry* entry = merges_.find(pairKey(a.id, b.id))) {
            heap.push_back(Candidate{entry->rank, left, a.id, b.id});
            std::push_heap(heap.begin(), heap.end(), std::greater<>());
        }
    };
    for (std::uint32_t k = 0; k + 1 < end; ++k) push(k);
    while (!heap.empty()) {
        const int rank = heap.front().rank;
        created.clear();
        while (!heap.empty() && heap.front().rank == rank) {
            std::pop_heap(heap.begin(), heap.end(), std::greater<>());
            const Candidate candidate = heap.back();
            heap.pop_back();
            const std::uint32_t left = candidate.position;
            if (!alive[left] || next[left] >= end) continue;
            const std::uint32_t right = next[left];
            if (word[left].id != candidate.left || word[right].id != candidate.right) continue; // stale
            const MergeEntry* entry = merges_.find(pairKey(candidate.left, candidate.right));
            word[left] = Symbol{entry->merged, 0, 0, true};
            alive[right] = 0;
            next[left] = next[right];
            if (next[right] < end) previous[next[right]] = left;
            created.push_back(left);
        }
        for (std::uint32_t position : created) {
            if (!alive[position]) continue;
            if (previous[position] < end) push(previous[position]);
            push(position);
        }
    }
    std::vector<Symbol> merged;
    for (std::uint32_t k = 0; k < end; k = next[k]) merged.push_back(word[k]);
    return merged;
}

std::string BPETokenizer::symbolText(const std::string& token, const Symbol& symbol) const {
    if (symbol.merged) return symbolTexts_[symbol.id];
    return token.substr(symbol.begin, symbol.end - symbol.begin);
}

std::vector<std::string> BPETokenizer::bpeSymbols(const std::string& token) const {
    std::vector<std::string> out;
    for (const auto& symbol : mergedSymbols(token)) out.push_back(symbolText(token, symbol));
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
    appendTokens(text, out);
    return out;
}

void BPETokenizer::appendTokens(const std::string& text, std::vector<std::string>& out) const {
    // Words repeat: the pieces of recently seen texts are kept per thread (no lock), for this
    // model only, and dropped wholesale when the cache grows large.
    struct Cache {
        std::uint64_t owner = 0;
        std::unordered_map<std::string, std::vector<std::string>> pieces;
    };
    thread_local Cache cache;
    constexpr std::size_t cacheLimit = 32768;
    constexpr std::size_t longestCachedText = 64;
    if (cache.owner != serial_) {
        cache.pieces.clear();
        cache.owner = serial_;
    }
    if (text.size() > longestCachedText) {
        for (auto& token : tokenizeUncached(text)) out.push_back(std::move(token));
        return;
    }
    auto it = cache.pieces.find(text);
    if (it == cache.pieces.end()) {
        if (cache.pieces.size() >= cacheLimit) cache.pieces.clear();
        it = cache.pieces.emplace(text, tokenizeUncached(text)).first;
    }
    out.insert(out.end(), it->second.begin(), it->second.end());
}

namespace {

std::uint64_t hashBytes(std::string_view text) {
    std::uint64_t h = 0x9E3779B97F4A7C15ull ^ text.size();
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + i, 8);
        h = (h ^ word) * 0xBF58476D1CE4E5B9ull;
        h ^= h >> 29;
    }
    std::uint64_t tail = 0;
    std::memcpy(&tail, text.data() + i, text.size() - i);
    h = (h ^ tail) * 0x94D049BB133111EBull;
    return h ^ (h >> 32);
}

// Recently seen pieces with their token ids, for one thread and one model at a time: open
// addressing over one array of small slots, the keys and ids in two arenas, everything dropped at
// once when it is full. No string is made per lookup.
class IdCache {
public:
    static constexpr std::size_t longestKey = 64;

    // The ids of `key`, or null; `count` gets their number.
    const int* find(std::string_view key, std::uint64_t hash, std::size_t& count) const {
        for (std::size_t slot = hash & mask; slots_[slot].keyLength != 0; slot = (slot + 1) & mask) {
            const Slot& entry = slots_[slot];
            if (entry.hash == static_cast<std::uint32_t>(hash >> 32) && entry.keyLength == key.size() &&
                std::memcmp(keys_.data() + entry.keyOffset, key.data(), key.size()) == 0) {
                count = entry.idCount;
                return ids_.data() + entry.idOffset;
            }
        }
        return nullptr;
    }

    void insert(std::string_view key, std::uint64_t hash, const int* ids, std::size_t count) {
        if (entries_ >= maxEntries) clear();
        std::size_t slot = hash & mask;
        while (slots_[slot].keyLength != 0) slot = (slot + 1) & mask;
        slots_[slot] = Slot{static_cast<std::uint32_t>(hash >> 32), static_cast<std::uint32_t>(keys_.size()),
                            static_cast<std::uint32_t>(ids_.size()), static_cast<std::uint16_t>(key.size()),
                            static_cast<std::uint16_t>(count)};
        keys_.append(key);
        ids_.insert(ids_.end(), ids, ids + count);
        used_.push_back(static_cast<std::uint32_t>(slot));
        ++entries_;
    }

    // Empties the cache when it belongs to another model.
    void claim(std::uint64_t owner) {
        if (owner_ == owner) return;
        owner_ = owner;
        clear();
    }

private:
    static constexpr std::size_t slotCount = 1 << 16;
    static constexpr std::size_t mask = slotCount - 1;
    static constexpr std::size_t maxEntries = slotCount / 2;

    struct Slot {
        std::uint32_t hash; // the upper half; the lower bits choose the slot
        std::uint32_t keyOffset;
        std::uint32_t idOffset;
        std::uint16_t keyLength; // 0: free (empty texts are not cached)
        std::uint16_t idCount;
    };

    void clear() {
        // A thread that takes turns between two models empties a few slots, not the whole table.
        if (used_.size() < slotCount / 16) {
            for (const std::uint32_t slot : used_) slots_[slot] = Slot{0, 0, 0, 0, 0};
        } else {
            slots_.assign(slotCount, Slot{0, 0, 0, 0, 0});
        }
        used_.clear();
        keys_.clear();
        ids_.clear();
        entries_ = 0;
    }

    std::vector<Slot> slots_ = std::vector<Slot>(slotCount, Slot{0, 0, 0, 0, 0});
    std::string keys_;
    std::vector<int> ids_;
    std::vector<std::uint32_t> used_; // the slots taken
    std::size_t entries_ = 0;
    std::uint64_t owner_ = 0;
};

} // namespace

bool BPETokenizer::appendTokenIds(const std::string& text, std::vector<int>& ids) const {
    if (text.empty()) return true;
    if (text.size() > IdCache::longestKey) return appendTokenIdsUncached(text, ids);
    thread_local IdCache cache;
    cache.claim(serial_);
    const std::uint64_t hash = hashBytes(text);
    std::size_t count = 0;
    if (const int* found = cache.find(text, hash, count)) {
        ids.insert(ids.end(), found, found + count);
        return true;
    }
    const std::size_t initialSize = ids.size();
    if (!appendTokenIdsUncached(text, ids)) return false; // not cached: the caller takes the long way
    cache.insert(text, hash, ids.data() + initialSize, ids.size() - initialSize);
    return true;
}

bool BPETokenizer::appendTokenIdsUncached(const std::string& text, std::vector<int>& ids) const {
    // The same tokens as tokenizeUncached, each turned into the id convertTokenToId gives it.
    const std::size_t initialSize = ids.size();
    for (const auto& symbol : mergedSymbols(text)) {
        const std::string_view written =
            std::string_view(text).substr(symbol.begin, symbol.end - symbol.begin);
        const bool known = symbol.merged || (symbol.id >= 0 && symbolTexts_[symbol.id] == written);
        const std::string_view piece = symbol.merged ? std::string_view(symbolTexts_[symbol.id]) : written;
        std::optional<int> id;
        if (known) {
            if (symbolVocabIds_[symbol.id] >= 0) id = symbolVocabIds_[symbol.id];
        } else if (const auto it = tokensToIds_.find(std::string(piece)); it != tokensToIds_.end()) {
            id = it->second;
        }
        if (id && (!unknownTokenId_ || *id != *unknownTokenId_)) {
            ids.push_back(*id);
            continue;
        }
        for (const char c : piece) {
            const auto& byteId = byteTokenIds_[static_cast<unsigned char>(c)];
            if (!byteId) {
                ids.resize(initialSize);
                return false;
            }
            ids.push_back(*byteId);
        }
    }
    return true;
}

std::vector<std::string> BPETokenizer::tokenizeUncached(const std::string& text) const {
    std::vector<std::string> out;
    // Each merged symbol is a piece of its own; a symbol is never cut again, so blanks that belong
    // to the text survive.
    for (const auto& symbol : mergedSymbols(text)) {
        std::string piece = symbolText(text, symbol);
        std::optional<int> id;
        if (symbol.merged || (symbol.id >= 0 && symbolTexts_[symbol.id] == piece)) {
            if (symbolVocabIds_[symbol.id] >= 0) id = symbolVocabIds_[symbol.id];
        } else if (const auto it = tokensToIds_.find(piece); it != tokensToIds_.end()) {
            id = it->second;
        }
        if (id && (!unknownTokenId_ || *id != *unknownTokenId_)) {
            out.push_back(std::move(piece));
        } else {
            for (auto& byteToken : hexaEncode(piece)) out.push_back(std::move(byteToken));
        }
    }
    return out;
}

std::optional<int> BPETokenizer::convertTokenToId(const std::string& token) const {
    const auto it = tokensToIds_.find(token);
    if (it != tokensToIds_.end()) return it->second;
    return unknownTokenId_;
}

const std::string* BPETokenizer::tokenText(int id) const {
    if (!denseIdsToTokens_.empty()) {
        if (id < 0 || static_cast<std::size_t>(id) >= denseIdsToTokens_.size()) return nullptr;
        return denseIdsToTokens_[id];
    }
    const auto it = idsToTokens_.find(id);
    return it == idsToTokens_.end() ? nullptr : &it->second;
}

void BPETokenizer::appendTokenTexts(std::span<const int> ids, std::vector<std::string_view>& out) const {
    if (denseTokenSpans_.empty()) return TokenizingModel::appendTokenTexts(ids, out);
    const char* texts = denseTokenTexts_.data();
    const std::size_t count = denseTokenSpans_.size();
    for (const int id : ids) {
        if (id < 0 || static_cast<std::size_t>(id) >= count) continue;
        const auto [offset, length] = denseTokenSpans_[static_cast<std::size_t>(id)];
        if (length == std::numeric_limits<std::uint32_t>::max()) continue;
        out.emplace_back(texts + offset, length);
    }
}

} // namespace Tokenizers
