#pragma once

namespace Platform::Desktop {

struct DesktopBackends;

// Puts KDE Plasma's own roads in front of those chosen before them: the hot keys through the
// desktop's shortcut service when it runs (registered again at every start, since it forgets the
// keys of programs that are gone), the synthesized paste through KWin's fake input when KWin
// grants it to this program, the clipboard through its data control; the last two as soon as KWin
// answers (see chooseWaylandRoads). What is not offered stays as it was.
void applyKdeRoads(DesktopBackends& backends);

} // namespace Platform::Desktop
