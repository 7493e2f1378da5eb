#pragma once

#include <string>

#include "Platform/Foundation/Error.h"

namespace Audio {

// A failure of the platform audio layer: a file that cannot be opened or read, a buffer that
// cannot be made, a converter that fails. The message is meant for a person.
class AudioError : public Platform::Error {
public:
    explicit AudioError(std::string message) : Platform::Error(std::move(message)) {}
};

} // namespace Audio
