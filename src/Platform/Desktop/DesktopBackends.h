#pragma once

#include "Platform/Desktop/ClipboardBackend.h"
#include "Platform/Desktop/DesktopSession.h"
#include "Platform/Desktop/EditableTextTarget.h"
#include "Platform/Desktop/HotkeySource.h"
#include "Platform/Desktop/KeystrokeSink.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Platform::Desktop {

// Which road serves what in this session, in German for the menu and the settings.
struct DesktopRoads {
    std::string hotkeys;   // the road of the hot keys ("X11-Tastenkürzel", ...)
    std::string insertion; // the roads of the insertion, in the order they are tried
    // What the user can do about a road the session does not serve; empty when nothing is missing.
    std::string advice;
    // The hot keys fire only while an X11 window has the focus (and the user has to bind them in
    // the desktop for the others).
    bool hotkeysOnlyInX11Windows = false;
};

// The platform pieces for one session, chosen once at start. Needs a running QGuiApplication (the
// pieces listen on the event loop); every member is set.
struct DesktopBackends {
    DesktopSession session;
    // Pieces the chosen ones lean on, kept alive with them (declared first, destroyed last).
    std::vector<std::shared_ptr<void>> keepAlive;
    std::unique_ptr<HotkeySource> hotkeys;
    std::unique_ptr<KeystrokeSink> keystrokes;
    std::unique_ptr<ClipboardBackend> clipboard;
    // Direct insertion into the focused control: accessibility first, then what the session offers.
    std::unique_ptr<EditableTextTarget> textTarget;
    // The accessibility road alone (owned through keepAlive), for the other roads to put after it.
    EditableTextTarget* accessibility = nullptr;
    // Whether any insertion road can reach other applications.
    std::function<bool()> isTrusted;
    DesktopRoads roads;

    DesktopBackends() = default;
    DesktopBackends(DesktopBackends&&) = default;
    DesktopBackends& operator=(DesktopBackends&&) = default;
    ~DesktopBackends();

    static DesktopBackends choose(const DesktopSession& session);
};

// Tries each target in order until one inserts; the caret check asks each until one knows.
class TextTargetChain : public EditableTextTarget {
public:
    explicit TextTargetChain(std::vector<EditableTextTarget*> targets) : targets_(std::move(targets)) {}
    // The target that selected the last dictation is asked first, so its selection is replaced.
    bool replaceSelection(const std::string& text) override;
    CaretCheck selectBeforeCaret(const std::string& text) override;
    std::optional<std::string> characterBeforeInsertion() override;

private:
    std::vector<EditableTextTarget*> targets_;
    EditableTextTarget* selector_ = nullptr;
};

} // namespace Platform::Desktop
