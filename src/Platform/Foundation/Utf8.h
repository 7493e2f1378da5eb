#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// UTF-8 reading and writing shared by every module that walks text byte by byte.
namespace Platform::Utf8 {

inline constexpr char32_t replacementCharacter = 0xFFFD;

// One scalar read from the front of a byte sequence. An ill-formed sequence reads as U+FFFD with
// `valid` false and `length` covering its maximal ill-formed subpart (at least one byte), so a
// reader that replaces each such step gives one U+FFFD per maximal ill-formed subsequence.
struct Step {
    char32_t scalar;
    std::size_t length;
    bool valid;
};

inline Step decode(const unsigned char* bytes, std::size_t available) {
    const unsigned char lead = bytes[0];
    if (lead < 0x80) return {lead, 1, true};
    // Continuation count and the range of the first continuation byte (the others are 80..BF);
    // the narrowed ranges exclude overlong forms, surrogates and scalars above U+10FFFF.
    int continuation;
    unsigned char low = 0x80, high = 0xBF;
    if (lead < 0xC2) return {replacementCharacter, 1, false};
    if (lead < 0xE0) {
        continuation = 1;
    } else if (lead < 0xF0) {
        continuation = 2;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead <= 0xF4) {
        continuation = 3;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return {replacementCharacter, 1, false};
    }
    char32_t scalar = lead & (0x3F >> continuation);
    std::size_t length = 1;
    for (int k = 0; k < continuation; ++k, ++length) {
        if (length >= available) return {replacementCharacter, length, false};
        const unsigned char b = bytes[length];
        if (b < (k == 0 ? low : 0x80) || b > (k == 0 ? high : 0xBF))
            return {replacementCharacter, length, false};
        scalar = (scalar << 6) | (b & 0x3F);
    }
    return {scalar, length, true};
}

// Appends `scalar` as UTF-8; a surrogate or a value above U+10FFFF is written as U+FFFD.
// Whether `text` is well-formed UTF-8 throughout.
inline bool isValid(std::string_view text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t i = 0; i < text.size();) {
        const Step step = decode(bytes + i, text.size() - i);
        if (!step.valid) return false;
        i += step.length;
    }
    return true;
}

inline void append(std::string& out, char32_t scalar) {
    if (scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) scalar = replacementCharacter;
    if (scalar < 0x80) {
        out.push_back(static_cast<char>(scalar));
    } else if (scalar < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (scalar >> 6)));
        out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
    } else if (scalar < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (scalar >> 12)));
        out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (scalar >> 18)));
        out.push_back(static_cast<char>(0x80 | ((scalar >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
    }
}

// Appends `scalar` as one or two UTF-16 code units.
inline char16_t* appendUtf16(char16_t* out, char32_t scalar) {
    if (scalar < 0x10000) {
        *out++ = static_cast<char16_t>(scalar);
    } else {
        scalar -= 0x10000;
        *out++ = static_cast<char16_t>(0xD800 + (scalar >> 10));
        *out++ = static_cast<char16_t>(0xDC00 + (scalar & 0x3FF));
    }
    return out;
}

} // namespace Platform::Utf8
