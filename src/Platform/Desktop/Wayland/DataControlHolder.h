#pragma once

#include "Platform/Desktop/ClipboardBackend.h"

#include <functional>
#include <string>

namespace Platform::Desktop {

// The clipboard holder's Wayland road: serves the hand-over's clipboard, and its primary selection
// where the compositor lets it be set, from this process through wlr data control, until another
// program takes each over; returns then (or when the compositor goes away). Each is taken only
// where it still offers the types handed over: a copy the user made since stays. `taken` is told
// which were taken once the compositor handled it. Blocks: it is the whole life of the holder.
void holdDataControlSelection(const ClipboardHandOver& handOver, const std::function<void(HolderAnswer)>& taken,
                              const std::string& display = {});

} // namespace Platform::Desktop
