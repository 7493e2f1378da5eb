#pragma once

#include <functional>
#include <memory>
#include <string>

class QSocketNotifier;

namespace Platform::Desktop {

// Tells when sway has loaded its configuration again (`swaymsg reload`), through a connection of
// its own to sway's IPC socket subscribed to workspace events, read on the Qt event loop.
class SwayReloadWatch {
public:
    SwayReloadWatch(const std::string& socketPath, std::function<void()> reloaded);
    ~SwayReloadWatch();
    SwayReloadWatch(const SwayReloadWatch&) = delete;
    SwayReloadWatch& operator=(const SwayReloadWatch&) = delete;

    // Whether sway took the subscription.
    bool isWatching() const { return fd_ >= 0; }

private:
    void readEvents();

    int fd_ = -1;
    std::string received_;
    std::function<void()> reloaded_;
    std::unique_ptr<QSocketNotifier> notifier_;
};

} // namespace Platform::Desktop
