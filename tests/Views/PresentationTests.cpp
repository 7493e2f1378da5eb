/*
 * Checks the texts, colours and decisions behind the views as functions of plain inputs, without
 * opening a window. Many tests are tables: each row holds the inputs and the expected result, and
 * one loop runs them all. Two types carry state and are driven call by call: the portal grant,
 * which is brought into a state and then described, and the setup flow, whose delayed moves run on
 * a clock the test advances. Hot keys appear in their stored form throughout, a key code with
 * modifier bits, so 49 with 0x80000 reads "Alt+Leertaste".
 */
#include "Platform/Audio/AudioCapture.h"
#include "Platform/Desktop/Wayland/RemoteDesktopGrant.h"
#include "Services/AudioRecorder.h"
#include "Services/FailureTexts.h"
#include "Views/DesktopRoadTexts.h"
#include "Views/Palette.h"
#include "Views/Presentation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace Parlandio;
using namespace Parlandio::Views;

namespace {

using Kind = MenuItemKind;

// Reduces a menu to the order of its entries, so that its structure can be compared apart from the
// texts.
std::vector<Kind> kinds(const std::vector<MenuItem>& items) {
    std::vector<Kind> result;
    for (const auto& item : items) result.push_back(item.kind);
    return result;
}

// Gives the first entry of the kind. Separators and roads can occur several times, so those are
// checked by position instead. The result refers into the vector passed in, which has to stay
// alive while it is used.
const MenuItem& find(const std::vector<MenuItem>& items, Kind kind) {
    for (const auto& item : items)
        if (item.kind == kind) return item;
    // An absent entry ends the test with an exception, as there is no entry to refer to.
    throw std::runtime_error("no such item");
}

// A portal that fails is told in German in the settings' desktop row; its English D-Bus text is
// for the log, and an answer without any text reads the same.
TEST(DesktopRow, APortalFailureIsOneGermanSentence) {
    using Platform::Desktop::RemoteDesktopGrant;
    const std::string said =
        "Tastatur über das Desktop-Portal: nicht verfügbar, das Desktop-Portal hat mit "
        "einem Fehler geantwortet. Einzelheiten stehen im Protokoll. In Wayland-Fenstern "
        "ohne Bedienungshilfen fügt Parlandio dann nicht ein: Der Text bleibt in der "
        "Zwischenablage.";
    // Two ways into the same state: here a call fails and brings an English D-Bus text, below the
    // portal answers with a code and nothing else.
    RemoteDesktopGrant dbus;
    dbus.failedWith(
        "CreateSession: The name org.freedesktop.portal.Desktop was not provided by any .service files");
    RemoteDesktopGrant answer;
    answer.starting({});
    // Code 2 is not the success code, and the two empty values stand for an answer without
    // details.
    answer.started(2, std::nullopt, std::nullopt);
    for (const auto& grant : {dbus, answer}) {
        // Stops here if the state is another one, since the texts compared below belong to a
        // failure.
        ASSERT_EQ(grant.state, RemoteDesktopGrant::State::failed);
        // The flag must make no difference to a failed grant: line and button are the same for
        // both values.
        for (bool remembers : {false, true}) {
            const auto texts = describeRemoteDesktop(grant, remembers);
            EXPECT_EQ(texts.line, said);
            EXPECT_EQ(texts.button, "&Erneut versuchen");
        }
    }
}

// A session this process closed to release a key: the row names what held it, as the dictation's
// message did (a press the portal never answered, or a release it did not take).
TEST(DesktopRow, ASessionClosedForAKeyNamesThePressOrTheRelease) {
    using Platform::Desktop::RemoteDesktopGrant;
    for (const bool press : {false, true}) {
        RemoteDesktopGrant grant;
        grant.starting({});
        // The session is first opened with success and the keyboard device, so that there is one
        // to close.
        grant.started(RemoteDesktopGrant::responseSuccess, RemoteDesktopGrant::keyboardDevice, std::nullopt);
        grant.closedForHeldKey(press);
        ASSERT_EQ(grant.state, RemoteDesktopGrant::State::keyHeld);
        const auto texts = describeRemoteDesktop(grant, false);
        // Comparing with the flag checks both directions at once: in the press round the phrase
        // must be there, in the release round it must be missing. The next line does the reverse
        // for "Loslassen".
        EXPECT_EQ(texts.line.find("Tastendruck nicht beantwortet") != std::string::npos, press) << texts.line;
        EXPECT_EQ(texts.line.find("Loslassen") != std::string::npos, !press) << texts.line;
        EXPECT_EQ(texts.button, "&Erneut erlauben …");
        // Allowed again and closed for a release this time: the press is not named any more.
        grant.starting({});
        grant.started(RemoteDesktopGrant::responseSuccess, RemoteDesktopGrant::keyboardDevice, std::nullopt);
        grant.closedForHeldKey(false);
        // After the press round this shows that the new closing replaced the old reason, because
        // "Loslassen" is missing from the text for a press.
        EXPECT_NE(describeRemoteDesktop(grant, false).line.find("Loslassen"), std::string::npos);
    }
}

// The settings, the setup and the hot keys' failures call the sound server by one name.
TEST(SoundServerTexts, OneNameInEveryText) {
    using Platform::Audio::AudioCaptureError;
    using Platform::Audio::CaptureErrorKind;
    // Collects the short labels first, then the setup's longer sentences and the recording
    // failures, so that one loop can check them all.
    std::vector<std::string> texts = {MicrophoneStatus::noServer, MicrophoneStatus::noInput};
    for (const char* problem : {MicrophoneStatus::noServer, MicrophoneStatus::noInput})
        texts.push_back(microphoneProblemText(problem).toStdString());
    for (CaptureErrorKind kind :
         {CaptureErrorKind::failed, CaptureErrorKind::noServer, CaptureErrorKind::refused,
          CaptureErrorKind::noInput, CaptureErrorKind::deviceLost})
        texts.push_back(recordingFailureText(AudioCaptureError("capture", kind)));
    for (const AudioRecorderError& error :
         {AudioRecorderError::noMicrophone(), AudioRecorderError::noSoundServer(),
          AudioRecorderError::permissionDenied()})
        texts.push_back(recordingFailureText(error));
    int naming = 0;
    for (const std::string& text : texts) {
        // Lower case lets the word match at the start of a sentence and inside a compound alike.
        const QString lower = QString::fromStdString(text).toLower();
        // The search goes on one character after each hit, so every mention in a text is checked
        // and not just the first.
        for (qsizetype at = lower.indexOf("server"); at >= 0; at = lower.indexOf("server", at + 1)) {
            // "sound" is 5 characters and "server" 6, so the 11 characters from five before the
            // hit must be the whole word. For a bare "server" at the start of a text the cut is
            // shorter and the comparison fails as well.
            EXPECT_EQ(lower.mid(at - 5, 11), "soundserver") << text;
            ++naming;
        }
    }
    // Without a lower limit the loop would also pass if no text mentioned a server at all.
    EXPECT_GE(naming, 6); // the labels, the setup's two texts and the capture's failures
}

// One state at a time: a load under way is told as such, never "Kein Modell geladen" or "Bereit" above
// the press's answer that the model is still loading.
TEST(MenuItems, StatusFollowsTheStateAndTheLoadedModel) {
    // While idle, loading outranks loaded: with both set the text is "Modell wird geladen...".
    // Once a dictation is under way its state alone decides, so transcribing reads the same with
    // and without a load.
    struct Case {
        TranscriptionState state;
        bool loaded;
        bool loading;
        const char* text;
        QColor colour;
    } cases[] = {
        {TranscriptionState::idle, false, false, "Kein Modell geladen", Palette::systemGrey()},
        {TranscriptionState::idle, true, false, "Bereit", Palette::systemGreen()},
        {TranscriptionState::idle, false, true, "Modell wird geladen...", Palette::systemGrey()},
        {TranscriptionState::idle, true, true, "Modell wird geladen...", Palette::systemGrey()},
        {TranscriptionState::recording, true, false, "Aufnahme...", Palette::systemRed()},
        {TranscriptionState::transcribing, true, false, "Transkribiere...", Palette::systemOrange()},
        {TranscriptionState::transcribing, true, true, "Transkribiere...", Palette::systemOrange()},
        {TranscriptionState::inserting, false, false, "Füge Text ein...", Palette::systemBlue()},
    };
    for (const auto& c : cases) {
        // Names the flags too, because the same text stands in several rows.
        SCOPED_TRACE(::testing::Message() << c.text << " loaded " << c.loaded << " loading " << c.loading);
        MenuInputs in;
        in.state = c.state;
        in.isModelLoaded = c.loaded;
        in.isModelLoading = c.loading;
        auto items = menuItems(in);
        // The status is the first entry. The vector is kept in a local variable so that this
        // reference stays valid.
        const MenuItem& status = items.front();
        EXPECT_EQ(status.kind, Kind::status);
        EXPECT_EQ(status.text, QString::fromUtf8(c.text));
        // The function for the text alone must agree with what the menu shows.
        EXPECT_EQ(statusText(c.state, c.loaded, c.loading), QString::fromUtf8(c.text));
        EXPECT_EQ(status.dotColour, c.colour);
        EXPECT_FALSE(status.enabled);
    }
}

// The message is optional, and its presence decides, not its length: an empty one still gets its
// line.
TEST(MenuItems, ErrorLineAppearsForAnyMessageIncludingAnEmptyOne) {
    MenuInputs in;
    // The menu with nothing to report has ten entries; the cases below are built from this list.
    std::vector<Kind> without{Kind::status,    Kind::separator, Kind::dictation, Kind::language,
                              Kind::hotkey,    Kind::separator, Kind::setup,     Kind::settings,
                              Kind::separator, Kind::quit};
    EXPECT_EQ(kinds(menuItems(in)), without);

    for (std::string message : {std::string(), std::string("Kein Mikrofon gefunden.")}) {
        in.errorMessage = message;
        auto items = menuItems(in);
        std::vector<Kind> with = without;
        // Inserted behind the status, the pair gives status, separator, error, and then the
        // separator that was there before. The error line is thus framed on both sides, and the
        // menu has twelve entries.
        with.insert(with.begin() + 1, {Kind::separator, Kind::error});
        EXPECT_EQ(kinds(items), with);
        EXPECT_EQ(find(items, Kind::error).text, QString::fromStdString(message));
        EXPECT_FALSE(find(items, Kind::error).enabled);
    }
}

// With all three texts set, three entries of the same kind follow the hot key, and the rest of the
// menu keeps its order.
TEST(MenuItems, TheSessionsRoadsFollowTheHotkeyWhereTheyAreTold) {
    MenuInputs in;
    in.hotkeyRoad = QStringLiteral("X11-Tastenkürzel (nur in X11-Fenstern)");
    in.insertionRoad = QStringLiteral("Bedienungshilfen (AT-SPI)");
    in.roadAdvice = QStringLiteral("Für alle Fenster die bindsym-Zeilen übernehmen.");
    auto items = menuItems(in);
    std::vector<Kind> expected{Kind::status, Kind::separator, Kind::dictation, Kind::language,
                               Kind::hotkey, Kind::road,      Kind::road,      Kind::road,
                               Kind::separator, Kind::setup,  Kind::settings,  Kind::separator,
                               Kind::quit};
    EXPECT_EQ(kinds(items), expected);
    // Status, separator, dictation, language and hot key take positions 0 to 4, so the roads are
    // at 5, 6 and 7. Searching by kind would find only the first.
    EXPECT_EQ(items[5].text, QStringLiteral("Tastenkürzel über: X11-Tastenkürzel (nur in X11-Fenstern)"));
    EXPECT_EQ(items[6].text, QStringLiteral("Einfügen über: Bedienungshilfen (AT-SPI)"));
    // The advice is shown as it is, without a prefix like the two lines above it.
    EXPECT_EQ(items[7].text, in.roadAdvice);
    // These lines only inform and cannot be chosen.
    for (int i : {5, 6, 7}) EXPECT_FALSE(items[std::size_t(i)].enabled);
    // Nothing missing: no advice line.
    in.roadAdvice.clear();
    // An empty advice drops its line completely: twelve entries are left of thirteen.
    EXPECT_EQ(kinds(menuItems(in)).size(), expected.size() - 1);
}

TEST(MenuItems, LanguageHotkeyAndActions) {
    // "fr" and "EN" both give DE, so the stored language has to match exactly, including its case.
    // 0x1E0000 is 0x40000 + 0x80000 + 0x20000 + 0x100000, which reads Strg, Alt, Umschalt and
    // Super in that fixed order. Key code 0 is the letter A and does not mean that no key is set.
    struct Case {
        std::string language;
        std::int64_t keyCode, modifiers;
        const char* languageText;
        const char* hotkeyText;
    } cases[] = {
        {"de", 49, 0x80000, "Sprache: DE", "Hotkey: Alt+Leertaste"},
        {"en", 49, 0x80000, "Sprache: EN", "Hotkey: Alt+Leertaste"},
        {"fr", 0, 0x1E0000, "Sprache: DE", "Hotkey: Strg+Alt+Umschalt+Super+A"},
        {"EN", 6, 0x40000, "Sprache: DE", "Hotkey: Strg+Z"},
    };
    for (const auto& c : cases) {
        MenuInputs in;
        in.selectedLanguageRaw = c.language;
        in.toggleKeyCode = c.keyCode;
        in.toggleModifiers = c.modifiers;
        auto items = menuItems(in);
        EXPECT_EQ(find(items, Kind::language).text, QString::fromUtf8(c.languageText));
        // The language entry can be used, while the hot key below it is only a label.
        EXPECT_TRUE(find(items, Kind::language).enabled);
        EXPECT_EQ(find(items, Kind::hotkey).text, QString::fromUtf8(c.hotkeyText));
        EXPECT_FALSE(find(items, Kind::hotkey).enabled);
    }
    auto items = menuItems({});
    EXPECT_EQ(find(items, Kind::setup).text, "Einrichtung...");
    EXPECT_EQ(find(items, Kind::settings).text, "Einstellungen...");
    EXPECT_EQ(find(items, Kind::settings).shortcut, "Ctrl+,");
    EXPECT_EQ(find(items, Kind::quit).text, "Parlandio beenden");
    EXPECT_EQ(find(items, Kind::quit).shortcut, "Ctrl+Q");
}

TEST(MenuItems, TheDictationEntryWorksWhateverTheHotKeyAndAFailedKeyIsMarked) {
    // Transcribing and inserting show "Diktat starten" but disabled, so no new dictation can be
    // started from the menu until the last one is through. In the two other states the entry works
    // although the hot key does not.
    struct Case {
        TranscriptionState state;
        const char* text;
        bool enabled;
    } cases[] = {
        {TranscriptionState::idle, "Diktat starten", true},
        {TranscriptionState::recording, "Diktat beenden", true},
        {TranscriptionState::transcribing, "Diktat starten", false},
        {TranscriptionState::inserting, "Diktat starten", false},
    };
    for (const auto& c : cases) {
        MenuInputs in;
        in.state = c.state;
        // Set in every row, so that the entry is checked with a failed key throughout.
        in.toggleHotkeyProblem = "von einem anderen Programm belegt";
        auto items = menuItems(in);
        EXPECT_EQ(find(items, Kind::dictation).text, QString::fromUtf8(c.text));
        EXPECT_EQ(find(items, Kind::dictation).enabled, c.enabled);
        // The menu keeps the combination and only marks it; the reason is left to the longer
        // sentence checked below.
        EXPECT_EQ(find(items, Kind::hotkey).text, "Hotkey: Alt+Leertaste (nicht verfügbar)");
    }
    EXPECT_EQ(hotkeyProblemText(49, 0x80000, std::string("von einem anderen Programm belegt")),
              "Alt+Leertaste ist nicht verfügbar: von einem anderen Programm belegt.");
    // Without a problem the text is empty, so a caller can tell from it that there is nothing to
    // show.
    EXPECT_EQ(hotkeyProblemText(49, 0x80000, std::nullopt), "");
}

TEST(MenuItems, StoredHotkeyOutsideTheRangeStillGivesAMenu) {
    MenuInputs in;
    // 70000 does not fit into 16 bits and -1 has every modifier bit set. Neither may break the
    // menu.
    in.toggleKeyCode = 70000;
    in.toggleModifiers = -1;
    // The text shrinks to a question mark with no modifier names before it. The menu is a
    // temporary that lives until the comparison is done, so the reference into it is still good.
    EXPECT_EQ(find(menuItems(in), Kind::hotkey).text, "Hotkey: ?");
}

TEST(Overlay, VariantPerState) {
    EXPECT_EQ(overlayVariant(TranscriptionState::idle), OverlayVariant::listening);
    // Only transcribing has a look of its own; idle and inserting share the one for recording.
    EXPECT_EQ(overlayVariant(TranscriptionState::recording), OverlayVariant::listening);
    EXPECT_EQ(overlayVariant(TranscriptionState::transcribing), OverlayVariant::transcribing);
    EXPECT_EQ(overlayVariant(TranscriptionState::inserting), OverlayVariant::listening);
    EXPECT_EQ(languageCode("en"), "EN");
    // An unknown language is shown as DE, the same fallback the menu uses.
    EXPECT_EQ(languageCode("xx"), "DE");
}

TEST(Overlay, HintNamesTheConfiguredHotkey) {
    EXPECT_EQ(overlayHint(49, 0x80000), "Alt+Leertaste zum Beenden");
    // 0x40000 | 0x100000 sets two modifiers, which are named in the order Strg, Super.
    EXPECT_EQ(overlayHint(6, 0x40000 | 0x100000), "Strg+Super+Z zum Beenden");
    // A key that does not work is not offered as the way to stop.
    EXPECT_EQ(overlayHint(49, 0x80000, false), "Beenden über „Diktat beenden“ im Menü");
}

// One pulse takes 1600 ms, half of it growing and half shrinking, so 2400 ms is the peak again. At
// 400 ms the scale is midway, (0.8 + 1.3) / 2 = 1.05. Even growth would add 0.5 * 100 / 800 =
// 0.0625 in the first 100 ms; the eased pulse has to stay below that.
TEST(Overlay, PulseGoesFromSmallAndDimToLargeAndBrightAndBack) {
    struct Case {
        std::int64_t ms;
        double scale, opacity;
    } cases[] = {{0, 0.8, 0.6},     {400, 1.05, 0.8}, {800, 1.3, 1.0},
                 {1200, 1.05, 0.8}, {1600, 0.8, 0.6}, {2400, 1.3, 1.0}};
    for (const auto& c : cases) {
        PulseFrame frame = pulseAt(c.ms);
        // Compared with a tolerance, as the easing is computed in floating point.
        EXPECT_NEAR(frame.scale, c.scale, 1e-9) << c.ms;
        EXPECT_NEAR(frame.opacity, c.opacity, 1e-9) << c.ms;
    }
    // Eased: slow at the ends.
    EXPECT_LT(pulseAt(100).scale - 0.8, 0.5 * 100 / 800);
}

TEST(Progress, WholePercentIsDefinedForEveryDouble) {
    double nan = std::numeric_limits<double>::quiet_NaN();
    double inf = std::numeric_limits<double>::infinity();
    // Fractions are cut and not rounded: 0.999 gives 99, so 100 appears only when the whole is
    // reached. Finite values outside the range are clamped, even 1e300, which no int could hold.
    // NaN and both infinities have no percentage.
    struct Case {
        double fraction;
        std::optional<int> percent;
    } cases[] = {
        {0.0, 0},   {0.005, 0}, {0.42, 42},          {0.425, 42},         {0.999, 99},          {1.0, 100},
        {1.7, 100}, {-0.3, 0},  {nan, std::nullopt}, {inf, std::nullopt}, {-inf, std::nullopt}, {1e300, 100},
        {-1e300, 0}};
    for (const auto& c : cases) EXPECT_EQ(wholePercent(c.fraction), c.percent) << c.fraction;
    EXPECT_EQ(setupPercentText(0.425), "42%");
    // No percentage gives an empty text and not a made-up number.
    EXPECT_EQ(setupPercentText(nan), "");
    EXPECT_EQ(setupPercentText(2.0), "100%");
}

TEST(ModelList, RowProgressIsABarOnlyStrictlyBetweenZeroAndOne) {
    double nan = std::numeric_limits<double>::quiet_NaN();
    // Exactly 0 and 1, negative values and NaN show words without a bar, but 0.005 already has one
    // and reads "0%". While converting, the wording changes and the rule for the bar stays: 0.42
    // puts "42%" on a second line, 1.0 shows only the words.
    struct Case {
        double progress;
        bool converting;
        bool determinate;
        const char* text;
    } cases[] = {{0.0, false, false, "Lädt..."},
                 {0.005, false, true, "0%"},
                 {0.42, false, true, "42%"},
                 {0.999, false, true, "99%"},
                 {1.0, false, false, "Lädt..."},
                 {-1.0, false, false, "Lädt..."},
                 {nan, false, false, "Lädt..."},
                 // The conversion says so once, with no download word beside it at its end.
                 {0.0, true, false, "Wird vorbereitet…"},
                 {0.42, true, true, "Wird vorbereitet…\n42%"},
                 {1.0, true, false, "Wird vorbereitet…"},
                 {nan, true, false, "Wird vorbereitet…"}};
    for (const auto& c : cases) {
        RowProgress progress = rowProgress(c.progress, c.converting);
        EXPECT_EQ(progress.determinate, c.determinate) << c.progress;
        EXPECT_EQ(progress.text, QString::fromUtf8(c.text)) << c.progress;
        // Holds for the rows without a bar too, so the fraction can be used unchecked. NaN fails
        // both comparisons and would be caught here.
        EXPECT_TRUE(progress.fraction >= 0.0 && progress.fraction <= 1.0);
    }
}

// Which row is marked and which control stands at its end are decided independently: a model can
// be selected without being installed.
TEST(ModelList, RowInputsAndTrailingControl) {
    struct Case {
        std::string selected;
        std::set<std::string> installed;
        std::optional<WhisperModel> downloading;
        // tiny, base, small, large
        std::array<bool, 4> selectedRows;
        // What stands at the end of each row, in the same order as the line above.
        std::array<TrailingControl, 4> controls;
    };
    using T = TrailingControl;
    Case cases[] = {
        // Fresh installation: Small is selected although missing; everything offers a download.
        {"openai_whisper-small",
         {},
         std::nullopt,
         {false, false, true, false},
         {T::download, T::download, T::download, T::download}},
        // A selection that names no model marks Small.
        {"openai_whisper-huge",
         {},
         std::nullopt,
         {false, false, true, false},
         {T::download, T::download, T::download, T::download}},
        {"openai_whisper-base",
         {"openai_whisper-base"},
         WhisperModel::largeTurbo,
         {false, true, false, false},
         {T::download, T::trash, T::download, T::progress}},
        // The model being downloaded shows progress even when a copy is installed.
        {"openai_whisper-tiny",
         {"openai_whisper-tiny"},
         WhisperModel::tiny,
         {true, false, false, false},
         {T::progress, T::download, T::download, T::download}},
    };
    for (const auto& c : cases) {
        // The progress is passed in every case, including those without a download.
        auto rows = modelRows(c.selected, c.installed, c.downloading, 0.3);
        // Asserted before the rows are indexed.
        ASSERT_EQ(rows.size(), 4u);
        for (std::size_t i = 0; i < 4; ++i) {
            // The tables rely on the rows following allWhisperModels.
            EXPECT_EQ(rows[i].model, allWhisperModels[i]);
            EXPECT_EQ(rows[i].isSelected, c.selectedRows[i]) << c.selected << " row " << i;
            // A running download of this model comes first, then an installed copy, then the offer
            // to download. In the third case base has the trash and large the progress, while tiny
            // and small still offer a download.
            EXPECT_EQ(trailingControl(rows[i]), c.controls[i]) << c.selected << " row " << i;
            // Every row carries the progress, also those that are not downloading; whether it is
            // shown depends on the control.
            EXPECT_EQ(rows[i].downloadProgress, 0.3);
        }
    }
}

TEST(ModelList, DisplayTexts) {
    EXPECT_EQ(displayName(WhisperModel::largeTurbo), "Large v3 Turbo");
    EXPECT_EQ(ramRequirement(WhisperModel::tiny), "~100 MB");
    EXPECT_EQ(latencyDescription(WhisperModel::small), "~1-2s Latenz, empfohlen für DE/EN");
}

TEST(SetupLook, DotColours) {
    QColor teal = Palette::brandTeal(), orange = Palette::brandOrange();
    QColor grey = Palette::withAlpha(Palette::systemGrey(), 0.3);
    // With step 2 current, dots 0 and 1 are done and teal, dot 2 is orange, 3 and 4 are still
    // grey.
    std::vector<QColor> atTwo{teal, teal, orange, grey, grey};
    std::vector<QColor> atFour{teal, teal, teal, teal, orange};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(dotColour(i, 2), atTwo[i]);
        EXPECT_EQ(dotColour(i, 4), atFour[i]);
    }
}

