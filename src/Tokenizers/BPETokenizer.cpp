/*
 * Splits text into byte-pair-encoding tokens by applying ranked merges, and maps those tokens to
 * ids. Both constructors end in build, which numbers every symbol that occurs in the vocabulary or
 * the merges, so that merging compares integers and looks pairs up in a hash table instead of
 * joining strings. mergedSymbols does the merging; tokenizeUncached turns its result into texts
 * and appendTokenIdsUncached into ids, and the two must make the same choices. In front of each
 * sits a per-thread cache tied to the serial number that build gives the model.
 */
#include "Tokenizers/BPETokenizer.h"

#include "Hub/ConfigMemory.h"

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

// Puts a in the upper and b in the lower 32 bits, so order matters: (1, 2) gives
// 0x0000000100000002 and (2, 1) another key. The inner cast to unsigned keeps a negative b from
// spreading its sign into the upper half.
std::uint64_t pairKey(int a, int b) {
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(a)) << 32) | static_cast<std::uint32_t>(b);
}

std::optional<int> lookup(const TokenTable& table, const std::optional<std::string>& key) {
    if (!key) return std::nullopt;
    return table.find(*key);
}

} // namespace

BPETokenizer::BPETokenizer(const std::vector<Merge>& merges, std::unordered_map<std::string, int> vocab,
                           std::optional<std::string> unknownToken, std::optional<std::string> eosToken,
                           std::optional<std::string> bosToken, bool fuseUnknownTokens)
    : bosToken_(std::move(bosToken)), eosToken_(std::move(eosToken)), unknownToken_(std::move(unknownToken)),
      fuseUnknownTokens_(fuseUnknownTokens) {
    tokensToIds_.reserve(vocab.size());
    for (const auto& [token, id] : vocab) tokensToIds_.assign(token, id);
    MergeSource source;
    source.count = merges.size();
    // The views handed to `visit` point into `merges` and into a buffer reused for the next merge,
    // so they hold only during the call. build runs through them before this constructor returns.
    source.forEach = [&merges](const std::function<void(std::span<const std::string_view>)>& visit) {
        std::vector<std::string_view> parts;
        for (const Merge& merge : merges) {
            parts.assign(merge.begin(), merge.end());
            visit(parts);
        }
    };
    build(source);
}

BPETokenizer::BPETokenizer(const MergeSource& merges, TokenTable vocab, std::optional<std::string> unknownToken,
                           std::optional<std::string> eosToken, std::optional<std::string> bosToken,
                           bool fuseUnknownTokens)
    : tokensToIds_(std::move(vocab)), bosToken_(std::move(bosToken)), eosToken_(std::move(eosToken)),
      unknownToken_(std::move(unknownToken)), fuseUnknownTokens_(fuseUnknownTokens) {
    build(merges);
}

