#pragma once

#include "Platform/Desktop/ClipboardBackend.h"

#include <memory>
#include <stop_token>

namespace Platform::Desktop {

class WlrConnection;

// Writes the bytes to a reader of a data-control clipboard, which may be slow or never read at
// all, and closes `fd`: given up when `stop` is requested, the reader went away, or after 10 s.
void writeToReader(int fd, const QByteArray& bytes, std::stop_token stop = {});

// The Wayland clipboard and primary selection, set and read through the wlroots data-control
// protocol: no window and no focus needed, and native Wayland windows read what is put there
// (XWayland's bridge carries it to X11 windows while one has the focus). Readers are served on
// the Qt event loop; `onServed` runs on the main thread. The text is put, and the old content put back,
// only over what the last read read (or what we put there since): a copy the user made meanwhile
// stays, and the put answers so through holdsToken once whenSettled ran.
class DataControlClipboardBackend : public ClipboardBackend {
public:
    static constexpr const char* tokenFormat = "application/x-parlandio-token";

    // Another program's clipboard is read within the clipboard read bounds, at most 32 types, text
    // first.
    explicit DataControlClipboardBackend(std::shared_ptr<WlrConnection> connection);
    ~DataControlClipboardBackend() override;

    // The compositor offers data control on this seat.
    bool isAvailable() const;

    void snapshotAsync(OnSnapshot done) override;
    void putText(const std::string& text, const std::string& token, OnServed onServed,
                 bool alsoSelection = false) override;
    bool holdsToken(const std::string& token) override;
    void restore(const ClipboardSnapshot& snapshot) override;
    void whenSettled(std::function<void()> done) override;
    void handOverBeforeQuit() override;

    // The protocol's first version has no primary selection (KWin 5.27 offers only that one).
    bool canSetSelection() const override;
    void selectionSnapshotAsync(OnSnapshot done) override;
    bool selectionHoldsToken(const std::string& token) override;
    void restoreSelection(const ClipboardSnapshot& snapshot) override;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

} // namespace Platform::Desktop
