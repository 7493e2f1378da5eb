/*
 * Drives the application's widgets as a user would and checks what comes of it: texts, visibility,
 * sizes, pixels, stored settings and posted notifications. A fixture test builds a view on a fresh
 * Environment, changes the state or sends clicks and keys, and then reads the view, the state or
 * the counters of the fake services. Where a check follows a setter directly, the view has to
 * react at once; elsewhere settle() or waitUntil() lets the event loop run first. Downloads go
 * through the ModelManager to the FakeProvider, whose gates keep the states in between on screen.
 */
#include "ViewTestSupport.h"
#include "App/OverlayWindow.h"
#include "DuduvizIze/Core/CheckpointInstall.h"

#include "Views/HotkeyRecorderView.h"
#include "Views/Icons.h"
#include "Views/MenuBarView.h"
#include "Views/ModelDownloadView.h"
#include "Views/OnboardingControls.h"
#include "Views/OverlayView.h"
#include "Views/Palette.h"
#include "Views/SettingsView.h"

#include <QAction>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

using namespace Parlandio;
using namespace Parlandio::Views;
using namespace ViewsTest;
namespace fs = std::filesystem;

namespace {

// Counts the calls and answers with succeed, so a test can play a system that refuses the change
// and see how often the view asked.
class FakeLoginItem : public LoginItemService {
public:
    bool registerItem() override {
        ++registers;
        return succeed;
    }
    bool unregisterItem() override {
        ++unregisters;
        return succeed;
    }
    bool succeed = true;
    int registers = 0;
    int unregisters = 0;
};

class ViewsWidgets : public ::testing::Test {
protected:
    // The services only count, so no settings program starts and nothing quits. The lambdas hold
    // this and the center lives in env, so a view must not outlive the fixture; one made in a test
    // body ends before it.
    ViewsWidgets() {
        services.center = &env.center;
        services.loginItem = loginItem;
        services.openMicrophoneSettings = [this] {
            ++microphoneSettingsOpened;
            return std::optional<std::string>();
        };
        services.openAccessibilitySettings = [this] { ++accessibilitySettingsOpened; };
        services.quit = [this] { ++quits; };
    }
    Environment env;
    std::shared_ptr<FakeLoginItem> loginItem = std::make_shared<FakeLoginItem>();
    ViewServices services;
    int microphoneSettingsOpened = 0;
    int accessibilitySettingsOpened = 0;
    int quits = 0;
};

// Compares channel by channel, alpha included, to allow for rounding in blended colours. With a
// tolerance of 4, an expected alpha of 218 accepts 214 to 222.
bool near(const QColor& a, const QColor& b, int tolerance) {
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance && std::abs(a.alpha() - b.alpha()) <= tolerance;
}

// ---- Overlay

TEST_F(ViewsWidgets, OverlayShowsBadgeAndHintOrSpinnerByState) {
    // A stored language the overlay has no badge for is shown as German, so "fr" reads DE.
    env.state->setSelectedLanguageRaw("fr");
    env.state->setState(TranscriptionState::recording);
    OverlayView view(*env.state);
    view.show();
    EXPECT_EQ(view.size(), QSize(280, 60));
    EXPECT_EQ(view.badgeText(), "DE");
    // Nothing set a hot key yet, so this is the default of a fresh settings file: key code 49 with
    // modifier 0x80000.
    EXPECT_EQ(view.hintText(), "Alt+Leertaste zum Beenden");
    EXPECT_FALSE(view.showsSpinner());

    QImage recording = screenshot(view, "overlay-recording");
    // Rounded corners are see-through; the panel is the dark blue-grey at 0.85 under a faint veil.
    for (QPoint corner : {QPoint(0, 0), QPoint(279, 0), QPoint(0, 59), QPoint(279, 59)})
        EXPECT_EQ(qAlpha(recording.pixel(corner)), 0) << corner.x() << "," << corner.y();
    // 0.85 of 255 is about 217, and the veil on top raises it slightly, which gives the expected
    // 218.
    QColor panel = recording.pixelColor(140, 4);
    EXPECT_TRUE(near(panel, QColor(36, 36, 55, 218), 4)) << panel.name(QColor::HexArgb).toStdString();
    // The dot is orange.
    QPoint dotCentre = view.dot()->mapTo(&view, view.dot()->rect().center());
    QColor dot = recording.pixelColor(dotCentre);
    // The bounds are loose because the pulse is already running when the picture is taken, so the
    // exact look of the dot depends on the moment.
    EXPECT_GT(dot.red(), 150);
    EXPECT_LT(dot.blue(), 120);

    QVariantAnimation* pulse = view.dot()->animation();
    ASSERT_EQ(pulse->state(), QAbstractAnimation::Running);
    // Setting the time by hand makes the check independent of the clock: 800 ms into the pulse the
    // scale must be 1.3.
    pulse->setCurrentTime(800);
    EXPECT_NEAR(view.dot()->frame().scale, 1.3, 1e-9);

    // No settle() here: the view has to follow the state within the setter call.
    env.state->setState(TranscriptionState::transcribing);
    EXPECT_TRUE(view.showsSpinner());
    EXPECT_EQ(view.variant(), OverlayVariant::transcribing);
    screenshot(view, "overlay-transcribing");
    // The switch does not restart the pulse.
    EXPECT_EQ(pulse->state(), QAbstractAnimation::Running);
    // No events were processed since the time was set to 800, so the animation had no tick of its
    // own and the value is exact. A restart would show as 0.
    EXPECT_EQ(pulse->currentTime(), 800);
    // Hidden, the pulse rests; shown again, it goes on.
    view.hide();
    EXPECT_EQ(pulse->state(), QAbstractAnimation::Paused);
    view.show();
    EXPECT_EQ(pulse->state(), QAbstractAnimation::Running);
    EXPECT_EQ(pulse->currentTime(), 800);

    env.state->setState(TranscriptionState::inserting);
    EXPECT_FALSE(view.showsSpinner());
    env.state->setSelectedLanguageRaw("en");
    // Key code 6 with modifier 0x40000 reads Strg+Z. The recorder tests below store the same code
    // for Qt::Key_Z.
    env.state->setToggleHotkeyKeyCode(6);
    env.state->setToggleHotkeyModifiers(0x40000);
    EXPECT_EQ(view.badgeText(), "EN");
    EXPECT_EQ(view.hintText(), "Strg+Z zum Beenden");
}

// The hint is never cut: the overlay grows for the longest key name the recorder can store, with
// every modifier held, and the window that carries it grows along, still centred.
TEST_F(ViewsWidgets, OverlayIsAsWideAsItsLongestHint) {
    std::int64_t longestCode = 0;
    // The four bits together make 0x1E0000, so the search below only has to vary the key code.
    const std::int64_t allModifiers = 0x40000 | 0x80000 | 0x20000 | 0x100000;
    // Length is counted in characters, and the strict comparison keeps the lowest code among hints
    // of equal length.
    for (std::int64_t code = 0; code < 256; ++code)
        if (overlayHint(code, allModifiers, true).size() > overlayHint(longestCode, allModifiers, true).size())
            longestCode = code;
    env.state->setState(TranscriptionState::recording);
    env.state->setToggleHotkeyKeyCode(longestCode);
    env.state->setToggleHotkeyModifiers(allModifiers);
    // The layout is checked for a registered hot key and for one with a problem, since the hint
    // depends on that as well. The trace below names the text in a failure.
    for (bool registered : {true, false}) {
        env.state->setToggleHotkeyProblem(registered ? std::nullopt : std::optional<std::string>("belegt"));
        OverlayWindow window;
        auto* view = new OverlayView(*env.state);
        window.setContentView(view);
        window.show();
        const QString hint = view->hintText();
        SCOPED_TRACE(hint.toStdString());
        // Relies on the hint being the last label among the view's children; the ASSERT after it
        // stops the test if that order changes, before a wrong label is measured.
        auto* label = view->findChildren<QLabel*>().last();
        ASSERT_EQ(label->text(), hint);
        // The label needs at least the advance of the whole text in its own font, or the end would
        // be cut.
        EXPECT_GE(label->width(), label->fontMetrics().horizontalAdvance(hint));
        EXPECT_GE(view->geometry().width(), OverlayView::width);
        EXPECT_EQ(window.geometry().width(), view->geometry().width());
        EXPECT_EQ(view->geometry().height(), OverlayView::height);
        const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
        // The origin is worked out from the width the window really has. Taking the usual 280 for
        // a wider window would leave it off centre.
        EXPECT_EQ(window.pos(), OverlayWindow::originFor(available, window.geometry().width()));
        // The transcribing variant keeps the width: the overlay does not jump.
        const int width = view->geometry().width();
        env.state->setState(TranscriptionState::transcribing);
        EXPECT_EQ(view->geometry().width(), width);
        // Back to recording, so that the second pass starts from the same variant as the first.
        env.state->setState(TranscriptionState::recording);
    }
    // The usual hint still fits the usual size.
    env.state->setToggleHotkeyProblem(std::nullopt);
    // Key code 49 with 0x80000 is the default Alt+Leertaste, short enough to leave the overlay at
    // its minimum of 280 by 60.
    env.state->setToggleHotkeyKeyCode(49);
    env.state->setToggleHotkeyModifiers(0x80000);
    OverlayView usual(*env.state);
    EXPECT_EQ(usual.size(), QSize(280, 60));
}

// ---- Menu

TEST_F(ViewsWidgets, MenuActionsAndRefresh) {
    int setups = 0, settingsOpened = 0, toggles = 0, keyboardSettings = 0;
    // The callbacks are told apart by position only: setup, settings, quit, dictation, keyboard
    // permission. Two of them swapped would still compile and show up in the counters below.
    MenuBarView menu(*env.state, {[&] { ++setups; }, [&] { ++settingsOpened; }, [&] { ++quits; },
                                  [&] { ++toggles; }, [&] { ++keyboardSettings; }});
    auto texts = [&] {
        QStringList list;
        for (QAction* action : menu.menu()->actions())
            if (!action->isSeparator()) list << action->text();
        return list;
    };
    // Searches the menu anew on each call, because entries come, go and change their text with the
    // state. A text that is not there gives nullptr, hence the ASSERTs before some of the
    // triggers.
    auto action = [&](const QString& text) -> QAction* {
        for (QAction* a : menu.menu()->actions())
            if (a->text() == text) return a;
        return nullptr;
    };
    EXPECT_EQ(texts(),
              (QStringList{"Kein Modell geladen", "Diktat starten", "Sprache: DE", "Hotkey: Alt+Leertaste",
                           "Einrichtung...", "Einstellungen...", "Parlandio beenden"}));
    action("Diktat starten")->trigger();
    EXPECT_EQ(toggles, 1);
    ASSERT_TRUE(action("Sprache: DE"));
    action("Sprache: DE")->trigger();
    // The entry carries the language in its text, so the menu gets time to refresh before the new
    // text is looked for.
    settle();
    EXPECT_EQ(env.state->selectedLanguageRaw(), "en");
    ASSERT_TRUE(action("Sprache: EN"));
    action("Sprache: EN")->trigger();
    settle();
    EXPECT_EQ(env.state->selectedLanguageRaw(), "de");

    action("Einrichtung...")->trigger();
    action("Einstellungen...")->trigger();
    EXPECT_EQ(action("Einstellungen...")->shortcut(), QKeySequence("Ctrl+,"));
    action("Parlandio beenden")->trigger();
    EXPECT_EQ(setups, 1);
    EXPECT_EQ(settingsOpened, 1);
    EXPECT_EQ(quits, 1);

    // The two changes show in different places: the loaded model turns the first line from "Kein
    // Modell geladen" into "Bereit", and the error becomes an entry of its own right below it.
    env.state->setErrorMessage("Kein Mikrofon gefunden.");
    env.state->setIsModelLoaded(true);
    settle();
    EXPECT_EQ(texts(), (QStringList{"Bereit", "Kein Mikrofon gefunden.", "Diktat starten", "Sprache: DE",
                                    "Hotkey: Alt+Leertaste", "Einrichtung...", "Einstellungen...",
                                    "Parlandio beenden"}));
    // The error and status lines only inform; disabled, they cannot be triggered.
    EXPECT_FALSE(action("Kein Mikrofon gefunden.")->isEnabled());
    EXPECT_FALSE(action("Bereit")->isEnabled());
    // A load under way (a new selection) is the state shown until it ends.
    env.state->setIsModelLoading(true);
    settle();
    // The model still counts as loaded at this point, so loading has to outrank loaded. value(0)
    // gives an empty text for an empty list, where at(0) would abort the run.
    EXPECT_EQ(texts().value(0).toStdString(), "Modell wird geladen...");
    env.state->setIsModelLoading(false);
    settle();
    EXPECT_EQ(texts().value(0).toStdString(), "Bereit");

    // The menu as it drops down, with the error line in red.
    menu.menu()->popup(QPoint(0, 0));
    ASSERT_TRUE(waitUntil([&] { return menu.menu()->isVisible(); }));
    settle();
    // Looks for red by thresholds, since the smoothed edges of the letters mix with the
    // background. One pixel is enough, so the same test can also prove that the note further down
    // has none.
    const auto hasRed = [](const QImage& image) {
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                QColor pixel = image.pixelColor(x, y);
                if (pixel.red() > 200 && pixel.green() < 120 && pixel.blue() < 120) return true;
            }
        return false;
    };
    EXPECT_TRUE(hasRed(screenshot(*menu.menu(), "menu")));
    menu.menu()->hide();

