#pragma once

// Strings that keep canonically equivalent texts apart: a precomposed é (U+00E9) and e followed by
// U+0301 are two different keys. Equality, hashing and ordering look at the UTF-16 code units only;
// nothing is normalized.

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Foundation/Error.h"

namespace Hub {

// Thrown by position arithmetic and slicing when a position leaves 0 ... count.
class IndexOutOfBoundsError : public Platform::Error {
public:
    IndexOutOfBoundsError() : Platform::Error("Index out of bounds") {}
};

// One character (extended grapheme cluster) as its UTF-16 code units.
class BinaryDistinctCharacter {
public:
    std::u16string bytes;

    BinaryDistinctCharacter() = default;
    BinaryDistinctCharacter(const char* utf8) : BinaryDistinctCharacter(std::string_view(utf8)) {}
    BinaryDistinctCharacter(std::string_view utf8);
    BinaryDistinctCharacter(const std::string& utf8) : BinaryDistinctCharacter(std::string_view(utf8)) {}
    explicit BinaryDistinctCharacter(std::u16string units) : bytes(std::move(units)) {}

    // BinaryDistinctCharacter('é', bytes: ["0xE9"])
    std::string description() const;

    friend bool operator==(const BinaryDistinctCharacter&, const BinaryDistinctCharacter&) = default;
};

// The UTF-16 code units of a BinaryDistinctString. Up to 15 units live inside the object, so most
// vocabulary entries and merge rules need no heap block of their own (reading a tokenizer file
// makes one string per entry); longer texts own one. Compares and orders like std::u16string
// (unsigned code units). Moving copies the 32 bytes and leaves the source empty.
class alignas(8) CodeUnits {
public:
    using value_type = char16_t;
    using size_type = std::size_t;
    using iterator = char16_t*;
    using const_iterator = const char16_t*;
    static constexpr size_type npos = std::u16string_view::npos;
    static constexpr size_type inlineCapacity = 15;

    CodeUnits() noexcept {}
    explicit CodeUnits(std::u16string_view units) { copy(start(units.size()), units.data(), units.size()); }
    explicit CodeUnits(const std::u16string& units) : CodeUnits(std::u16string_view(units)) {}
    CodeUnits(const CodeUnits& other) : CodeUnits(other.view()) {}
    CodeUnits(CodeUnits&& other) noexcept { take(other); }
    CodeUnits& operator=(const CodeUnits& other) {
        if (this != &other) assign(other.view());
        return *this;
    }
    CodeUnits& operator=(CodeUnits&& other) noexcept {
        if (this != &other) {
            release();
            take(other);
        }
        return *this;
    }
    ~CodeUnits() { release(); }

    size_type size() const noexcept { return onHeap() ? heapField(sizeField) : tag_; }
    size_type length() const noexcept { return size(); }
    bool empty() const noexcept { return size() == 0; }
    size_type capacity() const noexcept { return onHeap() ? heapField(capacityField) : inlineCapacity; }
    const char16_t* data() const noexcept { return onHeap() ? heapData() : units_; }
    char16_t* data() noexcept { return onHeap() ? heapData() : units_; }
    const_iterator begin() const noexcept { return data(); }
    const_iterator end() const noexcept { return data() + size(); }
    iterator begin() noexcept { return data(); }
    iterator end() noexcept { return data() + size(); }
    const char16_t& operator[](size_type i) const noexcept { return data()[i]; }
    char16_t& operator[](size_type i) noexcept { return data()[i]; }

    std::u16string_view view() const noexcept { return {data(), size()}; }
    operator std::u16string_view() const noexcept { return view(); }
    std::u16string str() const { return std::u16string(view()); }

    void clear() noexcept { setSize(0); }
    void reserve(size_type count) {
        if (count > capacity()) reallocate(count);
    }
    // New units are zero.
    void resize(size_type count) {
        const size_type old = size();
        if (count > old) {
            reserve(count);
            std::fill(data() + old, data() + count, u'\0');
        }
        setSize(count);
    }
    void assign(std::u16string_view units) {
        if (units.size() > capacity()) {
            CodeUnits fresh(units);
            *this = std::move(fresh);
            return;
        }
        copy(data(), units.data(), units.size());
        setSize(units.size());
    }
    CodeUnits& append(std::u16string_view units) {
        const size_type old = size();
        const size_type count = old + units.size();
        if (count > capacity()) {
            CodeUnits fresh;
            char16_t* out = fresh.start(count, std::max(count, 2 * capacity()));
            copy(out, data(), old);
            copy(out + old, units.data(), units.size());
            *this = std::move(fresh);
            return *this;
        }
        copy(data() + old, units.data(), units.size());
        setSize(count);
        return *this;
    }
    CodeUnits& operator+=(std::u16string_view units) { return append(units); }

