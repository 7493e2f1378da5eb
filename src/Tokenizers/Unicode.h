#pragma once

// The Unicode services the tokenizers need, over ICU: UTF-8 scalars, extended grapheme clusters
// (what the tokenizer stages call a character), normalization forms, full case mapping,
// diacritic folding, character categories and lossy UTF-8 decoding.
//
// Text is UTF-8 in std::string; every offset here is a byte offset.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Tokenizers::Text {

inline constexpr char32_t replacementCharacter = 0xFFFD;

// Appends the UTF-8 form of a scalar (surrogates and values past U+10FFFF become U+FFFD).
void appendUtf8(std::string& out, char32_t scalar);
std::string utf8(char32_t scalar);

// Decodes the scalar at `offset` of well-formed UTF-8 and moves `offset` past it. On an ill-formed
// sequence it yields U+FFFD and skips the maximal ill-formed subsequence.
char32_t nextScalar(std::string_view text, std::size_t& offset);

// The scalars of a text (ill-formed sequences read as U+FFFD).
std::vector<char32_t> scalars(std::string_view text);

bool isValidUtf8(std::string_view bytes);

// Decodes bytes as UTF-8, one U+FFFD for every maximal ill-formed subsequence (the Unicode
// recommended practice, the same count the platform string decoder gives).
std::string decodeUtf8Lossy(std::string_view bytes);

// Byte offsets of the extended-grapheme-cluster boundaries, 0 and text.size() included.
std::vector<std::size_t> graphemeBoundaries(std::string_view text);

// The characters (extended grapheme clusters) of a text, as views into it.
std::vector<std::string_view> graphemes(std::string_view text);

std::size_t graphemeCount(std::string_view text);

// The end of the character that begins at `offset` (text.size() at the end).
std::size_t graphemeEnd(std::string_view text, std::size_t offset);

enum class NormalizationForm { nfd, nfc, nfkd, nfkc };

std::string normalize(std::string_view text, NormalizationForm form);

// The key under which canonically equivalent texts are equal: their NFC form.
std::string canonicalKey(std::string_view text);
// Whether the text is its own canonical key, as far as a quick look tells: true for ASCII and
// for well-formed text below U+0300; false means it has to be normalized to know.
bool isOwnCanonicalKey(std::string_view text);

// Full, locale-independent lower-case mapping.
std::string lowercased(std::string_view text);

// Diacritic-insensitive folding without a locale: é becomes e, Ä becomes A; case is kept.
std::string foldingDiacritics(std::string_view text);

// Unicode White_Space property (line breaks included).
bool isWhiteSpace(char32_t scalar);

// Horizontal whitespace: U+0009 and the space separators (category Zs).
bool isBlank(char32_t scalar);

// The punctuation categories Pc, Pd, Ps, Pe, Pi, Pf, Po.
bool isPunctuationCategory(char32_t scalar);

// Control, format, surrogate, private use or unassigned.
bool isOtherCategory(char32_t scalar);

// UTF-16 forms, used by the regular-expression engine.
std::u16string toUtf16(std::string_view text);
std::string fromUtf16(std::u16string_view text);

} // namespace Tokenizers::Text
