#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace Platform {

// A random (version 4) identifier, printed in upper case like "E621E1F8-C36C-495A-93FC-0C247A3E6E5F".
struct UUID {
    std::array<std::uint8_t, 16> bytes{};

    static UUID random();
    std::string uuidString() const;
    friend bool operator==(const UUID&, const UUID&) = default;
};

} // namespace Platform
