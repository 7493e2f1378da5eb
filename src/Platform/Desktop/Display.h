#pragma once

namespace Platform::Desktop {

// Whether an X server answers on $DISPLAY. Asked before the toolkit starts, which would abort
// the process without one.
bool displayReachable();

} // namespace Platform::Desktop
