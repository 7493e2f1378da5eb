#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace Platform::Desktop {

// What the desktop portal granted for a remote-desktop session with the keyboard, and the restore
// token to keep for the next start. The portal's answers come in as events; the session itself
// lives in RemoteDesktopPortal.
struct RemoteDesktopGrant {
    enum class State {
        notAsked, // no session, and none was asked for
        asking,   // a start is under way: the desktop may be showing its dialog
        active,   // the session runs and takes keyboard input
        refused,  // the user (or the desktop) said no, or granted no keyboard
        failed,   // the portal answered with an error
        ended,    // the desktop ended the session (the user stopped it there)
        keyHeld,  // ended here: the desktop did not take a key's release in time, and no new
                  // session could start without asking the user
    };

    // The portal's answer codes of a request's Response.
    static constexpr std::uint32_t responseSuccess = 0;
    static constexpr std::uint32_t responseCancelled = 1;
    static constexpr std::uint32_t keyboardDevice = 1;

    State state = State::notAsked;
    // The start under way (or the last one) passed a restore token: the desktop was to restore an
    // earlier grant without asking.
    bool restoring = false;
    // The token for the next start; empty where there is none (never granted, refused, or a portal
    // that does not remember grants).
    std::string restoreToken;
    // The portal's error text while failed, in English, for the log.
    std::string error;
    // While keyHeld: the key was held by a press the portal never answered, not by a release it did
    // not take.
    bool pressUnanswered = false;

    // A start with the given token (empty: the desktop asks the user).
    void starting(const std::string& token);
    // The start's answer: the response code, the devices granted and the new restore token.
    void started(std::uint32_t response, std::optional<std::uint32_t> devices,
                 std::optional<std::string> newToken);
    // A request before the start was answered with anything but success.
    void requestAnswered(std::uint32_t response);
    // A call to the portal failed (no portal, a D-Bus error).
    void failedWith(std::string message);
    // The desktop closed the session.
    void ended();
    // This process closed the session to release a key, and starts none in its place.
    void closedForHeldKey(bool byUnansweredPress);

    bool operator==(const RemoteDesktopGrant&) const = default;
};

} // namespace Platform::Desktop