    // A paste that went through, with a note: not in the error colour. Where the message leads to the
    // settings' button for the portal's keyboard, the entry below it opens them there.
    const std::string note = "Text eingefügt. Das Desktop-Portal hat einen Tastendruck nicht beantwortet.";
    // Replaces the error set above: the list checked next has the note in its place and one more
    // entry for the action.
    env.state->setMessage(note, AppState::MessageKind::note, AppState::MessageAction::allowDesktopKeyboard);
    settle();
    EXPECT_EQ(texts(), (QStringList{"Bereit", QString::fromStdString(note), "Tastatur erneut erlauben …",
                                    "Diktat starten", "Sprache: DE", "Hotkey: Alt+Leertaste", "Einrichtung...",
                                    "Einstellungen...", "Parlandio beenden"}));
    ASSERT_TRUE(action("Tastatur erneut erlauben …"));
    EXPECT_TRUE(action("Tastatur erneut erlauben …")->isEnabled());
    action("Tastatur erneut erlauben …")->trigger();
    // settingsOpened stays at 1 from the click further up, so this entry runs a callback of its
    // own and not the general one as well.
    EXPECT_EQ(keyboardSettings, 1);
    EXPECT_EQ(settingsOpened, 1);
    menu.menu()->popup(QPoint(0, 0));
    ASSERT_TRUE(waitUntil([&] { return menu.menu()->isVisible(); }));
    settle();
    EXPECT_FALSE(hasRed(screenshot(*menu.menu(), "menu-note")));
    menu.menu()->hide();
}

