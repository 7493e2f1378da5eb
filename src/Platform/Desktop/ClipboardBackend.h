#pragma once

#include <QByteArray>
#include <QString>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Platform::Desktop {

// Every format the clipboard held, copied out (never the toolkit's own data object).
struct ClipboardSnapshot {
    std::vector<std::pair<QString, QByteArray>> formats;
    // Every format offered arrived complete; where not, what did arrive is kept.
    bool whole = true;
    // How a format came where the protocol says more than its bytes (X11: the property's type and
    // its unit of 8, 16 or 32 bits), so that it goes back the same way. A format not named here
    // is bytes of its own name's type.
    struct Form {
        QString type;
        int unit = 8;
    };
    std::map<QString, Form> forms;
    bool isEmpty() const { return formats.empty(); }
};

// The bounds of an asynchronous read of another program's clipboard, whichever road reads it. The
// formats are asked one after the other. The list of formats (on Wayland: the compositor's answer)
// may take as long as an owner, or a compositor in between, stalled for seconds takes. Each format
// then has clipboardFormatAnswerBound from the moment its request reaches the owner, renewed by
// every piece of it that arrives; a format not answered in that time means the owner stopped
// answering, and the rest is not asked. The whole read ends after clipboardReadTotalBound at most.
// Of the formats offered, at most clipboardReadFormatLimit are read (text first), and at most
// clipboardSnapshotLimit bytes kept. A snapshot that leaves out anything offered is not whole.
inline constexpr std::chrono::milliseconds clipboardFirstAnswerBound{10000};
inline constexpr std::chrono::milliseconds clipboardFormatAnswerBound{3000};
inline constexpr std::chrono::milliseconds clipboardReadTotalBound{20000};
inline constexpr std::size_t clipboardReadFormatLimit = 32;
inline constexpr std::size_t clipboardSnapshotLimit = 64u << 20;

// The system clipboard as a transport for dictated text.
class ClipboardBackend {
public:
    virtual ~ClipboardBackend() = default;

    // Who fetched the text, where the backend can tell: the X client (see KeystrokeSink::focusedClient).
    using Reader = std::optional<std::uint64_t>;
    using OnServed = std::function<void(Reader)>;

    // A blocking read, where a backend has one; without one nothing is read, and the read says so.
    virtual ClipboardSnapshot snapshot() {
        ClipboardSnapshot none;
        none.whole = false;
        return none;
    }
    using OnSnapshot = std::function<void(ClipboardSnapshot)>;
    // The same without holding the caller: `done` runs on the main thread with what was read, from
    // the event loop where the owner's answers are awaited. Here it runs at once with snapshot().
    virtual void snapshotAsync(OnSnapshot done) { done(snapshot()); }
    // Puts the text, tagged with `token` and marked as not for clipboard history. `onServed` runs on
    // the main thread each time the text itself is handed to a reader. With `alsoSelection` the
    // text becomes the primary selection too, which terminal emulators paste on Shift+Insert.
    virtual void putText(const std::string& text, const std::string& token, OnServed onServed,
                         bool alsoSelection = false) = 0;
    // Whether onServed names the fetches of this client, so that its paste can be told from a
    // clipboard manager's fetch by who fetches rather than by when.
    virtual bool namesFetchesBy(Reader client) const {
        (void)client;
        return false;
    }
    // The clipboard still holds what putText put there under this token.
    virtual bool holdsToken(const std::string& token) = 0;
    virtual void restore(const ClipboardSnapshot& snapshot) = 0;
    // Another program took the clipboard (or, with `selection`, the primary selection) since the
    // last read of it ended: what was read is not what the user has there now. Backends that
    // cannot tell answer false.
    virtual bool changedSinceRead(bool selection = false) {
        (void)selection;
        return false;
    }

    // Only X11 windows read this clipboard (the X clipboard on a Wayland session whose XWayland
    // carries it to native windows only while an X11 window has the focus).
    virtual bool onlyX11Windows() const { return false; }

    // The primary selection, which putText(..., alsoSelection) also takes over. Backends without
    // one answer an empty snapshot and never hold the token there.
    virtual bool canSetSelection() const { return false; }
    virtual ClipboardSnapshot selectionSnapshot() { return {}; }
    virtual void selectionSnapshotAsync(OnSnapshot done) { done(selectionSnapshot()); }
    virtual bool selectionHoldsToken(const std::string& token) {
        (void)token;
        return false;
    }
    // Puts back what the snapshot held; an empty snapshot leaves the selection empty, as it was.
    virtual void restoreSelection(const ClipboardSnapshot& snapshot) { (void)snapshot; }

    // The application ends: what we still hold goes to the desktop's clipboard manager, where one
    // runs, while every request is still answered, and is then let go, so the exit waits for nobody.
    virtual void handOverBeforeQuit() {}
};

// Serves the main thread's events, but not the user's input (which would start new work), for as
// long as `waiting` holds. For the last moments of the process, after its event loop has ended,
// while other programs still ask for what we hold on the clipboard.
void serveEventsWhile(const std::function<bool()>& waiting);

} // namespace Platform::Desktop
