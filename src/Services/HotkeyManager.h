#pragma once

#include "Platform/Desktop/HotkeySource.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Parlandio {

// The two system-wide hot keys (toggle and correction). Key codes are the stored Apple virtual key
// codes and modifiers the stored AppKit flag bits; both are mapped to the desktop here. Handlers run
// on the main thread after the press has been delivered, never inside the delivery.
class HotkeyManager {
public:
    // AppKit modifier flag bits as stored in the settings.
    static constexpr std::uint32_t shiftFlag = 0x20000;
    static constexpr std::uint32_t controlFlag = 0x40000;
    static constexpr std::uint32_t optionFlag = 0x80000;
    static constexpr std::uint32_t commandFlag = 0x100000;

    // Who on the desktop already holds a key (keysym and modifier keys as the source takes them),
    // in German for the user ("in GNOME belegt (…)"); absent when the key is free or the desktop
    // cannot tell. Such a key never reaches this program, whatever the grab answers.
    // A hot key as stored: key code and modifier flags.
    using StoredKey = std::pair<std::int64_t, std::int64_t>;
    using KeyOwnerQuery =
        std::function<std::optional<std::string>(std::uint32_t keysym, std::uint32_t modifierKeys)>;

    explicit HotkeyManager(Platform::Desktop::HotkeySource& source);
    ~HotkeyManager();
    HotkeyManager(const HotkeyManager&) = delete;
    HotkeyManager& operator=(const HotkeyManager&) = delete;

    // Replaces the hot key and its handler. Answers whether the key is now registered; a failure is
    // also written to standard output. The correction key is refused when it equals the toggle key
    // (and the other way round), since one press cannot serve two purposes.
    bool registerToggleHotkey(std::uint32_t keyCode, std::uint32_t modifiers, std::function<void()> handler);
    bool registerCorrectionHotkey(std::uint32_t keyCode, std::uint32_t modifiers,
                                  std::function<void()> handler);
    void unregisterAll();
    void setKeyOwnerQuery(KeyOwnerQuery query) { keyOwner_ = std::move(query); }
    // Told when the desktop's own settings put a registered hot key on another key (its stored key
    // code and modifier flags), or took it away or put it on a key this table has no code for
    // (absent; the hot key then shows that as its problem). `toggle` tells which of the two it is.
    void setOnChangedByDesktop(std::function<void(bool toggle, std::optional<StoredKey> key)> changed) {
        changedByDesktop_ = std::move(changed);
    }

    // Told when the desktop answered a registration that was waiting for it (see isTogglePending):
    // `registered` whether it took the key; where not, the problem says why.
    void setOnAnswered(std::function<void(bool toggle, bool registered)> answered) {
        answered_ = std::move(answered);
    }

    std::uint32_t toggleHotkeyID() const { return toggle_.id; }
    std::uint32_t correctionHotkeyID() const { return correction_.id; }
    bool isToggleRegistered() const { return toggle_.registered; }
    bool isCorrectionRegistered() const { return correction_.registered; }
    // Registered, but the desktop has not answered yet.
    bool isTogglePending() const { return toggle_.registered && toggle_.pending; }
    bool isCorrectionPending() const { return correction_.registered && correction_.pending; }
    // Why the last registration failed, in German for the user; nothing when it succeeded.
    const std::optional<std::string>& toggleProblem() const { return toggle_.problem; }
    const std::optional<std::string>& correctionProblem() const { return correction_.problem; }

    // Usual dictation keys (stored key code and modifier flags), the built-in default first: where the
    // desktop holds the default, the first free one of these is proposed.
    static const std::vector<StoredKey>& usualToggleKeys();
    static const std::vector<StoredKey>& usualCorrectionKeys();

    // Whether a handler is stored under the id (process-wide table).
    static bool hasHandler(std::uint32_t id);

    static std::uint32_t toCarbonModifiers(std::uint32_t appKitFlags);
    static std::string keyCodeToString(std::uint16_t keyCode);
    // "Strg+Alt+Umschalt+Super+" for the set flags, then the German key name ("Alt+Leertaste").
    // Every place that shows a hot key uses this. Values outside the stored ranges (negative
    // modifiers, key code beyond 65535) give "?".
    static std::string hotkeyDisplayString(std::int64_t keyCode, std::int64_t modifiers);

private:
    struct Slot {
        std::uint32_t id = 0;
        bool registered = false;
        bool pending = false; // the desktop has not answered the registration yet
        std::uint32_t keyCode = 0;
        std::uint32_t modifiers = 0;
        std::optional<std::string> problem;
    };
    bool registerHotkey(Slot& slot, const Slot& other, std::uint32_t keyCode, std::uint32_t modifiers,
                        std::function<void()> handler);
    void unregister(Slot& slot);
    void desktopChanged(std::uint32_t id, std::optional<Platform::Desktop::HotkeySource::Chord> key);
    void answered(std::uint32_t id, Platform::Desktop::HotkeySource::GrabStatus status,
                  const std::optional<std::string>& holder);
    static void refused(Slot& slot, const std::string& display, Platform::Desktop::HotkeySource::GrabStatus status);

    Platform::Desktop::HotkeySource& source_;
    KeyOwnerQuery keyOwner_;
    std::function<void(bool, std::optional<StoredKey>)> changedByDesktop_;
    std::function<void(bool, bool)> answered_;
    Slot toggle_;
    Slot correction_;
};

} // namespace Parlandio
