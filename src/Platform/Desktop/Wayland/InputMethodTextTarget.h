#pragma once

#include "Platform/Desktop/EditableTextTarget.h"

#include <memory>

namespace Platform::Desktop {

class WlrConnection;

// Text committed through the compositor's input-method protocol (wlroots compositors): the focused
// window's text field takes it as typed text. Works only while the window has a text field active
// and no other input method (fcitx5, IBus) holds the seat; answers false otherwise. The field also
// tells the text around its caret, which the correction checks before it replaces a dictation.
// Safe from any thread.
class InputMethodTextTarget : public EditableTextTarget {
public:
    explicit InputMethodTextTarget(std::shared_ptr<WlrConnection> connection);
    ~InputMethodTextTarget() override;

    // The compositor offers the protocol and no other input method holds it.
    bool isAvailable();

    bool replaceSelection(const std::string& text) override;
    // "Selected" here means: the text stands right before the caret, and the next replaceSelection
    // deletes it as it commits the new text. Nothing changes in the window before that.
    CaretCheck selectBeforeCaret(const std::string& text) override;
    std::optional<std::string> characterBeforeInsertion() override;
    InsertionRoad road() const override { return InsertionRoad::inputMethod; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace Platform::Desktop
