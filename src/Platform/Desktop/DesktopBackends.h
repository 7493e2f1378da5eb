#pragma once

#include "Platform/Desktop/ClipboardBackend.h"
#include "Platform/Desktop/DesktopSession.h"
#include "Platform/Desktop/EditableTextTarget.h"
#include "Platform/Desktop/HotkeySource.h"
#include "Platform/Desktop/InsertionRoad.h"
#include "Platform/Desktop/KeystrokeSink.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Platform::Desktop {

// Which road serves what in this session. The views put it in words.
struct DesktopRoads {
    // What takes the hot keys.
    enum class Hotkeys {
        x11Grab,        // the X server's key grab (XWayland's on a Wayland session)
        kdeShortcuts,   // KDE's shortcut service
        gnomeShortcuts, // GNOME's custom shortcuts running `parlandio --toggle`
        swayBindings,   // sway's own bindings running `parlandio --toggle`
    };
    Hotkeys hotkeys = Hotkeys::x11Grab;
    // The GlobalShortcuts portal stands in front of `hotkeys`, where it binds.
    bool shortcutPortal = false;
    // The hot keys fire only while an X11 window has the focus.
    bool hotkeysOnlyInX11Windows = false;

    // The compositor's own roads (Wayland protocols) are not reached yet: it has not answered, or
    // the connection is being made again. Meanwhile the X11 roads serve.
    bool waylandPending = false;

    // The insertion, in the order it is tried: accessibility, the compositor's input method where
    // offered, then the clipboard and a paste chord.
    bool inputMethod = false;
    bool waylandClipboard = false; // the clipboard is the Wayland one (data control), else X11's
    InsertionRoad pasteKeys = InsertionRoad::xtestPaste;
    // The paste keys reach only X11 windows (XTest on a Wayland session).
    bool pasteOnlyInX11Windows = false;

    // What the user can do about a road the session does not serve.
    enum class Advice {
        bindDesktopShortcut, // a desktop shortcut that runs `parlandio --toggle`
        addSwayLines,        // the bindsym lines from the settings into the compositor's configuration
        writeGnomeShortcuts, // the settings' desktop row writes GNOME's custom shortcuts
        installForKwin,      // installed with its desktop entry, KWin grants its fake input
        gnomeKeyTaken,       // GNOME's shortcut sits on a key GNOME itself uses (see hotkeyTakenBy)
        allowRemoteDesktop,  // the settings' desktop row asks the desktop portal for its keyboard
    };
    std::vector<Advice> advice;
    // Who holds the key of the desktop's shortcut ("org.gnome.desktop.wm.keybindings
    // activate-window-menu"); empty while the key is free.
    std::string hotkeyTakenBy;

    bool operator==(const DesktopRoads&) const = default;
};

struct RoadsFollower;
class RemoteDesktopPortal;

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
    // Who on this desktop already holds a key (keysym and modifier keys), in German for the user;
    // absent when the key is free or the desktop cannot tell. Null where only the grab tells.
    std::function<std::optional<std::string>(std::uint32_t keysym, std::uint32_t modifierKeys)> keyOwner;
    DesktopRoads roads;
    // The desktop portal's remote-desktop session, where the session offers one for the paste keys
    // (GNOME); started only with the user's grant. Null elsewhere.
    std::shared_ptr<RemoteDesktopPortal> remoteDesktop;
    // Follows what the desktop changes later (sway reloading its configuration, GNOME's custom
    // shortcuts written or removed): calls `changed` on the event loop with the new roads. Null
    // where nothing is followed.
    std::function<void(std::function<void(const DesktopRoads&)> changed)> followRoads;
    std::shared_ptr<RoadsFollower> roadsFollower; // behind followRoads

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
    // The road of the target that inserted last.
    InsertionRoad road() const override;

private:
    std::vector<EditableTextTarget*> targets_;
    EditableTextTarget* selector_ = nullptr;
    EditableTextTarget* inserter_ = nullptr;
};

} // namespace Platform::Desktop
