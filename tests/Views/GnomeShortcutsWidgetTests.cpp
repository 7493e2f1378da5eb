// The settings' GNOME row: the desktop's own custom shortcuts are written only by the user's click,
// show beforehand what is written, follow a key change when written again, and go on removal. The
// desktop settings live in this process's memory.
#include "DesktopTestTools/GnomeSettings.h"
#include "ViewTestSupport.h"

#include "Platform/Desktop/Wayland/GnomeCustomShortcuts.h"
#include "TestSupport/SkipOrFail.h"
#include "Views/SettingsView.h"

#include <QLabel>
#include <QPushButton>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

using namespace Parlandio::Views;
using ParlandioTest::customShortcutPaths;
using ParlandioTest::customShortcutValue;
using ParlandioTest::userShortcutPath;
using Platform::Desktop::GnomeCustomShortcuts;

namespace {

using ViewsTest::SessionEnvironment;

// Before anything opens the desktop settings: the user's own are never touched.
const bool memoryBackend = ParlandioTest::useMemorySettings();

// Gives each test a desktop list that already holds one shortcut of the user's, so the tests can
// tell added entries from that one and check that it survives writing and removal. The settings
// store belongs to the process, not to the fixture object, so SetUp and TearDown have to bring it
// back to this state around every test.
class GnomeShortcutsRow : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here keeps the test body from running, so no test writes shortcuts
        // unless the memory backend was chosen.
        ASSERT_TRUE(memoryBackend);
        if (!GnomeCustomShortcuts::isAvailable())
            PARLANDIO_SKIP_OR_FAIL("GNOME's media-keys schema is not installed");
        // The user's entry stands first, which is why the tests expect it at paths[0] and the
        // application's two at paths[1] and paths[2].
        ParlandioTest::setCustomShortcutPaths({userShortcutPath});
        // The view gets the same centre that the environment owns, so a PostCounter on env.center
        // sees what a click posts. The pointer needs env to outlive services; the declaration
        // order below ensures it, as members are destroyed in reverse.
        services.center = &env.center;
        services.desktopSession = "Wayland (GNOME)";
        services.hotkeyRoad = "GNOME-Tastenkürzel";
        services.insertionRoad = "Bedienungshilfen";
    }
    // Some tests end with the shortcuts installed. Without this removal the next test in the
    // process would start with them still stored.
    void TearDown() override { GnomeCustomShortcuts::remove(); }

    ViewsTest::Environment env;
    ViewServices services;
};