    int compare(std::u16string_view other) const noexcept { return view().compare(other); }
    int compare(size_type position, size_type count, std::u16string_view other) const {
        return view().compare(position, count, other);
    }
    size_type find(std::u16string_view units, size_type position = 0) const noexcept {
        return view().find(units, position);
    }
    CodeUnits substr(size_type position, size_type count = npos) const {
        return CodeUnits(view().substr(position, count));
    }

    friend bool operator==(const CodeUnits& a, const CodeUnits& b) noexcept { return a.view() == b.view(); }
    friend bool operator==(const CodeUnits& a, std::u16string_view b) noexcept { return a.view() == b; }
    friend std::strong_ordering operator<=>(const CodeUnits& a, const CodeUnits& b) noexcept {
        return a.view().compare(b.view()) <=> 0;
    }
    friend CodeUnits operator+(const CodeUnits& a, const CodeUnits& b) {
        CodeUnits sum;
        char16_t* out = sum.start(a.size() + b.size());
        copy(out, a.data(), a.size());
        copy(out + a.size(), b.data(), b.size());
        return sum;
    }

private:
    // On the heap, units_ holds the block's address, the size and the capacity, in that order.
    static constexpr std::uint16_t heapTag = 0xFFFF;
    static constexpr std::size_t sizeField = 1;
    static constexpr std::size_t capacityField = 2;

    static constexpr std::size_t bytes(size_type count) noexcept { return count * sizeof(char16_t); }
    // Overlapping ranges allowed.
    static void copy(char16_t* to, const char16_t* from, size_type count) noexcept {
        if (count > 0) std::memmove(to, from, bytes(count));
    }
    bool onHeap() const noexcept { return tag_ == heapTag; }
    char16_t* heapData() const noexcept {
        char16_t* pointer;
        std::memcpy(&pointer, units_, sizeof pointer);
        return pointer;
    }
    size_type heapField(std::size_t field) const noexcept {
        size_type value;
        std::memcpy(&value, reinterpret_cast<const unsigned char*>(units_) + field * 8, sizeof value);
        return value;
    }
    void setHeapField(std::size_t field, size_type value) noexcept {
        std::memcpy(reinterpret_cast<unsigned char*>(units_) + field * 8, &value, sizeof value);
    }
    void setSize(size_type count) noexcept {
        if (onHeap()) {
            setHeapField(sizeField, count);
        } else {
            tag_ = static_cast<std::uint16_t>(count);
        }
    }
    // Precondition: empty and not on the heap. Sets the size and returns where the units go.
    char16_t* start(size_type count, size_type capacity = 0) {
        capacity = std::max(capacity, count);
        if (capacity <= inlineCapacity) {
            tag_ = static_cast<std::uint16_t>(count);
            return units_;
        }
        if (capacity > std::numeric_limits<size_type>::max() / sizeof(char16_t))
            throw std::length_error("CodeUnits");
        auto* block = static_cast<char16_t*>(::operator new(bytes(capacity)));
        std::memcpy(units_, &block, sizeof block);
        setHeapField(sizeField, count);
        setHeapField(capacityField, capacity);
        tag_ = heapTag;
        return block;
    }
    void reallocate(size_type capacity) {
        CodeUnits fresh;
        const size_type count = size();
        copy(fresh.start(count, capacity), data(), count);
        *this = std::move(fresh);
    }
    void take(CodeUnits& other) noexcept {
        std::memcpy(units_, other.units_, sizeof units_);
        tag_ = other.tag_;
        other.tag_ = 0;
    }
    void release() noexcept {
        if (onHeap()) ::operator delete(heapData());
        tag_ = 0;
    }

    char16_t units_[inlineCapacity];
    // The size while the units are inline; heapTag otherwise.
    std::uint16_t tag_ = 0;
};
static_assert(sizeof(CodeUnits) == 32, "as small as the std::u16string it replaces");

class BinaryDistinctString {
public:
    // The code units exactly as they were taken from the source text; the only stored state.
    CodeUnits value;

    BinaryDistinctString() = default;
    // From UTF-8 text; ill-formed sequences become U+FFFD.
    BinaryDistinctString(const char* utf8) : BinaryDistinctString(std::string_view(utf8)) {}
    BinaryDistinctString(std::string_view utf8);
    BinaryDistinctString(const std::string& utf8) : BinaryDistinctString(std::string_view(utf8)) {}
    explicit BinaryDistinctString(const std::u16string& units) : value(units) {}
    explicit BinaryDistinctString(std::u16string_view units) : value(units) {}
    explicit BinaryDistinctString(CodeUnits units) : value(std::move(units)) {}
    explicit BinaryDistinctString(const std::vector<BinaryDistinctCharacter>& characters);

