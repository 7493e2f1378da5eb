// A program that owns the Wayland clipboard (through wlr data control) and answers slowly, as a
// loaded or badly written one does: `parlandio-slow-clipboard-owner [--primary] MS TYPE...` offers
// each TYPE with the bytes "old TYPE" and answers each request MS after it came, one after the
// other. With --primary it owns the primary selection instead.
//
// Every event is one line on standard output with the steady clock's time in milliseconds:
//   owned <ms> | asked <type> <ms> | answered <type> <ms> | cancelled <ms>
// It ends once another program owns it and every request has been answered.
#include "wlr-data-control-unstable-v1-client-protocol.h"

#include <wayland-client.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

long long steadyMilliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

void say(const std::string& event) {
    std::printf("%s %lld\n", event.c_str(), steadyMilliseconds());
    std::fflush(stdout);
}

struct Request {
    std::string type;
    int fd;
    Clock::time_point due;
};

struct Owner {
    wl_seat* seat = nullptr;
    zwlr_data_control_manager_v1* manager = nullptr;
    std::chrono::milliseconds pause{0};
    std::deque<Request> requests;
    bool cancelled = false;
};

void global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
            std::uint32_t version) {
    auto* owner = static_cast<Owner*>(data);
    if (std::strcmp(interface, wl_seat_interface.name) == 0 && !owner->seat)
        owner->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
    else if (std::strcmp(interface, zwlr_data_control_manager_v1_interface.name) == 0)
        owner->manager = static_cast<zwlr_data_control_manager_v1*>(
            wl_registry_bind(registry, name, &zwlr_data_control_manager_v1_interface, std::min(version, 2u)));
}
void globalRemoved(void*, wl_registry*, std::uint32_t) {}
constexpr wl_registry_listener registryListener{global, globalRemoved};

// The device tells of every clipboard, ours too: nothing here reads them.
void dataOffer(void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
    zwlr_data_control_offer_v1_destroy(offer);
}
void selection(void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1*) {}
void finished(void*, zwlr_data_control_device_v1*) {}
void primarySelection(void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1*) {}
constexpr zwlr_data_control_device_v1_listener deviceListener{dataOffer, selection, finished,
                                                              primarySelection};

// Requests queue behind each other: each is answered `pause` after it came or after the one before.
void send(void* data, zwlr_data_control_source_v1*, const char* type, std::int32_t fd) {
    auto* owner = static_cast<Owner*>(data);
    const auto after =
        owner->requests.empty() ? Clock::now() : std::max(Clock::now(), owner->requests.back().due);
    owner->requests.push_back({type, fd, after + owner->pause});
    say(std::string("asked ") + type);
}
void cancelled(void* data, zwlr_data_control_source_v1*) {
    static_cast<Owner*>(data)->cancelled = true;
    say("cancelled");
}
constexpr zwlr_data_control_source_v1_listener sourceListener{send, cancelled};

void answer(const Request& request) {
    const std::string bytes = "old " + request.type;
    for (std::size_t written = 0; written < bytes.size();) {
        const ssize_t n = ::write(request.fd, bytes.data() + written, bytes.size() - written);
        if (n <= 0) break; // the reader has gone
        written += std::size_t(n);
    }
    ::close(request.fd);
    say("answered " + request.type);
}

} // namespace

int main(int argc, char** argv) {
    const bool primary = argc > 1 && std::strcmp(argv[1], "--primary") == 0;
    if (primary) --argc, ++argv;
    if (argc < 3) {
        std::fprintf(stderr, "usage: parlandio-slow-clipboard-owner [--primary] MS TYPE...\n");
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN); // a reader that gave up is no reason to end
    wl_display* display = wl_display_connect(nullptr);
    if (!display) {
        std::fprintf(stderr, "no Wayland display\n");
        return 1;
    }
    Owner owner;
    owner.pause = std::chrono::milliseconds(std::atoi(argv[1]));
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registryListener, &owner);
    wl_display_roundtrip(display);
    if (!owner.seat || !owner.manager ||
        (primary && zwlr_data_control_manager_v1_get_version(owner.manager) < 2)) {
        std::fprintf(stderr, "no seat or no data control (for the primary selection)\n");
        return 1;
    }
    auto* device = zwlr_data_control_manager_v1_get_data_device(owner.manager, owner.seat);
    zwlr_data_control_device_v1_add_listener(device, &deviceListener, &owner);
    auto* source = zwlr_data_control_manager_v1_create_data_source(owner.manager);
    zwlr_data_control_source_v1_add_listener(source, &sourceListener, &owner);
    for (int i = 2; i < argc; ++i) zwlr_data_control_source_v1_offer(source, argv[i]);
    if (primary)
        zwlr_data_control_device_v1_set_primary_selection(device, source);
    else
        zwlr_data_control_device_v1_set_selection(device, source);
    if (wl_display_roundtrip(display) < 0) return 1;
    say("owned");

    const int fd = wl_display_get_fd(display);
    while (!owner.cancelled || !owner.requests.empty()) {
        while (wl_display_prepare_read(display) != 0) wl_display_dispatch_pending(display);
        wl_display_flush(display);
        int timeout = -1;
        if (!owner.requests.empty())
            timeout = int(std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                     owner.requests.front().due - Clock::now())
                                                     .count()));
        pollfd events{fd, POLLIN, 0};
        if (::poll(&events, 1, timeout) > 0) {
            if (wl_display_read_events(display) < 0) return 1;
        } else {
            wl_display_cancel_read(display);
        }
        if (wl_display_dispatch_pending(display) < 0) return 1;
        while (!owner.requests.empty() && owner.requests.front().due <= Clock::now()) {
            answer(owner.requests.front());
            owner.requests.pop_front();
        }
    }
    zwlr_data_control_source_v1_destroy(source);
    wl_display_disconnect(display);
    return 0;
}
