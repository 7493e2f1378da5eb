/*
 * Keeps token texts in one buffer and looks them up by text and by id. TextIndex hashes a text to
 * a slot, probes onward from there and compares bytes, growing its slots as assign adds entries.
 * TokenTable fills such an index, and finish then picks one of three ways back from an id: the
 * entry number itself, an array by id, or a sorted list. text and appendTexts follow whichever was
 * chosen, so finish has to run again after a later assign. The views handed out point into the
 * buffer, and adding texts can invalidate them.
 */
#include "Tokenizers/TokenTable.h"

#include "Hub/ConfigMemory.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace Tokenizers {

// The length goes into the seed because the tail is padded with zeros: "a" and "a" plus a zero
// byte have equal tails but different seeds. Words are read in the machine's byte order, so the
// values are for use in memory only.
std::uint64_t hashText(std::string_view text) noexcept {
    std::uint64_t h = 0x9E3779B97F4A7C15ull ^ text.size();
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + i, 8);
        h = (h ^ word) * 0xBF58476D1CE4E5B9ull;
        h ^= h >> 29;
    }
    std::uint64_t tail = 0;
    // Copies the 0 to 7 bytes that are left.
    std::memcpy(&tail, text.data() + i, text.size() - i);
    // Every bit of the result depends on every input bit: the tables take the low bits, and many
    // tokens share their first bytes ("\u0120" of a leading blank).
    h = (h ^ tail) * 0x94D049BB133111EBull;
    h ^= h >> 31;
    h *= 0xFF51AFD7ED558CCDull;
    return h ^ (h >> 33);
}

void TextIndex::reserve(std::size_t count, std::size_t textBytes) {
    Hub::reserveResident(entries_, count);
    Hub::reserveResident(texts_, textBytes);
    rehash(count);
}

// Makes the slot count a power of two, at least 16 and at least twice `count`: 20 entries need 40
// slots and get 64. It never shrinks.
void TextIndex::rehash(std::size_t count) {
    std::size_t capacity = 16;
    while (capacity < count * 2) capacity *= 2;
    if (capacity <= slots_.size()) return;
    // Frees the old slots before the new ones are allocated, so both are not held at once. Nothing
    // is lost, as the slots are rebuilt from entries_.
    std::vector<std::uint32_t>().swap(slots_);
    Hub::reserveResident(slots_, capacity);
    slots_.assign(capacity, 0);
    const std::size_t mask = capacity - 1;
    // Entries are distinct, so the first free slot will do without comparing texts.
    for (std::size_t entry = 0; entry < entries_.size(); ++entry) {
        std::size_t slot = hashText(text(entry)) & mask;
        while (slots_[slot] != 0) slot = (slot + 1) & mask;
        slots_[slot] = static_cast<std::uint32_t>(entry + 1);
    }
}

std::size_t TextIndex::find(std::string_view key) const {
    if (slots_.empty()) return npos;
    const std::size_t mask = slots_.size() - 1;
    // Ends because at least half of the slots are free; a free slot means that the key is absent.
    for (std::size_t slot = hashText(key) & mask; slots_[slot] != 0; slot = (slot + 1) & mask) {
        const std::size_t entry = slots_[slot] - 1;
        if (text(entry) == key) return entry;
    }
    return npos;
}

std::size_t TextIndex::assign(std::string_view key, int value) {
    // Counts the entry that may be added, which keeps the index at most half full: with 16 slots,
    // the ninth entry makes it grow to 32. It must come before the probe, since growing moves the
    // slots.
    if ((entries_.size() + 1) * 2 > slots_.size()) rehash(std::max<std::size_t>(entries_.size() + 1, entries_.size() * 2));
    const std::size_t mask = slots_.size() - 1;
    std::size_t slot = hashText(key) & mask;
    for (; slots_[slot] != 0; slot = (slot + 1) & mask) {
        const std::size_t entry = slots_[slot] - 1;
        if (text(entry) == key) {
            entries_[entry].value = value;
            return entry;
        }
    }
    // Offsets and slot values have 32 bits. The check precedes the writes, so a throw leaves the
    // entries and texts as they were.
    if (texts_.size() + key.size() > std::numeric_limits<std::uint32_t>::max() ||
        entries_.size() + 1 >= std::numeric_limits<std::uint32_t>::max())
        throw std::length_error("token texts beyond 4 GiB");
    Hub::growResident(entries_, 1);
    // The offset is the buffer's size before the append, so the entry has to be pushed first.
    entries_.push_back(Entry{static_cast<std::uint32_t>(texts_.size()), value});
    Hub::growResident(texts_, key.size());
    texts_.append(key);
    // The probe above stopped at this free slot; the size after the push is the entry number + 1.
    slots_[slot] = static_cast<std::uint32_t>(entries_.size());
    return entries_.size() - 1;
}

