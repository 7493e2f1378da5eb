#pragma once

#include <stop_token>

#include "Platform/Foundation/Error.h"

namespace dz {

// Thrown where a transcription notices that its caller asked it to stop.
class CancellationError : public Platform::Error {
public:
    CancellationError() : Platform::Error("The operation was cancelled.") {}
};

inline void throwIfCancelled(const std::stop_token& stop) {
    if (stop.stop_requested()) throw CancellationError();
}

} // namespace dz
