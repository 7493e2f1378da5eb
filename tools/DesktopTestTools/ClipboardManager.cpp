// A clipboard manager for the desktop tests, working as the desktops' own do: it copies CLIPBOARD
// and PRIMARY each time their owner changes (both fetches may be under way at once), answers the
// clipboard-manager protocol (an owner that quits asks CLIPBOARD_MANAGER to convert SAVE_TARGETS,
// and the manager fetches the clipboard before it answers), and takes the clipboard over with what
// it kept once the owner has gone.
//
// Every event is one line on standard output:
//   ready | copied CLIPBOARD <text> | copied PRIMARY <text> | saved <text> | took over <text> |
//   no answer <selection>
// With "--signal-on-copy PID TEXT" it sends SIGTERM to PID as soon as it has copied TEXT, and says
// "signal <ms>": when, on the steady clock in milliseconds.
// With "--save-every-format MS" a save takes every target the owner lists, each asked MS after the
// answer to the one before (a loaded manager), with its type and unit; it says
// "saved format <target> <type> <unit> <bytes>" for each, "saved formats <count>" at the end, and
// once the owner has gone serves them all as they were ("took over formats <count>").
#include "XcbTool.h"

#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <poll.h>
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using ParlandioTest::internAtom;
using ParlandioTest::sayLine;

using Clock = std::chrono::steady_clock;
// An owner that leaves a request unanswered this long is given up.
constexpr auto answerWait = std::chrono::seconds(5);

xcb_connection_t* connection = nullptr;

xcb_window_t window = XCB_NONE;

// Filled by position in main, so the order of these members and of the internAtom calls there must
// stay the same.
struct Atoms {
    xcb_atom_t clipboard, manager, saveTargets, targets, utf8, incr, timestamp, multiple;
} atoms;

// A save request: the quitting owner waits for its answer.
struct SaveRequest {
    xcb_window_t requestor;
    xcb_atom_t property;
};

// One conversion of a selection at a time: its targets, then its text.
struct Fetch {
    const char* name;
    xcb_atom_t selection;
    // Each fetch has a property of its own, so the answers of a CLIPBOARD and a PRIMARY fetch that
    // overlap cannot overwrite each other on the one window.
    xcb_atom_t property;
    // A fetch goes idle, targets, text, idle; a refusal or a passed deadline ends it early from
    // either waiting step.
    enum class Step { idle, targets, text } step = Step::idle;
    Clock::time_point deadline;
    bool again = false;                 // the owner changed while a fetch was under way
    std::optional<SaveRequest> saving;  // this fetch answers a save request
    // A save request that came in and has no fetch yet; start moves it to `saving`, so it is
    // answered by a fetch begun after the request.
    std::optional<SaveRequest> pendingSave;
};

Fetch clipboardFetch{"CLIPBOARD", XCB_NONE, XCB_NONE};
Fetch primaryFetch{"PRIMARY", XCB_ATOM_PRIMARY, XCB_NONE};

// One saved target: its bytes as the owner gave them.
struct Saved {
    xcb_atom_t target, type;
    // Bits per item (8, 16 or 32), needed to give the bytes back with the right item count.
    std::uint8_t unit;
    std::vector<std::uint8_t> bytes;
};
// A save of every format, one after the other.
struct SaveAll {
    bool on = false;
    std::chrono::milliseconds late{0};
    std::optional<SaveRequest> request;
    std::vector<xcb_atom_t> targets; // still to ask
    // While this is none, the save waits for askAt; otherwise it waits for an answer until
    // deadline.
    xcb_atom_t asked = XCB_NONE;
    Clock::time_point askAt, deadline;
    // `saving` becomes `kept` only when the save ends well, so a failed one leaves the earlier
    // formats as they were.
    std::vector<Saved> saving, kept;
    bool holds = false;
    xcb_atom_t property = XCB_NONE;
} saveAll;

std::string kept;           // what the clipboard held last: served once its owner has gone
bool holdsClipboard = false;
pid_t signalPid = 0;
std::string signalText;

// Only sends the request; the owner's answer arrives later as a SelectionNotify event, which main
// hands to answered. The flush is needed because the request would otherwise stay in xcb's buffer
// while main sleeps in poll.
void convert(Fetch& fetch, xcb_atom_t target) {
    xcb_convert_selection(connection, window, fetch.selection, target, fetch.property, XCB_CURRENT_TIME);
    xcb_flush(connection);
    fetch.deadline = Clock::now() + answerWait;
}

