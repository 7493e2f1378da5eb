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

    // Runs on the serving thread when another program took a selection this held.
    using OnLost = std::function<void(bool primary)>;

    explicit X11SelectionOwner(OnLost onLost = {});
    ~X11SelectionOwner();
    X11SelectionOwner(const X11SelectionOwner&) = delete;
    X11SelectionOwner& operator=(const X11SelectionOwner&) = delete;

    bool isConnected() const;
    // The window that owns what this holds.
    std::uint32_t window() const;

    // Takes the selection with this content; an empty content gives it up (when still ours). The
    // server is asked from the serving thread: the main thread never waits for it. With `since` (a
    // server time) only where no other program took the selection after that time; else (0) now.
    // held() answers the content at once, and nothing once the server refused it (see whenSettled).
    void own(bool primary, ClipboardSnapshot content, OnServed onServed = {}, std::uint32_t since = 0);
    // What this holds on the selection, while it is still ours, as far as the serving thread knows;
    // its readTime is the server time it was taken with.
    std::optional<ClipboardSnapshot> held(bool primary) const;
    // Gives the selection up where no other program took it since.
    void release(bool primary);
    // `done` runs on the main thread once the server answered every own and release asked before.
    void whenSettled(std::function<void()> done);
    // Whether a clipboard manager runs on the desktop (the CLIPBOARD_MANAGER selection is owned).
    bool managerRuns() const;
    // Asks the clipboard manager to save what this holds on CLIPBOARD, serving the main thread's
    // events (see serveEventsWhile) until it answered, within the clipboard read bounds: each of its
    // fetches renews clipboardFormatAnswerBound. False where it refused or did not answer in time.
    bool handOver();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace Platform::Desktop