void TokenTable::finish() {
    dense_.clear();
    sparse_.clear();
    int maxId = -1;
    bool nonNegative = true;
    bool inOrder = true;
    for (std::size_t entry = 0; entry < index_.size(); ++entry) {
        maxId = std::max(maxId, index_.value(entry));
        nonNegative = nonNegative && index_.value(entry) >= 0;
        inOrder = inOrder && index_.value(entry) == static_cast<int>(entry);
    }
    // Entry number and id agree (a vocabulary listed by id, as tokenizer files list it): no table.
    inOrder_ = inOrder;
    if (inOrder) return;
    // Testing the sign first keeps a negative id from being used as an index. With 1000 entries
    // the array serves ids up to 3023; beyond that the sorted list is used.
    if (nonNegative && static_cast<std::size_t>(maxId) < 2 * index_.size() + 1024) {
        Hub::reserveResident(dense_, static_cast<std::size_t>(maxId + 1));
        dense_.assign(static_cast<std::size_t>(maxId + 1), 0);
        for (std::size_t entry = 0; entry < index_.size(); ++entry) {
            std::uint32_t& slot = dense_[static_cast<std::size_t>(index_.value(entry))];
            // A slot already taken is left alone, so the first text of a shared id wins.
            if (slot == 0) slot = static_cast<std::uint32_t>(entry + 1);
        }
        return;
    }
    sparse_.reserve(index_.size());
    for (std::size_t entry = 0; entry < index_.size(); ++entry)
        sparse_.emplace_back(index_.value(entry), static_cast<std::uint32_t>(entry));
    // Stable, so the first text of a shared id stays in front.
    std::stable_sort(sparse_.begin(), sparse_.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
}

std::optional<std::string_view> TokenTable::text(int id) const {
    if (inOrder_) {
        if (id < 0 || static_cast<std::size_t>(id) >= index_.size()) return std::nullopt;
        return index_.text(static_cast<std::size_t>(id));
    }
    // A non-empty dense_ marks that way as chosen: finish builds it only when there is at least
    // one entry.
    if (!dense_.empty()) {
        if (id < 0 || static_cast<std::size_t>(id) >= dense_.size() || dense_[static_cast<std::size_t>(id)] == 0)
            return std::nullopt;
        return index_.text(dense_[static_cast<std::size_t>(id)] - 1);
    }
    // lower_bound lands on the first of equal ids, which the stable sort has made the text that
    // came first.
    const auto it = std::lower_bound(sparse_.begin(), sparse_.end(), id,
                                     [](const auto& entry, int wanted) { return entry.first < wanted; });
    if (it == sparse_.end() || it->first != id) return std::nullopt;
    return index_.text(it->second);
}

// Gives what text() would give for each id, but picks the way once, outside the loop, for the two
// direct lookups. `out` is added to, not cleared.
void TokenTable::appendTexts(std::span<const int> ids, std::vector<std::string_view>& out) const {
    if (inOrder_) {
        const std::size_t count = index_.size();
        for (const int id : ids) {
            if (id >= 0 && static_cast<std::size_t>(id) < count) out.push_back(index_.text(static_cast<std::size_t>(id)));
        }
        return;
    }
    if (dense_.empty()) {
        for (const int id : ids) {
            if (const auto found = text(id)) out.push_back(*found);
        }
        return;
    }
    const std::size_t count = dense_.size();
    for (const int id : ids) {
        if (id < 0 || static_cast<std::size_t>(id) >= count) continue;
        const std::uint32_t entry = dense_[static_cast<std::size_t>(id)];
        if (entry != 0) out.push_back(index_.text(entry - 1));
    }
}

} // namespace Tokenizers
