/*
 * Takes over the clipboard and primary selection from a hand-over and serves them by blocking on
 * its own Wayland connection. Registry events fill in the seat and manager, then device events
 * record what is currently offered, and a source is created for each of the two whose offered
 * types still match the hand-over. From then on the dispatch loop drives everything: send requests
 * start writer threads, and a cancelled event clears a source's proxy, which is the state the
 * answer and the loop both read. Index 0 means the clipboard and 1 the primary selection
 * throughout.
 */
#include "Platform/Desktop/Wayland/DataControlHolder.h"

#include "Platform/Desktop/Wayland/DataControlClipboardBackend.h"

#include "wlr-data-control-unstable-v1-client-protocol.h"

#include <wayland-client.h>

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <list>
#include <map>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

namespace Platform::Desktop {

namespace {

struct Holder {
    zwlr_data_control_manager_v1* manager = nullptr;
    unsigned version = 0;
    wl_seat* seat = nullptr;
    // Offers by proxy with the MIME types announced so far. The types arrive before the event that
    // says whether the offer is the clipboard or the selection, so they are collected here first.
    std::map<zwlr_data_control_offer_v1*, std::set<std::string>> offers;
    zwlr_data_control_offer_v1* current[2] = {nullptr, nullptr};
    struct Source {
        // Points into the caller's hand-over, which therefore has to stay alive until the dispatch
        // loop has ended.
        const ClipboardSnapshot* content = nullptr;
        zwlr_data_control_source_v1* proxy = nullptr;
        std::list<std::thread>* writers = nullptr;
    };
    // The address of an element is the listener data of its source, so a Holder must not be copied
    // or moved once sources exist.
    Source sources[2];
    std::list<std::thread> writers;

    static void global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
        auto* self = static_cast<Holder*>(data);
        const std::string_view which(interface);
        if (which == wl_seat_interface.name && !self->seat) {
            self->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
        } else if (which == zwlr_data_control_manager_v1_interface.name && !self->manager) {
            // Binding above the advertised version is a protocol error, and above 2 nothing here
            // is used. Version 2 adds the primary selection, so an advertised 1 stays 1 and the
            // selection is skipped later.
            self->version = std::min<uint32_t>(version, 2);
            self->manager = static_cast<zwlr_data_control_manager_v1*>(
                wl_registry_bind(registry, name, &zwlr_data_control_manager_v1_interface, self->version));
        }
    }
    static void globalRemove(void*, wl_registry*, uint32_t) {}
    static constexpr wl_registry_listener registryListener{global, globalRemove};

    static void offerMime(void* data, zwlr_data_control_offer_v1* offer, const char* mime) {
        auto* self = static_cast<Holder*>(data);
        if (auto it = self->offers.find(offer); it != self->offers.end() && mime) it->second.insert(mime);
    }
    static constexpr zwlr_data_control_offer_v1_listener offerListener{offerMime};

    // Makes the offer the current one for this index, null meaning empty, and destroys the offers
    // neither index refers to. If A was the clipboard and B replaces it, A goes, unless A is also
    // the current selection.
    void settle(int which, zwlr_data_control_offer_v1* offer) {
        current[which] = offer;
        for (auto it = offers.begin(); it != offers.end();) {
            if (it->first != current[0] && it->first != current[1]) {
                zwlr_data_control_offer_v1_destroy(it->first);
                it = offers.erase(it);
            } else {
                ++it;
            }
        }
    }
    static void dataOffer(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
        auto* self = static_cast<Holder*>(data);
        // Creates the empty type set before any MIME event for this offer is dispatched, because
        // offerMime ignores offers it does not find.
        self->offers[offer];
        zwlr_data_control_offer_v1_add_listener(offer, &offerListener, self);
    }
    static void selection(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
        static_cast<Holder*>(data)->settle(0, offer);
    }
    static void primarySelection(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
        static_cast<Holder*>(data)->settle(1, offer);
    }
    static void finished(void*, zwlr_data_control_device_v1*) {}
    static constexpr zwlr_data_control_device_v1_listener deviceListener{dataOffer, selection, finished,
                                                                         primarySelection};

