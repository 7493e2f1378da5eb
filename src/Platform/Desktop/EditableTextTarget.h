#pragma once

#include <string>

namespace Platform::Desktop {

// Direct text insertion into the focused text control through the accessibility interface.
class EditableTextTarget {
public:
    virtual ~EditableTextTarget() = default;
    // Replaces the focused control's selection by the text, or inserts it at the caret when nothing
    // is selected. Answers false, having changed nothing, when there is no focused editable control.
    virtual bool replaceSelection(const std::string& text) = 0;
};

} // namespace Platform::Desktop
