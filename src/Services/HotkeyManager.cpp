/*
 * Keeps two system-wide hot keys, each in its own Slot, registered with the desktop's key source.
 * A registration releases the slot's old key, takes a fresh id, stores the handler in a
 * process-wide table and then asks the source for the key. Presses, late answers and changes made
 * in the desktop's settings come back through the callbacks set in the constructor, and the id
 * links each one to its handler or slot. Stored Apple key codes and AppKit flags are translated to
 * keysyms and modifier keys on the way out, and back again when the desktop moves a key.
 */
#include "Services/HotkeyManager.h"

#include "Platform/Desktop/KeyMapping.h"

#include <QCoreApplication>
#include <QTimer>

#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <map>
#include <utility>

namespace Parlandio {

namespace {

// Process-wide, touched only on the main thread.
std::map<std::uint32_t, std::function<void()>>& hotkeyHandlers() {
    static std::map<std::uint32_t, std::function<void()>> handlers;
    return handlers;
}
// Counts up with each registration and is not reset, so a late event for a replaced registration
// cannot match the one that followed it.
std::uint32_t nextHotkeyID = 1;

// Looks the id up and drops a press whose id has no handler. The handler is copied because it may
// register its own hot key anew, which erases the table entry while it runs. The zero timer starts
// it from the event loop, after the source's delivery has returned; a press already queued
// therefore still runs if its key is released meanwhile.
void dispatchPress(std::uint32_t id) {
    auto it = hotkeyHandlers().find(id);
    if (it == hotkeyHandlers().end()) return;
    auto handler = it->second;
    QTimer::singleShot(0, QCoreApplication::instance(), [handler] { handler(); });
}

// Display names by Apple virtual key code, with German words for the named keys. The array size is
// part of the type, so it has to grow with each added entry. A code without an entry is shown by
// its number: 10 becomes "Key10".
constexpr std::array<std::pair<std::uint16_t, const char*>, 67> kKeyNames{{
    {0, "A"},          {1, "S"},    {2, "D"},          {3, "F"},       {4, "H"},        {5, "G"},
    {6, "Z"},          {7, "X"},    {8, "C"},          {9, "V"},       {11, "B"},       {12, "Q"},
    {13, "W"},         {14, "E"},   {15, "R"},         {16, "Y"},      {17, "T"},       {18, "1"},
    {19, "2"},         {20, "3"},   {21, "4"},         {22, "6"},      {23, "5"},       {24, "="},
    {25, "9"},         {26, "7"},   {27, "-"},         {28, "8"},      {29, "0"},       {30, "]"},
    {31, "O"},         {32, "U"},   {33, "["},         {34, "I"},      {35, "P"},       {36, "Eingabe"},
    {37, "L"},         {38, "J"},   {39, "'"},         {40, "K"},      {41, ";"},       {42, "\\"},
    {43, ","},         {44, "/"},   {45, "N"},         {46, "M"},      {47, "."},       {48, "Tab"},
    {49, "Leertaste"}, {50, "`"},   {51, "Rücktaste"}, {53, "Esc"},    {96, "F5"},      {97, "F6"},
    {98, "F7"},        {99, "F3"},  {100, "F8"},       {101, "F9"},    {109, "F10"},    {111, "F12"},
    {118, "F4"},       {120, "F2"}, {122, "F1"},       {123, "Links"}, {124, "Rechts"}, {125, "Runter"},
    {126, "Hoch"},
}};

} // namespace

// Keeps a reference to the source, which must outlive this object because the destructor still
// calls it. Two of the callbacks capture this; the press callback needs no object, since it works
// on the process-wide table alone.
HotkeyManager::HotkeyManager(Platform::Desktop::HotkeySource& source) : source_(source) {
    source_.setPressedHandler(&dispatchPress);
    source_.setChangedHandler(
        [this](std::uint32_t id, std::optional<Platform::Desktop::HotkeySource::Chord> key) {
            desktopChanged(id, key);
        });
    source_.setOutcomeHandler([this](std::uint32_t id, Platform::Desktop::HotkeySource::GrabStatus status,
                                     std::optional<std::string> holder) { answered(id, status, holder); });
}

// A desktop that answered a registration late: the key works now, or the slot shows why not.
void HotkeyManager::answered(std::uint32_t id, Platform::Desktop::HotkeySource::GrabStatus status,
                             const std::optional<std::string>& holder) {
    Slot* slot = toggle_.registered && toggle_.id == id           ? &toggle_
                 : correction_.registered && correction_.id == id ? &correction_
                                                                  : nullptr;
    // Only the first answer to a waiting registration counts. An id that belongs to neither
    // registered slot, such as one replaced in the meantime, is ignored.
    if (!slot || !slot->pending) return;
    slot->pending = false;
    const std::string display = hotkeyDisplayString(slot->keyCode, slot->modifiers);
    if (status == Platform::Desktop::HotkeySource::GrabStatus::ok) {
        std::printf("[Parlandio] Hotkey %s registered by the desktop\n", display.c_str());
    } else {
        // The handler has to go here: once registered is false, unregister() returns early for
        // this slot and would not erase it.
        hotkeyHandlers().erase(slot->id);
        slot->registered = false;
        if (holder) {
            std::printf("[Parlandio] Hotkey %s could not be registered: the desktop holds it (%s)\n",
                        display.c_str(), holder->c_str());
            slot->problem = *holder;
        } else {
            refused(*slot, display, status);
        }
    }
    // Comes last so that the receiver finds the slot's final state and its problem text.
    if (answered_) answered_(slot == &toggle_, slot->registered);
}

// Writes the reason in English to the log and in German into the slot. Any status other than the
// two named ones is reported as a missing display connection. The registered flag is left to the
// caller.
void HotkeyManager::refused(Slot& slot, const std::string& display,
                            Platform::Desktop::HotkeySource::GrabStatus status) {
    using Status = Platform::Desktop::HotkeySource::GrabStatus;
    const char* reason = status == Status::heldByAnotherProgram ? "another program holds it"
                         : status == Status::noSuchKey          ? "the key does not exist on this keyboard"
                                                                : "no display connection";
    std::printf("[Parlandio] Hotkey %s could not be registered: %s\n", display.c_str(), reason);
    slot.problem = status == Status::heldByAnotherProgram ? "von einem anderen Programm belegt"
                   : status == Status::noSuchKey          ? "auf dieser Tastatur nicht vorhanden"
                                                          : "keine Verbindung zum Display";
}

// Follows a change made in the desktop's own settings. Id, handler and registered flag stay as
// they are even when the key is taken away, so a later change under the same id still finds the
// slot and can clear its problem.
void HotkeyManager::desktopChanged(std::uint32_t id,
                                   std::optional<Platform::Desktop::HotkeySource::Chord> key) {
    Slot* slot = toggle_.registered && toggle_.id == id           ? &toggle_
                 : correction_.registered && correction_.id == id ? &correction_
                                                                  : nullptr;
    if (!slot) return;
    std::optional<StoredKey> stored;
    if (key)
        if (auto code = Platform::Desktop::macKeyCodeForKeysym(key->keysym)) {
            // Translates the desktop's modifier bits into the stored AppKit flags one by one:
            // Shift with Super gives 0x20000 | 0x100000 = 0x120000.
            std::uint32_t flags = 0;
            if (key->modifierKeys & Platform::Desktop::modifierShift) flags |= shiftFlag;
            if (key->modifierKeys & Platform::Desktop::modifierControl) flags |= controlFlag;
            if (key->modifierKeys & Platform::Desktop::modifierAlt) flags |= optionFlag;
            if (key->modifierKeys & Platform::Desktop::modifierSuper) flags |= commandFlag;
            stored = StoredKey{*code, flags};
        }
    if (stored) {
        slot->keyCode = std::uint32_t(stored->first);
        slot->modifiers = std::uint32_t(stored->second);
        slot->problem.reset();
        std::printf("[Parlandio] The desktop put the hot key on %s\n",
                    hotkeyDisplayString(stored->first, stored->second).c_str());
    } else {
        // The desktop keeps the action but no key of ours fires it.
        slot->problem = "in den Einstellungen des Desktops entfernt oder auf eine unbekannte Taste gelegt";
        std::printf("[Parlandio] The desktop took the hot key away\n");
    }
    if (changedByDesktop_) changedByDesktop_(slot == &toggle_, stored);
}

// Releases the keys while the source is still connected, then clears the callbacks, since those
// that capture this would otherwise point to a destroyed object.
HotkeyManager::~HotkeyManager() {
    unregisterAll();
    source_.setPressedHandler(nullptr);
    source_.setChangedHandler(nullptr);
    source_.setOutcomeHandler(nullptr);
}

bool HotkeyManager::hasHandler(std::uint32_t id) {
    return hotkeyHandlers().count(id) != 0;
}

// Does nothing for a slot that is not registered, so it may be called repeatedly. Id, key and
// problem text keep their last values.
void HotkeyManager::unregister(Slot& slot) {
    if (!slot.registered) return;
    source_.ungrab(slot.id);
    hotkeyHandlers().erase(slot.id);
    slot.registered = false;
    slot.pending = false;
}

// The previous key is released before the new one is checked, so a failed attempt leaves the slot
// without a key instead of falling back to the old one.
bool HotkeyManager::registerHotkey(Slot& slot, const Slot& other, std::uint32_t keyCode,
                                   std::uint32_t modifiers, std::function<void()> handler) {
    unregister(slot);
    slot.id = nextHotkeyID++;
    slot.keyCode = keyCode;
    slot.modifiers = modifiers;
    // Stored before the grab, so that a press finds its handler as soon as the source holds the
    // key.
    hotkeyHandlers()[slot.id] = std::move(handler);
    slot.problem.reset();

    std::string display = hotkeyDisplayString(keyCode, modifiers);
    std::uint32_t carbon = toCarbonModifiers(modifiers);
    // Compared in Carbon form so that only the four known modifiers count: stored flags 0x80000
    // and 0x80100 both become 0x800 and collide. A pending key of the other slot counts as taken
    // too.
    if (other.registered && other.keyCode == keyCode && toCarbonModifiers(other.modifiers) == carbon) {
        std::printf("[Parlandio] Hotkey %s is already in use for the other action\n", display.c_str());
        slot.problem = "schon für die andere Aktion vergeben";
        return false;
    }
    source_.setAction(slot.id, &slot == &toggle_ ? Platform::Desktop::HotkeySource::Action::toggleDictation
                                                 : Platform::Desktop::HotkeySource::Action::correctDictation);
    auto keysym = Platform::Desktop::keysymForMacKeyCode(keyCode);
    if (keysym && keyOwner_) {
        if (auto owner = keyOwner_(*keysym, Platform::Desktop::modifierKeysForCarbonModifiers(carbon))) {
            std::printf("[Parlandio] Hotkey %s could not be registered: the desktop holds it (%s)\n",
                        display.c_str(), owner->c_str());
            slot.problem = *owner;
            return false;
        }
    }
    // A key code without a keysym is refused as noSuchKey without asking the source.
    auto status =
        keysym ? source_.grab(slot.id, *keysym, Platform::Desktop::modifierKeysForCarbonModifiers(carbon))
               : Platform::Desktop::HotkeySource::GrabStatus::noSuchKey;
    using Status = Platform::Desktop::HotkeySource::GrabStatus;
    if (status == Status::ok || status == Status::pending) {
        // A pending key counts as registered: it fires as soon as the desktop has taken it.
        slot.registered = true;
        slot.pending = status == Status::pending;
        if (slot.pending)
            std::printf("[Parlandio] Hotkey %s is being registered by the desktop\n", display.c_str());
        return true;
    }
    refused(slot, display, status);
    return false;
}

bool HotkeyManager::registerToggleHotkey(std::uint32_t keyCode, std::uint32_t modifiers,
                                         std::function<void()> handler) {
    return registerHotkey(toggle_, correction_, keyCode, modifiers, std::move(handler));
}

bool HotkeyManager::registerCorrectionHotkey(std::uint32_t keyCode, std::uint32_t modifiers,
                                             std::function<void()> handler) {
    return registerHotkey(correction_, toggle_, keyCode, modifiers, std::move(handler));
}

void HotkeyManager::unregisterAll() {
    unregister(toggle_);
    unregister(correction_);
}

const std::vector<HotkeyManager::StoredKey>& HotkeyManager::usualToggleKeys() {
    constexpr std::int64_t space = 49, d = 2;
    static const std::vector<StoredKey> keys{{space, optionFlag},
                                             {space, controlFlag | optionFlag},
                                             {space, controlFlag | commandFlag},
                                             {d, controlFlag | optionFlag}};
    return keys;
}

// These use key code 6 and the toggle proposals use 49 and 2, so a proposal from one list cannot
// collide with one from the other.
const std::vector<HotkeyManager::StoredKey>& HotkeyManager::usualCorrectionKeys() {
    constexpr std::int64_t z = 6;
    static const std::vector<StoredKey> keys{
        {z, optionFlag}, {z, controlFlag | optionFlag}, {z, controlFlag | commandFlag}};
    return keys;
}

// Flag bits other than these four are dropped. Control with Option, 0xC0000, becomes 0x1000 |
// 0x800 = 0x1800.
std::uint32_t HotkeyManager::toCarbonModifiers(std::uint32_t flags) {
    std::uint32_t carbon = 0;
    if (flags & commandFlag) carbon |= 0x100;
    if (flags & optionFlag) carbon |= 0x800;
    if (flags & controlFlag) carbon |= 0x1000;
    if (flags & shiftFlag) carbon |= 0x200;
    return carbon;
}

std::string HotkeyManager::keyCodeToString(std::uint16_t keyCode) {
    for (const auto& [code, name] : kKeyNames)
        if (code == keyCode) return name;
    return fmt::format("Key{}", keyCode);
}

std::string HotkeyManager::hotkeyDisplayString(std::int64_t keyCode, std::int64_t modifiers) {
    // Checked before the key code is narrowed to 16 bits: 65585 would otherwise wrap to 49 and
    // read "Leertaste". A valid pair such as 49 with 0xC0000 gives "Strg+Alt+Leertaste".
    if (modifiers < 0 || keyCode < 0 || keyCode > 65535) return "?";
    // The German key names the Linux desktops write, joined by "+".
    std::string text;
    if (modifiers & controlFlag) text += "Strg+";
    if (modifiers & optionFlag) text += "Alt+";
    if (modifiers & shiftFlag) text += "Umschalt+";
    if (modifiers & commandFlag) text += "Super+";
    return text + keyCodeToString(static_cast<std::uint16_t>(keyCode));
}

} // namespace Parlandio
