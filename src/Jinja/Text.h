#pragma once

// Unicode services of the engine, all through ICU: characters are extended grapheme clusters;
// string equality, ordering and hashing follow canonical equivalence; case mapping is the full,
// locale-independent mapping. Text is UTF-8 throughout.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace Jinja::Text {

// Every function below charges the render's work budget for the text it reads (Limits.h).
bool isAsciiLong(std::string_view text);
inline bool isAscii(std::string_view text) {
    // Short texts (names, keys) cost their caller's step already.
    if (text.size() >= 256) return isAsciiLong(text);
    unsigned char any = 0;
    for (const char c : text) any |= static_cast<unsigned char>(c);
    return any < 0x80;
}

// Walks a text character by character (grapheme clusters). ASCII runs need no ICU; the break
// iterator is opened on the first non-ASCII character.
class GraphemeCursor {
public:
    explicit GraphemeCursor(std::string_view text);
    ~GraphemeCursor();
    GraphemeCursor(const GraphemeCursor&) = delete;
    GraphemeCursor& operator=(const GraphemeCursor&) = delete;

    // The byte offset where the character starting at `offset` ends (offset < size).
    std::size_t next(std::size_t offset);

private:
    std::size_t nextSlow(std::size_t offset);
    std::size_t nextCluster(std::size_t offset);
    std::string_view text_;
    struct Icu;
    Icu* icu_ = nullptr;
};

// Byte offsets of every character start, followed by the text's size.
std::vector<std::size_t> graphemeBoundaries(std::string_view text);
std::size_t graphemeCount(std::string_view text);
std::vector<std::string> splitGraphemes(std::string_view text);

// The first Unicode scalar of a text (U+FFFD for ill-formed UTF-8, 0 for an empty text).
char32_t firstScalar(std::string_view text) noexcept;

bool isWhitespace(char32_t c) noexcept; // White_Space property
bool isLetter(char32_t c) noexcept;     // general category L*
bool isNumeric(char32_t c) noexcept;    // any numeric type

// Canonical equivalence: NFC forms compared byte for byte (code point order).
std::string nfc(std::string_view text);
// A name or object key as stored: its NFC form, so that equivalent spellings are one key. ASCII
// text is returned as it is.
std::string key(std::string text);
bool equal(std::string_view a, std::string_view b);
int compare(std::string_view a, std::string_view b); // -1, 0, 1
std::size_t hash(std::string_view text);
// Substring search under canonical equivalence; the empty needle is found everywhere.
bool contains(std::string_view haystack, std::string_view needle);

// Full case mapping with the root locale (ß upper-cases to SS).
std::string toLower(std::string_view text);
std::string toUpper(std::string_view text);

// Appends a scalar as UTF-8 (surrogates and values beyond U+10FFFF become U+FFFD).
void appendScalar(std::string& out, char32_t scalar);

} // namespace Jinja::Text