TEST(SetupLook, ModelStepStatusAndTexts) {
    // The arguments are installed, downloading and the last error, in falling rank. An installed
    // model is ready whatever else is set, and a running download hides an old error, so a retry
    // does not show as failed.
    std::optional<std::string> error = "offline", none;
    EXPECT_EQ(modelStepStatus(true, true, error), ModelStepStatus::ready);
    EXPECT_EQ(modelStepStatus(false, true, error), ModelStepStatus::downloading);
    EXPECT_EQ(modelStepStatus(false, false, error), ModelStepStatus::failed);
    EXPECT_EQ(modelStepStatus(false, false, none), ModelStepStatus::waiting);
    EXPECT_EQ(modelStepReadyText(WhisperModel::small), "Das Modell „Small“ ist bereit.");
    // "nothing" names no model, so the selection falls back to Small and the text names that one.
    EXPECT_EQ(
        modelStepWaitingText(selectedModelFor("nothing")),
        "Parlandio braucht ein KI-Modell für die Spracherkennung.\nWir laden das empfohlene Modell „Small“ "
        "herunter (~500 MB RAM).");
}

// A clock the test moves by hand.
struct FakeClock {
    struct Pending {
        // A point in time on this clock in milliseconds, not a delay.
        std::int64_t due;
        std::function<void()> work;
    };
    // Moves only through advance(), so a test decides exactly when work falls due.
    std::int64_t now = 0;
    std::vector<Pending> pending;
    // The function keeps a pointer to the clock, which therefore has to outlive the flow that uses
    // it.
    OnboardingFlow::Scheduler scheduler() {
        return [this](std::chrono::milliseconds delay, std::function<void()> work) {
            // The delay is counted from the moment of planning: 800 ms asked for at time 0 are due
            // at 800.
            pending.push_back({now + delay.count(), std::move(work)});
        };
    }
    // Time moves first, then whatever has fallen due runs in the order it was planned.
    void advance(std::int64_t ms) {
        now += ms;
        // Taken out before running, so that a callback can plan more without disturbing the loop.
        // What it adds is looked at on the next call, even if it is due already.
        auto due = std::move(pending);
        pending.clear();
        for (auto& p : due) {
            // Due at exactly this moment counts as due. After 799 ms a move planned for 800 still
            // waits, and one more millisecond runs it.
            if (p.due <= now)
                p.work();
            else
                pending.push_back(std::move(p));
        }
    }
};

