#pragma once

#include "Platform/Desktop/KeystrokeSink.h"

#include <chrono>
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
    using KeystrokeSink::paste;
    bool paste(PasteKeys keys) override;
    bool selectLeft(std::int64_t count) override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace Platform::Desktop
