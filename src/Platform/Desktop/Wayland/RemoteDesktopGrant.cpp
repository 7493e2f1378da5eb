#include "Platform/Desktop/Wayland/RemoteDesktopGrant.h"

#include <utility>

namespace Platform::Desktop {

void RemoteDesktopGrant::starting(const std::string& token) {
    state = State::asking;
    restoring = !token.empty();
    pressUnanswered = false;
    error.clear();
}

void RemoteDesktopGrant::started(std::uint32_t response, std::optional<std::uint32_t> devices,
                                 std::optional<std::string> newToken) {
    if (response != responseSuccess) {
        requestAnswered(response);
        return;
    }
    if (!devices || !(*devices & keyboardDevice)) {
        // A session without the keyboard cannot paste: as good as a refusal.
        state = State::refused;
        restoreToken.clear();
        return;
    }
    state = State::active;
    // A token serves one start; the portal hands out the next one with every start. A portal that
    // remembers nothing hands out none, and an old token must not be offered again.
    restoreToken = newToken.value_or(std::string());
}

void RemoteDesktopGrant::requestAnswered(std::uint32_t response) {
    if (response == responseSuccess) return;
    if (response == responseCancelled) {
        // The user said no: the token that led here is not offered again, so no later start asks.
        state = State::refused;
        restoreToken.clear();
        return;
    }
    // Ended some other way: the portal or its dialog gave up.
    state = State::failed;
    error = "Anfrage abgebrochen";
}

void RemoteDesktopGrant::failedWith(std::string message) {
    state = State::failed;
    error = std::move(message);
}

void RemoteDesktopGrant::ended() {
    if (state == State::active || state == State::asking) state = State::ended;
}

void RemoteDesktopGrant::closedForHeldKey(bool byUnansweredPress) {
    if (state != State::active) return;
    state = State::keyHeld;
    pressUnanswered = byUnansweredPress;
}

} // namespace Platform::Desktop
