#pragma once

#include <string>

namespace Parlandio {

class AppState;

// Shows and hides the recording overlay; the delegate's overlay window is the real one.
class OverlayPresenting {
public:
    virtual ~OverlayPresenting() = default;
    virtual void showOverlay(AppState& appState) = 0;
    virtual void hideOverlay() = 0;
    // Shows a short message in the overlay for a moment, after a dictation has ended.
    virtual void showOverlayMessage(AppState&, const std::string&) {}
};

} // namespace Parlandio
