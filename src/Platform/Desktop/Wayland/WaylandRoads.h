#pragma once

#include "Platform/Desktop/ClipboardBackend.h"
#include "Platform/Desktop/EditableTextTarget.h"
#include "Platform/Desktop/KeystrokeSink.h"

#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace Platform::Desktop {

struct DesktopBackends;
struct DesktopRoads;
class DataControlClipboardBackend;
class InputMethodTextTarget;
class WlrConnection;

// The roads the compositor's own protocols offer (data control, the virtual keyboard or KWin's fake
// input, the input method), made on one connection served from the event loop. Nothing here waits
// for the compositor: while it has not answered (stopped, or busy at a login) the connection stays
// pending and the roads are not there; they are made as soon as its answers arrive. A connection
// that cannot be made or breaks is made again in the background, after pauses that grow from
// `firstPause` to `longestPause` (a timer runs only while one is due). Each change is logged once
// and told to `onChange`. Call on the thread that runs the Qt event loop.
class WaylandRoads {
public:
    struct Made {
        std::shared_ptr<WlrConnection> connection;
        std::shared_ptr<DataControlClipboardBackend> clipboard;
        std::shared_ptr<KeystrokeSink> keys;
        std::shared_ptr<InputMethodTextTarget> inputMethod;
    };
    // Makes the keys' sink on a ready connection, or null where it offers none for this program.
    using MakeKeys = std::function<std::shared_ptr<KeystrokeSink>(const Made&)>;

    WaylandRoads(std::string display, MakeKeys makeKeys,
                 std::chrono::milliseconds firstPause = std::chrono::milliseconds(1000),
                 std::chrono::milliseconds longestPause = std::chrono::milliseconds(30000));
    ~WaylandRoads();
    WaylandRoads(const WaylandRoads&) = delete;
    WaylandRoads& operator=(const WaylandRoads&) = delete;

    void onChange(std::function<void()> changed) { changed_ = std::move(changed); }

    // The compositor has answered this connection (its roads are what it offers).
    bool ready() const;
    // The roads made, each null while not there. Safe from any thread.
    std::shared_ptr<DataControlClipboardBackend> clipboard() const;
    std::shared_ptr<KeystrokeSink> keys() const;
    std::shared_ptr<InputMethodTextTarget> inputMethod() const;

private:
    void connect();
    void stateChanged();
    void scheduleRetry();
    void tell();

    std::string display_;
    MakeKeys makeKeys_;
    std::chrono::milliseconds firstPause_, longestPause_, pause_;
    mutable std::mutex mutex_;
    Made made_;
    bool ready_ = false;
    bool failureLogged_ = false;
    QTimer retry_;
    std::function<void()> changed_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The clipboard of a Wayland session: the compositor's (data control) where it is reached, else
// `fallback` (the X clipboard). Which one serves is decided where a paste starts, at the snapshot,
// so one paste never spans two clipboards.
class WaylandClipboard : public ClipboardBackend {
public:
    WaylandClipboard(std::shared_ptr<WaylandRoads> roads, std::unique_ptr<ClipboardBackend> fallback);

    ClipboardSnapshot snapshot() override;
    void snapshotAsync(OnSnapshot done) override;
    void putText(const std::string& text, const std::string& token, OnServed onServed,
                 bool alsoSelection = false) override;
    bool namesFetchesBy(Reader client) const override;
    bool holdsToken(const std::string& token) override;
    void restore(const ClipboardSnapshot& snapshot) override;
    void whenSettled(std::function<void()> done) override;
    bool onlyX11Windows() const override;
    bool canSetSelection() const override;
    ClipboardSnapshot selectionSnapshot() override;
    void selectionSnapshotAsync(OnSnapshot done) override;
    bool selectionHoldsToken(const std::string& token) override;
    void restoreSelection(const ClipboardSnapshot& snapshot) override;
    void handOverBeforeQuit() override;

private:
    void choose();
    ClipboardBackend& current() const;

    std::shared_ptr<WaylandRoads> roads_;
    std::unique_ptr<ClipboardBackend> fallback_;
    std::shared_ptr<ClipboardBackend> active_; // the Wayland one, where the last paste took it
};

// The keys of a Wayland session: the compositor's road where it is reached, else `fallback` (XTest,
// X11 windows only).
class WaylandKeys : public KeystrokeSink {
public:
    WaylandKeys(std::shared_ptr<WaylandRoads> roads, std::unique_ptr<KeystrokeSink> fallback);

    bool keysHeld() override;
    void setChordKeys(const std::vector<std::uint32_t>& keysyms) override;
    void learnFocus(std::function<void(bool known)> told) override;
    std::optional<std::uint64_t> focusedWindow() override;
    std::optional<std::uint64_t> focusedClient() override;
    std::optional<std::vector<std::string>> focusedApplication() override;
    PasteKeys pasteKeysForFocus(bool selectionSettable) override;
    InsertionRoad road() const override;
    void sendPaste(PasteKeys keys, std::function<void(bool sent)> sent) override;
    void whenDesktopAnswers(std::function<void()> answered) override;
    HeldKeyClosure takeHeldKeyClosure() override;

    KeystrokeSink& fallback() const { return *fallback_; }

private:
    KeystrokeSink& current() const;

    std::shared_ptr<WaylandRoads> roads_;
    std::unique_ptr<KeystrokeSink> fallback_;
    std::vector<std::uint32_t> chordKeys_;
    std::shared_ptr<KeystrokeSink> chordKeysTold_; // the road last told chordKeys_
};

// The compositor's input method where it is reached; nothing otherwise. Safe from any thread.
class WaylandInputMethod : public EditableTextTarget {
public:
    explicit WaylandInputMethod(std::shared_ptr<WaylandRoads> roads) : roads_(std::move(roads)) {}
    bool replaceSelection(const std::string& text) override;
    CaretCheck selectBeforeCaret(const std::string& text) override;
    std::optional<std::string> characterBeforeInsertion() override;
    InsertionRoad road() const override { return InsertionRoad::inputMethod; }

private:
    std::shared_ptr<WaylandRoads> roads_;
};

// Puts the compositor's roads in front of the X11 ones chosen before: the keys, the clipboard and
// the input method serve through them wherever they are reached, and the roads follow them as the
// compositor answers or the connection is made again. `kwin`: the keys are KWin's fake input, which
// KWin grants only to installed programs (the advice says so once it answered without).
void chooseWaylandRoads(DesktopBackends& backends, WaylandRoads::MakeKeys makeKeys, bool kwin);
// The roads as the compositor's connection stands now.
void applyWaylandRoads(DesktopRoads& roads, const WaylandRoads& wayland, bool kwin);

} // namespace Platform::Desktop
