#pragma once

#include "Platform/Desktop/InsertionRoad.h"

#include <optional>
#include <string>

namespace Platform::Desktop {

// Direct text insertion into the focused text control through the accessibility interface.
// Implementations may block on other processes; callers keep them off the UI thread.
class EditableTextTarget {
public:
    virtual ~EditableTextTarget() = default;
    // Replaces the focused control's selection by the text, or inserts it at the caret when nothing
    // is selected. Answers false, having changed nothing, when there is no focused editable control.
    virtual bool replaceSelection(const std::string& text) = 0;

    enum class CaretCheck {
        selected, // the text stood right before the caret and is now selected
        moved,    // the focused control's text before the caret is something else
        unknown,  // no focused control that shows its text
        refused,  // the text stands right before the caret, but the control would not select it
        noAnswer, // the focused control's program did not answer in time
    };
    // Selects the text if it stands right before the caret of the focused control.
    virtual CaretCheck selectBeforeCaret(const std::string& text) {
        (void)text;
        return CaretCheck::unknown;
    }
    // The last character (UTF-8) before the place where replaceSelection would put its text: the
    // selection's start, else the caret. Empty at the start of the text; absent when the focused
    // control does not show its text.
    virtual std::optional<std::string> characterBeforeInsertion() { return std::nullopt; }
    // The road the last text put by replaceSelection took.
    virtual InsertionRoad road() const { return InsertionRoad::accessibility; }
};

} // namespace Platform::Desktop
