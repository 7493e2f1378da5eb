#pragma once

// Compact tables of token texts. A tokenizer file's vocabulary has tens of thousands of short
// texts; keeping each in a string and a hash node of its own costs many times their size, so the
// texts sit side by side in one buffer and the tables hold small numbers into it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Tokenizers {

std::uint64_t hashText(std::string_view text) noexcept;

// Distinct texts, each with an int, found by their bytes through an open-addressing index (at
// most half full) of entry numbers. Entries keep the order in which their texts first came.
class TextIndex {
public:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    // Room for `count` texts of `textBytes` bytes in all, so that filling it moves nothing.
    void reserve(std::size_t count, std::size_t textBytes = 0);
    // Sets the value of `text`, adding the text when it is new; returns its entry number.
    // Throws std::length_error past 4 GiB of text.
    std::size_t assign(std::string_view text, int value);
    // The entry number of `text`, or npos.
    std::size_t find(std::string_view text) const;

    std::size_t size() const noexcept { return entries_.size(); }
    std::string_view text(std::size_t entry) const noexcept {
        const std::uint32_t begin = entries_[entry].offset;
        const std::size_t end = entry + 1 < entries_.size() ? entries_[entry + 1].offset : texts_.size();
        return std::string_view(texts_.data() + begin, end - begin);
    }
    int value(std::size_t entry) const noexcept { return entries_[entry].value; }

private:
    // Texts are stored in entry order, so each one ends where the next begins.
    struct Entry {
        std::uint32_t offset;
        int value;
    };
    void rehash(std::size_t count);

    std::string texts_;
    std::vector<Entry> entries_;
    std::vector<std::uint32_t> slots_; // entry number + 1, 0 when free
};

// A vocabulary: token text to id and back. When several texts share an id, the id gives the
// text that came first.
class TokenTable {
public:
    void reserve(std::size_t count, std::size_t textBytes = 0) { index_.reserve(count, textBytes); }
    // A text already present takes the new id.
    void assign(std::string_view text, int id) { index_.assign(text, id); }
    // Builds the way from ids to texts; called once, after the last assign and before text().
    void finish();

    std::optional<int> find(std::string_view text) const {
        const std::size_t entry = index_.find(text);
        if (entry == TextIndex::npos) return std::nullopt;
        return index_.value(entry);
    }
    std::size_t size() const noexcept { return index_.size(); }
    // The texts by entry number (0 ..< size(), in the order they first came): the entry of a
    // text, or TextIndex::npos, and an entry's text and id.
    std::size_t findEntry(std::string_view text) const { return index_.find(text); }
    std::string_view entryText(std::size_t entry) const noexcept { return index_.text(entry); }
    int entryId(std::size_t entry) const noexcept { return index_.value(entry); }
    std::optional<std::string_view> text(int id) const;
    // The texts of the known ids among `ids`, in order; unknown ids are left out.
    void appendTexts(std::span<const int> ids, std::vector<std::string_view>& out) const;
    // Every text with its id, in the order the texts first came.
    template <class Visit> void forEach(Visit&& visit) const {
        for (std::size_t entry = 0; entry < index_.size(); ++entry) visit(index_.text(entry), index_.value(entry));
    }

private:
    TextIndex index_;
    // Every entry's id is its number.
    bool inOrder_ = false;
    // Ids from 0 with few gaps (every real vocabulary): entry number + 1 by id, 0 for none.
    std::vector<std::uint32_t> dense_;
    // Any other ids: (id, entry number), sorted by id.
    std::vector<std::pair<int, std::uint32_t>> sparse_;
};

} // namespace Tokenizers