// Without a tray the same commands are offered as buttons with the menu's texts. The lookup takes
// visible buttons only, so one that a refresh has hidden is not clicked by mistake.
TEST_F(ViewsWidgets, LauncherWindowOffersTheMenuWithoutATray) {
    int setups = 0, settingsOpened = 0;
    LauncherWindow launcher(*env.state, {[&] { ++setups; }, [&] { ++settingsOpened; }, [&] { ++quits; }});
    launcher.show();
    settle();
    auto button = [&](const QString& text) -> QPushButton* {
        for (auto* b : launcher.findChildren<QPushButton*>())
            if (b->text() == text && b->isVisible()) return b;
        return nullptr;
    };
    ASSERT_TRUE(button("Einstellungen..."));
    QTest::mouseClick(button("Einstellungen..."), Qt::LeftButton);
    QTest::mouseClick(button("Einrichtung..."), Qt::LeftButton);
    // The language comes last because its click changes the button's own text; the new one is
    // looked for only after settle().
    QTest::mouseClick(button("Sprache: DE"), Qt::LeftButton);
    settle();
    EXPECT_EQ(settingsOpened, 1);
    EXPECT_EQ(setups, 1);
    EXPECT_EQ(env.state->selectedLanguageRaw(), "en");
    EXPECT_TRUE(button("Sprache: EN"));
    screenshot(launcher, "launcher");
}

TEST_F(ViewsWidgets, OwnSymbolsAreCompiledInAndTinted) {
    for (const char* name : {"mic", "mic.fill", "ellipsis.circle", "text.cursor", "gear", "cpu",
                             "info.circle", "checkmark.circle.fill", "xmark.circle.fill", "trash", "circle",
                             "mic.badge.plus", "hand.raised.fill", "arrow.down.circle.fill"}) {
        QImage image = symbolPixmap(name, Palette::brandTeal(), 24).toImage();
        ASSERT_FALSE(image.isNull()) << name;
        int painted = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                QColor pixel = image.pixelColor(x, y);
                // Pixels at the edge of a shape are partly transparent and their colour suffers
                // from rounding, so only fully opaque ones are compared with the tint.
                if (pixel.alpha() < 255) continue;
                ++painted;
                EXPECT_EQ(pixel.rgb(), Palette::brandTeal().rgb()) << name;
            }
        // An empty picture would pass the loop above without a single comparison; the count rules
        // that out.
        EXPECT_GT(painted, 10) << name;
    }
    // An unknown name gives a null pixmap, which a caller can test for, and no placeholder
    // picture.
    EXPECT_TRUE(symbolPixmap("no.such.symbol", Qt::black, 24).isNull());
    // The tray icons of the four states side by side, to look at.
    QWidget sheet;
    // One cell of 40 by 40 for each of the four states.
    sheet.setFixedSize(4 * 40, 40);
    auto* row = new QHBoxLayout(&sheet);
    for (auto state : {TranscriptionState::idle, TranscriptionState::recording,
                       TranscriptionState::transcribing, TranscriptionState::inserting}) {
        QIcon icon = trayIcon(state);
        ASSERT_FALSE(icon.isNull());
        auto* label = new QLabel(&sheet);
        label->setPixmap(icon.pixmap(22, 22));
        row->addWidget(label);
    }
    screenshot(sheet, "tray-icons");
}

// ---- Controls of the first-run setup

TEST_F(ViewsWidgets, SetupControlsDrawTheirPalette) {
    QWidget sheet;
    auto* column = new QVBoxLayout(&sheet);
    auto* primary = new OnboardingButton("Weiter", OnboardingButtonStyle::primary, &sheet);
    auto* grey = new OnboardingButton("Weiter", OnboardingButtonStyle::disabled, &sheet);
    auto* row = new InstructionRow(3, "Wechsle zurück zu Parlandio", &sheet);
    auto* badge = new PermissionGrantedBadge("Zugriff erteilt", &sheet);
    // The list names its element type because pointers to different widget classes give the
    // compiler no common type to deduce.
    for (QWidget* widget : std::initializer_list<QWidget*>{primary, grey, row, badge})
        column->addWidget(widget);
    // A plain white ground lets the corner check below compare for equality.
    sheet.setStyleSheet("background: white;");
    sheet.show();
    settle();

    // The style is only the look: a grey button that is not disabled still acts.
    int clicks = 0;
    QObject::connect(grey, &QAbstractButton::clicked, [&] { ++clicks; });
    QTest::mouseClick(grey, Qt::LeftButton);
    EXPECT_EQ(clicks, 1);
    // Now the button is really disabled, so the second click is dropped and the count stays at 1.
    grey->setEnabled(false);
    QTest::mouseClick(grey, Qt::LeftButton);
    EXPECT_EQ(clicks, 1);

    QImage image = screenshot(sheet, "setup-controls");
    // The picture shows the whole sheet, so a point inside a control is first mapped to the
    // sheet's coordinates.
    auto at = [&](QWidget* widget, QPoint point) { return image.pixelColor(widget->mapTo(&sheet, point)); };
    // Capsules: the corners show the background; the primary fill runs from orange to the lighter orange.
    EXPECT_EQ(at(primary, QPoint(0, 0)), QColor(Qt::white));
    // Half the height in from an end is where the round cap meets the straight part: 20 for a
    // button 40 high. Three down from the top edge the sample stays away from the label.
    QColor start = at(primary, QPoint(primary->height() / 2, 3));
    QColor end = at(primary, QPoint(primary->width() - primary->height() / 2, 3));
    // The gradient has already moved a little at this distance from the end, so the colour is
    // compared with some slack.
    EXPECT_TRUE(near(start, Palette::brandOrange(), 12)) << start.name().toStdString();
    EXPECT_TRUE(near(end, Palette::brandOrangeLight(), 12)) << end.name().toStdString();
    QColor greyFill = at(grey, QPoint(grey->width() / 2, 3));
    // Grey means that red and blue are close together; the limit of 250 then tells the fill from
    // the white sheet.
    EXPECT_LT(std::abs(greyFill.red() - greyFill.blue()), 10);
    EXPECT_LT(greyFill.red(), 250);
    // The number sits on an orange disc 24 across, at the top of its row.
    QWidget* disc = row->childAt(QPoint(12, 12));
    ASSERT_TRUE(disc);
    EXPECT_EQ(disc->size(), QSize(24, 24));
    EXPECT_EQ(disc->mapTo(row, QPoint(0, 0)).y(), 0);
    // Four in from the left at half height is 8 from the centre, inside the radius of 12 but
    // beside the digit.
    EXPECT_TRUE(near(at(disc, QPoint(4, 12)), Palette::brandOrange(), 12));
    // The badge: a pale teal capsule.
    QColor pale = at(badge, QPoint(badge->width() / 2, 2));
    // Teal has less red than green and blue, however pale it is; the orange of the other controls
    // would turn this round.
    EXPECT_GT(pale.green(), pale.red());
    EXPECT_GT(pale.blue(), pale.red());
}

// ---- Hot-key recorder