TEST_F(GnomeShortcutsRow, ClickCreatesWhatThePreviewShowsAKeyChangeIsWrittenAgainAndRemoveTakesThemOut) {
    SessionEnvironment session("wayland", "GNOME");
    env.state->setToggleHotkeyKeyCode(49); // space
    // The two bits together, 0xC0000, come out as <Control><Alt>; 0x80000 alone comes out as
    // <Alt>, as the window-menu test below shows.
    env.state->setToggleHotkeyModifiers(0x40000 | 0x80000);
    env.state->setCorrectionHotkeyKeyCode(6); // z
    env.state->setCorrectionHotkeyModifiers(0x40000 | 0x80000);
    GeneralSettingsView view(*env.state, services);
    view.show();
    ASSERT_NE(view.createGnomeShortcutsButton(), nullptr);

    // Opening the settings writes nothing; the row shows both commands with their keys.
    EXPECT_EQ(customShortcutPaths(), std::vector<std::string>{userShortcutPath});
    // A copy of the text from before the click, so the command written later is compared with what
    // the user was shown beforehand, not with a refreshed preview.
    const QString preview = view.gnomeShortcutsPreview()->text();
    EXPECT_TRUE(preview.contains("<Control><Alt>space")) << preview.toStdString();
    EXPECT_TRUE(preview.contains("--toggle"));
    EXPECT_TRUE(preview.contains("<Control><Alt>z"));
    EXPECT_TRUE(preview.contains("--correct"));
    EXPECT_TRUE(view.gnomeShortcutsPreview()->toolTip().contains("parlandio-toggle"));
    EXPECT_FALSE(view.removeGnomeShortcutsButton()->isVisible());

    QTest::mouseClick(view.createGnomeShortcutsButton(), Qt::LeftButton);
    ASSERT_TRUE(GnomeCustomShortcuts::isInstalled());
    const auto paths = customShortcutPaths();
    // One entry of the user's plus toggle and correction makes three. The assertion is fatal
    // because the lines below index up to paths[2].
    ASSERT_EQ(paths.size(), 3u);
    EXPECT_EQ(paths[0], userShortcutPath);
    EXPECT_EQ(customShortcutValue(paths[1], "binding"), "<Control><Alt>space");
    EXPECT_EQ(customShortcutValue(paths[2], "binding"), "<Control><Alt>z");
    const std::string command = customShortcutValue(paths[1], "command");
    EXPECT_TRUE(command.ends_with(" --toggle")) << command;
    EXPECT_TRUE(preview.contains(QString::fromStdString(command)));
    EXPECT_TRUE(customShortcutValue(paths[2], "command").ends_with(" --correct"));
    EXPECT_TRUE(view.removeGnomeShortcutsButton()->isVisible());
    EXPECT_FALSE(view.gnomeShortcutsStatus()->isVisible());
    // A second window on the same state, opened while the shortcuts are installed so that the
    // picture shows the row in that condition.
    SettingsView window(*env.state, *env.models, services);
    window.show();
    ViewsTest::screenshot(window, "settings-gnome-shortcuts");

    // A key changed in the recorder reaches GNOME only when the user writes again.
    env.state->setToggleHotkeyKeyCode(2); // d
    EXPECT_TRUE(view.gnomeShortcutsPreview()->text().contains("<Control><Alt>d"));
    // The preview already shows the d key while the stored binding keeps space: changing the state
    // refreshes the row but writes nothing.
    EXPECT_EQ(customShortcutValue(paths[1], "binding"), "<Control><Alt>space");
    QTest::mouseClick(view.createGnomeShortcutsButton(), Qt::LeftButton);
    EXPECT_EQ(customShortcutValue(paths[1], "binding"), "<Control><Alt>d");
    // Writing again reuses the two entries. Appending new ones would give five paths.
    EXPECT_EQ(customShortcutPaths().size(), 3u);

    QTest::mouseClick(view.removeGnomeShortcutsButton(), Qt::LeftButton);
    EXPECT_FALSE(GnomeCustomShortcuts::isInstalled());
    EXPECT_EQ(customShortcutPaths(), std::vector<std::string>{userShortcutPath});
    // Reads through the path remembered from before the removal: taking the entry off the list is
    // not enough, its stored command has to go too.
    EXPECT_EQ(customShortcutValue(paths[1], "command"), "");
    EXPECT_FALSE(view.removeGnomeShortcutsButton()->isVisible());
}

TEST_F(GnomeShortcutsRow, AKeyGnomeHasNoNameForWritesNothingAndSaysSo) {
    SessionEnvironment session("wayland", "GNOME");
    // Only the toggle key is unnameable here, yet the click must leave the list as it was: the
    // correction shortcut is not written on its own either.
    env.state->setToggleHotkeyKeyCode(0x72); // Help: no name in GNOME's notation here
    env.state->setToggleHotkeyModifiers(0x40000);
    GeneralSettingsView view(*env.state, services);
    view.show();
    ASSERT_NE(view.createGnomeShortcutsButton(), nullptr);
    QTest::mouseClick(view.createGnomeShortcutsButton(), Qt::LeftButton);
    EXPECT_FALSE(GnomeCustomShortcuts::isInstalled());
    EXPECT_EQ(customShortcutPaths(), std::vector<std::string>{userShortcutPath});
    EXPECT_TRUE(view.gnomeShortcutsStatus()->isVisible());
    EXPECT_FALSE(view.removeGnomeShortcutsButton()->isVisible());
}

