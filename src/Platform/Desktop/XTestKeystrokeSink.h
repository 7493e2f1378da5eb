#pragma once

#include "Platform/Desktop/KeystrokeSink.h"

#include <chrono>
#include <functional>
#include <memory>

namespace Platform::Desktop {

// Key presses through the XTest extension, over a display connection of its own.
class XTestKeystrokeSink : public KeystrokeSink {
public:
    explicit XTestKeystrokeSink(
        const char* displayName = nullptr,
        std::chrono::milliseconds keyReleaseDeadline = std::chrono::milliseconds(600));
    ~XTestKeystrokeSink() override;

    // A display with the XTest extension is reachable.
    bool isAvailable() const;

    bool keysHeld() override;
    void setChordKeys(const std::vector<std::uint32_t>& keysyms) override;
    std::optional<std::uint64_t> focusedWindow() override;
    std::optional<std::uint64_t> focusedClient() override;
    // The window's WM_CLASS: its instance and class names.
    std::optional<std::vector<std::string>> focusedApplication() override;
    InsertionRoad road() const override { return InsertionRoad::xtestPaste; }
    // Sends the chord and waits (blocking) for the X server to have handled it.
    bool paste(PasteKeys keys);
    void sendPaste(PasteKeys keys, std::function<void(bool sent)> sent) override { sent(paste(keys)); }
    // A round trip to the X server, its answer looked for from the event loop.
    void whenDesktopAnswers(std::function<void()> answered) override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace Platform::Desktop