TEST(SetupFlow, Transitions) {
    using E = OnboardingEvent;
    // Clicks act at once, grants and the installed model only after the delay. An event that does
    // not belong to the step changes nothing, such as next on step 0, the accessibility grant on
    // step 1 or skip on step 3. On the last step next stays where it is.
    struct Case {
        int from;
        E event;
        int immediately; // step right after the event
        int afterDelay;  // step 800 ms later
    } cases[] = {
        {0, E::start, 1, 1},
        {0, E::next, 0, 0},
        {1, E::skip, 2, 2},
        {1, E::next, 2, 2},
        {1, E::microphoneGranted, 1, 2},
        {1, E::accessibilityGranted, 1, 1},
        {2, E::next, 3, 3},
        {2, E::accessibilityGranted, 2, 3},
        {2, E::microphoneGranted, 2, 2},
        {3, E::next, 4, 4},
        {3, E::modelInstalled, 3, 4},
        {3, E::skip, 3, 3},
        {4, E::next, 4, 4},
    };
    for (const auto& c : cases) {
        // A new clock and flow for each row, so no move is left over from the row before.
        FakeClock clock;
        OnboardingFlow flow(clock.scheduler());
        flow.moveTo(c.from);
        flow.handle(c.event);
        EXPECT_EQ(flow.currentStep(), c.immediately) << c.from << "/" << int(c.event);
        // Stopping one millisecond short and then adding it pins the delay to exactly 800 ms.
        clock.advance(799);
        EXPECT_EQ(flow.currentStep(), c.immediately) << c.from << "/" << int(c.event);
        clock.advance(1);
        EXPECT_EQ(flow.currentStep(), c.afterDelay) << c.from << "/" << int(c.event);
    }
}

