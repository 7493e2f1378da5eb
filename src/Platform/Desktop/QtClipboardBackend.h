#pragma once

#include "Platform/Desktop/ClipboardBackend.h"

#include <cstdint>
#include <memory>

namespace Platform::Desktop {

class X11SelectionOwner;
class X11SelectionReader;

// The CLIPBOARD and PRIMARY selections. On X11 they are read and owned on X connections of their
// own: what is read is every target as its owner gave it, and what is put back (or put) is served
// as those bytes, never re-rendered by the toolkit; each reader is named (the X client that asks).
// Elsewhere (no X connection) through QClipboard, which needs the main thread's event loop to run
// while it holds the clipboard.
class QtClipboardBackend : public ClipboardBackend {
public:
    static constexpr const char* tokenFormat = "application/x-parlandio-token";

    QtClipboardBackend();
    ~QtClipboardBackend() override;
    QtClipboardBackend(const QtClipboardBackend&) = delete;
    QtClipboardBackend& operator=(const QtClipboardBackend&) = delete;

    // What our own owner holds, else through the toolkit, which holds the main thread while another
    // program's owner answers and takes a format that did not come in time for an empty one.
    ClipboardSnapshot snapshot() override;
    // On X11 from the event loop on an X connection of its own, within the clipboard read bounds;
    // what did not come whole in time is said (`whole`), never taken for empty.
    void snapshotAsync(OnSnapshot done) override;
    void putText(const std::string& text, const std::string& token, OnServed onServed,
                 bool alsoSelection = false) override;
    // Every X client's: each fetch is a request of its own.
    bool namesFetchesBy(Reader client) const override;
    bool holdsToken(const std::string& token) override;
    // An empty snapshot leaves the clipboard empty, as it was.
    void restore(const ClipboardSnapshot& snapshot) override;
    ClipboardSnapshot selectionSnapshot() override;
    void selectionSnapshotAsync(OnSnapshot done) override;
    bool selectionHoldsToken(const std::string& token) override;
    void restoreSelection(const ClipboardSnapshot& snapshot) override;
    bool canSetSelection() const override;
    // By the clipboard-manager protocol of X11 (SAVE_TARGETS), within the clipboard read bounds,
    // while the main thread serves its events; what the manager did not take (the selection
    // always) goes to the clipboard holder; then what is still ours is given up.
    void handOverBeforeQuit() override;
    void whenSettled(std::function<void()> done) override;
    bool onlyX11Windows() const override { return onlyX11Windows_; }
    // Told by the session's choice of roads.
    void setOnlyX11Windows(bool only) { onlyX11Windows_ = only; }

    // What putText puts: the text under the usual text targets, the token, and the hint that
    // keeps it out of clipboard managers' history.
    static ClipboardSnapshot textContent(const std::string& text, const std::string& token);

private:
    bool holdsTokenIn(bool primary, const std::string& token);
    void readAsync(bool primary, OnSnapshot done);
    void restoreIn(bool primary, const ClipboardSnapshot& snapshot);

    std::unique_ptr<X11SelectionOwner> owner_;
    std::unique_ptr<X11SelectionReader> reader_;
    bool onlyX11Windows_ = false;
    // The server time of the last read of CLIPBOARD and PRIMARY: the next put goes only over it.
    std::uint32_t readTimes_[2] = {0, 0};
};

} // namespace Platform::Desktop
