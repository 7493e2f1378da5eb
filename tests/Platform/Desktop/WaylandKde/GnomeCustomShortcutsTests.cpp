// GNOME's custom shortcuts as Parlandio writes and removes them, in the settings' memory backend
// with the desktop's installed schema: what is written, what the user's own shortcuts keep, and
// keys GNOME has no name for.
#include "DesktopTestTools/GnomeSettings.h"
#include "Platform/Desktop/KeyMapping.h"
#include "Platform/Desktop/Wayland/GnomeCustomShortcuts.h"
#include "TestSupport/SkipOrFail.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using Platform::Desktop::GnomeCustomShortcuts;

namespace {

using ParlandioTest::customShortcutPaths, ParlandioTest::customShortcutValue;
constexpr const char* kUserPath = ParlandioTest::userShortcutPath;
const auto ctrlAlt = Platform::Desktop::modifierControl | Platform::Desktop::modifierAlt;

class GnomeShortcuts : public ::testing::Test {
protected:
    void SetUp() override {
        if (!GnomeCustomShortcuts::isAvailable())
            PARLANDIO_SKIP_OR_FAIL("GNOME's media-keys schema is not installed");
        // The user's own custom shortcut, which must survive whatever Parlandio does.
        ParlandioTest::setCustomShortcutPaths({kUserPath});
    }
    void TearDown() override { GnomeCustomShortcuts::remove(); }
};

TEST_F(GnomeShortcuts, InstallWritesBothCommandsBesideTheUsersOwnAndRemoveTakesOnlyThemOut) {
    GnomeCustomShortcuts shortcuts("/opt/Parlandio Test/parlandio", ' ', ctrlAlt, 'z', ctrlAlt);
    // What the user is shown is what gets written.
    const std::string preview = shortcuts.preview();
    for (const auto& entry : shortcuts.entries()) {
        EXPECT_NE(preview.find(entry.path), std::string::npos);
        EXPECT_NE(preview.find(entry.command), std::string::npos);
        EXPECT_NE(preview.find(entry.binding), std::string::npos);
    }
    EXPECT_FALSE(GnomeCustomShortcuts::isInstalled());
    ASSERT_TRUE(shortcuts.install());
    ASSERT_TRUE(shortcuts.install()); // a second click lists nothing twice
    const auto& toggle = shortcuts.entries()[0];
    const auto& correction = shortcuts.entries()[1];
    EXPECT_EQ(customShortcutPaths(), (std::vector<std::string>{kUserPath, toggle.path, correction.path}));
    EXPECT_EQ(customShortcutValue(toggle.path, "command"), "'/opt/Parlandio Test/parlandio' --toggle");
    EXPECT_EQ(customShortcutValue(toggle.path, "binding"), "<Control><Alt>space");
    EXPECT_EQ(customShortcutValue(correction.path, "command"), "'/opt/Parlandio Test/parlandio' --correct");
    EXPECT_EQ(customShortcutValue(correction.path, "binding"), "<Control><Alt>z");
    EXPECT_FALSE(customShortcutValue(toggle.path, "name").empty());
    EXPECT_TRUE(GnomeCustomShortcuts::isInstalled());

    ASSERT_TRUE(GnomeCustomShortcuts::remove());
    EXPECT_EQ(customShortcutPaths(), (std::vector<std::string>{kUserPath}));
    EXPECT_EQ(customShortcutValue(toggle.path, "command"), "");
    EXPECT_FALSE(GnomeCustomShortcuts::isInstalled());
}

TEST_F(GnomeShortcuts, AKeyWithoutANameInGnomeWritesNothing) {
    GnomeCustomShortcuts shortcuts("/usr/bin/parlandio", ' ', ctrlAlt, 0x1008ff12 /* a media key */, ctrlAlt);
    EXPECT_EQ(shortcuts.entries()[1].binding, "");
    EXPECT_FALSE(shortcuts.install());
    EXPECT_EQ(customShortcutPaths(), (std::vector<std::string>{kUserPath}));
    EXPECT_EQ(customShortcutValue(shortcuts.entries()[0].path, "command"), "")
        << "half an installation was written";
}

TEST(GnomeAccelerator, KeysAndModifiersInGnomesNotation) {
    using Platform::Desktop::modifierAlt, Platform::Desktop::modifierShift, Platform::Desktop::modifierSuper;
    struct Case {
        std::uint32_t keysym, modifiers;
        const char* expected;
    } cases[] = {
        {' ', modifierAlt, "<Alt>space"},
        {'z', ctrlAlt | modifierShift | modifierSuper, "<Control><Alt><Shift><Super>z"},
        {0xffc2 /* F5 */, modifierSuper, "<Super>F5"},
        {0xff51, modifierAlt, "<Alt>Left"},
        {'.', modifierAlt, "<Alt>period"},
        {0xff0d, 0, "Return"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(GnomeCustomShortcuts::accelerator(c.keysym, c.modifiers), c.expected);
}

} // namespace

int main(int argc, char** argv) {
    // The settings stay in this process's memory: the user's desktop settings are never touched.
    if (!ParlandioTest::useMemorySettings()) return 1;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

namespace {
TEST_F(GnomeShortcuts, AKeyGnomeUsesItselfIsNamedWithItsOwnerParlandiosOwnEntriesDoNot) {
    // GNOME's default: Alt+Space opens the window menu, whatever way the accelerator is spelt.
    for (const char* spelling : {"<Alt>space", "<Mod1>Space", "<alt>SPACE"}) {
        auto owner = GnomeCustomShortcuts::keyOwner(spelling);
        ASSERT_TRUE(owner.has_value()) << spelling;
        EXPECT_EQ(*owner, "org.gnome.desktop.wm.keybindings activate-window-menu");
    }
    // A free key is proposed, and it is free.
    auto free = GnomeCustomShortcuts::freeToggleKey();
    ASSERT_TRUE(free.has_value());
    EXPECT_FALSE(GnomeCustomShortcuts::keyOwner(*free).has_value());
    // Parlandio's own entries, once written, do not make their keys taken.
    GnomeCustomShortcuts shortcuts("parlandio", ' ', ctrlAlt, 'z', ctrlAlt);
    ASSERT_TRUE(shortcuts.install());
    EXPECT_FALSE(GnomeCustomShortcuts::keyOwner("<Control><Alt>z").has_value());
    EXPECT_EQ(GnomeCustomShortcuts::installedToggleBinding(),
              std::optional<std::string>("<Control><Alt>space"));
}
} // namespace