void start(Fetch& fetch) {
    fetch.again = false;
    fetch.saving = std::exchange(fetch.pendingSave, std::nullopt);
    fetch.step = Fetch::Step::targets;
    convert(fetch, atoms.targets);
}

void notify(xcb_window_t requestor, xcb_atom_t selection, xcb_atom_t target, xcb_atom_t property,
            xcb_timestamp_t time) {
    xcb_selection_notify_event_t event{};
    event.response_type = XCB_SELECTION_NOTIFY;
    event.requestor = requestor;
    event.selection = selection;
    event.target = target;
    event.property = property;
    event.time = time;
    xcb_send_event(connection, 0, requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
    xcb_flush(connection);
}

// The fetch is over, with the text or without.
void finish(Fetch& fetch, const std::optional<std::string>& text) {
    fetch.step = Fetch::Step::idle;
    if (text) {
        sayLine(std::string("copied ") + fetch.name + " " + *text);
        if (fetch.selection == atoms.clipboard) kept = *text;
        if (signalPid > 0 && *text == signalText) {
            ::kill(signalPid, SIGTERM);
            signalPid = 0;
            sayLine("signal " + std::to_string(ParlandioTest::steadyMilliseconds()));
        }
    }
    // Answered after `kept` is set: the quitting owner may go as soon as it has the answer, and
    // ownerChanged then takes over with `kept`. Without text the answer names no property, which
    // means refused.
    if (fetch.saving) {
        if (text) sayLine("saved " + *text);
        notify(fetch.saving->requestor, atoms.manager, atoms.saveTargets,
               text ? fetch.saving->property : XCB_NONE, XCB_CURRENT_TIME);
        fetch.saving.reset();
    }
    // A change or a save that came during the fetch gets a fresh one. Several changes in between
    // set the same flag and so lead to one further fetch, which reads the newest content.
    if (fetch.again || fetch.pendingSave) start(fetch);
}

// Reads the property and deletes it in one request. The length counts 4-byte units, so 1 << 20
// allows 4 MiB; the server deletes only when nothing is left beyond that. `type` is XCB_NONE when
// there was no reply or no such property.
std::vector<std::uint8_t> takeProperty(xcb_atom_t property, xcb_atom_t* type) {
    auto* reply = xcb_get_property_reply(
        connection, xcb_get_property(connection, 1, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 20),
        nullptr);
    std::vector<std::uint8_t> bytes;
    *type = XCB_NONE;
    if (!reply) return bytes;
    *type = reply->type;
    const auto* data = static_cast<const std::uint8_t*>(xcb_get_property_value(reply));
    bytes.assign(data, data + xcb_get_property_value_length(reply));
    std::free(reply);
    return bytes;
}

void answered(Fetch& fetch, const xcb_selection_notify_event_t& event) {
    if (fetch.step == Fetch::Step::idle) return;
    if (event.property == XCB_NONE) {
        finish(fetch, std::nullopt);
        return;
    }
    xcb_atom_t type;
    const auto bytes = takeProperty(event.property, &type);
    if (fetch.step == Fetch::Step::targets) {
        bool text = false;
        // TARGETS is a list of 32-bit atoms: 12 bytes give three, at offsets 0, 4 and 8, and a
        // remainder shorter than 4 is left out.
        for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
            xcb_atom_t target;
            std::memcpy(&target, bytes.data() + i, 4);
            text = text || target == atoms.utf8;
        }
        if (!text) {
            finish(fetch, std::nullopt);
            return;
        }
        fetch.step = Fetch::Step::text;
        convert(fetch, atoms.utf8);
        return;
    }
    // Texts too large for one property come in parts; the tests' texts are short.
    if (type == atoms.incr) {
        finish(fetch, std::nullopt);
        return;
    }
    finish(fetch, std::string(bytes.begin(), bytes.end()));
}

std::string nameOf(xcb_atom_t atom) {
    auto* reply = xcb_get_atom_name_reply(connection, xcb_get_atom_name(connection, atom), nullptr);
    std::string name = reply ? std::string(xcb_get_atom_name_name(reply), std::size_t(xcb_get_atom_name_name_length(reply))) : "";
    std::free(reply);
    return name;
}

// Only sets the time; saveAllTurn sends the request once it has come. With MS at 200, the TARGETS
// request goes out no sooner than 200 ms after the save request, and each format no sooner than
// 200 ms after the answer before it.
void askNextSaved() {
    saveAll.asked = XCB_NONE;
    saveAll.askAt = Clock::now() + saveAll.late;
}

