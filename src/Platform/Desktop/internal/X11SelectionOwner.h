#pragma once

#include "Platform/Desktop/ClipboardBackend.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace Platform::Desktop {

// Owns the X selections (CLIPBOARD and PRIMARY) on an X connection of its own and serves them from
// a thread of its own: every format as the bytes it holds, with its own type and unit (see
// ClipboardSnapshot::forms), large ones in pieces (INCR), and TARGETS, TIMESTAMP and MULTIPLE. No
// toolkit renders anything, and the answers do not wait for the main thread, which may itself be
// the reader (a paste into this process's own window).
class X11SelectionOwner {
public:
    // Runs on the main thread each time a client (the client part of its window's id) takes one of
    // the formats.
    using OnServed = std::function<void(const QString& format, std::uint32_t client)>;

    X11SelectionOwner();
    ~X11SelectionOwner();
    X11SelectionOwner(const X11SelectionOwner&) = delete;
    X11SelectionOwner& operator=(const X11SelectionOwner&) = delete;

    bool isConnected() const;
    // The window that owns what this holds.
    std::uint32_t window() const;

    // Takes the selection with this content; an empty content gives it up (when still ours). False
    // where the server did not give it.
    bool own(bool primary, ClipboardSnapshot content, OnServed onServed = {});
    // What this holds on the selection, while it is still ours.
    std::optional<ClipboardSnapshot> held(bool primary) const;
    // Gives the selection up where it is still ours.
    void release(bool primary);
    // Whether a clipboard manager runs on the desktop (the CLIPBOARD_MANAGER selection is owned).
    bool managerRuns() const;
    // Asks the clipboard manager to save what this holds on CLIPBOARD, serving the main thread's
    // events (see serveEventsWhile) until it answered or `bound` passed. False where it did not
    // answer in time.
    bool handOver(std::chrono::milliseconds bound);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace Platform::Desktop