TEST(SetupFlow, DelayedMoveNeverGoesBack) {
    FakeClock clock;
    OnboardingFlow flow(clock.scheduler());
    std::vector<std::pair<int, int>> moves;
    // Records every change, so a short jump back would show even if the final step were right.
    flow.onStepChanged = [&](int from, int to) { moves.emplace_back(from, to); };
    flow.moveTo(1);
    flow.handle(OnboardingEvent::microphoneGranted); // to 2 in 0.8 s
    flow.handle(OnboardingEvent::next);              // the user is faster
    flow.handle(OnboardingEvent::next);              // and already on step 3
    // The planned move to 2 comes due while the flow is on step 3, and has to be dropped.
    clock.advance(800);
    EXPECT_EQ(flow.currentStep(), 3);
    EXPECT_EQ(moves, (std::vector<std::pair<int, int>>{{0, 1}, {1, 2}, {2, 3}}));
}

TEST(SetupFlow, DelayedMoveAfterTheFlowIsGoneDoesNothing) {
    // The clock stands outside the block below and so keeps the planned work after the flow is
    // destroyed.
    FakeClock clock;
    int changes = 0;
    {
        OnboardingFlow flow(clock.scheduler());
        flow.moveTo(3);
        // Set after moveTo, so the jump to step 3 is not counted.
        flow.onStepChanged = [&](int, int) { ++changes; };
        flow.handle(OnboardingEvent::modelInstalled);
    }
    // Runs work whose flow no longer exists. It has to notice that and leave the flow and its
    // callback alone.
    clock.advance(800);
    EXPECT_EQ(changes, 0);
}