// The order of steps matters: the vocabulary is finished before its size is used as an offset, the
// merges are interned before the per-symbol tables are sized, and the unknown token is looked up
// before the byte tokens that fall back to it.
void BPETokenizer::build(const MergeSource& merges) {
    static std::atomic<std::uint64_t> nextSerial{1};
    // Counting starts at 1, so a fresh cache with owner 0 matches no model. The counter is atomic
    // because tokenizers may be built on several threads.
    serial_ = nextSerial++;
    merges_.reserve(merges.count);
    tokensToIds_.finish();
    const std::size_t vocabEntries = tokensToIds_.size();
    symbolSeen_.assign(vocabEntries, false);
    std::size_t index = 0;
    std::string joined;
    merges.forEach([&](std::span<const std::string_view> merge) {
        // The position in the list is the rank; a lower one merges earlier.
        const std::size_t i = index++;
        // A list holding just "ab" at position 3 is reported as merge 3 with the text "ab". The
        // throw leaves the constructor, so no half-built tokenizer remains.
        if (merge.size() < 2) {
            std::string text;
            for (const auto& part : merge) text += std::string(text.empty() ? "" : " ") + std::string(part);
            throw TokenizerError::invalidConfiguration(
                fmt::format("BPETokenizer merge {} is malformed: \"{}\" needs two symbols", i, text));
        }
        const int a = internSymbol(merge[0]);
        const int b = internSymbol(merge[1]);
        joined.assign(merge[0]);
        joined.append(merge[1]);
        // The joined text gets its number now, so applying a merge later only swaps ids and builds
        // no string. It may be a symbol that the vocabulary lacks.
        const int merged = internSymbol(joined);
        // A pair listed twice keeps its later position.
        merges_.assign(pairKey(a, b), MergeEntry{static_cast<int>(i), merged});
    });
    // Only needed while interning; the swap gives its memory back, which clear would not.
    std::vector<bool>().swap(symbolSeen_);
    unknownTokenId_ = lookup(tokensToIds_, unknownToken_);
    eosTokenId_ = lookup(tokensToIds_, eosToken_);
    bosTokenId_ = lookup(tokensToIds_, bosToken_);

    // A byte token the vocabulary lacks takes the unknown token's id here, and stays empty only if
    // there is no unknown token either.
    for (int b = 0; b < 256; ++b) byteTokenIds_[b] = convertTokenToId(fmt::format("<0x{:02X}>", b));

    const std::size_t symbolCount = vocabEntries + extraSymbols_.size();
    Hub::reserveResident(symbolVocabIds_, symbolCount);
    symbolVocabIds_.assign(symbolCount, -1);
    for (std::size_t id = 0; id < symbolCount; ++id) {
        // A vocabulary entry whose spelling is its key already knows its id. Symbols spelled
        // differently, and those outside the vocabulary, are looked up by their text and keep -1
        // when that finds nothing.
        if (id < vocabEntries && !symbolSpellings_.count(static_cast<int>(id))) {
            symbolVocabIds_[id] = tokensToIds_.entryId(id);
        } else if (const auto found = tokensToIds_.find(symbolText(static_cast<int>(id)))) {
            symbolVocabIds_[id] = *found;
        }
    }
    // Only a symbol written exactly as the scalar itself stands for it.
    smallSymbols_.assign(0x144, -1);
    for (char32_t scalar = 0; scalar < 0x144; ++scalar) {
        const std::string text = Text::utf8(scalar);
        if (const auto id = symbolId(text); id && symbolText(*id) == text) smallSymbols_[scalar] = *id;
    }
}

void BPETokenizer::MergeTable::reserve(std::size_t count) {
    // A power of two, at least 16 and at least twice the count, so the mask works as a modulo and
    // free slots remain to end each probe. Ten merges get 32 slots.
    std::size_t capacity = 16;
    while (capacity < count * 2) capacity *= 2;
    std::vector<Slot>().swap(slots_);
    Hub::reserveResident(slots_, capacity);
    // All ones marks a free slot. As a key it would need both symbol ids to be -1, and interned
    // ids are never negative.
    slots_.assign(capacity, Slot{~std::uint64_t{0}, MergeEntry{0, 0}});
    mask_ = capacity - 1;
    shift_ = 64;
    // Leaves 64 minus log2 of the capacity: 32 slots give a shift of 59, so the top five bits
    // choose the slot.
    for (std::size_t c = capacity; c > 1; c /= 2) --shift_;
}

// Overwrites the value when the key is present. reserve must have run first with a count that
// covers all keys, since the table does not grow and a full one would keep the probe going
// forever.
void BPETokenizer::MergeTable::assign(std::uint64_t key, MergeEntry value) {
    std::uint64_t slot = (key * 0x9E3779B97F4A7C15ull) >> shift_;
    while (slots_[slot].key != ~std::uint64_t{0} && slots_[slot].key != key) slot = (slot + 1) & mask_;
    slots_[slot] = Slot{key, value};
}

const BPETokenizer::MergeEntry* BPETokenizer::MergeTable::find(std::uint64_t key) const {
    if (slots_.empty()) return nullptr;
    // Fibonacci hashing: the top bits of the product depend on both symbols of the pair.
    std::uint64_t slot = (key * 0x9E3779B97F4A7C15ull) >> shift_;
    while (true) {
        const Slot& stored = slots_[slot];
        if (stored.key == key) return &stored.value;
        if (stored.key == ~std::uint64_t{0}) return nullptr;
        slot = (slot + 1) & mask_;
    }
}

