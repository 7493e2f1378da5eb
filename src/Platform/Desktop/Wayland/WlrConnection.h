#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class QSocketNotifier;
struct org_kde_kwin_fake_input;
struct wl_display;
struct wl_keyboard;
struct wl_registry;
struct wl_seat;
struct zwp_input_method_manager_v2;
struct zwp_virtual_keyboard_manager_v1;
struct zwlr_data_control_manager_v1;

namespace Platform::Desktop {

// One client connection to the Wayland compositor, shared by the roads made on it (input method,
// virtual keyboard, data control, KWin's fake input). It is served from the Qt event loop: the
// display's socket is watched, and each answer is handled as it arrives, so a compositor that does
// not answer (stopped, or busy at a login) never holds the main thread. Everything that touches the
// connection or the objects made on it holds `lock()`, since the input method waits for its
// answers on a worker thread.
class WlrConnection : public std::enable_shared_from_this<WlrConnection> {
public:
    enum class State {
        pending, // asked for its globals, seat and keymap; the compositor has not answered all yet
        ready,   // the globals are known (and the seat's keymap, where it has a keyboard)
        broken,  // never made, or broken since: a new connection must be made
    };

    // Starts a connection to the named socket (or $WAYLAND_DISPLAY when empty) without waiting for
    // the compositor: it is pending until the answers arrive on the event loop. Never null; broken
    // at once when no compositor listens there. Call on the thread that runs the Qt event loop.
    static std::shared_ptr<WlrConnection> start(const std::string& display = {});
    ~WlrConnection();
    WlrConnection(const WlrConnection&) = delete;
    WlrConnection& operator=(const WlrConnection&) = delete;

    std::unique_lock<std::recursive_mutex> lock() const { return std::unique_lock(mutex_); }

    State state() const { return state_; }
    // Runs on the event loop whenever the state changes (to ready, or to broken).
    void onStateChange(std::function<void(State)> changed) { listeners_.push_back(std::move(changed)); }
    // Why the connection broke, for the log; empty while it is not broken.
    const std::string& failure() const { return failure_; }

    wl_display* display() const { return display_; }
    wl_seat* seat() const { return seat_; }
    zwp_input_method_manager_v2* inputMethodManager() const { return inputMethodManager_; }
    zwp_virtual_keyboard_manager_v1* virtualKeyboardManager() const { return virtualKeyboardManager_; }
    zwlr_data_control_manager_v1* dataControlManager() const { return dataControlManager_; }
    unsigned dataControlVersion() const { return dataControlVersion_; }
    // KWin's fake input, where KWin offers it to this program (authenticated as it is bound).
    org_kde_kwin_fake_input* fakeInput() const { return fakeInput_; }

    // The keymap (XKB text) of the seat's keyboard as the compositor hands it to its clients; empty
    // while the seat has no keyboard. Hold the lock.
    const std::string& seatKeymap() const { return seatKeymap_; }

    // Asks the compositor to answer once it has handled everything sent before, without waiting:
    // `answered` runs on the event loop with true once it did, with false when `bound` passed first
    // or the connection broke. Call on the event loop's thread.
    void sync(std::function<void(bool answered)> answered, std::chrono::milliseconds bound);
    // Sends a series of requests in `parts`: `send(part)` queues part number `part` (from 0) with the
    // lock held, and each next part goes once the compositor has handled the one before (see sync),
    // so a long series never fills the socket while the compositor is slow. `done` runs with true
    // once it handled the last; with false where `send` failed, or an answer did not come within
    // `bound` (then nothing more is sent). Never waits; call on the event loop's thread.
    void sendInParts(std::int64_t parts, std::function<bool(std::int64_t part)> send,
                     std::function<void(bool handled)> done, std::chrono::milliseconds bound);

    // Sends what is queued and handles every event until the compositor has answered, or the time
    // is up. Blocks: for worker threads (and tools) only. False when the connection is broken or the
    // answer did not come. Hold the lock.
    bool roundtrip(std::chrono::milliseconds timeout = std::chrono::milliseconds(1000));
    // The same for a worker thread whose only hold of the lock is `held`: it is let go while the
    // answer is waited for, so the event loop's own use of the connection is not held up by a
    // compositor that does not answer. What the lock guards may change meanwhile.
    bool roundtrip(std::unique_lock<std::recursive_mutex>& held,
                   std::chrono::milliseconds timeout = std::chrono::milliseconds(1000));
    // Sends what is queued and handles the events that have arrived, without waiting. Hold the lock.
    void dispatchPending();
    // The connection still works (no protocol error, compositor still there).
    bool isAlive() const;

private:
    WlrConnection() = default;
    struct Listener;
    struct Sync;

    bool waitForAnswer(std::chrono::milliseconds timeout, std::unique_lock<std::recursive_mutex>* held);
    void advance();       // the next step of the start once an answer came
    void fail(std::string why);
    void setState(State state);
    void watch();

    mutable std::recursive_mutex mutex_;
    State state_ = State::pending;
    std::string failure_;
    int startStep_ = 0;
    std::vector<std::function<void(State)>> listeners_;
    wl_display* display_ = nullptr;
    wl_registry* registry_ = nullptr;
    wl_seat* seat_ = nullptr;
    wl_keyboard* keyboard_ = nullptr;
    zwp_input_method_manager_v2* inputMethodManager_ = nullptr;
    zwp_virtual_keyboard_manager_v1* virtualKeyboardManager_ = nullptr;
    zwlr_data_control_manager_v1* dataControlManager_ = nullptr;
    org_kde_kwin_fake_input* fakeInput_ = nullptr;
    unsigned dataControlVersion_ = 0;
    std::string seatKeymap_;
    std::unique_ptr<QSocketNotifier> notifier_;
    std::vector<std::shared_ptr<Sync>> syncs_;
};

} // namespace Platform::Desktop
