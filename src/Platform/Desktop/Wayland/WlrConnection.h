#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

class QSocketNotifier;
struct wl_display;
struct wl_keyboard;
struct wl_registry;
struct wl_seat;
struct zwp_input_method_manager_v2;
struct zwp_virtual_keyboard_manager_v1;
struct zwlr_data_control_manager_v1;

namespace Platform::Desktop {

// One client connection to the Wayland compositor, shared by the wlroots roads (input method,
// virtual keyboard, data control). Everything that touches the connection or the objects made on it
// holds `lock()`: events are read on the Qt event loop as they arrive, and the roads may also wait
// for the compositor's answer from a worker thread.
class WlrConnection {
public:
    // Connects to the named socket (or $WAYLAND_DISPLAY when empty) and reads the globals and the
    // seat's keymap. Null when no compositor answers or it offers no seat. Call on the thread that
    // runs the Qt event loop.
    // `timeout` bounds each of the three round trips the start takes.
    static std::shared_ptr<WlrConnection>
    connect(const std::string& display = {},
            std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));
    ~WlrConnection();
    WlrConnection(const WlrConnection&) = delete;
    WlrConnection& operator=(const WlrConnection&) = delete;

    std::unique_lock<std::recursive_mutex> lock() const { return std::unique_lock(mutex_); }

    wl_display* display() const { return display_; }
    wl_seat* seat() const { return seat_; }
    zwp_input_method_manager_v2* inputMethodManager() const { return inputMethodManager_; }
    zwp_virtual_keyboard_manager_v1* virtualKeyboardManager() const { return virtualKeyboardManager_; }
    zwlr_data_control_manager_v1* dataControlManager() const { return dataControlManager_; }
    unsigned dataControlVersion() const { return dataControlVersion_; }

    // The keymap (XKB text) of the seat's keyboard as the compositor hands it to its clients; empty
    // while the seat has no keyboard. Hold the lock.
    const std::string& seatKeymap() const { return seatKeymap_; }

    // Sends what is queued and handles every event until the compositor has answered, or the time
    // is up. False when the connection is broken or the answer did not come. Hold the lock.
    bool roundtrip(std::chrono::milliseconds timeout = std::chrono::milliseconds(1000));
    // Handles the events that have arrived, without waiting. Hold the lock.
    void dispatchPending();
    // The connection still works (no protocol error, compositor still there).
    bool isAlive() const;

private:
    WlrConnection() = default;
    struct Listener;

    mutable std::recursive_mutex mutex_;
    wl_display* display_ = nullptr;
    wl_registry* registry_ = nullptr;
    wl_seat* seat_ = nullptr;
    wl_keyboard* keyboard_ = nullptr;
    zwp_input_method_manager_v2* inputMethodManager_ = nullptr;
    zwp_virtual_keyboard_manager_v1* virtualKeyboardManager_ = nullptr;
    zwlr_data_control_manager_v1* dataControlManager_ = nullptr;
    unsigned dataControlVersion_ = 0;
    std::string seatKeymap_;
    std::unique_ptr<QSocketNotifier> notifier_;
};

} // namespace Platform::Desktop