// Returns the symbol's number, adding it if new. Vocabulary entries keep their entry number and
// others follow after them: with 100 entries, extra symbol 2 gets 102. Texts with the same
// canonical key share one number.
int BPETokenizer::internSymbol(std::string_view text) {
    std::string normalized;
    const bool own = Text::isOwnCanonicalKey(text);
    if (!own) normalized = Text::canonicalKey(text);
    const std::string_view key = own ? text : std::string_view(normalized);
    const std::size_t vocabEntries = tokensToIds_.size();
    std::size_t id = tokensToIds_.findEntry(key);
    if (id == TextIndex::npos) {
        const std::size_t extra = extraSymbols_.find(key);
        if (extra != TextIndex::npos) {
            id = vocabEntries + extra;
        } else {
            id = vocabEntries + extraSymbols_.assign(key, 0);
            // Keeps symbolSeen_ as long as the range of ids, so the index below is valid for the
            // new symbol too.
            symbolSeen_.push_back(false);
        }
    }
    // The first spelling met in the merges is the one kept. It is stored only where it differs
    // from the key, which leaves symbolSpellings_ small and lets symbolText skip the search when
    // it is empty.
    if (!symbolSeen_[id]) {
        symbolSeen_[id] = true;
        if (key != text) symbolSpellings_.emplace(static_cast<int>(id), std::string(text));
    }
    return static_cast<int>(id);
}

// The view points into this tokenizer's own tables, so it must not outlive the tokenizer. The id
// must come from internSymbol or symbolId; -1 is not accepted.
std::string_view BPETokenizer::symbolText(int id) const {
    if (!symbolSpellings_.empty()) {
        if (const auto it = symbolSpellings_.find(id); it != symbolSpellings_.end()) return it->second;
    }
    const std::size_t vocabEntries = tokensToIds_.size();
    const auto number = static_cast<std::size_t>(id);
    return number < vocabEntries ? tokensToIds_.entryText(number) : extraSymbols_.text(number - vocabEntries);
}

// The read-only counterpart of internSymbol, with the same numbering. The match is by canonical
// key, so callers that need the exact spelling compare symbolText with their text.
std::optional<int> BPETokenizer::symbolId(std::string_view text) const {
    std::string normalized;
    const bool own = Text::isOwnCanonicalKey(text);
    if (!own) normalized = Text::canonicalKey(text);
    const std::string_view key = own ? text : std::string_view(normalized);
    if (const std::size_t entry = tokensToIds_.findEntry(key); entry != TextIndex::npos) return static_cast<int>(entry);
    if (const std::size_t extra = extraSymbols_.find(key); extra != TextIndex::npos)
        return static_cast<int>(tokensToIds_.size() + extra);
    return std::nullopt;
}

std::optional<int> BPETokenizer::rank(const BytePair& pair) const {
    const auto a = symbolId(pair.a);
    const auto b = symbolId(pair.b);
    if (!a || !b) return std::nullopt;
    const MergeEntry* entry = merges_.find(pairKey(*a, *b));
    if (!entry) return std::nullopt;
    return entry->rank;
}