// Ends the save either way and answers its request, which must be set. The lines are printed and
// `kept` is filled before the answer, since the owner may quit on getting it.
void endSaveAll(bool saved) {
    if (saved) {
        for (const Saved& format : saveAll.saving)
            sayLine("saved format " + nameOf(format.target) + " " + nameOf(format.type) + " " +
                    std::to_string(format.unit) + " " + std::to_string(format.bytes.size()));
        sayLine("saved formats " + std::to_string(saveAll.saving.size()));
        saveAll.kept = std::move(saveAll.saving);
    } else {
        sayLine("no answer CLIPBOARD");
    }
    saveAll.saving.clear();
    saveAll.targets.clear();
    notify(saveAll.request->requestor, atoms.manager, atoms.saveTargets, saved ? saveAll.request->property : XCB_NONE,
           XCB_CURRENT_TIME);
    saveAll.request.reset();
}

// The owner answered the save's current request.
void savedAnswer(const xcb_selection_notify_event_t& event) {
    const xcb_atom_t asked = saveAll.asked;
    // Cleared first, so that main no longer counts a SelectionNotify as this save's answer until
    // the next request is sent.
    saveAll.asked = XCB_NONE;
    std::vector<std::uint8_t> bytes;
    xcb_atom_t type = XCB_NONE;
    std::uint8_t unit = 8;
    if (event.property != XCB_NONE) {
        auto* reply = xcb_get_property_reply(
            connection, xcb_get_property(connection, 1, window, saveAll.property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 22),
            nullptr);
        if (reply) {
            type = reply->type;
            unit = reply->format;
            const auto* data = static_cast<const std::uint8_t*>(xcb_get_property_value(reply));
            bytes.assign(data, data + xcb_get_property_value_length(reply));
        }
        std::free(reply);
    }
    if (asked == atoms.targets) {
        // Without the list of targets nothing can be saved, so a refusal or another type ends the
        // whole save as failed. A single format that is refused later is only left out.
        if (type != XCB_ATOM_ATOM) {
            endSaveAll(false);
            return;
        }
        for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
            xcb_atom_t target;
            std::memcpy(&target, bytes.data() + i, 4);
            // These four belong to the protocol and are not content to keep. From TARGETS,
            // TIMESTAMP, UTF8_STRING and text/html the last two are queued.
            if (target != atoms.targets && target != atoms.timestamp && target != atoms.multiple &&
                target != atoms.saveTargets)
                saveAll.targets.push_back(target);
        }
    } else if (event.property != XCB_NONE && type != XCB_NONE && type != atoms.incr) {
        // Refused targets, and those the owner would send in parts (INCR), never get here; the
        // save goes on without them.
        saveAll.saving.push_back({asked, type, unit, std::move(bytes)});
    }
    // saveAllTurn takes a target off the list when it asks, so an empty list here means the last
    // one has been answered. It also ends a save whose owner listed nothing to keep, with a count
    // of 0.
    if (saveAll.targets.empty()) {
        endSaveAll(true);
        return;
    }
    askNextSaved();
}

// Asks the next target of a save once it is due.
void saveAllTurn() {
    if (!saveAll.request) return;
    const auto now = Clock::now();
    if (saveAll.asked != XCB_NONE) {
        if (now >= saveAll.deadline) endSaveAll(false);
        return;
    }
    if (now < saveAll.askAt) return;
    // Both lists are empty only at the start of a save, and that is when TARGETS is asked for.
    // With UTF8_STRING and text/html queued by its answer, the next two requests ask for them in
    // this order.
    saveAll.asked = saveAll.targets.empty() && saveAll.saving.empty() ? atoms.targets : saveAll.targets.front();
    if (saveAll.asked != atoms.targets) saveAll.targets.erase(saveAll.targets.begin());
    xcb_convert_selection(connection, window, atoms.clipboard, saveAll.asked, saveAll.property, XCB_CURRENT_TIME);
    xcb_flush(connection);
    saveAll.deadline = now + answerWait;
}

void reply(const xcb_selection_request_event_t& request, bool given) {
    const xcb_atom_t property = request.property != XCB_NONE ? request.property : request.target;
    notify(request.requestor, request.selection, request.target, given ? property : XCB_NONE, request.time);
}

