/*
 * Checks how a key code and modifier flags become a German label and a desktop key, and how
 * registrations live and end. The manager gives each registration a new id, grabs the key at a
 * fake source under that id and gets presses and late answers back by it. Handlers run from the
 * event loop, so a test has to process events after a press before it looks at the effect. Grabs
 * are refused, accepted or left pending as the fake is told.
 */
#include "Services/HotkeyManager.h"

#include "Fakes.h"
#include "Platform/Desktop/KeyMapping.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

using namespace Parlandio;
using Platform::Desktop::keysymForMacKeyCode;

namespace {

// Modifiers are passed in the manager's own flags. They reach the desktop in two steps:
// toCarbonModifiers turns option into 0x800, and modifierKeysForCarbonModifiers turns that into
// modifierAlt.
constexpr std::uint32_t option = HotkeyManager::optionFlag;
constexpr std::uint32_t command = HotkeyManager::commandFlag;
constexpr std::uint32_t shift = HotkeyManager::shiftFlag;
constexpr std::uint32_t control = HotkeyManager::controlFlag;

TEST(HotkeyDisplayTest, GermanModifierNamesInFixedOrderThenKeyName) {
    struct Case {
        // Wider than a key code or a modifier mask needs, so that values out of range can be
        // passed in as well.
        std::int64_t keyCode, modifiers;
        const char* text;
    };
    // The order of the names does not depend on how the flags are combined. A code in range but
    // without a name reads "Key" and its number. A negative value, or a code such as 70000 that
    // does not fit 16 bits, reads "?"; cut down to 16 bits it would pass for key 4464.
    for (Case c :
         {Case{49, 524288, "Alt+Leertaste"}, Case{6, 524288, "Alt+Z"},
          Case{2, control | option, "Strg+Alt+D"}, Case{0, command | shift, "Umschalt+Super+A"},
          Case{123, control | option, "Strg+Alt+Links"}, Case{103, 0, "Key103"}, Case{105, 0, "Key105"},
          Case{49, control | option | shift | command, "Strg+Alt+Umschalt+Super+Leertaste"},
          Case{42, 0, "\\"}, Case{36, control, "Strg+Eingabe"}, Case{50, 0, "`"}, Case{51, 0, "Rücktaste"},
          Case{122, 0, "F1"}, Case{111, 0, "F12"}, Case{-1, 0, "?"}, Case{49, -1, "?"}, Case{70000, 0, "?"}})
        EXPECT_EQ(HotkeyManager::hotkeyDisplayString(c.keyCode, c.modifiers), c.text)
            << c.keyCode << "/" << c.modifiers;
}

TEST(HotkeyMappingTest, ModifiersAndKeyCodesMapThroughOneTable) {
    EXPECT_EQ(HotkeyManager::toCarbonModifiers(option), 0x800u);
    EXPECT_EQ(HotkeyManager::toCarbonModifiers(command | option | control | shift),
              0x100u | 0x800u | 0x1000u | 0x200u);
    // None of these bits belongs to the four modifiers, so nothing is left of them; passed on,
    // they would ask for a combination nobody chose.
    EXPECT_EQ(HotkeyManager::toCarbonModifiers(0x1 | 0x10000 | 0x200000), 0u); // other bits dropped

    using namespace Platform::Desktop;
    EXPECT_EQ(modifierKeysForCarbonModifiers(0x800), std::uint32_t(modifierAlt));
    // Several modifiers are translated bit by bit and joined again, whatever the order they are
    // written in.
    EXPECT_EQ(modifierKeysForCarbonModifiers(0x100 | 0x200 | 0x1000),
              std::uint32_t(modifierSuper | modifierShift | modifierControl));

    struct Case {
        std::uint32_t macCode;
        std::optional<std::uint32_t> keysym;
    };
    // Letters map to the lower-case keysym, so code 6 is 'z' although its label is "Z"; Shift is
    // told through the modifiers alone. Codes 103 and 10 have no key and give an empty result, not
    // a zero.
    for (Case c : {Case{49, 0x20}, Case{6, 'z'}, Case{0, 'a'}, Case{9, 'v'}, Case{36, 0xff0d},
                   Case{51, 0xff08}, Case{53, 0xff1b}, Case{123, 0xff51}, Case{126, 0xff52},
                   Case{122, 0xffbe}, Case{120, 0xffbf}, Case{99, 0xffc0}, Case{111, 0xffc9}, Case{42, '\\'},
                   Case{103, std::nullopt}, Case{10, std::nullopt}})
        EXPECT_EQ(keysymForMacKeyCode(c.macCode), c.keysym) << c.macCode;
    // Every named key has a key on the desktop, and no other code has one.
    for (std::uint32_t code = 0; code < 200; ++code) {
        // The fallback label serves as the mark of an unnamed key: 103 reads "Key103" and must
        // have no keysym, 49 reads "Leertaste" and must have one. A key added to only one of the
        // two tables fails here.
        bool named = HotkeyManager::keyCodeToString(std::uint16_t(code)).rfind("Key", 0) != 0;
        EXPECT_EQ(named, keysymForMacKeyCode(code).has_value()) << code;
    }
}

class HotkeyManagerTest : public ::testing::Test {
protected:
    // The application must exist before a test uses its manager, because handlers are delivered
    // through the event loop.
    HotkeyManagerTest() { ParlandioTest::ensureApplication(); }
    // A member of the fixture, so it outlives the manager that each test creates as a local and
    // that holds on to it.
    ParlandioTest::FakeHotkeySource source;
};

TEST_F(HotkeyManagerTest, ReRegistrationTakesNewIdsAndDropsOldHandlers) {
    HotkeyManager manager(source);
    manager.registerToggleHotkey(49, option, [] {});
    manager.registerCorrectionHotkey(6, option, [] {});
    std::uint32_t toggle = manager.toggleHotkeyID(), correction = manager.correctionHotkeyID();
    // Both kinds of hotkey draw from one run of numbers. Ids are compared with the first one and
    // not with fixed values, so the test holds wherever the count starts.
    EXPECT_EQ(correction, toggle + 1);
    // The source receives the translated key: code 49 arrives as the space keysym and option as
    // modifierAlt.
    EXPECT_EQ(source.grabs.at(toggle),
              std::make_pair(std::uint32_t(' '), std::uint32_t(Platform::Desktop::modifierAlt)));

    manager.unregisterAll();
    manager.registerToggleHotkey(49, option, [] {});
    manager.registerCorrectionHotkey(6, option, [] {});
    // Ids are not used again after unregisterAll, so a late press or answer under an old id cannot
    // reach a new registration.
    EXPECT_EQ(manager.toggleHotkeyID(), toggle + 2);
    EXPECT_EQ(manager.correctionHotkeyID(), toggle + 3);
    EXPECT_FALSE(HotkeyManager::hasHandler(toggle));
    EXPECT_FALSE(HotkeyManager::hasHandler(correction));
    // Two and not four: unregistering gave back the old grabs as well as dropping their handlers.
    EXPECT_EQ(source.grabs.size(), 2u);

    // Registering again without unregistering replaces the first registration.
    manager.registerToggleHotkey(0, command, [] {});
    // The toggle held id toggle + 2 until now. Its handler is gone, and the count below stays at
    // two because its grab was given back when the new one was made.
    EXPECT_FALSE(HotkeyManager::hasHandler(toggle + 2));
    EXPECT_EQ(source.grabs.size(), 2u);

    // Desktops that list the actions by name learn which one every new id serves.
    using Action = Platform::Desktop::HotkeySource::Action;
    // The fake keeps the action of an id after its grab is released, so ids that are already
    // retired can still be looked up here.
    EXPECT_EQ(source.actions.at(toggle), Action::toggleDictation);
    EXPECT_EQ(source.actions.at(correction), Action::correctDictation);
    EXPECT_EQ(source.actions.at(toggle + 3), Action::correctDictation);
    EXPECT_EQ(source.actions.at(manager.toggleHotkeyID()), Action::toggleDictation);
}

TEST_F(HotkeyManagerTest, PressRunsTheHandlerAfterDeliveryOncePerPress) {
    HotkeyManager manager(source);
    int toggles = 0, corrections = 0;
    manager.registerToggleHotkey(49, option, [&] { ++toggles; });
    manager.registerCorrectionHotkey(6, option, [&] { ++corrections; });
    // Calls straight into the manager, as a delivery from the source would. The manager only
    // queues the handler, which is why the count is still zero afterwards.
    source.press(manager.toggleHotkeyID());
    source.press(manager.toggleHotkeyID());
    EXPECT_EQ(toggles, 0); // not inside the delivery
    QCoreApplication::processEvents();
    // Presses are queued one by one and not merged: two deliveries before the loop runs give two
    // calls.
    EXPECT_EQ(toggles, 2);
    EXPECT_EQ(corrections, 0);
    source.press(9999); // an id without handler is consumed without effect
    QCoreApplication::processEvents();
    EXPECT_EQ(toggles + corrections, 2);
}

TEST_F(HotkeyManagerTest, FailedOrConflictingRegistrationsAreReportedAndLeaveNoGrab) {
    HotkeyManager manager(source);
    // Every grab is refused from here on, until the status is set back to ok below.
    source.nextStatus = Platform::Desktop::HotkeySource::GrabStatus::heldByAnotherProgram;
    std::string out =
        ParlandioTest::captureStdout([&] { EXPECT_FALSE(manager.registerToggleHotkey(49, option, [] {})); });
    EXPECT_EQ(out, "[Parlandio] Hotkey Alt+Leertaste could not be registered: another program holds it\n");
    EXPECT_FALSE(manager.isToggleRegistered());

    source.nextStatus = Platform::Desktop::HotkeySource::GrabStatus::ok;
    // The very combination that was refused before: a failed attempt must not leave it marked as
    // taken.
    EXPECT_TRUE(manager.registerToggleHotkey(49, option, [] {}));
    // The fake itself would accept this second grab, since it is set to ok and no combination is
    // listed as taken. The refusal comes from the manager, which knows that its own toggle hotkey
    // uses the same keys.
    out = ParlandioTest::captureStdout(
        [&] { EXPECT_FALSE(manager.registerCorrectionHotkey(49, option, [] {})); });
    EXPECT_NE(out.find("already in use"), std::string::npos);
    EXPECT_FALSE(manager.isCorrectionRegistered());
    // Only the toggle's grab is left; neither the refused attempt nor the conflicting one added
    // any.
    EXPECT_EQ(source.grabs.size(), 1u);

    // A key that has no key on this desktop cannot be grabbed.
    EXPECT_FALSE(manager.registerCorrectionHotkey(103, option, [] {}));
    // Also works with only one of the two hotkeys registered.
    manager.unregisterAll();
    EXPECT_TRUE(source.grabs.empty());
}

// A desktop that answers the registration later (KDE's shortcut service while KWin is busy): the
// key counts as registered meanwhile; a refusal then takes it back, names the holder and tells the
// application, and an answer for a registration replaced since changes nothing.
TEST_F(HotkeyManagerTest, ALateAnswerSettlesThePendingRegistration) {
    using Status = Platform::Desktop::HotkeySource::GrabStatus;
    HotkeyManager manager(source);
    // Collects what the application is told, in order, so that a missing call shows as well as one
    // too many.
    std::vector<std::pair<bool, bool>> answers; // toggle, registered
    manager.setOnAnswered([&](bool toggle, bool registered) { answers.emplace_back(toggle, registered); });
    // Must be set before registering: the fake then answers each grab with pending.
    source.answerLater = true;
    int toggles = 0;
    // True although nothing is settled yet; whether the desktop has agreed is asked through
    // isTogglePending.
    EXPECT_TRUE(manager.registerToggleHotkey(49, option, [&] { ++toggles; }));
    EXPECT_TRUE(manager.registerCorrectionHotkey(6, option, [] {}));
    EXPECT_TRUE(manager.isTogglePending());
    EXPECT_FALSE(manager.toggleProblem());
    const auto toggle = manager.toggleHotkeyID(), correction = manager.correctionHotkeyID();

    // The outcome is delivered by hand and not through answerAll(), so that the test can choose
    // the status and the desktop's own words for each id.
    std::string out = ParlandioTest::captureStdout(
        [&] { source.outcomeHandler(toggle, Status::heldByAnotherProgram, "in KDE belegt (KRunner)"); });
    EXPECT_EQ(out, "[Parlandio] Hotkey Alt+Leertaste could not be registered: the desktop holds it (in KDE "
                   "belegt (KRunner))\n");
    EXPECT_FALSE(manager.isToggleRegistered());
    // The desktop's text is kept as the problem, so the user can be told who holds the key.
    EXPECT_EQ(manager.toggleProblem(), "in KDE belegt (KRunner)");
    // The fake delivers a press for any id, grabbed or not, so this shows that the refusal removed
    // the handler.
    source.press(toggle);
    QCoreApplication::processEvents();
    EXPECT_EQ(toggles, 0) << "a refused key fires nothing";

    out = ParlandioTest::captureStdout([&] { source.outcomeHandler(correction, Status::ok, std::nullopt); });
    EXPECT_EQ(out, "[Parlandio] Hotkey Alt+Z registered by the desktop\n");
    EXPECT_TRUE(manager.isCorrectionRegistered());
    EXPECT_FALSE(manager.isCorrectionPending());
    // The first pair is the refused toggle, the second the accepted correction hotkey. Registering
    // alone told the application nothing.
    EXPECT_EQ(answers, (std::vector<std::pair<bool, bool>>{{true, false}, {false, true}}));

    // Answers for registrations replaced since, or told twice, are not news.
    EXPECT_TRUE(manager.registerCorrectionHotkey(6, option, [] {}));
    // This id was replaced by the registration just above, so its refusal is ignored and the new
    // one stays pending.
    source.outcomeHandler(correction, Status::heldByAnotherProgram, std::nullopt);
    // The first answer under the current id settles it as refused. The ok that follows comes too
    // late and must not bring the hotkey back.
    source.outcomeHandler(manager.correctionHotkeyID(), Status::unavailable, std::nullopt);
    source.outcomeHandler(manager.correctionHotkeyID(), Status::ok, std::nullopt);
    EXPECT_FALSE(manager.isCorrectionRegistered());
    // The desktop sent no words of its own, so the text is derived from the status unavailable.
    EXPECT_EQ(manager.correctionProblem(), "keine Verbindung zum Display");
    // Two answers from before and one for the refusal; the outdated answer and the repeated one
    // were not passed on.
    EXPECT_EQ(answers.size(), 3u);
    source.answerLater = false;
}

} // namespace