// Returns the symbols left after all merges, in text order. An unmerged symbol holds its byte
// range in `token`; a merged one holds only its id.
std::vector<BPETokenizer::Symbol> BPETokenizer::mergedSymbols(const std::string& token) const {
    std::vector<Symbol> word;
    word.reserve(token.size());
    // Characters are extended grapheme clusters. Text whose scalars all lie below U+0300 (with no
    // CR LF) has one scalar per character, which covers every byte-level piece.
    bool simple = true;
    for (std::size_t i = 0; i < token.size(); ++i) {
        const auto b = static_cast<unsigned char>(token[i]);
        // 0xCC is the lead byte of U+0300, and later scalars start with that or a higher byte.
        // Continuation bytes stay below 0xC0, so they never trigger this test.
        if (b >= 0xCC || (b == '\r' && i + 1 < token.size() && token[i + 1] == '\n')) {
            simple = false;
            break;
        }
    }
    auto addCharacter = [&](std::size_t begin, std::size_t end, char32_t scalar) {
        int id = scalar < 0x144 ? smallSymbols_[scalar] : -1;
        // An unknown character gets -1. It joins no merge but keeps its byte range, so its text is
        // not lost.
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
        // 0x144 lies just past the small table, so a cluster, which may hold several scalars, is
        // always looked up by its full text.
        for (std::size_t k = 0; k + 1 < bounds.size(); ++k) addCharacter(bounds[k], bounds[k + 1], 0x144);
    }
    if (word.size() < 2) return word;

    // Lowest-ranked pair first; all its occurrences merge left to right in one pass over the word
    // as it stands, and only then do the pairs that the pass created compete. Candidates wait in
    // a heap ordered by (rank, position), the word is a linked list, so long pieces (text
    // without blanks) cost n log n rather than n squared.
    struct Candidate {
        // With std::greater the heap yields the lowest rank first and, within a rank, the leftmost
        // position. The two ids record what the pair looked like when it was queued.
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
        // n stands for "no neighbour" at both ends of the list: before the first symbol and after
        // the last.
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
        // One rank belongs to one pair, so this handles all queued occurrences of that pair. For
        // "aaa" with the merge a a, positions 0 and 1 are queued; the first merge removes symbol
        // 1, the second candidate is skipped, and "aa", "a" remain.
        while (!heap.empty() && heap.front().rank == rank) {
            std::pop_heap(heap.begin(), heap.end(), std::greater<>());
            const Candidate candidate = heap.back();
            heap.pop_back();
            const std::uint32_t left = candidate.position;
            if (!alive[left] || next[left] >= end) continue;
            const std::uint32_t right = next[left];
            // Entries are not removed from the heap when a neighbour merges, so a live position
            // may now hold, or be followed by, another symbol.
            if (word[left].id != candidate.left || word[right].id != candidate.right) continue; // stale
            // Found for certain: push queued these same two ids only after finding their entry,
            // and the table does not change afterwards.
            const MergeEntry* entry = merges_.find(pairKey(candidate.left, candidate.right));
            // The byte range is dropped because the text of a merged symbol comes from its id,
            // which may be spelled differently from the input.
            word[left] = Symbol{entry->merged, 0, 0, true};
            alive[right] = 0;
            next[left] = next[right];
            if (next[right] < end) previous[next[right]] = left;
            created.push_back(left);
        }
        // New pairs are queued only after the whole pass, so they cannot interfere with the rank
        // being merged. Two adjacent new symbols queue their common pair twice; once the first
        // copy is applied, the second meets a changed left id.
        for (std::uint32_t position : created) {
            if (!alive[position]) continue;
            if (previous[position] < end) push(previous[position]);
            push(position);
        }
    }
    std::vector<Symbol> merged;
    // Position 0 can absorb a right neighbour but is never one itself, so it is always a valid
    // start.
    for (std::uint32_t k = 0; k < end; k = next[k]) merged.push_back(word[k]);
    return merged;
}

std::string BPETokenizer::symbolText(const std::string& token, const Symbol& symbol) const {
    if (symbol.merged) return std::string(symbolText(symbol.id));
    return token.substr(symbol.begin, symbol.end - symbol.begin);
}

std::vector<std::string> BPETokenizer::bpeSymbols(const std::string& token) const {
    std::vector<std::string> out;
    for (const auto& symbol : mergedSymbols(token)) out.push_back(symbolText(token, symbol));
    return out;
}

// Shows the symbols joined by blanks. A symbol may contain a blank itself, so the result cannot be
// split back reliably.
std::string BPETokenizer::bpe(const std::string& token) const {
    std::string out;
    for (const auto& symbol : bpeSymbols(token)) {
        if (!out.empty()) out.push_back(' ');
        out += symbol;
    }
    return out;
}

// Writes one token per UTF-8 byte: "é" gives <0xC3> and <0xA9>. The cast stops bytes from 0x80 up
// from being formatted as negative numbers.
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
    // Compares serial numbers, not addresses, since a later tokenizer could be placed where a
    // destroyed one stood.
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
        // Clearing comes before the insertion, so the iterator taken from emplace is still good
        // when the pieces are copied out.
        if (cache.pieces.size() >= cacheLimit) cache.pieces.clear();
        it = cache.pieces.emplace(text, tokenizeUncached(text)).first;
    }
    out.insert(out.end(), it->second.begin(), it->second.end());
}

namespace {

// Recently seen pieces with their token ids, for one thread and one model at a time: open
// addressing over one array of small slots, the keys and ids in two arenas, everything dropped at
// once when it is full. No string is made per lookup.
class IdCache {
public:
    static constexpr std::size_t longestKey = 64;

    // The ids of `key`, or null; `count` gets their number.
    const int* find(std::string_view key, std::uint64_t hash, std::size_t& count) const {
        // The low 16 bits of the hash pick the first slot and the upper 32 are compared before the
        // key bytes. The walk ends because at most half of the slots are ever taken.
        for (std::size_t slot = hash & mask; slots_[slot].keyLength != 0; slot = (slot + 1) & mask) {
            const Slot& entry = slots_[slot];
            if (entry.hash == static_cast<std::uint32_t>(hash >> 32) && entry.keyLength == key.size() &&
                std::memcmp(keys_.data() + entry.keyOffset, key.data(), key.size()) == 0) {
                count = entry.idCount;
                // Points into ids_, so it is valid only until the next insert or clear; the caller
                // copies the ids out at once.
                return ids_.data() + entry.idOffset;
            }
        }
        return nullptr;
    }