struct Recording {
    std::vector<std::pair<std::int64_t, std::int64_t>> writes; // (key code, modifiers) after each write
    // What the state held at the moment of each post; a listener that registers hot keys from it
    // needs the finished pair.
    std::vector<std::pair<std::int64_t, std::int64_t>> atPost;
};

TEST_F(ViewsWidgets, RecorderStoresKeyCodeThenModifiersThenPostsOnce) {
    std::vector<bool> suspended;
    services.suspendHotkeys = [&](bool suspend) { suspended.push_back(suspend); };
    GeneralSettingsView view(*env.state, services);
    QLineEdit field;
    // The layout makes the view the parent of this stack object. Declared after the view, the
    // field is destroyed first and leaves its parent, so it is not deleted a second time.
    view.layout()->addWidget(&field);
    view.show();
    Recording seen;
    // The signal arrives once per setter, so the list records the order of the writes and what a
    // reader would have found between them.
    QObject::connect(env.state.get(), &AppState::settingsChanged, [&] {
        seen.writes.emplace_back(env.state->toggleHotkeyKeyCode(), env.state->toggleHotkeyModifiers());
    });
    PostCounter posts(env.center, Notifications::hotkeySettingsChanged);
    posts.onPost = [&] {
        seen.atPost.emplace_back(env.state->toggleHotkeyKeyCode(), env.state->toggleHotkeyModifiers());
    };

    HotkeyRecorderView* recorder = view.toggleRecorder();
    EXPECT_EQ(recorder->button()->text(), "Alt+Leertaste");
    QTest::mouseClick(recorder->button(), Qt::LeftButton);
    EXPECT_TRUE(recorder->isRecording());
    EXPECT_EQ(recorder->button()->text(), "Taste drücken...");
    EXPECT_TRUE(recorder->cancelButton()->isVisible());
    screenshot(view, "settings-general-recording");

    // Without a real modifier nothing is taken, and the press reaches no other control.
    field.setFocus();
    // The keys are sent to the field and not to the recorder: a recording has to catch them
    // wherever the focus is.
    QTest::keyClick(&field, Qt::Key_A);
    // Shift does not count as a modifier, or typing a capital letter would become a hot key.
    QTest::keyClick(&field, Qt::Key_A, Qt::ShiftModifier);
    // The correction hot key's combination is taken already.
    QTest::keyClick(&field, Qt::Key_Z, Qt::AltModifier);
    settle();
    // The three refused presses leave the recording open, so the user can go on trying.
    EXPECT_TRUE(recorder->isRecording());
    EXPECT_EQ(field.text(), "");
    EXPECT_TRUE(seen.writes.empty());

    QTest::keyClick(&field, Qt::Key_Z, Qt::ControlModifier | Qt::AltModifier);
    ASSERT_TRUE(waitUntil([&] { return !recorder->isRecording(); }));
    settle();
    std::int64_t both = 0x40000 | 0x80000;
    // After the first write the code is already 6 while the modifiers are still the old 0x80000;
    // the second write completes the pair with 0x40000 | 0x80000. The order tells which of the two
    // was written first.
    EXPECT_EQ(seen.writes, (std::vector<std::pair<std::int64_t, std::int64_t>>{{6, 0x80000}, {6, both}}));
    // The post comes after both writes. Announced any earlier, it would let a listener read the
    // new key with the old modifiers.
    EXPECT_EQ(seen.atPost, (std::vector<std::pair<std::int64_t, std::int64_t>>{{6, both}}));
    EXPECT_EQ(posts.count, 1);
    // One pair for the whole recording: the refused presses neither release the hot keys nor
    // suspend them again.
    EXPECT_EQ(suspended, (std::vector<bool>{true, false}));
    EXPECT_EQ(recorder->button()->text(), "Strg+Alt+Z");
    EXPECT_FALSE(recorder->cancelButton()->isVisible());

    // The same combination again is stored and announced again.
    QTest::mouseClick(recorder->button(), Qt::LeftButton);
    QTest::keyClick(&field, Qt::Key_Z, Qt::ControlModifier | Qt::AltModifier);
    // Waits for the post, as the stored values are the same before and after and would tell
    // nothing.
    ASSERT_TRUE(waitUntil([&] { return posts.count == 2; }));
    // Recording over, keys reach the field again.
    QTest::keyClick(&field, Qt::Key_B);
    // Once the recording is over, presses are no longer caught and the field gets its letter.
    EXPECT_EQ(field.text(), "b");
}

TEST_F(ViewsWidgets, RecorderEndsWithoutChangeOnEscapeCancelOrSecondClick) {
    std::vector<bool> suspended;
    services.suspendHotkeys = [&](bool suspend) { suspended.push_back(suspend); };
    GeneralSettingsView view(*env.state, services);
    view.show();
    PostCounter posts(env.center, Notifications::hotkeySettingsChanged);
    int writes = 0;
    // Counts writes to the settings as well as posts, so a recording that wrote the old values
    // back without announcing them would be noticed too.
    QObject::connect(env.state.get(), &AppState::settingsChanged, [&] { ++writes; });
    HotkeyRecorderView* recorder = view.correctionRecorder();
    EXPECT_EQ(recorder->button()->text(), "Alt+Z");

    QTest::mouseClick(recorder->button(), Qt::LeftButton);
    // Escape ends the recording even with a modifier held; it must not be stored as Meta+Escape.
    QTest::keyClick(recorder->button(), Qt::Key_Escape, Qt::MetaModifier);
    ASSERT_TRUE(waitUntil([&] { return !recorder->isRecording(); }));

    QTest::mouseClick(recorder->button(), Qt::LeftButton);
    QTest::mouseClick(recorder->cancelButton(), Qt::LeftButton);
    EXPECT_FALSE(recorder->isRecording());

    // The first click starts the recording and the second, on the same button, ends it.
    QTest::mouseClick(recorder->button(), Qt::LeftButton);
    QTest::mouseClick(recorder->button(), Qt::LeftButton);
    EXPECT_FALSE(recorder->isRecording());
    // A combination that would be accepted during a recording. Sent after it has ended, it must
    // change nothing.
    QTest::keyClick(recorder->button(), Qt::Key_X, Qt::AltModifier);
    settle();

    EXPECT_EQ(posts.count, 0);
    EXPECT_EQ(writes, 0);
    EXPECT_EQ(recorder->button()->text(), "Alt+Z");
    // The global hot keys were let go for each recording and taken again however it ended.
    EXPECT_EQ(suspended, (std::vector<bool>{true, false, true, false, true, false}));
}

TEST_F(ViewsWidgets, OneRecorderListensAtATimeAndTheKeysComeBackOnlyAfterTheLast) {
    std::vector<bool> suspended;
    services.suspendHotkeys = [&](bool suspend) { suspended.push_back(suspend); };
    GeneralSettingsView view(*env.state, services);
    view.show();
    QTest::mouseClick(view.toggleRecorder()->button(), Qt::LeftButton);
    QTest::mouseClick(view.correctionRecorder()->button(), Qt::LeftButton);
    EXPECT_FALSE(view.toggleRecorder()->isRecording());
    EXPECT_TRUE(view.correctionRecorder()->isRecording());
    // Whatever happened in between, the keys stay suspended while a recorder listens.
    ASSERT_FALSE(suspended.empty());
    // Ending the first recorder could report false after the second has reported true, which would
    // bring the global hot keys back in the middle of a recording. The last entry shows which
    // report won. back() needs a non-empty vector, hence the ASSERT.
    EXPECT_TRUE(suspended.back());
    QTest::keyClick(view.correctionRecorder()->button(), Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return !view.correctionRecorder()->isRecording(); }));
    // Only with no recorder left listening are the hot keys taken again.
    EXPECT_FALSE(suspended.back());
}