    static void send(void* data, zwlr_data_control_source_v1*, const char* mime, int32_t fd) {
        auto* source = static_cast<Source*>(data);
        for (const auto& [format, bytes] : source->content->formats) {
            // On a match the descriptor passes to the thread, where writeToReader closes it. The
            // bytes are captured by value, so the thread does not refer back to the hand-over.
            if (format != QString::fromUtf8(mime)) continue;
            // A slow reader never holds up the others.
            source->writers->emplace_back([fd, bytes] { writeToReader(fd, bytes); });
            return;
        }
        // No format matched: closing the descriptor gives the reader an end of file instead of an
        // endless wait.
        close(fd);
    }
    // Sent when another client replaces this source. The null proxy is what lets the dispatch loop
    // end and keeps the cleanup from destroying the source twice.
    static void cancelled(void* data, zwlr_data_control_source_v1* proxy) {
        auto* source = static_cast<Source*>(data);
        zwlr_data_control_source_v1_destroy(proxy);
        source->proxy = nullptr;
    }
    static constexpr zwlr_data_control_source_v1_listener sourceListener{send, cancelled};

    // The clipboard (or the selection) still offers exactly the types handed over.
    bool stillHanded(int which, const ClipboardSnapshot& content) const {
        // An empty clipboard has a null current offer, which is never a key of the map, so it
        // counts as changed and is not taken. Comparing sets ignores order and duplicates, but one
        // type more or less makes the answer false.
        auto it = offers.find(current[which]);
        if (it == offers.end()) return false;
        std::set<std::string> handed;
        for (const auto& [format, bytes] : content.formats) handed.insert(format.toStdString());
        return it->second == handed;
    }
};

} // namespace

void holdDataControlSelection(const ClipboardHandOver& handOver, const std::function<void(HolderAnswer)>& taken,
                              const std::string& display) {
    // A reader that closes its end early must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    // A null name makes libwayland choose the display from the environment.
    wl_display* connection = wl_display_connect(display.empty() ? nullptr : display.c_str());
    if (!connection) {
        taken({});
        return;
    }
    Holder holder;
    wl_registry* registry = wl_display_get_registry(connection);
    wl_registry_add_listener(registry, &Holder::registryListener, &holder);
    zwlr_data_control_device_v1* device = nullptr;
    // The first round trip delivers the globals, so manager and seat can be judged only after it.
    if (wl_display_roundtrip(connection) >= 0 && holder.manager && holder.seat) {
        device = zwlr_data_control_manager_v1_get_data_device(holder.manager, holder.seat);
        zwlr_data_control_device_v1_add_listener(device, &Holder::deviceListener, &holder);
        // The device's first events tell what the clipboard and the selection offer now.
        if (wl_display_roundtrip(connection) >= 0) {
            for (int which : {0, 1}) {
                const auto& given = which ? handOver.selection : handOver.clipboard;
                if (!given || given->isEmpty() || (which && holder.version < 2) || !holder.stillHanded(which, *given))
                    continue;
                auto& source = holder.sources[which];
                source.content = &*given;
                source.writers = &holder.writers;
                source.proxy = zwlr_data_control_manager_v1_create_data_source(holder.manager);
                zwlr_data_control_source_v1_add_listener(source.proxy, &Holder::sourceListener, &source);
                for (const auto& [format, bytes] : given->formats)
                    zwlr_data_control_source_v1_offer(source.proxy, format.toUtf8().constData());
                if (which)
                    zwlr_data_control_device_v1_set_primary_selection(device, source.proxy);
                else
                    zwlr_data_control_device_v1_set_selection(device, source.proxy);
            }
            // Waits until the compositor has processed the requests, so that a cancellation sent
            // meanwhile has already cleared its proxy when the answer is built.
            wl_display_roundtrip(connection);
        }
    }
    // Also reached when nothing could be taken; both flags are then false and the loop below ends
    // at once.
    taken(HolderAnswer{holder.sources[0].proxy != nullptr, holder.sources[1].proxy != nullptr});
    // Served until each is taken over by another program.
    while ((holder.sources[0].proxy || holder.sources[1].proxy) && wl_display_dispatch(connection) >= 0) {
    }
    // Proxies have to be destroyed while the connection still exists, hence before the disconnect.
    for (auto& source : holder.sources)
        if (source.proxy) zwlr_data_control_source_v1_destroy(source.proxy);
    for (auto& [offer, types] : holder.offers) zwlr_data_control_offer_v1_destroy(offer);
    if (device) zwlr_data_control_device_v1_destroy(device);
    if (holder.manager) zwlr_data_control_manager_v1_destroy(holder.manager);
    if (holder.seat) wl_seat_destroy(holder.seat);
    wl_registry_destroy(registry);
    wl_display_disconnect(connection);
    // Destroying a joinable thread would terminate the process. The writers use their own
    // descriptors and bytes, so they may finish after the disconnect.
    for (auto& writer : holder.writers) writer.join();
}

} // namespace Platform::Desktop
