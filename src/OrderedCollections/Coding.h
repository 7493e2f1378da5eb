#pragma once

// The coded forms of the ordered containers go through any encoder and decoder with these parts:
//   single-value encoder: `encode(const std::vector<T>&)`;  decoder: `decode<std::vector<T>>()`
//     and `codingPath()`;
//   unkeyed (sequential) encoder: `encode(const T&)` for each item;  decoder: `isAtEnd()`,
//     `decode<T>()`, `currentIndex()` (items decoded so far) and `codingPath()`.
// Errors of the encoder or decoder pass through unchanged.

#include <string>
#include <utility>
#include <vector>

#include "Platform/Foundation/Error.h"

namespace OrderedCollections {

class DecodingError : public Platform::Error {
public:
    enum class Kind { dataCorrupted };

    DecodingError(Kind kind, std::vector<std::string> codingPath, std::string debugDescription)
        : Platform::Error(debugDescription), kind_(kind), codingPath_(std::move(codingPath)),
          debugDescription_(std::move(debugDescription)) {}

    static DecodingError dataCorrupted(std::vector<std::string> codingPath, std::string debugDescription) {
        return DecodingError(Kind::dataCorrupted, std::move(codingPath), std::move(debugDescription));
    }

    Kind kind() const noexcept { return kind_; }
    const std::vector<std::string>& codingPath() const noexcept { return codingPath_; }
    const std::string& debugDescription() const noexcept { return debugDescription_; }

private:
    Kind kind_;
    std::vector<std::string> codingPath_;
    std::string debugDescription_;
};

} // namespace OrderedCollections