    // Does not check for duplicates: call it only after find returned null for the key. The key
    // must not be empty, as length 0 marks a free slot.
    void insert(std::string_view key, std::uint64_t hash, const int* ids, std::size_t count) {
        // Has to come first, because clearing resets the arenas whose sizes become the new entry's
        // offsets.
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
            // Below 4096 taken slots, resetting them one by one is cheaper than rewriting all
            // 65536.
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

// Appends the ids of `text` and returns true, or returns false with `ids` unchanged when some byte
// has no id.
bool BPETokenizer::appendTokenIds(const std::string& text, std::vector<int>& ids) const {
    if (text.empty()) return true;
    if (text.size() > IdCache::longestKey) return appendTokenIdsUncached(text, ids);
    thread_local IdCache cache;
    // Must precede find, or ids of another model could be returned for the same text.
    cache.claim(serial_);
    const std::uint64_t hash = hashText(text);
    std::size_t count = 0;
    if (const int* found = cache.find(text, hash, count)) {
        ids.insert(ids.end(), found, found + count);
        return true;
    }
    const std::size_t initialSize = ids.size();
    if (!appendTokenIdsUncached(text, ids)) return false; // not cached: the caller takes the long way
    // The pointer is taken after the append, which may have moved the vector's storage. Only the
    // ids added by this call are stored, not those already in `ids`.
    cache.insert(text, hash, ids.data() + initialSize, ids.size() - initialSize);
    return true;
}

bool BPETokenizer::appendTokenIdsUncached(const std::string& text, std::vector<int>& ids) const {
    // The same tokens as tokenizeUncached, each turned into the id convertTokenToId gives it.
    const std::size_t initialSize = ids.size();
    for (const auto& symbol : mergedSymbols(text)) {
        const std::string_view written =
            std::string_view(text).substr(symbol.begin, symbol.end - symbol.begin);
        // The precomputed id counts only if the symbol is spelled exactly as in the text. A
        // character that matched by canonical key alone is looked up again as written. For a
        // merged symbol `written` is empty and goes unused.
        const bool known = symbol.merged || (symbol.id >= 0 && symbolText(symbol.id) == written);
        const std::string_view piece = symbol.merged ? symbolText(symbol.id) : written;
        std::optional<int> id;
        if (known) {
            if (symbolVocabIds_[symbol.id] >= 0) id = symbolVocabIds_[symbol.id];
        } else {
            id = tokensToIds_.find(piece);
        }
        // A vocabulary id equal to the unknown token's is treated like no id: the piece is spelled
        // out in byte tokens.
        if (id && (!unknownTokenId_ || *id != *unknownTokenId_)) {
            ids.push_back(*id);
            continue;
        }
        for (const char c : piece) {
            const auto& byteId = byteTokenIds_[static_cast<unsigned char>(c)];
            if (!byteId) {
                // Removes the ids of earlier symbols too, so the caller can start over without
                // partial output.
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
        // The same choice as in appendTokenIdsUncached; a change to one needs the same change in
        // the other, or texts and ids drift apart.
        if (symbol.merged || (symbol.id >= 0 && symbolText(symbol.id) == piece)) {
            if (symbolVocabIds_[symbol.id] >= 0) id = symbolVocabIds_[symbol.id];
        } else {
            id = tokensToIds_.find(piece);
        }
        if (id && (!unknownTokenId_ || *id != *unknownTokenId_)) {
            out.push_back(std::move(piece));
        } else {
            for (auto& byteToken : hexaEncode(piece)) out.push_back(std::move(byteToken));
        }
    }
    return out;
}

// A missing token gives the unknown token's id, so a result does not prove that the token exists.
// It is empty only when the model has no unknown token id either.
std::optional<int> BPETokenizer::convertTokenToId(const std::string& token) const {
    if (const auto id = tokensToIds_.find(token)) return id;
    return unknownTokenId_;
}

std::optional<std::string_view> BPETokenizer::tokenText(int id) const {
    return tokensToIds_.text(id);
}

void BPETokenizer::appendTokenTexts(std::span<const int> ids, std::vector<std::string_view>& out) const {
    tokensToIds_.appendTexts(ids, out);
}

} // namespace Tokenizers
