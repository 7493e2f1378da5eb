#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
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
    // Asks for the window with the keyboard focus without waiting: the socket is watched from the
    // Qt event loop, so a sway that does not answer (stopped, busy) never holds the calling thread.
    // `answered` runs on the event loop, never before this returns: with the window, or with
    // nothing where sway did not answer within the bound. Call on the thread that runs the loop.
    void askFocusedWindow(std::function<void(std::optional<Window>)> answered) const;
    // The configuration sway has loaded, as text. Waits for sway, within the bound: for the start,
    // before the event loop runs.
    std::optional<std::string> config() const;
    // The same without waiting, answered as askFocusedWindow is.
    void askConfig(std::function<void(std::optional<std::string>)> answered) const;

    // Finds the focused window in a reply to GET_TREE.
    static std::optional<Window> focusedIn(const std::string& treeJson);
    // Finds the configuration in a reply to GET_CONFIG.
    static std::optional<std::string> configIn(const std::string& replyJson);

    const std::string& socketPath() const { return socketPath_; }

    // How long sway gets to answer a question.
    static constexpr std::chrono::milliseconds bound{500};

private:
    // A connected socket (non-blocking), or -1.
    int open() const;
    std::optional<std::string> ask(std::uint32_t type, const std::string& payload) const;
    void askLater(std::uint32_t type, const std::string& payload,
                  std::function<void(std::optional<std::string>)> answered) const;
    std::string socketPath_;
};

} // namespace Platform::Desktop
