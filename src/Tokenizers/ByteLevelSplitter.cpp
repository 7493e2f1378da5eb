#include "Tokenizers/ByteLevelSplitter.h"

#include <unicode/uchar.h>

#include <array>
#include <cstdint>
#include <memory>

namespace Tokenizers {

namespace {

// What the expression tells apart: \p{L}, \p{N}, \s (the White_Space property, as the engine
// reads it) and everything else.
enum Kind : std::uint8_t { letter, number, space, other };

Kind kindOf(char32_t c) {
    if (u_isUWhiteSpace(static_cast<UChar32>(c))) return space;
    switch (u_charType(static_cast<UChar32>(c))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
        return letter;
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
        return number;
    default:
        return other;
    }
}

// The kinds of the Basic Multilingual Plane, looked up once; the rest is asked of ICU each time.
const std::array<Kind, 0x10000>& basicKinds() {
    static const std::unique_ptr<std::array<Kind, 0x10000>> table = [] {
        auto kinds = std::make_unique<std::array<Kind, 0x10000>>();
        for (char32_t c = 0; c < 0x10000; ++c) (*kinds)[c] = kindOf(c);
        return kinds;
    }();
    return *table;
}

// One character: its kind and its byte length; length 0 for an ill-formed sequence.
struct Character {
    Kind kind;
    std::uint32_t length;
};

inline bool continuation(unsigned char b) {
    return (b & 0xC0) == 0x80;
}

inline Character characterAt(const std::array<Kind, 0x10000>& kinds, std::string_view text, std::size_t i) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    const unsigned char b = s[i];
    if (b < 0x80) return {kinds[b], 1};
    if (b >= 0xC2 && b <= 0xDF) {
        if (i + 1 >= n || !continuation(s[i + 1])) return {other, 0};
        return {kinds[((b & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu)], 2};
    }
    if (b >= 0xE0 && b <= 0xEF) {
        if (i + 2 >= n || !continuation(s[i + 1]) || !continuation(s[i + 2])) return {other, 0};
        const char32_t c = ((b & 0x0Fu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu);
        if (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF)) return {other, 0};
        return {kinds[c], 3};
    }
    if (b >= 0xF0 && b <= 0xF4) {
        if (i + 3 >= n || !continuation(s[i + 1]) || !continuation(s[i + 2]) || !continuation(s[i + 3]))
            return {other, 0};
        const char32_t c =
            ((b & 0x07u) << 18) | ((s[i + 1] & 0x3Fu) << 12) | ((s[i + 2] & 0x3Fu) << 6) | (s[i + 3] & 0x3Fu);
        if (c < 0x10000 || c > 0x10FFFF) return {other, 0};
        return {kindOf(c), 4};
    }
    return {other, 0};
}

// The length of a contraction ('s 't 're 've 'm 'll 'd) at `i`, which holds an apostrophe; 0 when
// there is none. Letters after it do not matter: the contraction is cut off them.
inline std::size_t contractionAt(std::string_view text, std::size_t i) {
    if (i + 1 >= text.size()) return 0;
    const char c = text[i + 1];
    if (c == 's' || c == 't' || c == 'm' || c == 'd') return 2;
    if (i + 2 >= text.size()) return 0;
    const char d = text[i + 2];
    if ((c == 'r' && d == 'e') || (c == 'v' && d == 'e') || (c == 'l' && d == 'l')) return 3;
    return 0;
}

} // namespace

bool ByteLevelSplitter::handles(std::string_view pattern) {
    return pattern == R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";
}

bool ByteLevelSplitter::ranges(std::string_view text, std::vector<std::pair<std::size_t, std::size_t>>& out) {
    const auto& kinds = basicKinds();
    const std::size_t n = text.size();
    const std::size_t initialSize = out.size();
    std::size_t i = 0;
    while (i < n) {
        const std::size_t start = i;
        const Character first = characterAt(kinds, text, i);
        if (first.length == 0) {
            out.resize(initialSize);
            return false;
        }
        if (text[i] == '\'') {
            if (const std::size_t length = contractionAt(text, i)) {
                out.emplace_back(start, start + length);
                i += length;
                continue;
            }
        }
        Kind kind = first.kind;
        std::size_t runStart = i;
        if (text[i] == ' ' && i + 1 < n) {
            // " ?" takes the blank into a following run of letters, numbers or other characters.
            const Character next = characterAt(kinds, text, i + 1);
            if (next.length == 0) {
                out.resize(initialSize);
                return false;
            }
            if (next.kind != space) {
                kind = next.kind;
                runStart = i + 1;
            }
        }
        if (kind != space) {
            std::size_t j = runStart;
            while (j < n) {
                const Character c = characterAt(kinds, text, j);
                if (c.length == 0) {
                    out.resize(initialSize);
                    return false;
                }
                if (c.kind != kind) break;
                j += c.length;
            }
            out.emplace_back(start, j);
            i = j;
            continue;
        }
        // A whitespace run. Followed by a non-space character, it gives up its last character
        // ("\s+(?!\S)"), which then starts the next piece, unless it is a single character ("\s+").
        std::size_t j = i;
        std::size_t lastStart = i;
        std::size_t count = 0;
        while (j < n) {
            const Character c = characterAt(kinds, text, j);
            if (c.length == 0) {
                out.resize(initialSize);
                return false;
            }
            if (c.kind != space) break;
            lastStart = j;
            j += c.length;
            ++count;
        }
        const std::size_t end = (j < n && count > 1) ? lastStart : j;
        out.emplace_back(start, end);
        i = end;
    }
    return true;
}

} // namespace Tokenizers