// The settings opened for a taken key show the problem, and the recorder listens only once the user
// clicked it: a key typed for the window before (a button's Alt+letter) is no new hot key.
TEST_F(ViewsWidgets, AHotKeyThatCouldNotBeRegisteredIsShownAndTheRecorderListensOnceClicked) {
    // The problem is set before the window exists, so the recorder has to read it when it is built
    // and not only react to a change.
    env.state->setToggleHotkeyProblem("von einem anderen Programm belegt");
    SettingsView settings(*env.state, *env.models, services);
    // The focus is on the toggle recorder's button after this call, which the Space press further
    // down depends on.
    settings.present();
    HotkeyRecorderView* recorder = settings.general()->toggleRecorder();
    // The view adds the key's name in front and the full stop at the end, so the stored reason is
    // a bare phrase without punctuation.
    EXPECT_EQ(recorder->problemText(),
              "Alt+Leertaste ist nicht verfügbar: von einem anderen Programm belegt.");
    EXPECT_FALSE(recorder->isRecording());
    EXPECT_FALSE(settings.general()->correctionRecorder()->isRecording());
    // The problem belongs to the toggle hot key alone and must not appear at the other recorder.
    EXPECT_TRUE(settings.general()->correctionRecorder()->problemText().isEmpty());
    screenshot(settings, "settings-hotkey-taken");
    // Alt+E would be a valid combination. A recorder already listening would store it, and the key
    // code below would no longer be 49.
    QTest::keyClick(&settings, Qt::Key_E, Qt::AltModifier);
    settle();
    EXPECT_FALSE(recorder->isRecording());
    EXPECT_EQ(env.state->toggleHotkeyKeyCode(), 49);
    EXPECT_EQ(recorder->button()->text(), "Alt+Leertaste");

    // Clicked (Space on its button, which has the focus), the next key with a modifier replaces it;
    // once registered the note goes.
    EXPECT_EQ(QApplication::focusWidget(), recorder->button());
    // keyClick() sends press and release, and a Qt button clicks on the release. The recording
    // therefore starts when the Space is already over and does not see it as a key.
    QTest::keyClick(recorder->button(), Qt::Key_Space);
    EXPECT_TRUE(recorder->isRecording());
    QTest::keyClick(recorder->button(), Qt::Key_D, Qt::ControlModifier | Qt::AltModifier);
    ASSERT_TRUE(waitUntil([&] { return !recorder->isRecording(); }));
    // Key code 2 is what Qt::Key_D is stored as.
    EXPECT_EQ(env.state->toggleHotkeyKeyCode(), 2);
    // The test takes the part of a registration that succeeded by clearing the problem itself.
    env.state->setToggleHotkeyProblem(std::nullopt);
    EXPECT_TRUE(recorder->problemText().isEmpty());
    EXPECT_EQ(recorder->button()->text(), "Strg+Alt+D");
}

TEST_F(ViewsWidgets, RecorderOutOfSightStopsSwallowingKeys) {
    SettingsView settings(*env.state, *env.models, services);
    settings.show();
    // A window of its own, outside the settings, to show where keys go after the settings have
    // closed.
    QLineEdit elsewhere;
    elsewhere.show();
    PostCounter posts(env.center, Notifications::hotkeySettingsChanged);
    HotkeyRecorderView* recorder = settings.general()->toggleRecorder();

    // Leaving the tab ends the recording.
    QTest::mouseClick(recorder->button(), Qt::LeftButton);
    ASSERT_TRUE(recorder->isRecording());
    // Switching tabs hides the recorder, and being hidden has to end the recording within the same
    // call.
    settings.setCurrentIndex(1);
    EXPECT_FALSE(recorder->isRecording());

    // So does closing the window: keys typed in another window of the application arrive there.
    settings.setCurrentIndex(0);
    QTest::mouseClick(recorder->button(), Qt::LeftButton);
    ASSERT_TRUE(recorder->isRecording());
    settings.close();
    // The settings object still exists after close(), so it is the closing and not a destructor
    // that ends the recording.
    EXPECT_FALSE(recorder->isRecording());
    QTest::keyClick(&elsewhere, Qt::Key_K);
    EXPECT_EQ(elsewhere.text(), "k");
    // A combination the recorder would accept: if it still listened, it would be stored and posted
    // although nobody sees the window.
    QTest::keyClick(&elsewhere, Qt::Key_K, Qt::ControlModifier | Qt::AltModifier);
    settle();
    EXPECT_EQ(posts.count, 0);
    EXPECT_EQ(env.state->toggleHotkeyKeyCode(), 49);
}

// ---- Settings

TEST_F(ViewsWidgets, LanguagePickerReadsAndWritesTheSetting) {
    env.state->setSelectedLanguageRaw("fr");
    GeneralSettingsView view(*env.state, services);
    // As in the overlay, a stored language without a button of its own is shown as German.
    EXPECT_TRUE(view.germanButton()->isChecked());
    EXPECT_FALSE(view.englishButton()->isChecked());
    QTest::mouseClick(view.englishButton(), Qt::LeftButton);
    EXPECT_EQ(env.state->selectedLanguageRaw(), "en");
    QTest::mouseClick(view.germanButton(), Qt::LeftButton);
    EXPECT_EQ(env.state->selectedLanguageRaw(), "de");
    // The change comes from outside the view, as it would from the menu, and the buttons have to
    // follow it.
    env.state->toggleLanguage();
    EXPECT_TRUE(view.englishButton()->isChecked());
}

TEST_F(ViewsWidgets, PermissionRowsFollowTheState) {
    GeneralSettingsView view(*env.state, services);
    // isVisible() is false for the children of a window that is not shown, so show() has to come
    // before the checks.
    view.show();
    // The four combinations run through the same view, so each pass after the first also tests the
    // change from the one before.
    struct Case {
        bool microphone, accessibility;
    } cases[] = {{true, true}, {false, true}, {true, false}, {false, false}};
    for (const auto& c : cases) {
        env.state->setHasMicrophonePermission(c.microphone);
        env.state->setHasAccessibilityPermission(c.accessibility);
        EXPECT_EQ(view.microphoneStatus()->text(), c.microphone ? "Erteilt" : "Nicht erteilt");
        EXPECT_EQ(view.accessibilityStatus()->text(), c.accessibility ? "Erteilt" : "Nicht erteilt");
        EXPECT_EQ(view.microphoneButton()->isVisible(), !c.microphone);
        EXPECT_EQ(view.accessibilityButton()->isVisible(), !c.accessibility);
        // Only {true, true} hides the hint; one missing permission is enough to show it.
        EXPECT_EQ(view.permissionHint()->isVisible(), !(c.microphone && c.accessibility));
    }
    // With the permission but without a sound server or a microphone, the row says what is missing.
    env.state->setHasMicrophonePermission(true);
    for (const char* problem : {"Kein Soundserver", "Kein Mikrofon"}) {
        // The problem outranks the permission: "Erteilt" gives way to its text and the button
        // comes back, although access is granted.
        env.state->setMicrophoneProblem(std::string(problem));
        EXPECT_EQ(view.microphoneStatus()->text(), problem);
        EXPECT_TRUE(view.microphoneButton()->isVisible());
        EXPECT_TRUE(view.permissionHint()->isVisible());
    }
    env.state->setMicrophoneProblem(std::nullopt);
    EXPECT_EQ(view.microphoneStatus()->text(), "Erteilt");
    // Without the permission the microphone button is visible again and can be clicked. The
    // accessibility button is still there from the last case, {false, false}.
    env.state->setHasMicrophonePermission(false);
    QTest::mouseClick(view.microphoneButton(), Qt::LeftButton);
    QTest::mouseClick(view.accessibilityButton(), Qt::LeftButton);
    EXPECT_EQ(microphoneSettingsOpened, 1);
    EXPECT_EQ(accessibilitySettingsOpened, 1);
}