TEST(SetupFlow, FinishOnlyFromTheLastStep) {
    FakeClock clock;
    OnboardingFlow flow(clock.scheduler());
    int finished = 0;
    flow.onFinish = [&] { ++finished; };
    // The flow is still on step 0, where finishing is ignored.
    flow.handle(OnboardingEvent::finish);
    EXPECT_EQ(finished, 0);
    flow.moveTo(4);
    flow.handle(OnboardingEvent::finish);
    EXPECT_EQ(finished, 1);
}

TEST(HotkeyCapture, Decisions) {
    using D = CaptureDecision;
    // The combination of the other hot key, Option-Z, which must not be given to both.
    std::optional<Hotkey> other = Hotkey{6, optionFlag};
    // Escape cancels with or without modifiers. Any other key needs Control, Option or Command,
    // since Shift alone still types a letter. The other hot key's combination is ignored even with
    // the Caps Lock bit 0x10000 set, but adding Shift makes it a different one. A key without a
    // stored code is ignored whatever is held with it.
    struct Case {
        std::optional<std::int64_t> key;
        std::int64_t modifiers;
        D decision;
        const char* what;
    } cases[] = {
        {49, optionFlag, D::store, "Option-Space"},
        {6, controlFlag | optionFlag, D::store, "Control-Option-Z"},
        {0, commandFlag, D::store, "Command-A"},
        {0, 0, D::ignore, "A alone"},
        {0, shiftFlag, D::ignore, "Shift-A would swallow capital letters"},
        {0, shiftFlag | controlFlag, D::store, "Control-Shift-A"},
        {53, 0, D::cancel, "Escape"},
        {53, commandFlag, D::cancel, "Command-Escape"},
        {std::nullopt, controlFlag, D::ignore, "a key without a stored code"},
        {6, optionFlag, D::ignore, "the other hot key's combination"},
        {6, optionFlag | 0x10000, D::ignore, "the other hot key with Caps Lock"},
        {6, optionFlag | shiftFlag, D::store, "differs from the other by Shift"},
    };
    // The description is printed on failure, as the numbers alone would not tell which row it was.
    for (const auto& c : cases) EXPECT_EQ(decideCapture(c.key, c.modifiers, other), c.decision) << c.what;
}

