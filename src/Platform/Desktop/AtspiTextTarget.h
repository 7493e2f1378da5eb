#pragma once

#include "Platform/Desktop/EditableTextTarget.h"

#include <memory>

namespace Platform::Desktop {

// The editable-text interface of the focused object on the AT-SPI2 accessibility bus, found as
// findAccessibilityBus() finds it. Every call is carried out on a thread of its own that holds the
// accessibility connection and its events; callers on any thread wait for the answer (up to ten
// seconds a call for an application that hangs), so the UI thread should not call. The first
// target made in the process finds the bus before its constructor returns (the session bus's
// answer may take up to a second and a half): make it at start-up, before other threads run. Does
// nothing (answers false) while no accessibility bus is found.
class AtspiTextTarget : public EditableTextTarget {
public:
    AtspiTextTarget();
    ~AtspiTextTarget() override;

    // An accessibility bus is found (see findAccessibilityBus()).
    static bool busAnnounced();

    bool replaceSelection(const std::string& text) override;
    CaretCheck selectBeforeCaret(const std::string& text) override;
    std::optional<std::string> characterBeforeInsertion() override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace Platform::Desktop
