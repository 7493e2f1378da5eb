/*
 * Turns environment variables into a DesktopSession: the session kind, the desktop family and the
 * name shown for it. Variables are read through the function handed to detect, so the same logic
 * serves the process environment or a substitute. Kind and family are worked out separately, so an
 * X11 session can carry a family too. Desktop names are tried first; the variables that sway and
 * Hyprland set count only when none of those names is recognised.
 */
#include "Platform/Desktop/DesktopSession.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <vector>

namespace Platform::Desktop {

namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative char values.
std::string lower(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return result;
}

std::string trimmed(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return std::string(text);
}

// Blank parts are dropped, so " :GNOME:" gives just "GNOME".
std::vector<std::string> desktopNames(std::string_view list) {
    std::vector<std::string> names;
    while (!list.empty()) {
        auto colon = list.find(':');
        std::string name = trimmed(list.substr(0, colon));
        if (!name.empty()) names.push_back(std::move(name));
        if (colon == std::string_view::npos) break;
        list.remove_prefix(colon + 1);
    }
    return names;
}

// Compositors built on wlroots (or offering its protocols the same way).
constexpr std::array kWlrootsDesktops{"sway",  "hyprland", "river", "wayfire", "labwc", "dwl",
                                      "hikari", "cage",     "qtile", "phoc",    "wlroots"};

// GNOME matches anywhere in the name, so "GNOME-Classic" counts; the other families need the whole
// name, ignoring case.
std::optional<DesktopSession::Family> familyOf(const std::string& name) {
    const std::string key = lower(name);
    if (key == "kde" || key == "plasma" || key == "plasmawayland") return DesktopSession::Family::kde;
    if (key.find("gnome") != std::string::npos) return DesktopSession::Family::gnome;
    for (const char* wlr : kWlrootsDesktops)
        if (key == wlr) return DesktopSession::Family::wlroots;
    return std::nullopt;
}

} // namespace

bool DesktopSession::isSway() const {
    return lower(desktopName) == "sway";
}

std::string DesktopSession::description() const {
    std::string text = isWayland() ? "Wayland" : "X11";
    if (!desktopName.empty()) text += " (" + desktopName + ")";
    return text;
}

DesktopSession DesktopSession::detect(const Environment& getenv) {
    // Unset and blank variables both come out empty, so empty() is the only check needed below.
    auto value = [&](const char* name) {
        auto v = getenv(name);
        return v ? trimmed(*v) : std::string();
    };
    DesktopSession session;
    const std::string type = lower(value("XDG_SESSION_TYPE"));
    const std::string wayland = value("WAYLAND_DISPLAY");
    // A session that says what it is is believed; a login without a type (a terminal, a service)
    // is a Wayland one when a compositor's socket is announced.
    if (type == "wayland" || (type != "x11" && !wayland.empty())) {
        session.kind = Kind::wayland;
        // Reached without a socket name only when the type says "wayland"; wayland-0 is
        // libwayland's own default.
        session.waylandDisplay = wayland.empty() ? std::string("wayland-0") : wayland;
    }

    std::vector<std::string> names = desktopNames(value("XDG_CURRENT_DESKTOP"));
    // Consulted only when the first list holds no name at all, not when its names are
    // unrecognised.
    if (names.empty()) names = desktopNames(value("XDG_SESSION_DESKTOP"));
    // The first recognised name wins: "ubuntu:GNOME" skips "ubuntu" and yields family gnome with
    // the name "GNOME".
    for (const auto& name : names) {
        if (auto family = familyOf(name)) {
            session.family = *family;
            session.desktopName = name;
            return session;
        }
    }
    // Compositors started by hand often leave the desktop name unset but announce their socket.
    if (!value("SWAYSOCK").empty()) {
        session.family = Family::wlroots;
        // isSway() tests this name, not the family.
        session.desktopName = "sway";
    } else if (!value("HYPRLAND_INSTANCE_SIGNATURE").empty()) {
        session.family = Family::wlroots;
        session.desktopName = "Hyprland";
    } else if (!names.empty()) {
        // The family stays `other`; the name still serves description().
        session.desktopName = names.front();
    }
    return session;
}

DesktopSession DesktopSession::detect() {
    return detect([](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        if (!v) return std::nullopt;
        return std::string(v);
    });
}

std::string_view toString(DesktopSession::Family family) {
    switch (family) {
    case DesktopSession::Family::gnome:
        return "gnome";
    case DesktopSession::Family::kde:
        return "kde";
    case DesktopSession::Family::wlroots:
        return "wlroots";
    case DesktopSession::Family::other:
        break;
    }
    return "other";
}

} // namespace Platform::Desktop
