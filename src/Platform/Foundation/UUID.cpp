/*
 * Makes identifiers from the kernel's random source and formats them as hyphenated hexadecimal
 * text.
 */
#include "Platform/Foundation/UUID.h"

#include <sys/random.h>

#include <cstdio>
#include <stdexcept>

namespace Platform {

UUID UUID::random() {
    UUID id;
    std::size_t filled = 0;
    // getrandom may deliver fewer bytes than asked, so the loop continues from where it stopped;
    // an error throws.
    while (filled < id.bytes.size()) {
        const ssize_t n = getrandom(id.bytes.data() + filled, id.bytes.size() - filled, 0);
        if (n < 0) throw std::runtime_error("getrandom failed");
        filled += static_cast<std::size_t>(n);
    }
    // Sets the version nibble to 4 and the top two bits of byte 8 to binary 10: 0xFF becomes 0x4F
    // and 0xBF.
    id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0f) | 0x40);
    id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3f) | 0x80);
    return id;
}

std::string UUID::uuidString() const {
    // 32 digits, 4 hyphens and the terminator.
    char text[37];
    const auto& b = bytes;
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                  b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return text;
}

} // namespace Platform