TEST(HotkeyCapture, QtKeysAndModifiers) {
    EXPECT_EQ(storedKeyCodeForQtKey(Qt::Key_Space), 49);
    EXPECT_EQ(storedKeyCodeForQtKey(Qt::Key_Z), 6);
    EXPECT_EQ(storedKeyCodeForQtKey(Qt::Key_Escape), 53);
    // Qt reports the shifted character here, so it is led back to the code of the key itself;
    // Shift is stored among the modifiers.
    EXPECT_EQ(storedKeyCodeForQtKey(Qt::Key_Exclam), 18); // Shift-1
    EXPECT_EQ(storedKeyCodeForQtKey(Qt::Key_F12), 111);
    // A modifier pressed alone gives no code, so the recorder keeps waiting until a real key joins
    // it.
    EXPECT_EQ(storedKeyCodeForQtKey(Qt::Key_Control), std::nullopt);
    EXPECT_EQ(storedKeyCodeForQtKey(Qt::Key_Adiaeresis), std::nullopt);
    EXPECT_EQ(storedModifiersForQt(Qt::AltModifier), optionFlag);
    // The four modifiers together fill the mask exactly; the keypad flag is dropped, so it cannot
    // make two equal combinations look different.
    EXPECT_EQ(storedModifiersForQt(Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier |
                                   Qt::MetaModifier | Qt::KeypadModifier),
              modifierMask);
}

} // namespace
