#pragma once

// The byte-level alphabet: every byte value stands for one printable character, so that any
// UTF-8 text can be written with a closed set of 256 vocabulary symbols.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace Tokenizers {

// Byte value to its one-character text: the 188 printable bytes 0x21-0x7E, 0xA1-0xAC and
// 0xAE-0xFF map to themselves, the other 68, in increasing order, to U+0100 ... U+0143.
const std::array<std::string, 256>& byteEncoder();

// The exact inverse of byteEncoder (256 entries).
const std::unordered_map<std::string, std::uint8_t>& byteDecoder();

// The byte value a byte-level scalar stands for, or -1 when it is none of the 256.
int byteValue(char32_t scalar);

// Every byte of `bytes` replaced by its byte-level character.
std::string byteLevelEncode(std::string_view bytes);

// The bytes that byte-level text stands for; a character outside the alphabet is kept as its own
// UTF-8 bytes, so nothing is lost.
std::string byteLevelDecode(std::string_view text);
void appendByteLevelDecoded(std::string& out, std::string_view text);
// The same written at `write`, which has room for text.size() bytes (no character gets longer);
// returns the end of what was written.
char* byteLevelDecodeInto(char* write, std::string_view text);

} // namespace Tokenizers
