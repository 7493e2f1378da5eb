#pragma once

#include "Platform/Desktop/HotkeySource.h"

#include <memory>

namespace Platform::Desktop {

// Hot keys as passive key grabs on the root window, over a display connection of its own.
// X matches a grab on the exact modifier state, so each combination is grabbed four times:
// plain, with Caps Lock, with Num Lock and with both; events are matched with those bits masked.
// Needs a running Qt event loop to deliver presses.
class X11HotkeySource : public HotkeySource {
public:
    // Connects to $DISPLAY (or the given display name). Without a display every grab answers
    // `unavailable`.
    explicit X11HotkeySource(const char* displayName = nullptr);
    ~X11HotkeySource() override;

    bool isConnected() const;

    GrabStatus grab(std::uint32_t id, std::uint32_t keysym, std::uint32_t modifierKeys) override;
    void ungrab(std::uint32_t id) override;
    void setPressedHandler(std::function<void(std::uint32_t id)> handler) override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace Platform::Desktop