TEST_F(GnomeShortcutsRow, AKeyGnomeUsesItselfIsShownTakenWithItsOwnerAndAFreeOneIsProposed) {
    SessionEnvironment session("wayland", "GNOME");
    // Alt+Space, GNOME's own key for the window menu.
    env.state->setToggleHotkeyKeyCode(49);
    env.state->setToggleHotkeyModifiers(0x80000);
    env.state->setCorrectionHotkeyKeyCode(6); // z
    env.state->setCorrectionHotkeyModifiers(0x40000 | 0x80000);
    GeneralSettingsView view(*env.state, services);
    view.show();
    ASSERT_NE(view.createGnomeShortcutsButton(), nullptr);
    // Read before any click: the conflict is reported as soon as the row is shown.
    const QString status = view.gnomeShortcutsStatus()->text();
    EXPECT_TRUE(view.gnomeShortcutsStatus()->isVisible());
    EXPECT_TRUE(status.contains("<Alt>space")) << status.toStdString();
    EXPECT_TRUE(status.contains("activate-window-menu")) << status.toStdString();
    EXPECT_TRUE(status.contains("<Control><Alt>space")) << status.toStdString();
    // A shortcut that would never fire is not written.
    EXPECT_FALSE(view.createGnomeShortcutsButton()->isEnabled());
    // Qt delivers no click to a disabled button, so this confirms that the blocked row cannot
    // write.
    QTest::mouseClick(view.createGnomeShortcutsButton(), Qt::LeftButton);
    EXPECT_FALSE(GnomeCustomShortcuts::isInstalled());

    // The user records the free key: the row lets it be written.
    env.state->setToggleHotkeyModifiers(0x40000 | 0x80000);
    // Retries while events are processed, since the button need not be enabled the moment the
    // setter returns. The checks after it rely on the row having caught up.
    QTRY_VERIFY(view.createGnomeShortcutsButton()->isEnabled());
    EXPECT_FALSE(view.gnomeShortcutsStatus()->isVisible());
    EXPECT_FALSE(view.adoptFreeKeyButton()->isVisible());
    QTest::mouseClick(view.createGnomeShortcutsButton(), Qt::LeftButton);
    EXPECT_TRUE(GnomeCustomShortcuts::isInstalled());
}

TEST_F(GnomeShortcutsRow, OneClickTakesTheProposedFreeKeyAndWritesIt) {
    SessionEnvironment session("wayland", "GNOME");
    env.state->setToggleHotkeyKeyCode(49); // Alt+Space, GNOME's window menu
    env.state->setToggleHotkeyModifiers(0x80000);
    // The correction key also has Alt alone, but it does not stop the adoption: only the toggle
    // key is replaced and both shortcuts are installed.
    env.state->setCorrectionHotkeyKeyCode(6); // Alt+Z
    env.state->setCorrectionHotkeyModifiers(0x80000);
    // Has to exist before the click, or the announcement would go uncounted.
    ViewsTest::PostCounter announced(env.center, Parlandio::Notifications::hotkeySettingsChanged);
    GeneralSettingsView view(*env.state, services);
    view.show();
    ASSERT_NE(view.adoptFreeKeyButton(), nullptr);
    ASSERT_TRUE(view.adoptFreeKeyButton()->isVisible());
    // The button names the key in the interface's German wording, while the stored binding uses
    // GNOME's notation, <Control><Alt>space.
    EXPECT_EQ(view.adoptFreeKeyButton()->text(), QStringLiteral("Strg+Alt+Leertaste übernehmen und anlegen"));

    QTest::mouseClick(view.adoptFreeKeyButton(), Qt::LeftButton);
    EXPECT_EQ(env.state->toggleHotkeyKeyCode(), 49);
    // The proposal keeps the key and adds Control to Alt: 0x80000 becomes 0xC0000.
    EXPECT_EQ(env.state->toggleHotkeyModifiers(), 0x40000 | 0x80000);
    EXPECT_EQ(announced.count, 1) << "the application registers the new key";
    ASSERT_TRUE(GnomeCustomShortcuts::isInstalled());
    EXPECT_EQ(GnomeCustomShortcuts::installedToggleBinding(), "<Control><Alt>space");
    EXPECT_FALSE(view.gnomeShortcutsStatus()->isVisible());
    EXPECT_FALSE(view.adoptFreeKeyButton()->isVisible());
}

// A missing row is recognised by its button accessor returning null, so the view need not be
// shown. Both conditions must hold: GNOME on x11 gets no row, and neither does Wayland with
// another desktop. The ubuntu:GNOME case covers a desktop value that lists several names separated
// by a colon.
TEST_F(GnomeShortcutsRow, OfferedOnlyInGnomeWaylandSessions) {
    struct Case {
        const char* type;
        const char* desktop;
        bool offered;
    } cases[] = {{"wayland", "GNOME", true},
                 {"wayland", "ubuntu:GNOME", true},
                 {"wayland", "KDE", false},
                 {"wayland", "sway", false},
                 {"x11", "GNOME", false}};
    for (const auto& c : cases) {
        // Set up before the view, which decides on the row while it is built, and renewed for each
        // case so that no session leaks into the next.
        SessionEnvironment session(c.type, c.desktop);
        GeneralSettingsView view(*env.state, services);
        EXPECT_EQ(view.createGnomeShortcutsButton() != nullptr, c.offered) << c.type << " " << c.desktop;
    }
}

} // namespace
