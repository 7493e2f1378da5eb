#pragma once

#include "Platform/Desktop/DesktopBackends.h"
#include "Platform/Desktop/Wayland/RemoteDesktopGrant.h"

#include <string>

namespace Parlandio::Views {

// The roads of the session in the words of the menu and the settings.
struct DesktopRoadTexts {
    std::string hotkeys;   // "X11-Tastenkürzel (nur in X11-Fenstern)", ...
    std::string insertion; // the roads of the insertion, in the order they are tried
    std::string advice;    // what the user can do about a road the session does not serve; may be empty
};

DesktopRoadTexts describeRoads(const Platform::Desktop::DesktopRoads& roads);

// The settings' line about the desktop portal's keyboard (what the grant means for the user) and
// its button (empty: none; Alt+E presses it where the window has the focus). `remembers`: the portal keeps a
// grant across starts.
struct RemoteDesktopTexts {
    std::string line;
    std::string button;
};

RemoteDesktopTexts describeRemoteDesktop(const Platform::Desktop::RemoteDesktopGrant& grant, bool remembers);

} // namespace Parlandio::Views