    // Text views, computed on every call. Lone surrogates read as U+FFFD.
    std::string string() const;
    std::string description() const { return string(); }
    // Characters (extended grapheme clusters), not code units.
    std::int64_t count() const;
    std::int64_t endIndex() const { return count(); }
    bool empty() const noexcept { return value.empty(); }

    friend bool operator==(const BinaryDistinctString&, const BinaryDistinctString&) = default;
    // Unsigned code-unit order: a character above U+FFFF (high surrogate first) sorts before U+E000.
    friend std::strong_ordering operator<=>(const BinaryDistinctString& a, const BinaryDistinctString& b) {
        return a.value.compare(b.value) <=> 0;
    }
    friend BinaryDistinctString operator+(const BinaryDistinctString& a, const BinaryDistinctString& b) {
        return BinaryDistinctString(a.value + b.value);
    }

    bool hasPrefix(const BinaryDistinctString& prefix) const;
    bool hasSuffix(const BinaryDistinctString& suffix) const;
    // Unicode full lower-casing, independent of the locale.
    BinaryDistinctString lowercased() const;
    // Replaces every occurrence of `target`'s code units, left to right; an empty target changes nothing.
    BinaryDistinctString replacingOccurrences(const BinaryDistinctString& target,
                                              const BinaryDistinctString& replacement) const;

    // Character positions. `index` throws IndexOutOfBoundsError unless the result lies in 0 ... count.
    std::int64_t index(std::int64_t i, std::int64_t offsetBy) const;
    // i + offsetBy, or nothing when that sum is greater than `limitedBy` (or does not fit).
    static std::optional<std::int64_t> index(std::int64_t i, std::int64_t offsetBy, std::int64_t limitedBy);
    // The characters lower ..< upper; throws IndexOutOfBoundsError when lower < 0 or upper > count.
    BinaryDistinctString slice(std::int64_t lower, std::int64_t upper) const;
    // The characters from `lower` to the end.
    BinaryDistinctString slice(std::int64_t lower) const;

    // One entry per character, in text order.
    std::vector<BinaryDistinctCharacter> characters() const;
};

// A fast hash of code units (eight bytes per step, then a final avalanche so every bit of the result
// depends on every input bit; hash tables may use the low bits directly).
inline std::size_t hashCodeUnits(std::u16string_view units) noexcept {
    constexpr std::uint64_t multiplier = 0x9E3779B97F4A7C15ull;
    std::uint64_t h = units.size() * multiplier;
    const char16_t* p = units.data();
    std::size_t n = units.size();
    for (; n >= 4; n -= 4, p += 4) {
        const std::uint64_t word = std::uint64_t(p[0]) | std::uint64_t(p[1]) << 16 |
                                   std::uint64_t(p[2]) << 32 | std::uint64_t(p[3]) << 48;
        h = ((h << 5 | h >> 59) ^ word) * multiplier;
    }
    std::uint64_t tail = 0;
    for (std::size_t i = 0; i < n; ++i) tail |= std::uint64_t(p[i]) << (16 * i);
    h = ((h << 5 | h >> 59) ^ tail) * multiplier;
    h ^= h >> 32;
    h *= 0xD6E8FEB86659FD93ull;
    h ^= h >> 32;
    return static_cast<std::size_t>(h);
}

// UTF-16 <-> UTF-8 conversions used across the hub client. Ill-formed input becomes U+FFFD.
std::u16string utf16FromUtf8(std::string_view utf8);
std::string utf8FromUtf16(std::u16string_view utf16);

} // namespace Hub

template <> struct std::hash<Hub::BinaryDistinctString> {
    std::size_t operator()(const Hub::BinaryDistinctString& s) const noexcept {
        return Hub::hashCodeUnits(s.value);
    }
};

template <> struct std::hash<Hub::BinaryDistinctCharacter> {
    std::size_t operator()(const Hub::BinaryDistinctCharacter& c) const noexcept {
        return Hub::hashCodeUnits(c.bytes);
    }
};

namespace Hub {

// Merges `other` into `dictionary`: new keys are inserted, an existing key keeps
// strategy(current, incoming). `other` may be keyed by BinaryDistinctString or by UTF-8 text; text
// keys are converted first, so a precomposed é never meets e + U+0301.
template <class Map, class Other, class Strategy>
void merge(Map& dictionary, const Other& other, Strategy strategy) {
    for (const auto& [key, incoming] : other) {
        BinaryDistinctString converted(key);
        auto it = dictionary.find(converted);
        if (it == dictionary.end()) {
            dictionary.emplace(std::move(converted), incoming);
        } else {
            it->second = strategy(it->second, incoming);
        }
    }
}

// The merged copy; `dictionary` is unchanged.
template <class Map, class Other, class Strategy>
Map merging(const Map& dictionary, const Other& other, Strategy strategy) {
    Map result = dictionary;
    merge(result, other, std::move(strategy));
    return result;
}

} // namespace Hub
