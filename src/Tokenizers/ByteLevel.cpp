/*
 * Translates bytes to the byte-level alphabet and back through lookup tables that are built on
 * first use and shared by all functions here. Both string decoders end in byteLevelDecodeInto,
 * which writes to memory its caller has sized.
 */
#include "Tokenizers/ByteLevel.h"

#include "Tokenizers/Unicode.h"

namespace Tokenizers {

namespace {

struct Tables {
    std::array<std::string, 256> encoder;
    std::array<std::int16_t, 0x144> scalarToByte;
    std::unordered_map<std::string, std::uint8_t> decoder;

    Tables() {
        // Marks the scalars below U+0144 that stand for no byte, such as the blank U+0020.
        scalarToByte.fill(-1);
        char32_t next = 0x100;
        for (int b = 0; b < 256; ++b) {
            const bool printable =
                (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
            // Bytes 0x00-0x20 take U+0100-U+0120, 0x7F takes U+0121, 0x80-0xA0 take U+0122-U+0142
            // and 0xAD takes U+0143, which is the last index of scalarToByte.
            const char32_t scalar = printable ? static_cast<char32_t>(b) : next++;
            encoder[b] = Text::utf8(scalar);
            scalarToByte[scalar] = static_cast<std::int16_t>(b);
            decoder.emplace(encoder[b], static_cast<std::uint8_t>(b));
        }
    }
};

const Tables& tables() {
    // A function-local static is initialized once, even when several threads call first.
    static const Tables instance;
    return instance;
}

} // namespace

const std::array<std::string, 256>& byteEncoder() {
    return tables().encoder;
}

const std::unordered_map<std::string, std::uint8_t>& byteDecoder() {
    return tables().decoder;
}

int byteValue(char32_t scalar) {
    return scalar < 0x144 ? tables().scalarToByte[scalar] : -1;
}

std::string byteLevelEncode(std::string_view bytes) {
    const auto& encoder = tables().encoder;
    // Every byte becomes one or two bytes: written into room for two each, then cut.
    std::string out(bytes.size() * 2, '\0');
    char* write = out.data();
    for (const char c : bytes) {
        const std::string& character = encoder[static_cast<unsigned char>(c)];
        write[0] = character[0];
        // Two bytes are stored each time but the pointer moves by the real length, so a padding
        // zero is overwritten by the next character or cut off at the end.
        write[1] = character.size() > 1 ? character[1] : '\0';
        write += character.size();
    }
    out.resize(static_cast<std::size_t>(write - out.data()));
    return out;
}

std::string byteLevelDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    appendByteLevelDecoded(out, text);
    return out;
}

// Grows the string to the upper bound, decodes in place behind the old content and trims. The text
// must not view `out` itself, as resizing may move its buffer.
void appendByteLevelDecoded(std::string& out, std::string_view text) {
    const std::size_t base = out.size();
    out.resize(base + text.size());
    char* const end = byteLevelDecodeInto(out.data() + base, text);
    out.resize(static_cast<std::size_t>(end - out.data()));
}

char* byteLevelDecodeInto(char* write, std::string_view text) {
    const auto& scalarToByte = tables().scalarToByte;
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char b = s[i];
        if (b < 0x80) { // an ASCII byte is never a byte-level character of another byte
            *write++ = static_cast<char>(b);
            ++i;
            continue;
        }
        if (b >= 0xC2 && b <= 0xC5 && i + 1 < n && (s[i + 1] & 0xC0) == 0x80) {
            // A two-byte character below U+0180: every non-ASCII byte-level character is one.
            const char32_t c = (static_cast<char32_t>(b & 0x1F) << 6) | (s[i + 1] & 0x3Fu);
            // For example 0xC4 0xA0 gives U+0120 and so the byte 0x20, while U+00AD has no entry
            // and falls through to the copy.
            if (c < 0x144 && scalarToByte[c] >= 0) {
                *write++ = static_cast<char>(scalarToByte[c]);
                i += 2;
                continue;
            }
        }
        // Anything else is copied as it is.
        const std::size_t start = i;
        // Moves i past the character, whose original bytes are then copied.
        Text::nextScalar(text, i);
        for (std::size_t k = start; k < i; ++k) *write++ = text[k];
    }
    return write;
}

} // namespace Tokenizers
