/*
 * Keeps a connection to the Wayland compositor together with the clipboard, key and input-method
 * roads built on it, and makes it again after growing pauses when it breaks. connect starts an
 * attempt; stateChanged turns its outcome into a new set of roads or an empty one, swapped in
 * under mutex_. The wrappers for clipboard and keys use a road where one stands and their fallback
 * otherwise; the input method has no fallback. Keys are looked up anew for each call, but the
 * clipboard is chosen at a snapshot and kept until the next.
 */
#include "Platform/Desktop/Wayland/WaylandRoads.h"

#include "Platform/Desktop/Wayland/DataControlClipboardBackend.h"
#include "Platform/Desktop/Wayland/InputMethodTextTarget.h"
#include "Platform/Desktop/Wayland/WlrConnection.h"

#include <algorithm>
#include <cstdio>

namespace Platform::Desktop {

// Tries to connect at once. The timer is single-shot, so each further attempt has to be scheduled
// by the failure of the one before.
WaylandRoads::WaylandRoads(std::string display, MakeKeys makeKeys, std::chrono::milliseconds firstPause,
                           std::chrono::milliseconds longestPause)
    : display_(std::move(display)), makeKeys_(std::move(makeKeys)), firstPause_(firstPause),
      longestPause_(longestPause), pause_(firstPause) {
    retry_.setSingleShot(true);
    QObject::connect(&retry_, &QTimer::timeout, [this] { connect(); });
    connect();
}

// The connection's callback holds alive_ only weakly: once this object is gone its lock fails, and
// it returns before touching a member.
WaylandRoads::~WaylandRoads() {
    *alive_ = false;
}

// Stores the new connection without any roads yet; they follow when it reports ready.
void WaylandRoads::connect() {
    auto connection = WlrConnection::start(display_);
    {
        // Must come before the handler is set, since the handler recognises its own connection by
        // comparing it with the one in made_.
        std::lock_guard guard(mutex_);
        made_ = Made{connection, nullptr, nullptr, nullptr};
    }
    std::weak_ptr<bool> alive = alive_;
    // Serves for comparison only. A shared pointer in the callback would make the connection hold
    // itself.
    WlrConnection* raw = connection.get();
    connection->onStateChange([this, alive, raw](WlrConnection::State) {
        if (!alive.lock()) return;
        {
            std::lock_guard guard(mutex_);
            if (made_.connection.get() != raw) return; // an earlier connection's late word
        }
        // Called after the guard's scope has ended, because stateChanged takes mutex_ itself.
        stateChanged();
    });
    // An attempt may have failed before the handler was in place. Without this look no retry would
    // be scheduled for it.
    if (connection->state() == WlrConnection::State::broken) stateChanged();
}

// Acts on ready and broken; in other states it leaves everything as it is.
void WaylandRoads::stateChanged() {
    std::shared_ptr<WlrConnection> connection;
    {
        std::lock_guard guard(mutex_);
        connection = made_.connection;
    }
    if (!connection) return;
    if (connection->state() == WlrConnection::State::ready) {
        // The new set is built in a local and swapped in whole, so readers do not see half of it,
        // and the mutex is not held while the roads are made.
        Made made{connection, nullptr, nullptr, nullptr};
        std::string offered;
        auto add = [&offered](const char* road) { offered += (offered.empty() ? "" : ", ") + std::string(road); };
        if (connection->dataControlManager() && connection->seat()) {
            auto clipboard = std::make_shared<DataControlClipboardBackend>(connection);
            // The backend object can exist and still be unusable; then made.clipboard stays null
            // and the fallback clipboard serves.
            if (clipboard->isAvailable()) {
                made.clipboard = clipboard;
                add("data control");
            }
        }
        if (connection->inputMethodManager() && connection->seat()) {
            made.inputMethod = std::make_shared<InputMethodTextTarget>(connection);
            add("input method");
        }
        // Comes last because the maker is given the set with the clipboard and input method
        // already in it. It may return null, which leaves the keys to the fallback.
        if (makeKeys_) made.keys = makeKeys_(made);
        if (made.keys) add(std::string(toString(made.keys->road())).c_str());
        {
            std::lock_guard guard(mutex_);
            made_ = made;
            ready_ = true;
        }
        // The next loss starts again from the shortest pause, and its failures may be logged
        // again.
        pause_ = firstPause_;
        failureLogged_ = false;
        std::printf("[Parlandio] The Wayland compositor answered; its roads: %s\n",
                    offered.empty() ? "none for this program" : offered.c_str());
        std::fflush(stdout);
        tell();
        return;
    }
    if (connection->state() != WlrConnection::State::broken) return;
    // Read before it is cleared below: it tells a lost connection from one that was never made,
    // both for the message and for whether listeners hear of it.
    const bool wasReady = ready_;
    {
        std::lock_guard guard(mutex_);
        // The roads made on it go with it; whoever still uses one holds it until done.
        made_ = Made{};
        ready_ = false;
    }
    // A loss is logged each time, but of a row of failed attempts only the first, so that the
    // retries do not fill the log.
    if (wasReady || !failureLogged_) {
        std::printf("[Parlandio] Wayland connection %s (%s); the X11 roads serve until it is made again, "
                    "tried again after pauses from %lld s up to %lld s\n",
                    wasReady ? "lost" : "not made", connection->failure().c_str(),
                    static_cast<long long>(pause_.count() / 1000),
                    static_cast<long long>(longestPause_.count() / 1000));
        std::fflush(stdout);
        failureLogged_ = true;
    }
    scheduleRetry();
    // A failed attempt that follows another changes nothing for the listeners, so they hear only
    // of the loss itself.
    if (wasReady) tell();
}

// Waits for the present pause, then doubles it for the next time. With a first pause of 2 s and a
// longest of 10 s the waits are 2, 4, 8, 10 and 10 s.
void WaylandRoads::scheduleRetry() {
    retry_.start(pause_);
    pause_ = std::min(pause_ * 2, longestPause_);
}

void WaylandRoads::tell() {
    if (changed_) changed_();
}

bool WaylandRoads::ready() const {
    std::lock_guard guard(mutex_);
    return ready_;
}

// Hands out a shared pointer, so the caller can finish with the road even if the set is replaced
// meanwhile. The same holds for keys and inputMethod.
std::shared_ptr<DataControlClipboardBackend> WaylandRoads::clipboard() const {
    std::lock_guard guard(mutex_);
    return made_.clipboard;
}

std::shared_ptr<KeystrokeSink> WaylandRoads::keys() const {
    std::lock_guard guard(mutex_);
    return made_.keys;
}

std::shared_ptr<InputMethodTextTarget> WaylandRoads::inputMethod() const {
    std::lock_guard guard(mutex_);
    return made_.inputMethod;
}

// --- the clipboard ---

WaylandClipboard::WaylandClipboard(std::shared_ptr<WaylandRoads> roads, std::unique_ptr<ClipboardBackend> fallback)
    : roads_(std::move(roads)), fallback_(std::move(fallback)) {}

// Called only when a snapshot is taken. The calls that follow, such as putText, holdsToken and
// restore, must reach the clipboard that was read, or the saved content would be put back into
// another one, even if the roads change in between.
void WaylandClipboard::choose() {
    auto clipboard = roads_->clipboard();
    if (clipboard && clipboard->isAvailable()) {
        active_ = clipboard;
    } else {
        active_.reset();
    }
}

// Before the first snapshot active_ is empty, so calls go to the fallback.
ClipboardBackend& WaylandClipboard::current() const {
    return active_ ? *active_ : *fallback_;
}

ClipboardSnapshot WaylandClipboard::snapshot() {
    choose();
    return current().snapshot();
}

void WaylandClipboard::snapshotAsync(OnSnapshot done) {
    // Chosen at the start and not when the snapshot arrives, so the answer comes from the
    // clipboard that the later calls use.
    choose();
    current().snapshotAsync(std::move(done));
}

void WaylandClipboard::putText(const std::string& text, const std::string& token, OnServed onServed,
                               bool alsoSelection) {
    current().putText(text, token, std::move(onServed), alsoSelection);
}

bool WaylandClipboard::namesFetchesBy(Reader client) const {
    return current().namesFetchesBy(client);
}

bool WaylandClipboard::holdsToken(const std::string& token) {
    return current().holdsToken(token);
}

void WaylandClipboard::restore(const ClipboardSnapshot& snapshot) {
    current().restore(snapshot);
}

void WaylandClipboard::whenSettled(std::function<void()> done) {
    current().whenSettled(std::move(done));
}

bool WaylandClipboard::onlyX11Windows() const {
    return current().onlyX11Windows();
}

bool WaylandClipboard::canSetSelection() const {
    return current().canSetSelection();
}

ClipboardSnapshot WaylandClipboard::selectionSnapshot() {
    return current().selectionSnapshot();
}

void WaylandClipboard::selectionSnapshotAsync(OnSnapshot done) {
    current().selectionSnapshotAsync(std::move(done));
}

bool WaylandClipboard::selectionHoldsToken(const std::string& token) {
    return current().selectionHoldsToken(token);
}

void WaylandClipboard::restoreSelection(const ClipboardSnapshot& snapshot) {
    current().restoreSelection(snapshot);
}

void WaylandClipboard::handOverBeforeQuit() {
    // The X clipboard may still hold a dictation from before the Wayland one was reached.
    if (active_) active_->handOverBeforeQuit();
    // Runs in either case, not just where no Wayland clipboard is active.
    fallback_->handOverBeforeQuit();
}

// --- the keys ---

WaylandKeys::WaylandKeys(std::shared_ptr<WaylandRoads> roads, std::unique_ptr<KeystrokeSink> fallback)
    : roads_(std::move(roads)), fallback_(std::move(fallback)) {}

// The reference does not own the sink, so it is meant for calls that are done when they return.
// Those that answer later take the shared pointer and keep it in their callback.
KeystrokeSink& WaylandKeys::current() const {
    if (auto keys = roads_->keys()) {
        // The roads hold it for as long as they stand, and a broken one answers false.
        return *keys;
    }
    return *fallback_;
}

bool WaylandKeys::keysHeld() {
    return current().keysHeld();
}

// Kept as well as passed on, because a sink made after a reconnect has not heard of these keys;
// pasteKeysForFocus tells it.
void WaylandKeys::setChordKeys(const std::vector<std::uint32_t>& keysyms) {
    chordKeys_ = keysyms;
    fallback_->setChordKeys(keysyms);
    if (auto keys = roads_->keys()) keys->setChordKeys(keysyms);
}

void WaylandKeys::learnFocus(std::function<void(bool known)> told) {
    if (auto road = roads_->keys()) {
        // The callback captures road so that the sink lasts until its answer has come, even when
        // the roads are replaced before that.
        road->learnFocus([road, told = std::move(told)](bool known) { told(known); });
        return;
    }
    fallback_->learnFocus(std::move(told));
}

std::optional<std::uint64_t> WaylandKeys::focusedWindow() {
    return current().focusedWindow();
}

std::optional<std::uint64_t> WaylandKeys::focusedClient() {
    return current().focusedClient();
}

std::optional<std::vector<std::string>> WaylandKeys::focusedApplication() {
    return current().focusedApplication();
}

KeystrokeSink::PasteKeys WaylandKeys::pasteKeysForFocus(bool selectionSettable) {
    auto keys = roads_->keys();
    // Each new sink is told once. chordKeysTold_ owns the sink it names, so a later one cannot
    // turn up at the same address and be taken for it.
    if (keys && keys.get() != chordKeysTold_.get() && !chordKeys_.empty()) {
        // Made after the hot keys were told: it learns them before its first chord.
        keys->setChordKeys(chordKeys_);
        chordKeysTold_ = keys;
    }
    return current().pasteKeysForFocus(selectionSettable);
}

InsertionRoad WaylandKeys::road() const {
    return current().road();
}

// The road is picked once, at the start: a chord that fails on it is reported as false and not
// sent again through the fallback.
void WaylandKeys::sendPaste(PasteKeys keys, std::function<void(bool)> sent) {
    // Held until the answer came, also where the roads change meanwhile.
    if (auto road = roads_->keys()) {
        road->sendPaste(keys, [road, sent = std::move(sent)](bool ok) { sent(ok); });
        return;
    }
    fallback_->sendPaste(keys, std::move(sent));
}

void WaylandKeys::whenDesktopAnswers(std::function<void()> answered) {
    if (auto road = roads_->keys()) {
        // Holds the road in the callback as sendPaste does.
        road->whenDesktopAnswers([road, answered = std::move(answered)] { answered(); });
        return;
    }
    fallback_->whenDesktopAnswers(std::move(answered));
}

HeldKeyClosure WaylandKeys::takeHeldKeyClosure() {
    return current().takeHeldKeyClosure();
}

// --- the input method ---

bool WaylandInputMethod::replaceSelection(const std::string& text) {
    // The local pointer keeps the target for the length of the call. Without an input method the
    // result is false, as for a replacement that failed.
    auto method = roads_->inputMethod();
    return method && method->replaceSelection(text);
}

EditableTextTarget::CaretCheck WaylandInputMethod::selectBeforeCaret(const std::string& text) {
    auto method = roads_->inputMethod();
    // Without an input method nothing can be said about the text before the caret, so the answer
    // is unknown.
    return method ? method->selectBeforeCaret(text) : CaretCheck::unknown;
}

std::optional<std::string> WaylandInputMethod::characterBeforeInsertion() {
    auto method = roads_->inputMethod();
    return method ? method->characterBeforeInsertion() : std::nullopt;
}

} // namespace Platform::Desktop
