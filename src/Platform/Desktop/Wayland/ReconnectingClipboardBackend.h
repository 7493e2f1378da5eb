#pragma once

#include "Platform/Desktop/ClipboardBackend.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace Platform::Desktop {

class DataControlClipboardBackend;

// The Wayland clipboard through data control wherever the compositor answers, else `fallback` (the
// X clipboard, which only X11 windows read). A compositor that did not answer in time (as while
// it still starts on a busy login) is asked again at the next paste, so one slow moment never
// costs the session its Wayland clipboard; one that answered without data control is not asked
// again. Every attempt that fails is logged. Call on the thread that runs the Qt event loop.
class ReconnectingClipboardBackend : public ClipboardBackend {
public:
    // `firstBound` bounds the attempt made here, `laterBound` each one a paste makes (per round
    // trip with the compositor).
    ReconnectingClipboardBackend(std::string display, std::unique_ptr<ClipboardBackend> fallback,
                                 std::chrono::milliseconds firstBound, std::chrono::milliseconds laterBound);
    ~ReconnectingClipboardBackend() override;

    // The Wayland clipboard serves now.
    bool isWayland() const { return wayland_ != nullptr; }
    // Runs whenever the clipboard in use changes between the Wayland and the fallback one.
    void onChange(std::function<void(bool wayland)> changed) { changed_ = std::move(changed); }

    // A paste starts here: where the Wayland clipboard does not serve, it is asked for first.
    ClipboardSnapshot snapshot() override;
    void putText(const std::string& text, const std::string& token, OnServed onServed,
                 bool alsoSelection = false) override;
    bool namesFetchesBy(Reader client) const override;
    bool holdsToken(const std::string& token) override;
    void restore(const ClipboardSnapshot& snapshot) override;
    bool onlyX11Windows() const override;
    bool canSetSelection() const override;
    ClipboardSnapshot selectionSnapshot() override;
    bool selectionHoldsToken(const std::string& token) override;
    void restoreSelection(const ClipboardSnapshot& snapshot) override;
    void handOverBeforeQuit() override;

private:
    void connect(std::chrono::milliseconds bound);
    ClipboardBackend& current() const;

    std::string display_;
    std::unique_ptr<ClipboardBackend> fallback_;
    std::chrono::milliseconds laterBound_;
    std::unique_ptr<DataControlClipboardBackend> wayland_;
    bool offered_ = true; // false once the compositor answered without data control
    std::function<void(bool)> changed_;
};

} // namespace Platform::Desktop
