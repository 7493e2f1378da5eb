#pragma once

namespace Parlandio {

class AppState;

// Shows and hides the recording overlay; the delegate's overlay window is the real one.
class OverlayPresenting {
public:
    virtual ~OverlayPresenting() = default;
    virtual void showOverlay(AppState& appState) = 0;
    virtual void hideOverlay() = 0;
};

} // namespace Parlandio
