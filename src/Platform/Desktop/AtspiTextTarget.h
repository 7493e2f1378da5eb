#pragma once

#include "Platform/Desktop/EditableTextTarget.h"

#include <memory>

namespace Platform::Desktop {

// The editable-text interface of the focused object on the AT-SPI2 accessibility bus. Does nothing
// (answers false) when no accessibility bus is announced, so it never waits for one to start.
class AtspiTextTarget : public EditableTextTarget {
public:
    AtspiTextTarget();
    ~AtspiTextTarget() override;

    // An accessibility bus is announced ($AT_SPI_BUS_ADDRESS or the AT_SPI_BUS root-window property).
    static bool busAnnounced();

    bool replaceSelection(const std::string& text) override;
    CaretCheck selectBeforeCaret(const std::string& text) override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace Platform::Desktop
