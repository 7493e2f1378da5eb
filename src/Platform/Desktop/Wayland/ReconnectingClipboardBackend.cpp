/*
 * Forwards clipboard calls to the Wayland clipboard when there is one and to the fallback
 * otherwise. Only the constructor and snapshot() try to connect, so the calls that follow a
 * snapshot, such as putText() and restore(), reach the same backend until the next snapshot. An
 * attempt replaces the old Wayland clipboard, logs how it went and tells the onChange() listener
 * if the kind of clipboard in use changed.
 */
#include "Platform/Desktop/Wayland/ReconnectingClipboardBackend.h"

#include "Platform/Desktop/Wayland/DataControlClipboardBackend.h"
#include "Platform/Desktop/Wayland/WlrConnection.h"

#include <cstdio>

namespace Platform::Desktop {

ReconnectingClipboardBackend::ReconnectingClipboardBackend(std::string display,
                                                           std::unique_ptr<ClipboardBackend> fallback,
                                                           std::chrono::milliseconds firstBound,
                                                           std::chrono::milliseconds laterBound)
    : display_(std::move(display)), fallback_(std::move(fallback)), laterBound_(laterBound) {
    // No listener can be set yet, so the outcome of this first attempt has to be read from
    // isWayland().
    connect(firstBound);
}

// Defined here because the header only declares DataControlClipboardBackend, and destroying the
// unique_ptr needs the full type.
ReconnectingClipboardBackend::~ReconnectingClipboardBackend() = default;

void ReconnectingClipboardBackend::connect(std::chrono::milliseconds bound) {
    // Taken before the reset, which would otherwise make every successful reconnection look like a
    // change.
    const bool was = isWayland();
    wayland_.reset();
    if (auto connection = WlrConnection::connect(display_, bound)) {
        if (connection->dataControlManager()) {
            auto clipboard = std::make_unique<DataControlClipboardBackend>(connection);
            // A clipboard that reports itself unavailable is dropped, but offered_ stays true, so
            // the next snapshot tries again.
            if (clipboard->isAvailable()) wayland_ = std::move(clipboard);
        } else {
            // The compositor did answer, so this is final: offered_ is not set back and snapshot()
            // stops trying.
            offered_ = false;
            std::printf("[Parlandio] The compositor offers no data control: the X11 clipboard serves, "
                        "X11 windows only\n");
        }
    }
    if (!wayland_ && offered_)
        std::printf("[Parlandio] Wayland clipboard not reached (no answer within %lld ms); the X11 "
                    "clipboard serves X11 windows until the next paste tries again\n",
                    static_cast<long long>(bound.count()));
    if (wayland_ && !was) std::printf("[Parlandio] Wayland clipboard reached\n");
    std::fflush(stdout);
    // A lost connection replaced within the same call goes from true to true and is not reported;
    // one that could not be replaced is reported as false.
    if (isWayland() != was && changed_) changed_(isWayland());
}

ClipboardBackend& ReconnectingClipboardBackend::current() const {
    if (wayland_) return *wayland_;
    // The fallback is dereferenced unchecked, so the constructor has to be given one.
    return *fallback_;
}

ClipboardSnapshot ReconnectingClipboardBackend::snapshot() {
    // Covers both a clipboard never reached and one that has since become unavailable. The caller
    // waits through the attempt, hence the separate bound for later tries.
    if (offered_ && !(wayland_ && wayland_->isAvailable())) connect(laterBound_);
    return current().snapshot();
}

void ReconnectingClipboardBackend::putText(const std::string& text, const std::string& token,
                                           OnServed onServed, bool alsoSelection) {
    current().putText(text, token, std::move(onServed), alsoSelection);
}

bool ReconnectingClipboardBackend::namesFetchesBy(Reader client) const {
    return current().namesFetchesBy(client);
}

bool ReconnectingClipboardBackend::holdsToken(const std::string& token) {
    return current().holdsToken(token);
}

void ReconnectingClipboardBackend::restore(const ClipboardSnapshot& snapshot) {
    current().restore(snapshot);
}

bool ReconnectingClipboardBackend::onlyX11Windows() const {
    return current().onlyX11Windows();
}

bool ReconnectingClipboardBackend::canSetSelection() const {
    return current().canSetSelection();
}

ClipboardSnapshot ReconnectingClipboardBackend::selectionSnapshot() {
    return current().selectionSnapshot();
}

bool ReconnectingClipboardBackend::selectionHoldsToken(const std::string& token) {
    return current().selectionHoldsToken(token);
}

void ReconnectingClipboardBackend::restoreSelection(const ClipboardSnapshot& snapshot) {
    current().restoreSelection(snapshot);
}

void ReconnectingClipboardBackend::handOverBeforeQuit() {
    // The X clipboard may still hold a dictation from before the Wayland one was reached.
    if (wayland_) wayland_->handOverBeforeQuit();
    fallback_->handOverBeforeQuit();
}

} // namespace Platform::Desktop
