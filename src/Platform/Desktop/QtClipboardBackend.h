#pragma once

#include "Platform/Desktop/ClipboardBackend.h"

namespace Platform::Desktop {

// The CLIPBOARD and PRIMARY selections through QClipboard. Needs a QGuiApplication; while we own the clipboard the
// main thread must keep running its event loop, since it answers every paste.
class QtClipboardBackend : public ClipboardBackend {
public:
    static constexpr const char* tokenFormat = "application/x-parlandio-token";

    ClipboardSnapshot snapshot() override;
    void putText(const std::string& text, const std::string& token, std::function<void()> onServed,
                 bool alsoSelection = false) override;
    bool holdsToken(const std::string& token) override;
    void restore(const ClipboardSnapshot& snapshot) override;
    ClipboardSnapshot selectionSnapshot() override;
    bool selectionHoldsToken(const std::string& token) override;
    void restoreSelection(const ClipboardSnapshot& snapshot) override;
};

} // namespace Platform::Desktop
