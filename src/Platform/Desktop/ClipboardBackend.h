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
    // Where the road can tell: the desktop's time at the read (X11: the server's). Content put
    // over it with this time replaces it only where no other program took the clipboard since.
    std::uint32_t readTime = 0;
    bool isEmpty() const { return formats.empty(); }
};

// What we hold on the clipboard and the primary selection, handed to the clipboard holder
// (parlandio-clipboard-holder) when the application ends. As a stream, the same on every road:
//   parlandio-clipboard 1\n
//   then per selection held: selection <CLIPBOARD|PRIMARY> <time>\n   (time: readTime, 0 for none)
//     and per format: format <name bytes> <type bytes> <unit> <data bytes>\n<name><type><data>\n
//   end\n
// Sizes are decimal byte counts; the unit is 8, 16 or 32; name, type and data are raw bytes.
struct ClipboardHandOver {
    std::optional<ClipboardSnapshot> clipboard, selection;
    QByteArray encode() const;
    // Empty where the stream is not one whole hand-over.
    static std::optional<ClipboardHandOver> decode(const QByteArray& stream);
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
    // One request for the text: who asked, and whether they still waited for it. A reader whose own
    // wait ended while the desktop stood still (a toolkit gives a paste's read a second or so) got
    // nothing, although the request reached us.
    struct Fetch {
        Reader reader;
        bool readerWaited = true;
    };
    using OnServed = std::function<void(Fetch)>;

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
    // Puts the text, tagged with `token` and marked as not for clipboard history. Where the backend
    // can tell, only over what its last read of the clipboard (and selection) read: where another
    // program copied since, the put takes nothing, and holdsToken says so once whenSettled ran. `onServed`
    // runs on the main thread each time a reader asks for the text itself. With `alsoSelection` the text
    // becomes the primary selection too, which terminal emulators paste on Shift+Insert.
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
    // Puts the snapshot back where the clipboard still holds what we put there last; a newer copy
    // of another program stays.
    virtual void restore(const ClipboardSnapshot& snapshot) = 0;
    // `done` runs on the main thread once the desktop has answered every put and put-back asked
    // before; here at once.
    virtual void whenSettled(std::function<void()> done) { done(); }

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
    // runs and takes it, while every request is still answered, else to the clipboard holder (a
    // process of ours that serves it until another program copies); then it is let go, so the
    // exit waits for nobody.
    virtual void handOverBeforeQuit() {}
};

// Starts the clipboard holder (parlandio-clipboard-holder, beside the application's executable) on
// `road` ("x11", or "wayland" for data control) with this hand-over on its standard input, and waits until it told which
// selections it took (holderStartBound at most). The holder takes a selection only where no other
// program copied since (its time), serves it as given, and ends once it holds nothing any more.
struct HolderAnswer {
    bool clipboard = false, selection = false;
};
inline constexpr std::chrono::milliseconds holderStartBound{5000};
HolderAnswer handToClipboardHolder(const char* road, const ClipboardHandOver& handOver);
// Where the tests' holder is; the application's is found beside its executable.
void setClipboardHolderProgram(const QString& path);

// Serves the main thread's events, but not the user's input (which would start new work), for as
// long as `waiting` holds. For the last moments of the process, after its event loop has ended,
// while other programs still ask for what we hold on the clipboard.
void serveEventsWhile(const std::function<bool()>& waiting);

} // namespace Platform::Desktop
