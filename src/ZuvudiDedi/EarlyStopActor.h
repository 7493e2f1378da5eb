#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "Platform/Foundation/UUID.h"

namespace ZuvudiDedi {

// Per-window stop flags: the progress path sets one when the caller asks to stop, and the decoding
// loop polls it before every token step. All operations may be called from any thread.
class EarlyStopActor {
public:
    EarlyStopActor() = default;
    EarlyStopActor(const EarlyStopActor&) = delete;
    EarlyStopActor& operator=(const EarlyStopActor&) = delete;

    // Stores the flag of the window, replacing an earlier one.
    void set(bool value, const Platform::UUID& windowId);

    // The window's flag; false when it has none.
    bool get(const Platform::UUID& windowId) const;

    // Removes the window's entry and returns its flag; absent when it had none.
    std::optional<bool> remove(const Platform::UUID& windowId);

private:
    struct UUIDHash {
        std::size_t operator()(const Platform::UUID& id) const noexcept;
    };

    mutable std::mutex mutex_;
    std::unordered_map<Platform::UUID, bool, UUIDHash> shouldStop_;
};

} // namespace ZuvudiDedi
