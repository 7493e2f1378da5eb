#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace Platform::Desktop {

// Every i3/sway IPC message starts with the magic string, then its length and type (32 bits each).
inline constexpr char kSwayIpcMagic[] = {'i', '3', '-', 'i', 'p', 'c'};
inline constexpr std::size_t kSwayIpcHeader = sizeof kSwayIpcMagic + 8;

// A few questions to sway over its IPC socket ($SWAYSOCK, else the one in $XDG_RUNTIME_DIR).
class WlrSwayIpc {
public:
    explicit WlrSwayIpc(std::string socketPath = {});

    struct Window {
        std::uint64_t id = 0;
        std::string appId; // Wayland app id, or the X11 class of an XWayland window
    };
    // The window with the keyboard focus.
    std::optional<Window> focusedWindow() const;
    // The configuration sway has loaded, as text.
    std::optional<std::string> config() const;

    // Finds the focused window in a reply to GET_TREE.
    static std::optional<Window> focusedIn(const std::string& treeJson);

    const std::string& socketPath() const { return socketPath_; }

private:
    std::optional<std::string> ask(std::uint32_t type, const std::string& payload) const;
    std::string socketPath_;
    std::chrono::milliseconds timeout_{500};
};

} // namespace Platform::Desktop