// The desktop's own sound settings first, then a mixer that serves any desktop; GNOME's settings
// refuse to start elsewhere, so they are never offered there.
TEST(SoundSettingsPrograms, TheDesktopsOwnSettingsComeBeforeAMixer) {
    using Calls = std::vector<ProgramCall>;
    const ProgramCall gnome{"gnome-control-center", {"sound"}}, kde{"systemsettings", {"kcm_pulseaudio"}},
        kcmshell{"kcmshell5", {"kcm_pulseaudio"}}, mixer{"pavucontrol", {"--tab=4"}}, qtMixer{"pavucontrol-qt", {}};
    struct Case {
        // Takes the form of XDG_CURRENT_DESKTOP, which may list several names separated by colons,
        // so "ubuntu:GNOME" has to count as GNOME.
        const char* desktop;
        std::vector<std::string> installed;
        // A call is expected only if the program is installed and suits the desktop: the first row
        // leaves out systemsettings under GNOME, the KDE row leaves out gnome-control-center, and
        // with no desktop name only the mixer remains.
        Calls expected;
    } cases[] = {
        {"GNOME", {"gnome-control-center", "pavucontrol", "systemsettings"}, {gnome, mixer}},
        {"ubuntu:GNOME", {"gnome-control-center"}, {gnome}},
        {"KDE", {"systemsettings", "kcmshell5", "pavucontrol", "gnome-control-center"}, {kde, kcmshell, mixer}},
        {"KDE", {"kcmshell5"}, {kcmshell}},
        {"LXQt", {"pavucontrol-qt", "pavucontrol"}, {qtMixer, mixer}},
        {"", {"gnome-control-center", "systemsettings", "pavucontrol"}, {mixer}},
        {"XFCE", {}, {}},
    };
    for (const auto& c : cases) {
        // The lookup is passed in, so the table decides what is installed and not the machine that
        // runs the test.
        const auto installed = [&](const std::string& program) {
            return std::find(c.installed.begin(), c.installed.end(), program) != c.installed.end();
        };
        EXPECT_EQ(soundSettingsPrograms(c.desktop, installed), c.expected) << c.desktop;
    }
    // For an unknown desktop the advice names the mixer and how to install it; under GNOME it
    // names the desktop's own settings.
    EXPECT_NE(soundSettingsAdvice("").find("sudo apt install pavucontrol"), std::string::npos);
    EXPECT_NE(soundSettingsAdvice("ubuntu:GNOME").find("gnome-control-center"), std::string::npos);
}

// On a desktop without any settings program (openbox, say) the button says in the row what to
// install; once there is one, the button starts it.
TEST_F(ViewsWidgets, TheMicrophoneSettingsButtonWithoutASettingsProgramSaysWhatToInstall) {
    QTemporaryDir bin;
    ASSERT_TRUE(bin.isValid());
    const QByteArray path = qgetenv("PATH"), desktop = qgetenv("XDG_CURRENT_DESKTOP");
    qputenv("PATH", bin.path().toLocal8Bit());
    qunsetenv("XDG_CURRENT_DESKTOP");
    services.openMicrophoneSettings = {}; // the desktop's behaviour
    {
        // The inner block ends the view before the environment variables are put back.
        GeneralSettingsView view(*env.state, services);
        view.show();
        env.state->setHasMicrophonePermission(true);
        env.state->setMicrophoneProblem(std::string("Kein Mikrofon"));
        EXPECT_FALSE(view.microphoneAdvice()->isVisible());
        QTest::mouseClick(view.microphoneButton(), Qt::LeftButton);
        EXPECT_TRUE(view.microphoneAdvice()->isVisible());
        // The desktop variable is unset here, so the view has to give the same advice as for an
        // empty name.
        EXPECT_EQ(view.microphoneAdvice()->text().toStdString(), soundSettingsAdvice(""));
        EXPECT_TRUE(view.microphoneAdvice()->text().contains("pavucontrol"));

        // A mixer is installed: the button starts it on its tab of input devices.
        const QString called = bin.filePath("called");
        QFile mixer(bin.filePath("pavucontrol"));
        ASSERT_TRUE(mixer.open(QIODevice::WriteOnly));
        // The script writes its arguments to a file the test can read. It works with the reduced
        // PATH because the shell is given by its full path and echo is built into it.
        mixer.write(QStringLiteral("#!/bin/sh\necho \"$@\" > '%1'\n").arg(called).toUtf8());
        mixer.close();
        // The file is closed first, so the script is complete, and the execute permission makes it
        // a program that can be started.
        mixer.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QTest::mouseClick(view.microphoneButton(), Qt::LeftButton);
        EXPECT_FALSE(view.microphoneAdvice()->isVisible());
        // The shell creates the file empty before echo writes to it, so waiting for its existence
        // could read too early. The size is asked anew in each round.
        EXPECT_TRUE(waitUntil([&] { return QFileInfo(called).size() > 0; }, 5000));
        QFile arguments(called);
        ASSERT_TRUE(arguments.open(QIODevice::ReadOnly));
        EXPECT_EQ(arguments.readAll().trimmed(), "--tab=4");

        // The microphone works again: the row has nothing more to say.
        QFile::remove(bin.filePath("pavucontrol"));
        // With the mixer gone again the click brings the advice back, so that the next step has
        // something to clear.
        QTest::mouseClick(view.microphoneButton(), Qt::LeftButton);
        EXPECT_TRUE(view.microphoneAdvice()->isVisible());
        env.state->setMicrophoneProblem(std::nullopt);
        EXPECT_FALSE(view.microphoneAdvice()->isVisible());
    }
    qputenv("PATH", path);
    // A null array means the variable was not set before; it then stays unset and is not put back
    // as an empty text.
    if (!desktop.isNull()) qputenv("XDG_CURRENT_DESKTOP", desktop);
}

TEST_F(ViewsWidgets, FailedLoginItemChangeRevertsOnceWithoutCallingTheServiceAgain) {
    GeneralSettingsView view(*env.state, services);
    EXPECT_EQ(loginItem->registers + loginItem->unregisters, 0); // opening calls nothing
    // The switch reacts to the click first, then the service refuses, and the view has to take
    // both the switch and the setting back.
    loginItem->succeed = false;
    view.launchAtLoginSwitch()->click();
    EXPECT_FALSE(view.launchAtLoginSwitch()->isChecked());
    EXPECT_FALSE(env.state->launchAtLogin());
    EXPECT_EQ(loginItem->registers, 1);
    // Turning the switch back is a change of its own. If it were treated like a click, it would
    // call unregisterItem() and this would be 1.
    EXPECT_EQ(loginItem->unregisters, 0);

    loginItem->succeed = true;
    view.launchAtLoginSwitch()->click();
    EXPECT_TRUE(env.state->launchAtLogin());
    loginItem->succeed = false;
    view.launchAtLoginSwitch()->click();
    EXPECT_TRUE(view.launchAtLoginSwitch()->isChecked());
    EXPECT_TRUE(env.state->launchAtLogin());
    // Two attempts to register, one refused and one accepted, and one refused attempt to
    // unregister. The second revert added no call either.
    EXPECT_EQ(loginItem->registers, 2);
    EXPECT_EQ(loginItem->unregisters, 1);
}

