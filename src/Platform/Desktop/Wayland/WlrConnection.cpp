#include "Platform/Desktop/Wayland/WlrConnection.h"

#include "input-method-unstable-v2-client-protocol.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"

#include <QSocketNotifier>

#include <wayland-client.h>

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace Platform::Desktop {

struct WlrConnection::Listener {
    static void global(void* data, wl_registry* registry, uint32_t name, const char* interface,
                       uint32_t version) {
        auto* self = static_cast<WlrConnection*>(data);
        const std::string_view which(interface);
        if (which == wl_seat_interface.name && !self->seat_) {
            self->seat_ = static_cast<wl_seat*>(
                wl_registry_bind(registry, name, &wl_seat_interface, std::min<uint32_t>(version, 5)));
            wl_seat_add_listener(self->seat_, &seatListener, self);
        } else if (which == zwp_input_method_manager_v2_interface.name) {
            self->inputMethodManager_ = static_cast<zwp_input_method_manager_v2*>(
                wl_registry_bind(registry, name, &zwp_input_method_manager_v2_interface, 1));
        } else if (which == zwp_virtual_keyboard_manager_v1_interface.name) {
            self->virtualKeyboardManager_ = static_cast<zwp_virtual_keyboard_manager_v1*>(
                wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
        } else if (which == zwlr_data_control_manager_v1_interface.name) {
            self->dataControlVersion_ = std::min<uint32_t>(version, 2);
            self->dataControlManager_ = static_cast<zwlr_data_control_manager_v1*>(wl_registry_bind(
                registry, name, &zwlr_data_control_manager_v1_interface, self->dataControlVersion_));
        }
    }
    static void globalRemove(void*, wl_registry*, uint32_t) {}
    static constexpr wl_registry_listener registryListener{global, globalRemove};

    static void capabilities(void* data, wl_seat* seat, uint32_t caps) {
        auto* self = static_cast<WlrConnection*>(data);
        const bool hasKeyboard = caps & WL_SEAT_CAPABILITY_KEYBOARD;
        if (hasKeyboard && !self->keyboard_) {
            self->keyboard_ = wl_seat_get_keyboard(seat);
            wl_keyboard_add_listener(self->keyboard_, &keyboardListener, self);
        } else if (!hasKeyboard && self->keyboard_) {
            wl_keyboard_destroy(self->keyboard_);
            self->keyboard_ = nullptr;
            self->seatKeymap_.clear();
        }
    }
    static void seatName(void*, wl_seat*, const char*) {}
    static constexpr wl_seat_listener seatListener{capabilities, seatName};

    static void keymap(void* data, wl_keyboard*, uint32_t format, int32_t fd, uint32_t size) {
        auto* self = static_cast<WlrConnection*>(data);
        if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 && size > 0 && size < (64u << 20)) {
            void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
            if (map != MAP_FAILED) {
                const char* text = static_cast<const char*>(map);
                self->seatKeymap_.assign(text, strnlen(text, size));
                munmap(map, size);
            }
        }
        close(fd);
    }
    static void enter(void*, wl_keyboard*, uint32_t, wl_surface*, wl_array*) {}
    static void leave(void*, wl_keyboard*, uint32_t, wl_surface*) {}
    static void key(void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t) {}
    static void modifiers(void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
    static void repeatInfo(void*, wl_keyboard*, int32_t, int32_t) {}
    static constexpr wl_keyboard_listener keyboardListener{keymap, enter, leave, key, modifiers, repeatInfo};

    static void syncDone(void* data, wl_callback* callback, uint32_t) {
        *static_cast<bool*>(data) = true;
        wl_callback_destroy(callback);
    }
    static constexpr wl_callback_listener syncListener{syncDone};
};

std::shared_ptr<WlrConnection> WlrConnection::connect(const std::string& name,
                                                      std::chrono::milliseconds timeout) {
    wl_display* display = wl_display_connect(name.empty() ? nullptr : name.c_str());
    if (!display) return nullptr;
    std::shared_ptr<WlrConnection> connection(new WlrConnection);
    connection->display_ = display;
    auto guard = connection->lock();
    connection->registry_ = wl_display_get_registry(display);
    wl_registry_add_listener(connection->registry_, &Listener::registryListener, connection.get());
    // The globals, then the seat's capabilities, then the keyboard's keymap.
    for (int i = 0; i < 3; ++i)
        if (!connection->roundtrip(timeout)) return nullptr;
    if (!connection->seat_) return nullptr;

    WlrConnection* self = connection.get();
    connection->notifier_ =
        std::make_unique<QSocketNotifier>(wl_display_get_fd(display), QSocketNotifier::Read);
    QObject::connect(connection->notifier_.get(), &QSocketNotifier::activated, [self] {
        auto guard = self->lock();
        self->dispatchPending();
    });
    return connection;
}

WlrConnection::~WlrConnection() {
    auto guard = lock();
    notifier_.reset();
    if (keyboard_) wl_keyboard_destroy(keyboard_);
    if (inputMethodManager_) zwp_input_method_manager_v2_destroy(inputMethodManager_);
    if (virtualKeyboardManager_) zwp_virtual_keyboard_manager_v1_destroy(virtualKeyboardManager_);
    if (dataControlManager_) zwlr_data_control_manager_v1_destroy(dataControlManager_);
    if (seat_) wl_seat_destroy(seat_);
    if (registry_) wl_registry_destroy(registry_);
    if (display_) {
        wl_display_flush(display_);
        wl_display_disconnect(display_);
    }
}

bool WlrConnection::isAlive() const {
    return display_ && wl_display_get_error(display_) == 0;
}

void WlrConnection::dispatchPending() {
    if (!isAlive()) return;
    while (wl_display_prepare_read(display_) != 0) {
        if (wl_display_dispatch_pending(display_) < 0) return;
    }
    wl_display_flush(display_);
    pollfd fd{wl_display_get_fd(display_), POLLIN, 0};
    if (poll(&fd, 1, 0) > 0) {
        if (wl_display_read_events(display_) < 0) return;
    } else {
        wl_display_cancel_read(display_);
    }
    wl_display_dispatch_pending(display_);
    wl_display_flush(display_);
}

bool WlrConnection::roundtrip(std::chrono::milliseconds timeout) {
    if (!isAlive()) return false;
    bool done = false;
    wl_callback* callback = wl_display_sync(display_);
    wl_callback_add_listener(callback, &Listener::syncListener, &done);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool ok = true;
    while (!done) {
        if (wl_display_dispatch_pending(display_) < 0) {
            ok = false;
            break;
        }
        if (done) break;
        if (wl_display_prepare_read(display_) != 0) continue;
        // The socket may be full: flush what fits, the rest goes once the compositor has read.
        wl_display_flush(display_);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd fd{wl_display_get_fd(display_), POLLIN, 0};
        if (left.count() <= 0 || poll(&fd, 1, int(left.count())) <= 0) {
            wl_display_cancel_read(display_);
            ok = false;
            break;
        }
        if (wl_display_read_events(display_) < 0) {
            ok = false;
            break;
        }
    }
    if (!done) {
        // A late answer then goes to a destroyed proxy, which the client library drops, and never
        // to this frame's flag.
        wl_callback_destroy(callback);
        ok = false;
    }
    return ok && isAlive();
}

} // namespace Platform::Desktop