void requested(const xcb_selection_request_event_t& request) {
    const xcb_atom_t property = request.property != XCB_NONE ? request.property : request.target;
    // This case must come before the plain save further down, which tests the same selection and
    // target and would answer after copying the text alone.
    if (request.selection == atoms.manager && request.target == atoms.saveTargets && saveAll.on) {
        if (saveAll.request) {
            reply(request, false);
            return;
        }
        saveAll.request = SaveRequest{request.requestor, request.property};
        saveAll.saving.clear();
        saveAll.targets.clear();
        askNextSaved();
        return;
    }
    if (request.selection == atoms.clipboard && saveAll.holds) {
        bool given = false;
        if (request.target == atoms.targets) {
            std::vector<xcb_atom_t> list{atoms.targets};
            for (const Saved& format : saveAll.kept) list.push_back(format.target);
            xcb_change_property(connection, XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_ATOM, 32,
                                std::uint32_t(list.size()), list.data());
            given = true;
        }
        for (const Saved& format : saveAll.kept) {
            if (format.target != request.target) continue;
            // xcb counts items, not bytes: 12 bytes at unit 32 are 3 items. The unit is not 0
            // here, since savedAnswer stores no reply without a type.
            xcb_change_property(connection, XCB_PROP_MODE_REPLACE, request.requestor, property, format.type,
                                format.unit, std::uint32_t(format.bytes.size() / (format.unit / 8)),
                                format.bytes.data());
            given = true;
        }
        reply(request, given);
        return;
    }
    if (request.selection == atoms.manager && request.target == atoms.saveTargets) {
        Fetch& fetch = clipboardFetch;
        // With a fetch already running the request waits: finish then starts a new one for it, so
        // the text answered with is read after the request came.
        fetch.pendingSave = SaveRequest{request.requestor, request.property};
        if (fetch.step == Fetch::Step::idle) start(fetch);
        return;
    }
    if (request.target == atoms.targets) {
        std::vector<xcb_atom_t> list{atoms.targets};
        if (request.selection == atoms.manager) list.push_back(atoms.saveTargets);
        else list.push_back(atoms.utf8);
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_ATOM, 32,
                            std::uint32_t(list.size()), list.data());
        reply(request, true);
        return;
    }
    if (request.selection == atoms.clipboard && holdsClipboard && request.target == atoms.utf8) {
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, request.requestor, property, atoms.utf8, 8,
                            std::uint32_t(kept.size()), kept.data());
        reply(request, true);
        return;
    }
    reply(request, false);
}

void ownerChanged(const xcb_xfixes_selection_notify_event_t& event) {
    Fetch& fetch = event.selection == atoms.clipboard ? clipboardFetch : primaryFetch;
    // The manager's own takeover also raises this event. It has to be left out before the lines
    // below, which would otherwise clear the flag just set and make the window fetch from itself.
    if (event.owner == window) return;
    if (event.selection == atoms.clipboard) holdsClipboard = false;
    if (event.selection == atoms.clipboard) saveAll.holds = false;
    if (event.owner == XCB_NONE && saveAll.on) {
        if (event.selection != atoms.clipboard || saveAll.kept.empty()) return;
        xcb_set_selection_owner(connection, window, atoms.clipboard, XCB_CURRENT_TIME);
        xcb_flush(connection);
        saveAll.holds = true;
        sayLine("took over formats " + std::to_string(saveAll.kept.size()));
        return;
    }
    if (event.owner == XCB_NONE) {
        // The owner has gone (it quit, or gave the clipboard up): what was kept stays available.
        if (event.selection != atoms.clipboard || kept.empty()) return;
        xcb_set_selection_owner(connection, window, atoms.clipboard, XCB_CURRENT_TIME);
        xcb_flush(connection);
        holdsClipboard = true;
        sayLine("took over " + kept);
        return;
    }
    if (fetch.step == Fetch::Step::idle) {
        start(fetch);
    } else {
        // Starting over now would mix two conversions in one property, so the change is only noted
        // and finish fetches again.
        fetch.again = true;
    }
}

} // namespace