TEST_F(ViewsWidgets, TheAutostartEntryStartsTheInstalledProgram) {
    fs::path home(env.dir.path().toStdString());
    const QByteArray savedDataHome = qgetenv("XDG_DATA_HOME");
    // Points the search for the desktop entry at the test's folder. The temporary path lives until
    // the end of the statement, and setenv() makes its own copy.
    setenv("XDG_DATA_HOME", (home / "share").c_str(), 1);
    // Not installed: the running program.
    EXPECT_EQ(installedProgram(), QCoreApplication::applicationFilePath().toStdString());
    // Installed under a prefix: the entry's program, also when this one runs from elsewhere.
    fs::create_directories(home / "bin");
    fs::create_directories(home / "share" / "applications");
    // Any executable will do as the installed program; copying one brings its execute permission
    // along.
    fs::copy_file("/bin/true", home / "bin" / "parlandio");
    // The stream is a temporary that closes at the end of the statement, so the entry is complete
    // on disk before it is looked up.
    std::ofstream(home / "share" / "applications" / "parlandio.desktop")
        << "[Desktop Entry]\nType=Application\nName=Parlandio\nExec=" << (home / "bin" / "parlandio").string()
        << "\nIcon=parlandio\n";
    EXPECT_EQ(installedProgram(), home / "bin" / "parlandio");
    if (savedDataHome.isNull())
        unsetenv("XDG_DATA_HOME");
    else
        setenv("XDG_DATA_HOME", savedDataHome.constData(), 1);
}

TEST_F(ViewsWidgets, AutostartEntryIsWrittenAndRemoved) {
    fs::path home(env.dir.path().toStdString());
    // Keeps the entry out of the autostart folder of the user who runs the tests.
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    // The space in the folder name is deliberate: the Exec line splits at spaces, so the path has
    // to be written in quotes, as checked below.
    AutostartLoginItem item(home / "my bin" / "parlandio");
    EXPECT_EQ(item.entryPath(), home / "config" / "autostart" / "parlandio.desktop");
    ASSERT_TRUE(item.registerItem());
    std::ifstream in(item.entryPath());
    std::stringstream content;
    content << in.rdbuf();
    EXPECT_NE(content.str().find("[Desktop Entry]\nType=Application\n"), std::string::npos);
    EXPECT_NE(content.str().find("Exec=\"" + (home / "my bin" / "parlandio").string() + "\"\n"),
              std::string::npos);
    EXPECT_NE(content.str().find("Icon=parlandio\n"), std::string::npos);
    EXPECT_TRUE(item.unregisterItem());
    EXPECT_FALSE(fs::exists(item.entryPath()));
    EXPECT_TRUE(item.unregisterItem()); // nothing to remove is fine

    // A folder that cannot be made is a failure, not a silent success.
    std::ofstream(home / "blocker") << "x";
    // The parent of the new folder is an ordinary file, so creating it fails for any user, which
    // missing write permission would not ensure for root.
    item.setEntryPath(home / "blocker" / "autostart" / "parlandio.desktop");
    EXPECT_FALSE(item.registerItem());
}

TEST_F(ViewsWidgets, SettingsWindowTabsAndScreenshots) {
    env.state->setHasMicrophonePermission(true);
    // One installed model, so that the picture of the models tab shows an installed row beside
    // those that offer a download.
    env.install(WhisperModel::base);
    SettingsView settings(*env.state, *env.models, services);
    settings.show();
    EXPECT_EQ(settings.size(), QSize(480, 400));
    ASSERT_EQ(settings.count(), 3);
    EXPECT_EQ(settings.tabText(0), "Allgemein");
    EXPECT_EQ(settings.tabText(1), "Modelle");
    EXPECT_EQ(settings.tabText(2), "Über");
    const char* names[] = {"settings-general", "settings-models", "settings-about"};
    for (int i = 0; i < 3; ++i) {
        settings.setCurrentIndex(i);
        settle();
        // The window keeps its size on each tab, so it does not jump when the user switches.
        EXPECT_EQ(settings.size(), QSize(480, 400));
        screenshot(settings, names[i]);
    }
    QStringList about;
    // Labels that carry only a picture have no text and are left out; the others are compared in
    // the order findChildren() returns them.
    for (auto* label : settings.about()->findChildren<QLabel*>())
        if (!label->text().isEmpty()) about << label->text();
    EXPECT_EQ(about, (QStringList{"Parlandio", "Version 1.0.0", "Lokale Speech-to-Text App für Linux",
                                  "Powered by DuduvizIze"}));
}

TEST_F(ViewsWidgets, ModelsTabShowsTheLastDownloadFailureUntilTheNextStart) {
    ModelSettingsView view(*env.state, *env.models);
    view.show();
    EXPECT_FALSE(view.errorLine()->isVisible());
    // The provider throws this object as it is, with its type. The German line below is made from
    // the kind and the host, not from the English message.
    env.provider->failure = std::make_exception_ptr(
        dz::CheckpointInstallError(dz::InstallFailureKind::hubUnreachable, {.host = "hub.example"},
                                   "The model hub at http://hub.example cannot be reached"));
    QTest::mouseClick(view.list()->row(WhisperModel::tiny)->downloadButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !env.models->isDownloading(); }));
    EXPECT_TRUE(view.errorLine()->isVisible());
    EXPECT_EQ(view.errorLine()->text(),
              "Download von „Tiny“ fehlgeschlagen: Der Modellserver hub.example ist nicht erreichbar.");
    // The row offers the download again, so the user can try once more.
    EXPECT_EQ(trailingControl(view.list()->row(WhisperModel::tiny)->inputs()), TrailingControl::download);

    env.provider->failure = nullptr;
    // The gate keeps the second download under way, so the check below shows that the start
    // removes the line and not the success.
    env.provider->gate = std::make_shared<Gate>();
    QTest::mouseClick(view.list()->row(WhisperModel::tiny)->downloadButton(), Qt::LeftButton);
    EXPECT_FALSE(view.errorLine()->isVisible());
    // The click has returned although the installation was held, so installing does not block the
    // thread of the widgets.
    env.provider->gate->open();
    ASSERT_TRUE(waitUntil([&] { return !env.models->isDownloading(); }));
}

// What installations left that could not be removed is named under the list, with its size, once
// the store is looked at again (here after a download), and goes with it.
TEST_F(ViewsWidgets, ModelsTabNamesLeftoversThatCouldNotBeRemoved) {
    ModelSettingsView view(*env.state, *env.models);
    view.resize(480, 360);
    view.show();
    EXPECT_FALSE(view.leftoversLine()->isVisible());
    // Made by hand inside the store, in the form an installation leaves when it cannot clean up.
    const std::filesystem::path leftover = env.models->modelFolder() / ".leftover-openai_whisper-tiny";
    std::filesystem::create_directories(leftover);
    // 1,200,000 bytes are shown as 2 MB below: the size is rounded up to whole megabytes, so a
    // small leftover does not read as 0.
    std::ofstream(leftover / "weights.safetensors") << std::string(1'200'000, 'w');
    QTest::mouseClick(view.list()->row(WhisperModel::tiny)->downloadButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !env.models->isDownloading(); }));
    settle();
    EXPECT_TRUE(view.leftoversLine()->isVisible());
    // The folder is named with its full path, so the user can find it and remove it by hand.
    EXPECT_TRUE(view.leftoversLine()->text().contains(QString::fromStdString(leftover.string()) + "“ (2 MB)"))
        << view.leftoversLine()->text().toStdString();
    screenshot(view, "settings-models-leftovers");
    std::filesystem::remove_all(leftover);
    // A plain refresh looks at the leftovers again too; no further download is needed for the line
    // to go.
    env.models->refreshAvailableModels();
    EXPECT_FALSE(view.leftoversLine()->isVisible());
}

