#pragma once

#include "Models/NotificationCenter.h"
#include "Services/AudioRecorder.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Platform::Desktop {
class RemoteDesktopPortal;
}

namespace Parlandio::Views {

// Starting the application at login: an XDG autostart entry.
class LoginItemService {
public:
    virtual ~LoginItemService() = default;
    // Answers whether the change took effect.
    virtual bool registerItem() = 0;
    virtual bool unregisterItem() = 0;
};

// The program named by the installed desktop entry (parlandio.desktop in the XDG data folders), else
// the running program.
std::filesystem::path installedProgram();

// $XDG_CONFIG_HOME/autostart/parlandio.desktop (~/.config when unset), starting the given program.
class AutostartLoginItem : public LoginItemService {
public:
    explicit AutostartLoginItem(std::filesystem::path program);
    static std::filesystem::path defaultEntryPath();

    bool registerItem() override;
    bool unregisterItem() override;
    const std::filesystem::path& entryPath() const { return entryPath_; }
    void setEntryPath(std::filesystem::path path) { entryPath_ = std::move(path); }

private:
    std::filesystem::path program_;
    std::filesystem::path entryPath_;
};

// What the views need of the world outside the shared state. Every member has a working default
// (see defaults()); tests replace them.
struct ViewServices {
    NotificationCenter* center = nullptr; // the default center when null
    // Whether accessibility is granted (read on "Status aktualisieren"); may wait on D-Bus, so it
    // is asked off the UI thread.
    std::function<bool()> isAccessibilityTrusted;
    // Whether the microphone can be used, and if not why; blocking, run off the main thread.
    std::function<MicrophoneStatus()> checkMicrophone;
    // Show the user where the microphone or the accessibility switch is set. The microphone's
    // answers, in German, what to open or install where no settings program could be started.
    std::function<std::optional<std::string>()> openMicrophoneSettings;
    std::function<void()> openAccessibilitySettings;
    std::shared_ptr<LoginItemService> loginItem;
    // Lets the global hot keys go while a recorder listens (true) and takes them again (false):
    // held, their combinations would start a dictation instead of reaching the recorder.
    std::function<void(bool)> suspendHotkeys;
    std::function<void()> quit;

    // The desktop session and the roads chosen for it at start, for the settings; an empty session
    // hides that part.
    std::string desktopSession; // "Wayland (sway)"
    std::string hotkeyRoad;
    std::string insertionRoad;
    // Lines for the compositor's configuration that bind both actions to the given keys (stored key
    // codes and modifier flags, toggle first); none where the desktop binds keys another way.
    std::function<std::vector<std::string>(std::int64_t toggleKeyCode, std::int64_t toggleModifiers,
                                           std::int64_t correctionKeyCode, std::int64_t correctionModifiers)>
        compositorBindings;
    // The desktop portal's remote-desktop keyboard for the paste keys, where the session offers
    // one; the desktop row asks for it on the user's click. Null hides that part.
    std::shared_ptr<Platform::Desktop::RemoteDesktopPortal> remoteDesktop;

    NotificationCenter& notificationCenter() const {
        return center ? *center : NotificationCenter::defaultCenter();
    }
    // Fills every unset member with the desktop's behaviour.
    ViewServices withDefaults() const;
};

// A program with its arguments.
struct ProgramCall {
    std::string program;
    std::vector<std::string> arguments;
    bool operator==(const ProgramCall&) const = default;
};

// The programs that show the sound input settings, in the order they are tried: the desktop's own
// (`currentDesktop` as in XDG_CURRENT_DESKTOP, "ubuntu:GNOME"), then the mixers that serve any
// desktop; only those `installed` finds.
std::vector<ProgramCall> soundSettingsPrograms(const std::string& currentDesktop,
                                               const std::function<bool(const std::string&)>& installed);
// What to open or install where none of them is there, in German.
std::string soundSettingsAdvice(const std::string& currentDesktop);

// Opens the desktop's sound input settings; where no program for them could be started, answers
// the advice (also written to standard output).
std::optional<std::string> openSoundInputSettings();

} // namespace Parlandio::Views
