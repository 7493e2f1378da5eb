#pragma once

#include <QString>

#include "Platform/Desktop/HotkeySource.h"

namespace Platform::Desktop {

// The ids under which the desktops' shortcut services (KDE's kglobalaccel, the GlobalShortcuts
// portal) keep the two actions.
inline QString actionName(HotkeySource::Action action) {
    return action == HotkeySource::Action::toggleDictation ? QStringLiteral("toggle-dictation")
                                                           : QStringLiteral("correct-dictation");
}

} // namespace Platform::Desktop