// ---- Model list

TEST_F(ViewsWidgets, ModelListSelectsOnlyInstalledModels) {
    PostCounter selections(env.center, Notifications::modelSelectionChanged);
    ModelDownloadView list(*env.state, *env.models);
    list.resize(440, 380);
    list.show();
    settle();
    // Nothing is installed in a fresh environment, so the rows all offer their download.
    for (WhisperModel model : allWhisperModels)
        EXPECT_TRUE(list.row(model)->downloadButton()->isVisible()) << int(model);
    // The default selection is marked although the model is not installed: selected and installed
    // are independent of each other.
    EXPECT_TRUE(list.row(WhisperModel::small)->inputs().isSelected);

    // A tap on a model that is not installed does nothing.
    QTest::mouseClick(list.row(WhisperModel::small), Qt::LeftButton, {}, QPoint(20, 20));
    EXPECT_EQ(selections.count, 0);

    // The model appears without the list's help; the manager's refresh has to reach the row at
    // once.
    env.install(WhisperModel::base);
    EXPECT_TRUE(list.row(WhisperModel::base)->deleteButton()->isVisible());
    // The point lies near the row's left edge, away from the control at its trailing end, so the
    // row itself gets the click.
    QTest::mouseClick(list.row(WhisperModel::base), Qt::LeftButton, {}, QPoint(20, 20));
    EXPECT_EQ(selections.count, 1);
    EXPECT_EQ(env.state->selectedModelRaw(), "openai_whisper-base");
    EXPECT_TRUE(list.row(WhisperModel::base)->inputs().isSelected);
    EXPECT_FALSE(list.row(WhisperModel::small)->inputs().isSelected);

    // The selected row is tinted orange.
    QImage image = screenshot(list, "model-list");
    ModelRow* base = list.row(WhisperModel::base);
    ModelRow* tiny = list.row(WhisperModel::tiny);
    // Both samples are taken at the same place in their rows, half way across and close to the top
    // edge, so they differ only by the tint.
    QColor selected = image.pixelColor(base->mapTo(&list, QPoint(base->width() / 2, 3)));
    QColor plain = image.pixelColor(tiny->mapTo(&list, QPoint(tiny->width() / 2, 3)));
    EXPECT_NE(selected, plain);
    // The orange tint raises red against blue. Measuring it against the other row avoids fixed
    // colour values.
    EXPECT_GT(selected.red() - selected.blue(), plain.red() - plain.blue());

    // Deleting the selected model keeps the selection and offers the download again.
    QTest::mouseClick(base->deleteButton(), Qt::LeftButton);
    EXPECT_FALSE(fs::exists(env.modelFolder / "openai_whisper-base"));
    EXPECT_TRUE(base->downloadButton()->isVisible());
    EXPECT_TRUE(base->inputs().isSelected);
    // Still the one post from choosing the model; deleting it announces no new selection.
    EXPECT_EQ(selections.count, 1);
}

// A second installation of a model waits while another program installs it, and says so.
TEST_F(ViewsWidgets, ModelListSaysWhenTheInstallationWaitsForAnotherOne) {
    // Two gates, opened one after the other: the first holds the installation before its download,
    // the second after the 42 percent have been reported.
    env.provider->waitingGate = std::make_shared<Gate>();
    env.provider->gate = std::make_shared<Gate>();
    ModelDownloadView list(*env.state, *env.models);
    list.resize(440, 380);
    list.show();
    ModelRow* tiny = list.row(WhisperModel::tiny);
    QTest::mouseClick(tiny->downloadButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return env.models->isWaiting(); }));
    settle();
    EXPECT_TRUE(tiny->progressBlock()->isVisible());
    // The label shows a short text broken into two lines; the tooltip has the full explanation.
    EXPECT_EQ(tiny->progressLabel()->text(), "Wartet auf die laufende\nInstallation…");
    EXPECT_EQ(tiny->progressLabel()->toolTip(), "Wartet auf die laufende Installation dieses Modells…\nEin "
                                                "anderes Programm installiert es gerade; danach geht es hier "
                                                "weiter.");
    EXPECT_EQ(tiny->progressBar()->maximum(), 0); // busy, no fraction
    screenshot(list, "model-list-waiting");

    // Once the other installation has ended, this one goes on as any other.
    env.provider->waitingGate->open();
    // The second gate is still closed, so the 42 percent stay on screen until the test has seen
    // them.
    ASSERT_TRUE(waitUntil([&] { return tiny->progressLabel()->text() == "42%"; }));
    EXPECT_FALSE(env.models->isWaiting());
    // The explanation belongs to the waiting alone and has to go with it.
    EXPECT_TRUE(tiny->progressLabel()->toolTip().isEmpty());
    env.provider->gate->open();
    ASSERT_TRUE(waitUntil([&] { return !env.models->isDownloading(); }));
    EXPECT_TRUE(tiny->deleteButton()->isVisible());
}

TEST_F(ViewsWidgets, ModelListShowsOneDownloadAtATime) {
    PostCounter completed(env.center, Notifications::modelDownloadCompleted);
    env.provider->gate = std::make_shared<Gate>();
    ModelDownloadView list(*env.state, *env.models);
    list.resize(440, 380);
    list.show();
    ModelRow* large = list.row(WhisperModel::largeTurbo);
    QTest::mouseClick(large->downloadButton(), Qt::LeftButton);
    // The progress appears with the click itself, before the provider has reported anything.
    EXPECT_TRUE(large->progressBlock()->isVisible());
    ASSERT_TRUE(waitUntil([&] { return large->progressLabel()->text() == "42%"; }));
    // The bar counts in thousandths, so the reported 0.42 becomes 420 of 1000.
    EXPECT_EQ(large->progressBar()->maximum(), 1000);
    EXPECT_EQ(large->progressBar()->value(), 420);
    screenshot(list, "model-list-downloading");

    // The click comes while the first download is held. It must neither start a second one nor
    // change the row.
    QTest::mouseClick(list.row(WhisperModel::tiny)->downloadButton(), Qt::LeftButton);
    EXPECT_TRUE(list.row(WhisperModel::tiny)->downloadButton()->isVisible());

    env.provider->gate->open();
    ASSERT_TRUE(waitUntil([&] { return completed.count == 1; }));
    EXPECT_TRUE(large->deleteButton()->isVisible());
    // install() adds to the list under this mutex and may do so on another thread, so reading
    // takes it too.
    std::lock_guard lock(env.provider->mutex);
    // The refused click never reached the provider: the only request is the one for the large
    // model.
    EXPECT_EQ(env.provider->requests, std::vector<std::string>{"openai_whisper-large-v3_turbo"});
}

} // namespace