int main(int argc, char* argv[]) {
    for (int i = 1; i < argc; ++i) {
        // Both values must follow, or the option is passed over in silence. `i` moves past them so
        // that a TEXT which looks like an option is not read as one.
        if (std::strcmp(argv[i], "--signal-on-copy") == 0 && i + 2 < argc) {
            signalPid = pid_t(std::atol(argv[i + 1]));
            signalText = argv[i + 2];
            i += 2;
        } else if (std::strcmp(argv[i], "--save-every-format") == 0 && i + 1 < argc) {
            saveAll.on = true;
            saveAll.late = std::chrono::milliseconds(std::atol(argv[i + 1]));
            ++i;
        }
    }
    connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection)) return 1;
    const xcb_query_extension_reply_t* fixes = xcb_get_extension_data(connection, &xcb_xfixes_id);
    if (!fixes || !fixes->present) return 1;
    // XFixes expects a client to state its version before its other requests; the reply itself is
    // not needed, only freed.
    std::free(xcb_xfixes_query_version_reply(connection, xcb_xfixes_query_version(connection, 5, 0), nullptr));
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    window = xcb_generate_id(connection);
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
    atoms = {internAtom(connection, "CLIPBOARD"), internAtom(connection, "CLIPBOARD_MANAGER"), internAtom(connection, "SAVE_TARGETS"),
             internAtom(connection, "TARGETS"),   internAtom(connection, "UTF8_STRING"),       internAtom(connection, "INCR"),
             internAtom(connection, "TIMESTAMP"), internAtom(connection, "MULTIPLE")};
    saveAll.property = internAtom(connection, "PARLANDIO_MANAGER_SAVE");
    clipboardFetch.selection = atoms.clipboard;
    clipboardFetch.property = internAtom(connection, "PARLANDIO_MANAGER_CLIPBOARD");
    primaryFetch.property = internAtom(connection, "PARLANDIO_MANAGER_PRIMARY");
    xcb_set_selection_owner(connection, window, atoms.manager, XCB_CURRENT_TIME);
    const std::uint32_t changes = XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                  XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                  XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE;
    // Subscribed before the owners are looked up below, so a change in between still comes as an
    // event and is not missed.
    for (xcb_atom_t selection : {atoms.clipboard, xcb_atom_t(XCB_ATOM_PRIMARY)})
        xcb_xfixes_select_selection_input(connection, window, selection, changes);
    auto ownerOf = [](xcb_atom_t selection) {
        auto* reply = xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, selection), nullptr);
        const xcb_window_t owner = reply ? reply->owner : XCB_NONE;
        std::free(reply);
        return owner;
    };
    // Setting an owner gives no reply, so the server is asked who has the selection; the program
    // ends if it is not this window.
    if (ownerOf(atoms.manager) != window) return 1;
    // What the selections hold already is copied as well.
    for (Fetch* fetch : {&clipboardFetch, &primaryFetch})
        if (ownerOf(fetch->selection) != XCB_NONE) start(*fetch);
    sayLine("ready");

    const std::uint8_t fixesEvent = fixes->first_event + XCB_XFIXES_SELECTION_NOTIFY;
    while (!xcb_connection_has_error(connection)) {
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
            // The top bit marks events sent by other clients, as a selection owner's
            // SelectionNotify is: 159 becomes 31. Errors have type 0 and match no branch.
            const std::uint8_t type = event->response_type & 0x7f;
            if (type == fixesEvent) {
                ownerChanged(*reinterpret_cast<xcb_xfixes_selection_notify_event_t*>(event));
            } else if (type == XCB_SELECTION_NOTIFY) {
                const auto& notify = *reinterpret_cast<xcb_selection_notify_event_t*>(event);
                // A save's answer is known by its property. A refusal has none, so the second test
                // goes by the target asked for; the rest goes to the ordinary fetches.
                if (saveAll.request && saveAll.asked != XCB_NONE && notify.property == saveAll.property)
                    savedAnswer(notify);
                else if (saveAll.request && saveAll.asked != XCB_NONE && notify.property == XCB_NONE &&
                         notify.target == saveAll.asked)
                    savedAnswer(notify);
                else
                    answered(notify.selection == atoms.clipboard ? clipboardFetch : primaryFetch, notify);
            } else if (type == XCB_SELECTION_REQUEST) {
                requested(*reinterpret_cast<xcb_selection_request_event_t*>(event));
            }
            std::free(event);
        }
        // An owner that hangs sends no event to end its fetch, so the deadline is looked at on
        // each turn; finish may start the next fetch at once.
        for (Fetch* fetch : {&clipboardFetch, &primaryFetch}) {
            if (fetch->step != Fetch::Step::idle && Clock::now() >= fetch->deadline) {
                sayLine(std::string("no answer ") + fetch->name);
                finish(*fetch, std::nullopt);
            }
        }
        saveAllTurn();
        // At most 20 ms of sleep, so that deadlines and the delay of a save are looked at even
        // when the server sends nothing.
        pollfd descriptor{xcb_get_file_descriptor(connection), POLLIN, 0};
        ::poll(&descriptor, 1, 20);
    }
    return 0;
}
