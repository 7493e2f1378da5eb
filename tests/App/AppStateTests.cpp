/*
 * Checks the stored settings of AppState, the parsing of their raw values and the notification
 * centre that announces changes. Each settings test works on a file in its own temporary
 * directory, and every state made by the fixture opens that same file, so a second state shows
 * what the first one stored. Raw getters give the stored text, while typed getters replace what
 * they cannot understand with a default.
 */
#include "Models/AppState.h"

#include "Fakes.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

using namespace Parlandio;

namespace {

class AppStateTest : public ::testing::Test {
protected:
    AppStateTest() { ParlandioTest::ensureApplication(); }
    std::unique_ptr<AppState> make() { return std::make_unique<AppState>(file(), center); }
    QString file() const { return dir.filePath("Parlandio/Parlandio.conf"); }
    // The folder is created first, since QFile does not create missing ones. The file is closed
    // when the function returns, so the text is complete before a state reads it. A failed ASSERT
    // leaves this helper but not the test that called it.
    void writeFile(const QByteArray& text) {
        QDir().mkpath(dir.filePath("Parlandio"));
        QFile f(file());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
    }
    QTemporaryDir dir;
    NotificationCenter center;
};

TEST_F(AppStateTest, DefaultsWithoutStoredSettingsAreNotWritten) {
    auto state = make();
    EXPECT_EQ(state->selectedLanguageRaw(), "de");
    EXPECT_EQ(state->selectedModelRaw(), "openai_whisper-small");
    EXPECT_EQ(state->toggleHotkeyKeyCode(), 49);
    EXPECT_EQ(state->toggleHotkeyModifiers(), 524288);
    EXPECT_EQ(state->correctionHotkeyKeyCode(), 6);
    EXPECT_EQ(state->correctionHotkeyModifiers(), 524288);
    EXPECT_FALSE(state->launchAtLogin());
    EXPECT_FALSE(state->hasCompletedOnboarding());
    EXPECT_EQ(state->selectedLanguage(), SupportedLanguage::de);
    EXPECT_EQ(state->selectedModel(), WhisperModel::small);
    // Reading must not store anything: the file is still absent after all the getters above have
    // run.
    EXPECT_FALSE(QFile::exists(file()));
}

TEST_F(AppStateTest, SettingsPersistAcrossInstancesWithTheirTypes) {
    {
        auto state = make();
        state->setSelectedLanguageRaw("en");
        state->setSelectedModelRaw("openai_whisper-large-v3_turbo");
        // 0 is a valid key code and must come back as 0, not as the default 49 for a missing
        // entry.
        state->setToggleHotkeyKeyCode(0);
        state->setToggleHotkeyModifiers(0x100000 | 0x20000);
        state->setCorrectionHotkeyKeyCode(123);
        state->setCorrectionHotkeyModifiers(0x40000);
        state->setLaunchAtLogin(true);
        state->setHasCompletedOnboarding(true);
    }
    // The first state was destroyed at the end of the block, so these values can come from nowhere
    // but the file.
    auto state = make();
    EXPECT_EQ(state->selectedLanguage(), SupportedLanguage::en);
    EXPECT_EQ(state->selectedModel(), WhisperModel::largeTurbo);
    EXPECT_EQ(state->toggleHotkeyKeyCode(), 0);
    EXPECT_EQ(state->toggleHotkeyModifiers(), 0x120000);
    EXPECT_EQ(state->correctionHotkeyKeyCode(), 123);
    EXPECT_EQ(state->correctionHotkeyModifiers(), 0x40000);
    EXPECT_TRUE(state->launchAtLogin());
    EXPECT_TRUE(state->hasCompletedOnboarding());
}

TEST_F(AppStateTest, UnknownOrDamagedValuesReadAsDefaultsAndStayStored) {
    writeFile("[General]\nselectedModel=openai_whisper-medium\nselectedLanguage=fr\n"
              "toggleHotkeyKeyCode=abc\nlaunchAtLogin=maybe\n");
    auto state = make();
    EXPECT_EQ(state->selectedModel(), WhisperModel::small);
    EXPECT_EQ(state->selectedModelRaw(), "openai_whisper-medium");
    EXPECT_EQ(state->selectedLanguage(), SupportedLanguage::de);
    EXPECT_EQ(state->toggleHotkeyKeyCode(), 49);
    EXPECT_FALSE(state->launchAtLogin());

    // The stored "fr" reads as German, so the first toggle goes to English and the second back to
    // German. Only now is the unknown text replaced.
    state->toggleLanguage();
    EXPECT_EQ(state->selectedLanguageRaw(), "en");
    state->toggleLanguage();
    EXPECT_EQ(state->selectedLanguageRaw(), "de");
}

TEST_F(AppStateTest, SelectingAModelPostsEveryTimeButTheRawSetterDoesNot) {
    auto state = make();
    int posts = 0;
    // The token must be kept: once it is destroyed, the observer is removed and nothing would be
    // counted.
    auto token = center.addObserver(Notifications::modelSelectionChanged, [&] { ++posts; });
    // Small is already the default, so even a choice that changes nothing has to post.
    state->setSelectedModel(WhisperModel::small);
    state->setSelectedModel(WhisperModel::small);
    EXPECT_EQ(posts, 2);
    EXPECT_EQ(state->selectedModelRaw(), "openai_whisper-small");
    state->setSelectedModelRaw("openai_whisper-tiny");
    EXPECT_EQ(posts, 2);
}

TEST_F(AppStateTest, MenuBarIconFollowsTheStateAndChangesAreAnnouncedOnce) {
    auto state = make();
    int changes = 0;
    QObject::connect(state.get(), &AppState::changed, [&] { ++changes; });
    struct Case {
        TranscriptionState state;
        const char* icon;
    };
    // Idle comes last, so that every step is a real change and the four steps give four signals.
    // Setting idle again, or clearing an error message that is not set, must then add none.
    for (Case c :
         {Case{TranscriptionState::recording, "mic.fill"},
          Case{TranscriptionState::transcribing, "ellipsis.circle"},
          Case{TranscriptionState::inserting, "text.cursor"}, Case{TranscriptionState::idle, "mic"}}) {
        state->setState(c.state);
        EXPECT_EQ(state->menuBarIconName(), c.icon);
    }
    EXPECT_EQ(changes, 4);
    state->setState(TranscriptionState::idle);
    state->setErrorMessage(std::nullopt);
    EXPECT_EQ(changes, 4);
}

TEST(WhisperModelTest, RawValuesParseExactly) {
    EXPECT_EQ(whisperModelFromRaw("openai_whisper-large-v3_turbo"), WhisperModel::largeTurbo);
    EXPECT_EQ(whisperModelFromRaw("openai_whisper-tiny"), WhisperModel::tiny);
    // Near misses must be refused: an empty text, different case, a trailing space, an added
    // suffix and the short name.
    for (const char* raw :
         {"", "openai_whisper-Tiny", "openai_whisper-tiny ", "openai_whisper-base.en", "small"})
        EXPECT_FALSE(whisperModelFromRaw(raw).has_value()) << raw;
    EXPECT_EQ(supportedLanguageFromRaw("en"), SupportedLanguage::en);
    EXPECT_FALSE(supportedLanguageFromRaw("EN").has_value());
}

TEST(NotificationCenterTest, TokensRemoveTheirObserver) {
    NotificationCenter center;
    int a = 0, b = 0;
    auto tokenA = center.addObserver(Notifications::hotkeySettingsChanged, [&] { ++a; });
    {
        // This token ends with the block, so the second post reaches the first observer alone,
        // giving 2 and 1. The last post has another name and reaches neither.
        auto tokenB = center.addObserver(Notifications::hotkeySettingsChanged, [&] { ++b; });
        center.post(Notifications::hotkeySettingsChanged);
    }
    center.post(Notifications::hotkeySettingsChanged);
    center.post(Notifications::showOnboarding);
    EXPECT_EQ(a, 2);
    EXPECT_EQ(b, 1);
}

} // namespace
